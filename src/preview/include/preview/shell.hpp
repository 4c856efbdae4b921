// The one seam through which the preview code reaches the webview shell: the pages are
// named by their labels, and every operation but `on_main` and `emit` runs on the main
// thread. The program's seam works on the application (preview::app_shell); tests use a
// fake.
#pragma once

#include "preview/rect.hpp"

#include "webshell/app.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace preview {

class Shell {
public:
    virtual ~Shell() = default;

    // Runs `fn` on the main thread and waits for it (runs it at once on the main thread).
    // When the application is gone `fn` does not run.
    virtual asio::awaitable<void> on_main(std::function<void()> fn) = 0;
    // Sends an event with its payload to the page of the window "main". Any thread.
    virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // The configuration's development-server address, and the scheme of the main
    // window's own address.
    virtual std::optional<std::string> dev_url() const = 0;
    virtual std::string own_scheme() const = 0;

    // Main thread from here on.
    virtual bool has_window(std::string_view label) const = 0;
    // Whether a webview of that label is live.
    virtual bool has_page(std::string_view label) const = 0;
    // Adds the webview the builder describes as a child of the window, at the rectangle
    // (already raised to its applied size).
    virtual std::expected<void, std::string> attach(std::string_view window, webshell::WebviewBuilder builder,
                                                    Rect rect) = 0;
    // Position first, then size; the size is not set when the position failed.
    virtual std::expected<void, std::string> place(std::string_view label, Rect rect) = 0;
    virtual std::expected<void, std::string> show(std::string_view label) = 0;
    virtual std::expected<void, std::string> focus(std::string_view label) = 0;
    virtual std::expected<void, std::string> close(std::string_view label) = 0;
    // With `park` set, moves the page to the park position, size and visibility kept;
    // with it clear, nothing.
    virtual std::expected<void, std::string> park(std::string_view label, bool park) = 0;
    virtual std::expected<void, std::string> navigate(std::string_view label, const std::string& url) = 0;
    virtual std::expected<void, std::string> reload(std::string_view label) = 0;
    // Runs a script in the page, result ignored.
    virtual std::expected<void, std::string> eval(std::string_view label, std::string_view script) = 0;
    // Evaluates a script in the page's own world; `done` gets, on the main thread, the
    // JSON text of its value, or an empty text when the evaluation threw. It is called at
    // most once, and may never be while the page is changing documents. Fails with the
    // shell's text when the page is gone.
    virtual std::expected<void, std::string> evaluate(std::string_view label, std::string_view script,
                                                      std::function<void(std::string)> done) = 0;
    // The page's current address; none when the shell cannot report it.
    virtual std::optional<std::string> url(std::string_view label) const = 0;
    // Opens the address in the system's default browser; the outcome is only logged.
    virtual void open_in_browser(const std::string& url) = 0;

    // Any thread, like on_main: a PNG of what the page's viewport shows. Fails with the
    // snapshot's text, "the snapshot was dropped" when the page is gone before a result.
    virtual asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> snapshot(std::string_view label) = 0;
};

} // namespace preview
