// Child webviews of the shell as preview pages.
#include "platform/unix/preview.hpp"

#include "platform/unix/linux/snapshot.hpp"

#include "core/oneshot.hpp"

#include <memory>
#include <optional>

namespace platform::unix::preview {

namespace {

// Forwards each preview operation to the shell's webview calls and turns a ShellError into its
// message text, through text_of where the call returns no value. A snapshot takes a longer path: a
// closure handed to with_webview starts the capture, and a oneshot channel carries its result back
// to the waiting coroutine.
std::expected<void, std::string> text_of(std::expected<void, webshell::ShellError> done) {
    if (!done) return std::unexpected(done.error().message);
    return {};
}

} // namespace

std::expected<webshell::Webview, std::string> preview_attach(const webshell::Window& window,
                                                             webshell::WebviewBuilder builder, double x, double y,
                                                             double width, double height) {
    auto child = window.add_child(std::move(builder), {x, y}, {width, height});
    if (!child) return std::unexpected(child.error().message);
    // The shell's result has ShellError as its error type, so it cannot be returned as it is; the
    // webview is moved out into a result whose error is text.
    return std::move(*child);
}

std::expected<void, std::string> preview_place(const webshell::Webview& webview, double x, double y, double width,
                                               double height) {
    if (auto moved = text_of(webview.set_position({x, y})); !moved) return moved;
    return text_of(webview.set_size({width, height}));
}

std::expected<void, std::string> preview_show(const webshell::Webview& webview) { return text_of(webview.show()); }

std::expected<void, std::string> preview_focus(const webshell::Webview& webview) { return text_of(webview.focus()); }

std::expected<void, std::string> preview_close(const webshell::Webview& webview) { return text_of(webview.close()); }

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> preview_snapshot(webshell::Webview webview) {
    using Result = linux::preview::SnapshotResult;
    auto [sender, receiver] = core::oneshot<Result>();
    // Taken once by the closure on the main thread; the completion sends on it. A closure
    // that never runs drops it, and the wait below learns so.
    auto slot = std::make_shared<std::optional<core::OneshotSender<Result>>>(std::move(sender));
    webview.with_webview([slot](WebKitWebView* view) {
        // The slot is empty once the closure has run, so a second run would start no second
        // capture.
        if (!*slot) return;
        // Shared ownership lets the completion below be copied even though sending consumes the
        // sender.
        auto taken = std::make_shared<core::OneshotSender<Result>>(std::move(**slot));
        slot->reset();
        linux::preview::snapshot(view, [taken](Result result) { (void)std::move(*taken).send(std::move(result)); });
    });
    // Gives up the coroutine's own reference. If it stayed, a closure destroyed without running
    // would leave the sender alive in this frame and the wait below would not end.
    slot.reset();
    auto received = co_await receiver.receive();
    // Only a lost sender ends here; a capture that failed arrives as a received result and keeps
    // its own text.
    if (!received) co_return std::unexpected(std::string(snapshot_dropped_text));
    co_return std::move(*received);
}

} // namespace platform::unix::preview
