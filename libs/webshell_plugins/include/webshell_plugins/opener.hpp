// The shell's opener plugin "opener": opens URLs and reveals files with the desktop's
// handlers (the desktop side also opens files with them). `open_url` ("url", optional "with") opens only what the call's scopes admit:
// the plugin asks the program's decision (which reads the scopes the access check kept)
// and opens the URL it returns with the default handler. `reveal_item_in_dir` ("paths",
// absolute paths of existing files) shows them in the file manager. The plugin also
// puts a page script into every webview that hands external links of new-tab clicks to
// `open_url` instead of letting the webview follow them.
#pragma once

#include "webshell/plugin.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webshell::plugins::opener {

inline constexpr std::string_view plugin_name = "opener";

using Done = std::function<void(std::expected<void, std::string>)>;

// The desktop's handlers. Called on the main thread; `done` is called once, on the main
// thread, possibly later.
class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    // Opens the URL with the desktop's default handler for its scheme.
    virtual void open_url(const std::string& url, Done done) = 0;
    // Opens the file (a path) with the desktop's default application for it.
    virtual void open_file(const std::string& path, Done done) = 0;
    // Shows the files (absolute paths) in the file manager, selected where it can.
    virtual void reveal(const std::vector<std::string>& paths, Done done) = 0;
};

// GIO: the default handler of the URL's scheme (which is how xdg-open and the desktop
// portal are reached as configured), and the file manager's ShowItems on the session
// bus, falling back to opening the folder.
class GioOpener final : public DesktopOpener {
public:
    void open_url(const std::string& url, Done done) override;
    void open_file(const std::string& path, Done done) override;
    void reveal(const std::vector<std::string>& paths, Done done) override;
};

// What to open once the call's scopes admit it.
struct OpenTarget {
    std::string url;
    std::optional<std::string> with;  // an application other than the default handler
};

// Decides one `open_url` call from its scopes: the target, or the refusal text.
using UrlDecision = std::function<std::expected<OpenTarget, std::string>(
    const Invoke& invoke, std::string_view url, std::optional<std::string_view> with)>;

struct Options {
    std::shared_ptr<DesktopOpener> desktop = std::make_shared<GioOpener>();
    // Required: without a decision nothing can be opened.
    UrlDecision decide;
};

// The page script: on a click no other handler cancelled, with the primary button and
// without Alt or Meta, on a link (an A element with an href) whose target is "_blank" or
// with Ctrl or Shift held, it cancels the click and calls open_url when the link's scheme
// is http, https, mailto or tel. Every other click is left alone.
std::string_view click_script();

[[nodiscard]] std::expected<Plugin, ShellError> plugin(Options options);

// The command bodies the plugin runs; each finishes the call's responder once.
void open_url(const std::shared_ptr<DesktopOpener>& desktop, const UrlDecision& decide, Invoke&& invoke);
void reveal_item_in_dir(const std::shared_ptr<DesktopOpener>& desktop, Invoke&& invoke);

} // namespace webshell::plugins::opener
