// The seam over the application handle and the GTK layer of preview pages.
#include "preview/app_shell.hpp"

#include "preview/preview_state.hpp"

#include "platform/unix/linux/evaluate.hpp"
#include "platform/unix/linux/preview.hpp"
#include "platform/unix/preview.hpp"

#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "webshell/asset_protocol.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace preview {

namespace {

namespace gtk = platform::unix::preview;

// The answer both for a label without a webview and for a webview whose native view is null.
const std::string gone_text = "the webview is gone";

// A task of its own, started without a cancellation slot: nothing can end the wait but
// the closure's answer or its end.
asio::awaitable<void> until_run_or_dropped(core::OneshotReceiver<bool> receiver) {
    (void)co_await receiver.receive();
}

// Reaches the application through a weak handle locked anew in each call, so a late call gets an
// error, false or nullopt instead of keeping the application alive. Only on_main and snapshot
// switch to the main thread; the other methods do their work on the thread that calls them.
class AppShell final : public Shell {
public:
    AppShell(const webshell::AppHandle& app, std::shared_ptr<webshell::plugins::opener::DesktopOpener> desktop)
        : m_app(app.weak()), m_desktop(std::move(desktop)) {}

    asio::awaitable<void> on_main(std::function<void()> fn) override {
        auto app = m_app.lock();
        // Returns without running `fn` and without telling the caller, so callers should preset
        // the results `fn` would write, as `snapshot` does with its empty `page`.
        if (!app) co_return;
        // Already on the main thread, `fn` runs inline with no queueing. An exception from it then
        // reaches the awaiting caller, unlike one thrown in the posted closure.
        if (webshell::AppHandle::on_main_thread()) {
            fn();
            co_return;
        }
        auto [sender, receiver] = core::oneshot<bool>();
        // The closure holds the only reference to the sender: whether `fn` returns, throws
        // (the main loop logs it) or is never run, the sender goes when the closure does,
        // and the wait below ends. No copy may stay here.
        auto slot = std::make_shared<std::optional<core::OneshotSender<bool>>>(std::move(sender));
        // Held by shared_ptr like the sender's slot, so that copies of the closure would share one
        // function and one sender.
        auto shared = std::make_shared<std::function<void()>>(std::move(fn));
        app->post_to_main([shared = std::move(shared), slot = std::move(slot)] {
            (*shared)();
            if (*slot) (void)std::move(**slot).send(true);
            // Destroys the sender right after the answer, without waiting for the closure itself
            // to go.
            slot->reset();
        });
        // `fn` refers to the caller's frame: the wait ends only once the main thread has
        // run it or dropped it, never when the task is cancelled (the request's deadline)
        // while the closure is still queued.
        auto executor = co_await asio::this_coro::executor;
        // The receiver moves into the new coroutine's own frame, so the spawned task doesn't refer
        // to this one for it.
        auto until_ran = until_run_or_dropped(std::move(receiver));
        // A default-constructed slot is connected to no signal, so cancelling the awaiting
        // coroutine isn't passed on to the spawned wait.
        co_await asio::co_spawn(executor, std::move(until_ran),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    }

    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        auto app = m_app.lock();
        if (!app) return std::unexpected(std::string("the application is gone"));
        // Events go to the target labelled "main", not to the preview pages.
        return app->emit_to("main", event, payload);
    }

    std::optional<std::string> dev_url() const override {
        auto app = m_app.lock();
        if (!app) return std::nullopt;
        return app->config().build.dev_url;
    }

    std::string own_scheme() const override { return std::string(webshell::asset_scheme); }

    bool has_window(std::string_view label) const override {
        auto app = m_app.lock();
        return app && app->window(label).has_value();
    }

    bool has_page(std::string_view label) const override { return webview(label).has_value(); }

    std::expected<void, std::string> attach(std::string_view window, webshell::WebviewBuilder builder,
                                            Rect rect) override {
        auto app = m_app.lock();
        // An application that is gone and a window that isn't found both end as an empty target,
        // and so share one error text.
        auto target = app ? app->window(window) : std::nullopt;
        if (!target) return std::unexpected(std::string("no main window"));
        auto child = gtk::preview_attach(*target, std::move(builder), rect.x, rect.y, rect.width, rect.height);
        if (!child) return std::unexpected(child.error());
        // The child handle isn't kept; later calls find the page again by its label.
        return {};
    }

    std::expected<void, std::string> place(std::string_view label, Rect rect) override {
        return with(label, [&](const webshell::Webview& w) {
            return gtk::preview_place(w, rect.x, rect.y, rect.width, rect.height);
        });
    }

    std::expected<void, std::string> show(std::string_view label) override {
        return with(label, [](const webshell::Webview& w) { return gtk::preview_show(w); });
    }

    std::expected<void, std::string> focus(std::string_view label) override {
        return with(label, [](const webshell::Webview& w) { return gtk::preview_focus(w); });
    }

    std::expected<void, std::string> close(std::string_view label) override {
        return with(label, [](const webshell::Webview& w) { return gtk::preview_close(w); });
    }

    std::expected<void, std::string> park(std::string_view label, bool park) override {
        // `park` inside the closure is the captured flag; the function is named with its full
        // namespace, which keeps the two apart.
        return with(label, [park](const webshell::Webview& w) { return platform::unix::linux::preview::park(w, park); });
    }

    std::expected<void, std::string> navigate(std::string_view label, const std::string& url) override {
        return with(label, [&](const webshell::Webview& w) -> std::expected<void, std::string> {
            // The webview reports an error object, while this interface carries plain text, so
            // only the message is passed on.
            if (auto done = w.navigate(url); !done) return std::unexpected(done.error().message);
            return {};
        });
    }

    std::expected<void, std::string> reload(std::string_view label) override {
        return with(label, [](const webshell::Webview& w) -> std::expected<void, std::string> {
            if (auto done = w.reload(); !done) return std::unexpected(done.error().message);
            return {};
        });
    }

    std::expected<void, std::string> eval(std::string_view label, std::string_view script) override {
        return with(label, [&](const webshell::Webview& w) -> std::expected<void, std::string> {
            // Success here means only that the webview was found and given the script; how the
            // script itself fared is not reported.
            w.eval(script);
            return {};
        });
    }

    std::expected<void, std::string> evaluate(std::string_view label, std::string_view script,
                                              std::function<void(std::string)> done) override {
        // Capturing by reference is enough, because `with` calls the closure before it returns. If
        // an error comes back, `done` was never handed over, so a caller must not wait for it in
        // that case.
        return with(label, [&](const webshell::Webview& w) -> std::expected<void, std::string> {
            WebKitWebView* view = w.web_view();
            if (!view) return std::unexpected(gone_text);
            platform::unix::linux::preview::evaluate(view, script, std::move(done));
            return {};
        });
    }

    std::optional<std::string> url(std::string_view label) const override {
        auto w = webview(label);
        // nullopt means there is no such page, or no application any more.
        if (!w) return std::nullopt;
        return w->url();
    }

    void open_in_browser(const std::string& url) override {
        // The address is captured by value because the callback may run after this method has
        // returned. The caller learns nothing of a failure; it is only logged.
        m_desktop->open_url(url, [url](std::expected<void, std::string> done) {
            if (!done)
                core::log::warn("preview", "preview: opening in the browser failed", {{"url", url}, {"err", done.error()}});
        });
    }

    asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> snapshot(std::string_view label) override {
        std::optional<webshell::Webview> page;
        // Copied into the frame because the view may not last across the suspension below. An asio
        // awaitable starts only when awaited, so the caller's text must still be alive at that
        // moment.
        const std::string name(label);
        // The lookup runs on the main thread. `page` stays empty if the label is unknown, the
        // application is gone or the closure was dropped, and all three give the same error.
        co_await on_main([&] { page = webview(name); });
        if (!page) co_return std::unexpected(std::string(gtk::snapshot_dropped_text));
        co_return co_await gtk::preview_snapshot(std::move(*page));
    }

private:
    // Looks the page up for every call instead of caching it, so a label is resolved against the
    // application's present webviews.
    std::optional<webshell::Webview> webview(std::string_view label) const {
        auto app = m_app.lock();
        if (!app) return std::nullopt;
        return app->webview(label);
    }

    // Runs `f` on the labelled webview, or answers gone_text without calling it. `f` is called
    // before this returns and isn't stored, so closures may refer to the caller's locals; its
    // result is passed through unchanged.
    template <class F>
    std::expected<void, std::string> with(std::string_view label, F f) const {
        auto w = webview(label);
        if (!w) return std::unexpected(gone_text);
        return f(*w);
    }

    // Weak, so a shell held by a running request doesn't keep the application alive.
    webshell::AppHandle::Weak m_app;
    std::shared_ptr<webshell::plugins::opener::DesktopOpener> m_desktop;
};

} // namespace

std::shared_ptr<Shell> app_shell(const webshell::AppHandle& app,
                                 std::shared_ptr<webshell::plugins::opener::DesktopOpener> desktop) {
    return std::make_shared<AppShell>(app, std::move(desktop));
}

void install_shell(const webshell::AppHandle& app, std::shared_ptr<webshell::plugins::opener::DesktopOpener> desktop) {
    // Without a PreviewState nothing is installed and no error is raised, so that state has to be
    // registered before this call. While it has no shell, browser requests are answered as not
    // ready.
    if (auto state = app.state<PreviewState>()) state->set_shell(app_shell(app, std::move(desktop)));
}

} // namespace preview
