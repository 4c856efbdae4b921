// The "kf-plugin" scheme handler the shell calls: each request is answered (protocol.cpp)
// on the blocking pool and handed back through its responder. It is a file of its own
// because it reaches the application handle: what uses only the answers then does not
// link the shell's webview code.
#include "plugin_assets/protocol.hpp"

#include "plugin_assets/serve.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"

#include <asio/post.hpp>

#include <exception>

namespace plugin_assets {

namespace {

constexpr std::string_view k_target = "plugin_assets";
constexpr std::uint16_t not_found = 404;

} // namespace

void protocol(const webshell::AppHandle& app, webshell::SchemeRequest request, webshell::SchemeResponder responder) {
    auto task = [app, method = std::move(request.method), uri = std::move(request.uri),
                 responder = std::move(responder)] {
        webshell::SchemeResponse response;
        try {
            std::string ancestors = serve::frame_ancestors(frame_origins(app.config().build.dev_url));
            std::shared_ptr<PluginAssets> assets = app.state<PluginAssets>();
            response = answer(assets.get(), ancestors, method, uri);
        } catch (const std::exception& e) {
            core::log::error(k_target, "answering a plugin page failed", {{"err", e.what()}});
            response = serve::error(not_found);
        }
        responder.respond(std::move(response));
    };
    asio::post(core::runtime::blocking_pool(), std::move(task));
}

} // namespace plugin_assets
