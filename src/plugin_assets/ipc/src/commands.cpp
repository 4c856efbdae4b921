// The plugin package commands on the dispatcher.
#include "plugin_assets/commands.hpp"

#include "plugin_assets/blocking.hpp"
#include "plugin_assets/bundled.hpp"
#include "plugin_assets/plugin_assets.hpp"
#include "plugin_assets/store.hpp"

#include <core/base64.hpp>
#include <core/json_read.hpp>
#include <core/result.hpp>

#include <memory>
#include <system_error>

namespace plugin_assets {

namespace {

namespace fs = std::filesystem;
using kestrafin::CommandCall;
using kestrafin::CommandId;
using kestrafin::CommandOutcome;
using kestrafin::reject_text;

// Turns a job's result into the command's outcome: an error string becomes a text rejection, a
// value becomes the reply body. T is deduced from std::expected<T, std::string>, so a job whose
// return statements have other types must spell that result type out.
template <class T>
CommandOutcome reply(const std::expected<T, std::string>& result) {
    if (!result) return std::unexpected(reject_text(result.error()));
    return kestrafin::reply_result(kestrafin::command_result_body(*result));
}

// The archive of a raw request body, or the refusal of any JSON body.
std::expected<std::string, kestrafin::Rejection> raw_body(const CommandCall& call) {
    // Any other payload is refused, even a JSON array of byte values or a JSON string. An empty
    // byte body passes and becomes an empty archive, which the store then judges.
    const auto* bytes = std::get_if<kestrafin::Bytes>(&call.payload());
    if (!bytes) return std::unexpected(reject_text(RAW_BYTES_TEXT));
    return std::string(bytes->begin(), bytes->end());
}

// Gives the root by value, so a job can own its path and needs no reference to the call or the
// shared state.
std::expected<fs::path, kestrafin::Rejection> store_root(const CommandCall& call) {
    auto assets = call.state<PluginAssets>("assets");
    if (!assets) return std::unexpected(assets.error());
    return (*assets)->package_root();
}

// Visible ASCII or tab, as a machine's header value must be.
bool visible_ascii(std::string_view value) {
    for (char c : value) {
        // A byte must be a tab or lie in 0x20..0x7E, so a space passes and 0x7F does not. The cast
        // puts the value in 0..255 whatever the sign of char: 0xC3 becomes 195 and is refused. An
        // empty value has no bytes to refuse and passes.
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

// Shared by both raw-byte installs. Body and root are taken first, and a failure in either ends
// the command before a job is queued. The job then owns both by move, so it does not refer to the
// call while it runs.
asio::awaitable<CommandOutcome> install(CommandCall& call, bool dev) {
    auto archive = raw_body(call);
    if (!archive) co_return std::unexpected(archive.error());
    auto root = store_root(call);
    if (!root) co_return std::unexpected(root.error());
    auto job = [root = std::move(*root), archive = std::move(*archive), dev] {
        return store::install_client_package(root, archive, dev);
    };
    auto installed = co_await blocking(std::move(job));
    co_return reply(installed);
}

asio::awaitable<CommandOutcome> plugin_client_install(CommandCall& call) { co_return co_await install(call, false); }

asio::awaitable<CommandOutcome> plugin_client_install_dev(CommandCall& call, Build build) {
    // The build is checked before the body, so a product build gives this refusal even when the
    // payload is JSON.
    if (build != Build::development) co_return std::unexpected(reject_text(UNVERIFIED_TEXT));
    co_return co_await install(call, true);
}

asio::awaitable<CommandOutcome> plugin_dev_load(CommandCall& call, Build build) {
    auto path = call.arg<std::string>("path");
    if (!path) co_return std::unexpected(path.error());
    // Here the argument is read before the build check: a product build without `path` reports the
    // missing argument, and with a valid one it reports this refusal. The folder has not been
    // touched yet.
    if (build != Build::development) co_return std::unexpected(reject_text(DEV_LOAD_TEXT));
    auto root = store_root(call);
    if (!root) co_return std::unexpected(root.error());
    // The folder is packed into an archive and then installed like an uploaded one, marked as dev.
    // The result type is written out because one return gives std::unexpected and the other a
    // package result.
    auto job = [root = std::move(*root), dir = fs::path(*path)]() -> store::Result<store::ClientPackage> {
        auto archive = store::pack_dir(dir);
        if (!archive) return std::unexpected(archive.error());
        return store::install_client_package(root, *archive, true);
    };
    auto installed = co_await blocking(std::move(job));
    co_return reply(installed);
}

asio::awaitable<CommandOutcome> plugin_client_list(CommandCall& call) {
    auto root = store_root(call);
    if (!root) co_return std::unexpected(root.error());
    auto job = [root = std::move(*root)]() -> std::expected<std::vector<store::ClientPackage>, std::string> {
        return store::list_client_packages(root);
    };
    auto listed = co_await blocking(std::move(job));
    co_return reply(listed);
}

asio::awaitable<CommandOutcome> plugin_machine_cached(CommandCall& call) {
    auto plugin_id = call.arg<std::string>("pluginId");
    if (!plugin_id) co_return std::unexpected(plugin_id.error());
    auto digest = call.arg<std::string>("digest");
    if (!digest) co_return std::unexpected(digest.error());
    auto root = store_root(call);
    if (!root) co_return std::unexpected(root.error());
    auto job = [root = std::move(*root), id = std::move(*plugin_id),
                digest = std::move(*digest)]() -> std::expected<bool, std::string> {
        // A lookup that finds nothing answers false and is not a rejection, be it for an unknown
        // digest or a malformed plugin id.
        return store::stored(root, id, digest).has_value();
    };
    auto found = co_await blocking(std::move(job));
    co_return reply(found);
}

asio::awaitable<CommandOutcome> plugin_machine_cache(CommandCall& call) {
    // The body first: a JSON body without the header gets the raw-bytes refusal.
    auto archive = raw_body(call);
    if (!archive) co_return std::unexpected(archive.error());
    auto named = call.header("x-digest");
    // This checks presence and characters, not that the value is a digest. An empty header or one
    // with a trailing space goes to the store unaltered and fails there as a hash mismatch.
    if (!named || !visible_ascii(*named)) co_return std::unexpected(reject_text(DIGEST_MISSING_TEXT));
    auto root = store_root(call);
    if (!root) co_return std::unexpected(root.error());
    auto job = [root = std::move(*root), archive = std::move(*archive), digest = std::string(*named)] {
        return store::cache_machine_package(root, archive, digest);
    };
    auto cached = co_await blocking(std::move(job));
    co_return reply(cached);
}

asio::awaitable<CommandOutcome> plugin_bundled_open(CommandCall& call) {
    auto plugin_id = call.arg<std::string>("pluginId");
    if (!plugin_id) co_return std::unexpected(plugin_id.error());
    auto root = store_root(call);
    if (!root) co_return std::unexpected(root.error());
    // The root is needed because opening also puts the built-in package in the store. The reply is
    // its digest, which plugin_view_open takes next.
    auto job = [root = std::move(*root), id = std::move(*plugin_id)] { return bundled::digest(root, id); };
    auto digest = co_await blocking(std::move(job));
    co_return reply(digest);
}

asio::awaitable<CommandOutcome> plugin_view_open(CommandCall& call) {
    auto plugin_id = call.arg<std::string>("pluginId");
    if (!plugin_id) co_return std::unexpected(plugin_id.error());
    auto digest = call.arg<std::string>("digest");
    if (!digest) co_return std::unexpected(digest.error());
    auto assets = call.state<PluginAssets>("assets");
    if (!assets) co_return std::unexpected(assets.error());
    // The job holds the assets handle and not just the root, because the grant behind the token
    // lives in that shared object, where plugin_view_close revokes it.
    auto job = [assets = std::move(*assets), id = std::move(*plugin_id), digest = std::move(*digest)] {
        return assets->open(id, digest);
    };
    auto token = co_await blocking(std::move(job));
    co_return reply(token);
}

// A plain function that queues no job. A token that was never issued also gets a null reply, so
// the caller cannot tell whether a grant existed.
CommandOutcome plugin_view_close(CommandCall& call) {
    auto assets = KF_TRY(call.state<PluginAssets>("assets"));
    auto token = KF_TRY(call.arg<std::string>("token"));
    assets->revoke(token);
    return kestrafin::reply_null();
}

asio::awaitable<CommandOutcome> plugin_client_theme_files(CommandCall& call) {
    auto plugin_id = call.arg<std::string>("pluginId");
    if (!plugin_id) co_return std::unexpected(plugin_id.error());
    auto digest = call.arg<std::string>("digest");
    if (!digest) co_return std::unexpected(digest.error());
    auto root = store_root(call);
    if (!root) co_return std::unexpected(root.error());
    auto job = [root = std::move(*root), id = std::move(*plugin_id),
                digest = std::move(*digest)]() -> std::expected<std::vector<std::vector<std::string>>, std::string> {
        auto files = client_theme_files(root, id, digest);
        if (!files) return std::unexpected(files.error());
        std::vector<std::vector<std::string>> out;
        out.reserve(files->size());
        for (auto& [path, content] : *files) {
            std::string data = core::base64::encode(std::span<const std::uint8_t>(content));
            // Frees the raw bytes once they are encoded; clear() would be allowed to keep the
            // capacity. Base64 takes 4 characters for 3 bytes, so 16 MiB of files become about
            // 21.3 MiB of text, and without the swap both copies would stay until the loop ends.
            webshell::Bytes().swap(content);
            out.push_back({std::move(path), std::move(data)});
        }
        return out;
    };
    auto files = co_await blocking(std::move(job));
    co_return reply(files);
}

// The "path" texts of the theme entries at /kestrafin/contributes/themes, in order.
std::vector<std::string> declared_themes(const core::json::Value& doc) {
    std::vector<std::string> out;
    // Steps down through the three keys by pointer, copying nothing. A missing key or a non-object
    // on the way means no declared themes, which is an empty list and not an error.
    const core::json::Value* at = &doc;
    for (const char* key : {"kestrafin", "contributes", "themes"}) {
        if (!at->is_object()) return out;
        auto it = at->find(key);
        if (it == at->end()) return out;
        at = &*it;
    }
    if (!at->is_array()) return out;
    for (const auto& entry : *at) {
        // Entries of another shape are skipped one by one: ["dark.css", {"path": 7}, {"path":
        // "a/b.css"}] gives just a/b.css. Unsafe paths are not filtered here; serve::theme_files
        // refuses them.
        if (!entry.is_object()) continue;
        if (auto path = entry.find("path"); path != entry.end() && path->is_string()) out.push_back(path->get<std::string>());
    }
    return out;
}

} // namespace

// Damaged JSON in package.json is an error, while sound JSON that declares no themes gives an
// empty result.
std::expected<std::vector<serve::ThemeFile>, std::string> client_theme_files(const fs::path& root,
                                                                           std::string_view plugin_id,
                                                                           std::string_view digest,
                                                                           std::uint64_t limit) {
    auto dir = store::stored(root, plugin_id, digest);
    if (!dir) return std::unexpected(std::string(plugin_id) + " " + std::string(digest) + " is not stored on this device");
    std::error_code ec;
    // The error_code overload turns a folder that vanished after the lookup into an error string
    // instead of an exception thrown out of the job.
    fs::path canonical = fs::canonical(*dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto text = serve::read_file(canonical / "package.json");
    if (!text) return std::unexpected(text.error());
    auto doc = core::json::parse(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!doc) return std::unexpected(doc.error().message);
    return serve::theme_files(canonical, declared_themes(*doc), limit);
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry, Build build) {
    KF_TRY_VOID(registry.add_async(CommandId::plugin_client_install, plugin_client_install));
    // The lambda is not a coroutine itself: it passes `build` by value into one, which keeps its
    // own copy. The coroutine therefore does not depend on the lambda's capture after it suspends.
    KF_TRY_VOID(registry.add_async(CommandId::plugin_client_install_dev,
                                   [build](CommandCall& call) { return plugin_client_install_dev(call, build); }));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_dev_load,
                                   [build](CommandCall& call) { return plugin_dev_load(call, build); }));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_client_list, plugin_client_list));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_machine_cached, plugin_machine_cached));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_machine_cache, plugin_machine_cache));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_bundled_open, plugin_bundled_open));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_view_open, plugin_view_open));
    KF_TRY_VOID(registry.add_sync(CommandId::plugin_view_close, plugin_view_close));
    return registry.add_async(CommandId::plugin_client_theme_files, plugin_client_theme_files);
}

} // namespace plugin_assets
