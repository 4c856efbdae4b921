// Preview pages: the label rule, making, docking, parking and closing pages, and what
// every page gets when it is made.
#include "preview/pages.hpp"

#include "preview/shell.hpp"

#include "core/log.hpp"
#include "webshell/page_invoke.hpp"

#include "log_target.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace preview {

namespace agent_page {
// agent_script keeps the returned view for the life of the program and takes it during static
// initialisation, so the text behind it needs static storage.
std::string_view script();
} // namespace agent_page

// The element picker: an outline under the pointer while it is on, the chosen element (or
// null for Escape) reported to the "preview-pick" plugin. It swallows the pointer events
// so the page sees none of them, and reports 50 ms after the click on a timer (a parked
// page runs no animation frames) so the removed outline is gone from the snapshot.
namespace {
// One function expression joined from three pieces, with the shared invoke function spliced in as
// the value of `invoke`. The first guard makes a second run in the same page harmless: the
// existing picker and its state stay. A selector climbs at most five elements and stops early at
// an id, so the second button in the only div of the body, of class row, becomes "body > div.row >
// button:nth-of-type(2)". The rectangle is measured at the click, while selector and viewport are
// read when the timer fires.
const std::string picker_script_text = std::string(R"JS((function () {
  if (window.__kestrafinPicker) return;
  var invoke = )JS") + std::string(webshell::page_invoke_function) + R"JS(;
  var swallowedCatch = Function.prototype.call.bind(Promise.prototype.catch);
  var on = false;
  var outline = null;
  var OUTLINE_STYLE = "position:fixed;pointer-events:none;z-index:2147483647;border:2px solid #3b82f6;" +
    "background:rgba(59,130,246,.12);border-radius:2px;box-sizing:border-box;transition:all 40ms linear";
  var SWALLOWED = ["pointerdown", "pointerup", "mousedown", "mouseup", "dblclick", "contextmenu"];
  function swallow(e) {
    e.preventDefault();
    e.stopPropagation();
    e.stopImmediatePropagation();
  }
  function report(pick) {
    try {
      swallowedCatch(invoke("plugin:preview-pick|picked", { pick: pick }), function () {});
    } catch (e) {}
  }
  function part(el) {
    var tag = el.tagName.toLowerCase();
    if (el.id) return tag + "#" + CSS.escape(el.id);
    var out = tag;
    var classes = Array.prototype.filter.call(el.classList, function (c) { return !/^[0-9]/.test(c); }).slice(0, 2);
    for (var i = 0; i < classes.length; i++) out += "." + CSS.escape(classes[i]);
    var parent = el.parentElement;
    if (parent) {
      var same = Array.prototype.filter.call(parent.children, function (c) { return c.tagName === el.tagName; });
      if (same.length > 1) out += ":nth-of-type(" + (same.indexOf(el) + 1) + ")";
    }
    return out;
  }
  function selectorOf(el) {
    var parts = [];
    var node = el;
    while (node && node.nodeType === 1 && node !== document.documentElement && parts.length < 5) {
      parts.unshift(part(node));
      if (node.id) break;
      node = node.parentElement;
    }
    return parts.join(" > ");
  }
  function hover(e) {
    var t = e.target;
    if (!(t instanceof Element)) return;
    if (!outline) {
      outline = document.createElement("div");
      outline.setAttribute("style", OUTLINE_STYLE);
      document.documentElement.appendChild(outline);
    }
    var r = t.getBoundingClientRect();
    outline.style.left = r.left + "px";
    outline.style.top = r.top + "px";
    outline.style.width = r.width + "px";
    outline.style.height = r.height + "px";
  }
  function choose(e) {
    swallow(e);
    var t = e.target instanceof Element ? e.target : null;
    stop();
    if (!t) {
      report(null);
      return;
    }
    var r = t.getBoundingClientRect();
    var text = (t.innerText || t.textContent || "").replace(/\s+/g, " ").trim().slice(0, 500);
    // A cut through a surrogate pair would leave half a character, which no JSON reader
    // takes: the report would be refused and the pick lost. The character goes whole.
    if (/[\uD800-\uDBFF]$/.test(text)) text = text.slice(0, -1);
    setTimeout(function () {
      report({
        selector: selectorOf(t),
        tag: t.tagName.toLowerCase(),
        text: text,
        rect: { x: r.left, y: r.top, width: r.width, height: r.height },
        viewport: { width: window.innerWidth, height: window.innerHeight }
      });
    }, 50);
  }
  function key(e) {
    if (e.key !== "Escape") return;
    swallow(e);
    stop();
    report(null);
  }
  function start() {
    if (on) return;
    on = true;
    document.documentElement.style.cursor = "crosshair";
    window.addEventListener("mousemove", hover, true);
    window.addEventListener("click", choose, true);
    window.addEventListener("keydown", key, true);
    for (var i = 0; i < SWALLOWED.length; i++) window.addEventListener(SWALLOWED[i], swallow, true);
  }
  function stop() {
    if (!on) return;
    on = false;
    document.documentElement.style.cursor = "";
    window.removeEventListener("mousemove", hover, true);
    window.removeEventListener("click", choose, true);
    window.removeEventListener("keydown", key, true);
    for (var i = 0; i < SWALLOWED.length; i++) window.removeEventListener(SWALLOWED[i], swallow, true);
    if (outline) outline.remove();
    outline = null;
  }
  window.__kestrafinPicker = { start: start, stop: stop };
})();
)JS";
} // namespace
// A view into picker_script_text, so it must stay below it: within one source file,
// namespace-scope objects are initialised in order of definition.
const std::string_view picker_script = picker_script_text;
// The browser agent's page script (src/preview/src/agent_page.js, embedded at build time).
const std::string_view agent_script = agent_page::script();

namespace {

// Log text that keeps a missing value apart from a present but empty one; dock uses it for the
// owner.
std::string shown_as(const std::optional<std::string>& text) {
    return text ? "Some(" + core::log::quoted(*text) + ")" : std::string("None");
}

// The shortest decimal text that reads back as the same double, so 1280.5 is logged as 1280.5 and
// not with a fixed number of digits.
std::string number(double v) { return fmt::format("{}", v); }

const std::string no_shell_text = "the webview shell is not ready";

// Runs `fn` (returning expected<T, std::string>) on the main thread and hands back what
// it returned; the shell's absence or an application that is gone is a failure.
template <class T, class F>
asio::awaitable<std::expected<T, std::string>> on_main(Shell& shell, F fn) {
    // Starts as a failure and is overwritten only if `fn` really runs, which is how a call that
    // the shell drops becomes an error. The lambda refers to `out` and `fn` in this coroutine's
    // frame, so the work must be over when the co_await resumes.
    std::expected<T, std::string> out = std::unexpected(std::string("the application is gone"));
    co_await shell.on_main([&] { out = fn(); });
    co_return out;
}

// Takes an unsigned char and compares ASCII ranges directly, so the result depends on neither the
// locale nor the sign of char. Bytes of 0x80 and above fail each range.
bool is_label_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The page's three handlers. They run on the main thread, called by the shell.
webshell::WebviewBuilder page_builder(const std::shared_ptr<Shell>& shell_ptr, const std::string& session_id,
                                      const url::Url& address, const OwnOrigins& own, PageLoadsSender loads) {
    // The handlers hold the shell weakly and lock it at each call, so a handler stored with a page
    // does not keep the shell alive.
    std::weak_ptr<Shell> weak = shell_ptr;
    webshell::WebviewBuilder builder(label_for(session_id), address.href());
    builder.initialization_script(std::string(picker_script));
    builder.initialization_script(std::string(agent_script));
    builder.refuse_main_frame(refused_main_frame_filters(own));
    // The returned bool is the verdict on the navigation. A refused target sends no url event, so
    // listeners keep the previous address; an allowed one goes ahead even if the shell is gone and
    // nobody can be told.
    builder.on_navigation([weak, session_id, own](const std::string& target) {
        if (!may_navigate(target, own)) return false;
        if (auto shell = weak.lock())
            emit(*shell, url_event, nlohmann::ordered_json{{"session_id", session_id}, {"url", target}});
        return true;
    });
    // Reads the current counters, changes a copy and sends it. These steps are not atomic together
    // and rely on the handlers running on one thread. From started 1 and finished 1, a reload
    // sends 2 and 1, then 2 and 2, so a receiver can tell a load under way from a settled page.
    // The finished load reports its address again, which covers a load that ended somewhere other
    // than its first target.
    builder.on_page_load([weak, session_id, loads](webshell::PageLoadEvent event, const std::string& loaded) {
        PageLoads now = loads->get();
        if (event == webshell::PageLoadEvent::started) {
            ++now.started;
            loads->send(now);
            return;
        }
        ++now.finished;
        loads->send(now);
        if (auto shell = weak.lock())
            emit(*shell, url_event, nlohmann::ordered_json{{"session_id", session_id}, {"url", loaded}});
    });
    // Nothing here makes a window: the target is loaded in this same page, handed to the browser
    // or dropped. The page is looked up by label first because it may have been closed by then,
    // and a failed navigation is ignored.
    builder.on_new_window([weak, session_id, own](const std::string& target) {
        auto shell = weak.lock();
        auto parsed = url::Url::parse(target);
        if (!shell || !parsed) return;
        switch (new_window(*parsed, own)) {
        case NewWindowAction::InPreview:
            if (shell->has_page(label_for(session_id))) (void)shell->navigate(label_for(session_id), parsed->href());
            break;
        case NewWindowAction::InBrowser: shell->open_in_browser(parsed->href()); break;
        case NewWindowAction::Ignore: break;
        }
    });
    return builder;
}

} // namespace

// Bytes outside letters, digits and "-" become "_", with one for a whole UTF-8 character: "a b/é"
// gives "preview-a_b__". The result cannot be turned back into the session id, so code that holds
// a label must compare it with label_for of a known id, as `picked` does.
std::string label_for(std::string_view session_id) {
    std::string label = "preview-";
    for (std::size_t i = 0; i < session_id.size(); ++i) {
        auto c = static_cast<unsigned char>(session_id[i]);
        if (is_label_char(c)) {
            label.push_back(static_cast<char>(c));
            continue;
        }
        label.push_back('_');
        // One "_" for the whole character: skip the continuation bytes of a UTF-8 sequence.
        while (i + 1 < session_id.size() && (static_cast<unsigned char>(session_id[i + 1]) & 0xC0) == 0x80) ++i;
    }
    return label;
}

// Keeps `order` free of duplicates and sorted from least to most recently used: marking a in [a,
// b, c] gives [b, c, a]. The caller must hold views_mutex, and session_id must not view a string
// inside `order`, because the erase would destroy it before it is appended.
void mark_used(Views& views, std::string_view session_id) {
    std::erase(views.order, session_id);
    views.order.emplace_back(session_id);
}

// Asks the shell itself and not the Views bookkeeping, so the answer is right even where the two
// differ for a moment, as when close_webview has already cleared the session's entries.
std::optional<Page> preview(const Shell& shell, std::string_view session_id) {
    std::string label = label_for(session_id);
    if (!shell.has_page(label)) return std::nullopt;
    return Page{std::move(label)};
}

// A failed emit is dropped on purpose of the signature: callers get nothing to check, and their
// own step goes on without the event.
void emit(Shell& shell, std::string_view event, const nlohmann::ordered_json& payload) {
    (void)shell.emit(event, payload);
}

// A session without a page counts as success, so callers need not look for the page first.
std::expected<void, std::string> park_page(Shell& shell, std::string_view session_id) {
    auto page = preview(shell, session_id);
    if (!page) return {};
    return shell.park(page->label, true);
}

// Finds the session's page or makes one. A page that already exists is only marked as used:
// neither `address` nor `bounds` is applied to it, and the flag in the result is false. Otherwise
// room is made under the page limit, the page is attached, and without bounds it is sized and
// parked. The session becomes the shown one only through dock.
asio::awaitable<std::expected<Ensured, std::string>> ensure(PreviewState& state, std::string session_id,
                                                            url::Url address, std::optional<Rect> bounds) {
    auto shell = state.shell();
    if (!shell) co_return std::unexpected(no_shell_text);

    // Two layers: the outer expected says whether the main thread answered at all, the inner
    // optional whether the session has a page.
    auto existing = co_await on_main<std::optional<Page>>(*shell, [&] { return preview(*shell, session_id); });
    if (!existing) co_return std::unexpected(existing.error());
    if (*existing) {
        std::lock_guard lock(state.views_mutex);
        mark_used(state.views, session_id);
        co_return Ensured{**existing, false};
    }

    // Victims are only collected under the lock and closed after it is released. close_webview
    // takes views_mutex itself, and a lock must not be held across a co_await, which may resume on
    // another thread.
    std::vector<std::string> evicted;
    Rect rect;
    {
        std::lock_guard lock(state.views_mutex);
        auto& views = state.views;
        // Runs until there is a free place for the page about to be made. The shown page is passed
        // over even when it is the oldest: were the limit 3, with order [a, b, c] and a shown, b
        // would go. If only the shown page is left, the loop ends although the limit is still
        // reached.
        while (views.order.size() >= page_limit) {
            auto victim = std::find_if(views.order.begin(), views.order.end(),
                                       [&](const std::string& s) { return s != views.shown; });
            if (victim == views.order.end()) break;
            evicted.push_back(std::move(*victim));
            views.order.erase(victim);
        }
        // Without bounds from the caller, the page takes the place last used by dock, or the
        // default before any dock.
        rect = bounds ? *bounds : views.bounds.value_or(default_rect);
    }

    for (const auto& session : evicted) {
        core::log::info(log_target, "preview: closing the least recently used page", {{"session", session}});
        // The session has already left `order`; this call still removes its load counters, any
        // pick waiting on it and the page itself. The closed event follows once that is done.
        co_await shell->on_main([&] { close_webview(state, *shell, session); });
        emit(*shell, closed_event, nlohmann::ordered_json{{"session_id", session}});
    }

    // The page is counted and gets its load counters in the step that attaches it: a
    // page is never live without them, whatever becomes of this task afterwards.
    auto made = co_await on_main<void>(*shell, [&]() -> std::expected<void, std::string> {
        if (!shell->has_window(main_window)) return std::unexpected(std::string(no_main_window_text));
        OwnOrigins own = own_origins(*shell);
        auto [sender, receiver] = core::watch(PageLoads{});
        // Shared by two holders: the page's load handler, which sends, and views.loads, where
        // loads() subscribes new receivers.
        auto loads = std::make_shared<core::WatchSender<PageLoads>>(std::move(sender));
        auto attached = shell->attach(main_window, page_builder(shell, session_id, address, own, loads), rect.applied());
        if (!attached) return std::unexpected(attached.error());
        std::lock_guard lock(state.views_mutex);
        // Counted only after attach has succeeded, so a failed attach leaves no entry in `order`
        // or `loads`.
        mark_used(state.views, session_id);
        // A page of this session made before is gone; its channel closes with it.
        state.views.loads.insert_or_assign(session_id, std::move(loads));
        return {};
    });
    if (!made) co_return std::unexpected(made.error());
    Page page{label_for(session_id)};
    if (bounds) co_return Ensured{page, true};

    auto parked = co_await on_main<void>(*shell, [&]() -> std::expected<void, std::string> {
        if (auto placed = shell->place(page.label, rect.applied()); !placed) return placed;
        return shell->park(page.label, true);
    });
    if (!parked) co_return std::unexpected(parked.error());
    core::log::info(log_target, "preview: page made for an agent, parked",
                    {{"session", session_id}, core::log::Field::bare("width", number(rect.width)),
                     core::log::Field::bare("height", number(rect.height))});
    co_return Ensured{page, true};
}

// Makes this session the shown one. The bookkeeping changes first, under the lock, so an eviction
// in ensure that runs before the main-thread step already spares this page and may take the
// previous one.
asio::awaitable<std::expected<void, std::string>> dock(PreviewState& state, std::string session_id, Page page, Rect rect,
                                                       std::optional<std::string> owner) {
    core::log::debug(log_target, "preview: dock",
                     {{"session", session_id}, core::log::Field::bare("owner", shown_as(owner))});
    auto shell = state.shell();
    if (!shell) co_return std::unexpected(no_shell_text);
    std::optional<std::string> previous;
    {
        std::lock_guard lock(state.views_mutex);
        auto& views = state.views;
        views.bounds = rect;
        views.owner = std::move(owner);
        mark_used(views, session_id);
        previous = std::exchange(views.shown, session_id);
    }
    co_return co_await on_main<void>(*shell, [&]() -> std::expected<void, std::string> {
        // The old page is parked before the new one appears, and a failure to do so does not hold
        // up the new one. Docking the same session again skips this and only places it anew.
        // Placing comes before unparking so that the page does not come back at its old rectangle.
        if (previous && *previous != session_id) (void)park_page(*shell, *previous);
        if (auto placed = shell->place(page.label, rect.applied()); !placed) return placed;
        if (auto unparked = shell->park(page.label, false); !unparked) return unparked;
        return shell->show(page.label);
    });
}

// Clears the session's entries first and closes the page last; with no page or no entries, each
// step does nothing. The two mutexes are taken one after the other and not nested, so no lock
// order arises between them. session_id must not view a string stored in the state, since it is
// still needed after the erasures.
void close_webview(PreviewState& state, Shell& shell, std::string_view session_id) {
    {
        std::lock_guard lock(state.views_mutex);
        auto& views = state.views;
        std::erase(views.order, session_id);
        if (auto it = views.loads.find(std::string(session_id)); it != views.loads.end()) views.loads.erase(it);
        if (views.shown == session_id) views.shown.reset();
    }
    {
        std::lock_guard lock(state.picking_mutex);
        if (state.picking == session_id) state.picking.reset();
    }
    if (auto page = preview(shell, session_id)) (void)shell.close(page->label);
}

// The order of the tests matters. The app's own addresses come first: a development server on http
// would otherwise match one of the later cases and be opened. What remains after the preview's own
// addresses goes to the browser only for http and https.
NewWindowAction new_window(const url::Url& address, const OwnOrigins& own) {
    if (app_origin(address, own)) return NewWindowAction::Ignore;
    if (allowed(address)) return NewWindowAction::InPreview;
    if (address.scheme() == "https" || address.scheme() == "http") return NewWindowAction::InBrowser;
    return NewWindowAction::Ignore;
}

// Empty when the session has no counters. Subscribing happens under the lock, so close_webview
// cannot remove the sender between the lookup and its use.
std::optional<core::WatchReceiver<PageLoads>> loads(PreviewState& state, std::string_view session_id) {
    std::lock_guard lock(state.views_mutex);
    auto it = state.views.loads.find(std::string(session_id));
    if (it == state.views.loads.end()) return std::nullopt;
    return it->second->subscribe();
}

} // namespace preview
