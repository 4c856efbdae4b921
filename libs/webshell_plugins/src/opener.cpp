// The "opener" plugin: its commands (the desktop's handlers through GIO: gio_opener.cpp).
#include "webshell_plugins/opener.hpp"

#include "args.hpp"

#include <gio/gio.h>

#include <memory>

namespace webshell::plugins::opener {

// Carries the page's open and reveal requests to a `DesktopOpener`. A request is checked first: a
// URL goes through the program's decision, paths must be absolute and exist; a failed check
// rejects the invoke before the desktop is reached. The desktop's completion then resolves with
// null or rejects with its error text. `plugin` binds both commands to one shared desktop and adds
// the click script.
void open_url(const std::shared_ptr<DesktopOpener>& desktop, const UrlDecision& decide, Invoke&& invoke) {
    auto url = detail::required<std::string>(invoke, "open_url", "url");
    if (!url) return invoke.responder.reject(url.error());
    auto with = detail::optional<std::string>(invoke, "open_url", "with");
    if (!with) return invoke.responder.reject(with.error());
    std::optional<std::string_view> with_view;
    // The outer `with` is the parse result, the inner one the optional value; the view borrows
    // from it, so `with` must outlive the decision.
    if (*with) with_view = **with;
    auto target = decide(invoke, *url, with_view);
    if (!target) return invoke.responder.reject(target.error());
    if (target->with)
        return invoke.responder.reject("opening a URL with `" + *target->with + "` is not supported on this system");
    // The completion may run after `invoke` is gone, so it holds its own copy of the responder.
    Responder responder = invoke.responder;
    // What opens is the decision's URL, not the page's argument.
    desktop->open_url(target->url, [responder](std::expected<void, std::string> opened) {
        if (opened) responder.resolve(nullptr);
        else responder.reject(opened.error());
    });
}

void reveal_item_in_dir(const std::shared_ptr<DesktopOpener>& desktop, Invoke&& invoke) {
    auto paths = detail::required<std::vector<std::string>>(invoke, "reveal_item_in_dir", "paths");
    if (!paths) return invoke.responder.reject(paths.error());
    if (paths->empty()) return invoke.responder.reject(std::string("no path to reveal"));
    for (const auto& path : *paths) {
        // `empty()` has to come first, since `front()` on an empty string is undefined.
        if (path.empty() || path.front() != '/') return invoke.responder.reject("not an absolute path: " + path);
        if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return invoke.responder.reject("no such file: " + path);
    }
    Responder responder = invoke.responder;
    desktop->reveal(*paths, [responder](std::expected<void, std::string> shown) {
        if (shown) responder.resolve(nullptr);
        else responder.reject(shown.error());
    });
}

std::expected<Plugin, ShellError> plugin(Options options) {
    if (!options.decide) return std::unexpected(ShellError{"the opener plugin needs the program's URL decision"});
    auto desktop = options.desktop ? options.desktop : std::make_shared<GioOpener>();
    auto decide = options.decide;
    PluginBuilder builder{std::string(plugin_name)};
    builder.js_init_script(std::string(click_script()));
    builder.command("open_url", [desktop, decide](const AppHandle&, Invoke&& invoke) {
        open_url(desktop, decide, std::move(invoke));
    });
    builder.command("reveal_item_in_dir", [desktop](const AppHandle&, Invoke&& invoke) {
        reveal_item_in_dir(desktop, std::move(invoke));
    });
    return builder.build();
}

} // namespace webshell::plugins::opener
