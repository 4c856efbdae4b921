// A fake webview shell for the preview code: pages by label with their rectangle and
// visibility, a log of every operation, the events sent to "main", the addresses handed
// to the browser, and failures to inject per operation.
#pragma once

#include "preview/shell.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace preview::testing {

// Stands in for the webview shell with plain in-memory state that a test sets up before a run and
// reads after it. An operation that can be made to fail is written to `log` first and looked up in
// `failing` before it touches `pages`, so a failed attempt still shows in the log and leaves the
// page as it was. Events and browser addresses go to lists of their own. There is no lock, so the
// code under test and the test's reads must not overlap on different threads.
class FakeShell final : public Shell {
public:
    struct FakePage {
        Rect rect;
        bool visible = true;
        std::string url;
        // Two empty strings until attach moves the caller's builder in, which lets a test look at
        // how the page was set up.
        webshell::WebviewBuilder builder{"", ""};
    };
    struct Sent {
        std::string event;
        std::string payload;  // as the page gets it, keys in their order
    };

    // False makes has_window deny "main" as well; pages already attached stay.
    bool main_window = true;
    std::optional<std::string> dev = std::string("http://localhost:1420/");
    // std::less<> allows lookups by string_view without building a std::string.
    std::map<std::string, FakePage, std::less<>> pages;
    std::vector<std::string> log;
    std::vector<Sent> events;
    std::vector<std::string> browser;
    // "attach", "place", "show", "park", ... -> the text that operation fails with.
    std::map<std::string, std::string, std::less<>> failing;

    // Runs `fn` inside the coroutine, so nothing happens until it is awaited, and `fn` has
    // finished when the await returns. There is no switch of thread.
    asio::awaitable<void> on_main(std::function<void()> fn) override {
        fn();
        co_return;
    }
    // Neither logged nor open to injected failures. The payload is kept as dumped text, so a test
    // can compare the key order too.
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        events.push_back({std::string(event), payload.dump()});
        return {};
    }
    std::optional<std::string> dev_url() const override { return dev; }
    std::string own_scheme() const override { return "kf"; }
    bool has_window(std::string_view label) const override { return main_window && label == "main"; }
    bool has_page(std::string_view label) const override { return pages.contains(label); }

    std::expected<void, std::string> attach(std::string_view window, webshell::WebviewBuilder builder, Rect rect) override {
        log.push_back(fmt::format("attach {} to {} at {}", builder.label(), window, text(rect)));
        if (auto f = fail("attach")) return *f;
        // Read before the call below, which moves the builder away.
        std::string label = builder.label();
        // Braced initialisers run left to right, so url() is read before the move. A second attach
        // under the same label replaces the page.
        pages.insert_or_assign(label, FakePage{rect, true, builder.url(), std::move(builder)});
        return {};
    }
    std::expected<void, std::string> place(std::string_view label, Rect rect) override {
        log.push_back(fmt::format("place {} at {}", label, text(rect)));
        if (auto f = fail("place")) return *f;
        if (!pages.contains(label)) return std::unexpected(std::string("the webview is gone"));
        // page() needs a label that exists, hence the check above it.
        page(label).rect = rect;
        return {};
    }
    std::expected<void, std::string> show(std::string_view label) override {
        log.push_back(fmt::format("show {}", label));
        if (auto f = fail("show")) return *f;
        if (!pages.contains(label)) return std::unexpected(std::string("the webview is gone"));
        page(label).visible = true;
        return {};
    }
    // Focus succeeds even for an unknown label, and an entry for it in `failing` has no effect.
    std::expected<void, std::string> focus(std::string_view label) override {
        log.push_back(fmt::format("focus {}", label));
        return {};
    }
    std::expected<void, std::string> close(std::string_view label) override {
        log.push_back(fmt::format("close {}", label));
        if (auto f = fail("close")) return *f;
        if (!pages.contains(label)) return std::unexpected(std::string("the webview is gone"));
        pages.erase(pages.find(label));
        return {};
    }
    std::expected<void, std::string> park(std::string_view label, bool park) override {
        log.push_back(fmt::format("park {} {}", label, park));
        if (auto f = fail("park")) return *f;
        if (!pages.contains(label)) return std::unexpected(std::string("the webview is gone"));
        // Parking moves the page far to the left and keeps its size and `visible`. Unparking
        // changes nothing here: the page comes back with the next place().
        if (park) {
            page(label).rect.x = -20000;
            page(label).rect.y = 0;
        }
        return {};
    }
    std::expected<void, std::string> navigate(std::string_view label, const std::string& url) override {
        log.push_back(fmt::format("navigate {} {}", label, url));
        if (auto f = fail("navigate")) return *f;
        if (!pages.contains(label)) return std::unexpected(std::string("the webview is gone"));
        page(label).url = url;
        return {};
    }
    // Leaves `pages` alone and does not ask whether the label exists; the log is the only trace.
    std::expected<void, std::string> reload(std::string_view label) override {
        log.push_back(fmt::format("reload {}", label));
        if (auto f = fail("reload")) return *f;
        return {};
    }
    std::expected<void, std::string> eval(std::string_view label, std::string_view script) override {
        log.push_back(fmt::format("eval {} {}", label, script));
        if (auto f = fail("eval")) return *f;
        return {};
    }
    // What an evaluation in a live page answers: the handler's text, handed to `done` at
    // once; without a handler, or when it gives nothing, `done` is kept in `unanswered`
    // (a page that does not answer, or answers later).
    std::function<std::optional<std::string>(std::string_view label, std::string_view script)> evaluator;
    std::vector<std::function<void(std::string)>> unanswered;
    // Calls `done` a second time with this text after the evaluator's answer.
    std::optional<std::string> second_answer;
    std::expected<void, std::string> evaluate(std::string_view label, std::string_view script,
                                              std::function<void(std::string)> done) override {
        log.push_back(fmt::format("evaluate {} {}", label, script));
        // On this error and the next, `done` is neither called nor kept.
        if (auto f = fail("evaluate")) return *f;
        if (!pages.contains(label)) return std::unexpected(std::string("the webview is gone"));
        if (evaluator)
            if (auto text = evaluator(label, script)) {
                // Copied before `done` is moved from and called, because `second_answer` may need
                // it once more.
                auto again = done;
                done(std::move(*text));
                if (second_answer) again(*second_answer);
                return {};
            }
        unanswered.push_back(std::move(done));
        return {};
    }
    // The address given at attach or by the last successful navigate; nothing when the page is
    // gone.
    std::optional<std::string> url(std::string_view label) const override {
        auto it = pages.find(label);
        if (it == pages.end()) return std::nullopt;
        return it->second.url;
    }
    void open_in_browser(const std::string& url) override { browser.push_back(url); }
    // What a snapshot of any live page gives.
    std::expected<std::vector<std::uint8_t>, std::string> snapshot_png = std::unexpected(std::string("no snapshot set"));
    // Failures come from `snapshot_png`, not from `failing`. The label is a view, so its text must
    // live until the await is over.
    asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> snapshot(std::string_view label) override {
        log.push_back(fmt::format("snapshot {}", label));
        if (!pages.contains(label)) co_return std::unexpected(std::string("the snapshot was dropped"));
        co_return snapshot_png;
    }

    // The label must be in `pages`: the result of find is dereferenced as it is.
    FakePage& page(std::string_view label) { return pages.find(label)->second; }
    static std::string text(Rect r) { return fmt::format("{},{} {}x{}", r.x, r.y, r.width, r.height); }

private:
    // A filled optional means the operation has to fail. Callers return its content directly,
    // since std::unexpected converts to an std::expected with a matching error type.
    std::optional<std::unexpected<std::string>> fail(std::string_view op) const {
        auto it = failing.find(op);
        if (it == failing.end()) return std::nullopt;
        return std::unexpected(it->second);
    }
};

} // namespace preview::testing
