// The browser agent's operations.
#include "preview/agent/operations.hpp"

#include "preview/address.hpp"
#include "preview/image.hpp"
#include "preview/pages.hpp"
#include "preview/shell.hpp"

#include "core/runtime.hpp"
#include "core/waits.hpp"
#include "gw_protocol/browser.hpp"
#include "url/url.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace preview::agent {
namespace {

using Answer = std::expected<nlohmann::json, RpcFailure>;

// False when the pause was cut short by cancellation.
asio::awaitable<bool> sleep_for(std::chrono::milliseconds pause) {
    // Checked ahead of the timer so that a pause of zero or less still reports a cancelled
    // request.
    if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return false;
    if (pause.count() > 0) {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, pause);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
    // Asked again at the end, since the request may have been cancelled just as the timer ran out.
    co_return !(co_await core::was_cancelled());
}

RpcFailure abandoned() { return failed("the request was abandoned"); }

// For requests that are wrong in themselves, such as an unknown op or a missing address; failed()
// covers requests that could not be carried out.
RpcFailure invalid(std::string message) { return RpcFailure{invalid_params_code, std::move(message), nullptr}; }

// Empty when the session has no load counters. settle then only pauses and skips the wait for a
// load.
std::optional<PageLoads> loads_now(PreviewState& preview, std::string_view session_id) {
    auto receiver = loads(preview, session_id);
    if (!receiver) return std::nullopt;
    return receiver->get();
}

asio::awaitable<std::optional<std::string>> current_url(Shell& shell, const Page& page) {
    std::optional<std::string> out;
    co_await shell.on_main([&] { out = shell.url(page.label); });
    co_return out;
}

// The page lookup and the origin check; the page when both pass.
asio::awaitable<std::expected<Page, RpcFailure>> checked_page(OpContext& c, const BrowserRequest& request) {
    auto page = co_await page_of(c.preview, c.agent, request.session_id);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // The refusal is returned before any script of the op runs in the page.
    if (auto refused = co_await check_origin(c.shell, *page, request.origins)) co_return std::unexpected(std::move(*refused));
    co_return std::move(*page);
}

asio::awaitable<Answer> summary(OpContext& c, const Page& page) {
    std::string op = "page";
    nlohmann::json args = nlohmann::json::object();
    co_return co_await run_js(c.shell, page, std::move(op), std::move(args), c.timing);
}

// Looks the page up again, checks its origin and answers with its summary.
asio::awaitable<Answer> checked_summary(OpContext& c, const BrowserRequest& request) {
    auto page = co_await checked_page(c, request);
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return co_await summary(c, *page);
}

asio::awaitable<Answer> action(OpContext& c, const Page& page, const BrowserRequest& request, Deadline deadline) {
    // The counters must be read before the op runs. A click that starts a load at once would
    // otherwise be counted already, and settle would see no growth.
    auto before = loads_now(c.preview, request.session_id);
    auto done = co_await run_js(c.shell, page, request.op, request.args, c.timing);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_await settle(c.preview, request.session_id, before, deadline, c.timing);
    // The op may have led to another page, so the lookup and the origin check are repeated before
    // the page's content goes back.
    co_return co_await checked_summary(c, request);
}

// Promise polls until the result is no longer pending.
asio::awaitable<Answer> poll(OpContext& c, const Page& page, nlohmann::json result) {
    const Timing& timing = c.timing;
    for (;;) {
        if (!result.is_object()) co_return result;
        auto pending = result.find("pending");
        // Only a non-negative integer under "pending" means that the promise is still open. A
        // result without one, or with another type there, is final and returned as it is.
        if (pending == result.end() || !pending->is_number_integer() ||
            (!pending->is_number_unsigned() && pending->get<std::int64_t>() < 0))
            co_return result;
        // After the test above this is digits only, so it can be joined into the script as it
        // stands.
        const std::string id = pending->dump();
        const bool going = co_await sleep_for(timing.poll_every);
        if (!going) co_return std::unexpected(abandoned());
        std::string script = "window.__kestrafinAgent.poll(" + id + ")";
        // Goes through eval and not run_js: the number belongs to the script instance now in the
        // page, and a freshly injected one could not know it. The reply has the usual envelope, so
        // {"ok": {"pending": 3}} goes round again with 3 and {"ok": {"value": 5}} ends the loop.
        auto text = co_await eval(c.shell, page, std::move(script), c.timing);
        if (!text) co_return std::unexpected(std::move(text.error()));
        auto decoded = decode(*text);
        if (!decoded) co_return std::unexpected(std::move(decoded.error()));
        auto next = answer(*decoded);
        if (!next) co_return std::unexpected(std::move(next.error()));
        result = std::move(*next);
    }
}

asio::awaitable<Answer> eval_op(OpContext& c, const Page& page, const BrowserRequest& request) {
    auto address = co_await current_url(c.shell, page);
    if (!address) co_return std::unexpected(failed("the page's address can't be read"));
    auto parsed = url::Url::parse(*address);
    auto host = parsed ? parsed->host() : std::nullopt;
    // Scripts given by the caller run only on loopback pages. An address that can't be parsed or
    // has no host is refused as well.
    if (!host || !gw_protocol::browser::is_loopback_host(*host)) co_return std::unexpected(failed(std::string(eval_loopback_text)));
    std::string op = "eval";
    auto first = co_await run_js(c.shell, page, std::move(op), request.args, c.timing);
    if (!first) co_return std::unexpected(std::move(first.error()));
    auto result = co_await poll(c, page, std::move(*first));
    if (!result) co_return result;
    // Null becomes an empty object so that the address can be attached. Arrays, strings and
    // numbers are returned without it.
    if (result->is_null()) *result = nlohmann::json::object();
    if (result->is_object()) (*result)["url"] = *address;
    co_return result;
}

asio::awaitable<bool> has_text(OpContext& c, const Page& page, const std::string& text) {
    std::string op = "has_text";
    nlohmann::json args = {{"text", text}};
    auto r = co_await run_js(c.shell, page, std::move(op), std::move(args), c.timing);
    if (!r || !r->is_object()) co_return false;
    auto found = r->find("found");
    co_return found != r->end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
    // A value of another type counts as absent, so {"text": 5} is treated like a request without
    // "text".
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

asio::awaitable<Answer> wait_op(OpContext& c, const BrowserRequest& request, Deadline deadline) {
    const Timing& timing = c.timing;
    auto text = string_arg(request.args, "text");
    auto gone = string_arg(request.args, "text_gone");
    // With no text to look for, the op is a plain pause of the length pause_of works out.
    if (!text && !gone) {
        const auto pause = pause_of(request.args, timing);
        const bool going = co_await sleep_for(pause);
        if (!going) co_return std::unexpected(abandoned());
        // Unlike a bare lookup, the page may have moved elsewhere during the pause: its
        // origin is checked before its text goes back.
        co_return co_await checked_summary(c, request);
    }
    // `deadline - Deadline::min()` would overflow for any real deadline: compare instead.
    const Deadline limit =
        deadline > Deadline::min() + timing.probe_margin ? deadline - timing.probe_margin : Deadline::min();
    // The limit is tested after the probes, so the texts are looked for at least once even when
    // the deadline is near or past. With 30 s left and a margin of 1 s, the first unsuccessful
    // round that ends at 29 s or later gives the timeout.
    for (;;) {
        // The page is looked up in each round, because it may be closed or replaced between two
        // probes; a closed one ends the wait with page_of's failure.
        auto page = co_await page_of(c.preview, c.agent, request.session_id);
        if (!page) co_return std::unexpected(std::move(page.error()));
        bool holds = true;
        // When both texts are given, the one must be present and the other absent in the same
        // round.
        if (text) holds = co_await has_text(c, *page, *text);
        if (gone) {
            const bool still_there = co_await has_text(c, *page, *gone);
            if (still_there) holds = false;
        }
        if (holds) co_return co_await checked_summary(c, request);
        if (std::chrono::steady_clock::now() >= limit) co_return std::unexpected(failed(std::string(text_timeout_text)));
        const bool going = co_await sleep_for(timing.probe_every);
        if (!going) co_return std::unexpected(abandoned());
    }
}

double number(const nlohmann::json& object, const char* key) {
    // Missing members and other types read as 0, and so does a key asked of something that is no
    // object. The viewport lookup in screenshot relies on this.
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    return it->get<double>();
}

asio::awaitable<Answer> screenshot(OpContext& c, const Page& page, const BrowserRequest& request) {
    // Marks are cleared before the picture is taken. The result is dropped, so a failure here does
    // not stop the screenshot.
    std::string clear = "clear_marks";
    nlohmann::json none = nlohmann::json::object();
    (void)co_await run_js(c.shell, page, std::move(clear), std::move(none), c.timing);
    std::optional<nlohmann::json> rect;
    // With a ref or selector the picture is cut to that element. Failing to find its rectangle
    // fails the op instead of returning the whole view.
    if (request.args.contains("ref") || request.args.contains("selector")) {
        std::string op = "rect";
        auto r = co_await run_js(c.shell, page, std::move(op), request.args, c.timing);
        if (!r) co_return std::unexpected(std::move(r.error()));
        rect = std::move(*r);
    }
    auto png = co_await c.shell.snapshot(page.label);
    if (!png) co_return std::unexpected(failed("The screenshot failed: " + png.error()));
    // Decoding, scaling and encoding are heavy, so they run on a blocking worker. The job owns the
    // image bytes and a copy of the rectangle and touches neither the page nor the shell.
    auto job = [bytes = std::move(*png), rect]() -> std::expected<Capture, std::string> {
        auto image = preview::decode(bytes);
        if (!image) return std::unexpected(image.error());
        RgbaImage picture = std::move(*image);
        if (rect) {
            // value() throws on anything but an object, hence the test first. A missing viewport
            // becomes null, from which number() reads 0 for both sides.
            const nlohmann::json viewport = rect->is_object() ? rect->value("viewport", nlohmann::json()) : nlohmann::json();
            Rect area{number(*rect, "x"), number(*rect, "y"), number(*rect, "width"), number(*rect, "height")};
            auto cropped = crop_to(std::move(picture), area, number(viewport, "width"), number(viewport, "height"), 0);
            if (!cropped) return std::unexpected(cropped.error());
            picture = std::move(*cropped);
        }
        // Scaling comes after the crop, so the size limit applies to the element alone and a small
        // one keeps its detail.
        return encode_jpeg(fit(std::move(picture), screenshot_limit), screenshot_quality);
    };
    std::expected<Capture, std::string> capture;
    // An exception out of the job, such as a failed allocation, becomes an ordinary failure of the
    // op instead of leaving the coroutine.
    try {
        capture = co_await core::runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        capture = std::unexpected(std::string(e.what()));
    }
    if (!capture) co_return std::unexpected(failed(capture.error()));
    nlohmann::json out = {{"media_type", std::string(capture->media_type)},
                          {"base64", std::move(capture->base64)},
                          {"width", capture->width},
                          {"height", capture->height}};
    auto page_url = co_await current_url(c.shell, page);
    out["url"] = page_url.value_or("");
    // "full_page" does not change what was captured; it only adds a note to the answer.
    auto full = request.args.find("full_page");
    if (full != request.args.end() && full->is_boolean() && full->get<bool>()) out["note"] = std::string(full_page_note);
    co_return out;
}

} // namespace

std::chrono::milliseconds pause_of(const nlohmann::json& args, const Timing& timing) {
    std::chrono::milliseconds pause = timing.pause_default;
    auto ms = args.is_object() ? args.find("ms") : args.end();
    // A fraction, a string or a negative number leaves the default in place.
    if (args.is_object() && ms != args.end() && ms->is_number_integer()) {
        if (ms->is_number_unsigned()) {
            const std::uint64_t v = ms->get<std::uint64_t>();
            // Compared while still unsigned, because a count above the int64 maximum would not
            // survive the conversion to milliseconds. With a limit of 10000, 60000 gives 10000 and
            // 250 stays 250.
            pause = v >= static_cast<std::uint64_t>(timing.pause_limit.count()) ? timing.pause_limit
                                                                                : std::chrono::milliseconds(v);
        } else if (ms->get<std::int64_t>() >= 0) {
            pause = std::chrono::milliseconds(ms->get<std::int64_t>());
        }
    }
    // Caps the signed branch and the default too.
    return std::min(pause, timing.pause_limit);
}

asio::awaitable<Answer> op(OpContext& c, std::string host_id, BrowserRequest request, Deadline deadline) {
    // Handled ahead of the page lookup, since navigate may have to create the page the other ops
    // require.
    if (request.op == "navigate") co_return co_await navigate(c, std::move(host_id), std::move(request), deadline);
    auto page = co_await checked_page(c, request);
    if (!page) co_return std::unexpected(std::move(page.error()));
    const std::string& name = request.op;
    if (name == "snapshot" || name == "logs") co_return co_await run_js(c.shell, *page, name, request.args, c.timing);
    // These ops can change the page or start a load, so they go through action, which settles and
    // answers with a new summary. "snapshot" and "logs" return the script's own answer.
    if (name == "click" || name == "type" || name == "press" || name == "select")
        co_return co_await action(c, *page, request, deadline);
    if (name == "eval") co_return co_await eval_op(c, *page, request);
    if (name == "wait") co_return co_await wait_op(c, request, deadline);
    if (name == "screenshot") co_return co_await screenshot(c, *page, request);
    co_return std::unexpected(invalid(fmt::format("unknown browser op `{}`", name)));
}

namespace {

// Declared here because navigate uses it; the definition follows in the reopened unnamed
// namespace, which is the same one.
std::string_view trim(std::string_view s);

} // namespace

asio::awaitable<Answer> navigate(OpContext& c, std::string host_id, BrowserRequest request, Deadline deadline) {
    // With "action" the op moves within the existing page and "url" is not looked at. Without it,
    // the address is worked out and a page is opened if there is none.
    if (auto act = string_arg(request.args, "action")) {
        auto page = co_await page_of(c.preview, c.agent, request.session_id);
        if (!page) co_return std::unexpected(std::move(page.error()));
        // Read before the move for the same reason as in action: settle compares against these
        // counts.
        auto before = loads_now(c.preview, request.session_id);
        std::expected<void, std::string> moved;
        if (*act == "back") {
            co_await c.shell.on_main([&] { moved = c.shell.eval(page->label, "history.back()"); });
        } else if (*act == "forward") {
            co_await c.shell.on_main([&] { moved = c.shell.eval(page->label, "history.forward()"); });
        } else if (*act == "reload") {
            co_await c.shell.on_main([&] { moved = c.shell.reload(page->label); });
        } else {
            co_return std::unexpected(invalid(fmt::format("`action` is back, forward or reload, not `{}`", *act)));
        }
        if (!moved) co_return std::unexpected(failed(moved.error()));
        co_await settle(c.preview, request.session_id, before, deadline, c.timing);
        co_return co_await checked_summary(c, request);
    }

    const std::string text(trim(string_arg(request.args, "url").value_or("")));
    if (text.empty()) co_return std::unexpected(invalid(std::string(needs_url_text)));
    const std::string address_text = text.find("://") != std::string::npos ? text : "http://" + text;
    auto parsed = url::Url::parse(address_text);
    if (!parsed) co_return std::unexpected(invalid(fmt::format("`{}` isn't an address", address_text)));
    // Mapping comes before the own-origin test, so the address tested is the one the page will
    // really load.
    auto mapped = co_await to_local(c.forwards, host_id, std::move(*parsed));
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));

    OwnOrigins own;
    co_await c.shell.on_main([&] { own = own_origins(c.shell); });
    if (!may_navigate(*mapped, own)) co_return std::unexpected(failed(std::string(own_app_text)));

    std::optional<Page> live;
    co_await c.shell.on_main([&] { live = preview::preview(c.shell, request.session_id); });
    bool reopened = false;
    if (!live) {
        std::lock_guard lock(c.agent.mutex);
        // True when the session had a page before and it is gone now. This must be read before the
        // insert further down, which would make it true for a first page as well.
        reopened = c.agent.opened.contains(request.session_id);
    }
    auto before = loads_now(c.preview, request.session_id);
    auto ensured = co_await ensure(c.preview, request.session_id, *mapped, std::nullopt);
    if (!ensured) co_return std::unexpected(failed(ensured.error()));
    {
        // The lock has its own block so that it is not held across a co_await, where the coroutine
        // could block others or resume on another thread.
        std::lock_guard lock(c.agent.mutex);
        c.agent.opened.insert(request.session_id);
    }
    // A new page was given the address by ensure, so only its load is waited for. An existing page
    // still has to be sent there.
    if (ensured->created) {
        emit(c.shell, AgentEvent{host_id, request.session_id, "navigate", "start", mapped->href(), std::nullopt, std::nullopt});
        // Zero counts make the first finished load enough. The counts in `before` were read before
        // this page existed.
        const PageLoads fresh{0, 0};
        co_await wait_loaded(c.preview, request.session_id, fresh, deadline, c.timing);
    } else {
        std::expected<void, std::string> moved;
        const std::string href = mapped->href();
        co_await c.shell.on_main([&] { moved = c.shell.navigate(ensured->page.label, href); });
        if (!moved) co_return std::unexpected(failed(moved.error()));
        co_await settle(c.preview, request.session_id, before, deadline, c.timing);
    }
    // A redirect may have ended on another origin, so the final address is checked before the
    // summary is returned.
    auto out = co_await checked_summary(c, request);
    // Tells the caller that this page replaces a closed one, so state from the earlier page can't
    // be counted on.
    if (out && reopened && out->is_object()) (*out)["new_browser"] = true;
    co_return out;
}

namespace {

// Unicode white space at both ends (UTF-8).
std::string_view trim(std::string_view s) {
    // Gives the byte length of the white space character at the front, or 0 when there is none.
    // The size tests keep a cut-off sequence at the end from being read past.
    auto space_at_front = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        const auto b = static_cast<unsigned char>(t[0]);
        if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
        if (t.size() >= 2 && b == 0xc2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xa0)) return 2;
        if (t.size() >= 3) {
            const auto b1 = static_cast<unsigned char>(t[1]), b2 = static_cast<unsigned char>(t[2]);
            if (b == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;                               // U+1680
            // The third byte covers U+2000 to U+200A, then U+2028, U+2029 and U+202F.
            if (b == 0xe2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
            if (b == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;                               // U+205F
            if (b == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;                               // U+3000
        }
        return 0;
    };
    for (std::size_t n; (n = space_at_front(s)) != 0;) s.remove_prefix(n);
    for (;;) {
        bool cut = false;
        for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
            // The last one, two and three bytes are tried, and the match must fill them exactly.
            // For "a" followed by C2 A0, the lone A0 is no match, the pair is, and two bytes are
            // cut. A lone continuation byte never matches, so no character is split.
            if (space_at_front(s.substr(s.size() - n)) == n) {
                s.remove_suffix(n);
                cut = true;
                break;
            }
        }
        if (!cut) break;
    }
    return s;
}

} // namespace

} // namespace preview::agent
