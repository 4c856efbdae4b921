// Preview pages on the webview shell: child webviews of a window, placed in logical
// pixels of its content area. Main thread; each returns the shell's error as its text.
#pragma once

#include "webshell/app.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace platform::unix::preview {

// Adds the webview the builder describes as a child of the window at (x, y) with the
// size (width, height), shown; returns it, or the shell's text.
[[nodiscard]] std::expected<webshell::Webview, std::string> preview_attach(const webshell::Window& window,
                                                                           webshell::WebviewBuilder builder, double x,
                                                                           double y, double width, double height);
// Sets the position, then the size; the size is not set when the position failed.
[[nodiscard]] std::expected<void, std::string> preview_place(const webshell::Webview& webview, double x, double y,
                                                             double width, double height);
[[nodiscard]] std::expected<void, std::string> preview_show(const webshell::Webview& webview);
[[nodiscard]] std::expected<void, std::string> preview_focus(const webshell::Webview& webview);
[[nodiscard]] std::expected<void, std::string> preview_close(const webshell::Webview& webview);

inline constexpr std::string_view snapshot_dropped_text = "the snapshot was dropped";

// Any thread: a PNG of what the webview's viewport shows, taken on the main thread and
// handed back here; fails with the snapshot's text, or "the snapshot was dropped" when
// the webview went away (or the window loop ended) before a result came. Waits as long
// as WebKit takes, holding nothing.
[[nodiscard]] asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> preview_snapshot(
    webshell::Webview webview);

} // namespace platform::unix::preview
