// Argument reading and the steps of the preview pane commands.
#include "preview/commands.hpp"

#include "preview/agent/focus.hpp"
#include "preview/agent/requests.hpp"
#include "preview/image.hpp"
#include "preview/pages.hpp"
#include "preview/picker_plugin.hpp"
#include "preview/shell.hpp"

#include "core/log.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "replies/command_result_body.hpp"

namespace preview {

namespace {

using kestrafin::CommandCall;
using kestrafin::CommandId;
using kestrafin::CommandOutcome;
using kestrafin::reject_text;

constexpr std::string_view log_target = "preview";
constexpr std::string_view no_shell_text = "the webview shell is not ready";

CommandOutcome failed(const std::string& text) { return std::unexpected(reject_text(text)); }

// Keeps an absent dock id apart from an empty one in the log: none is written as None, while an
// id, even an empty one, appears as its quoted text inside Some( ).
std::string shown_as(const std::optional<std::string>& text) {
    return text ? "Some(" + core::log::quoted(*text) + ")" : std::string("None");
}

} // namespace

// Checks the address before any page is touched, so a refused address leaves the pane as it was.
// Then `ensure` finds or makes the page, `dock` puts it in the pane, and only a page that already
// existed is navigated, because a new one is already loading the address.
asio::awaitable<CommandOutcome> preview_open_command(CommandCall& call) {
    auto session_id = KF_CO_TRY(call.arg<std::string>("sessionId"));
    auto text = KF_CO_TRY(call.arg<std::string>("url"));
    auto rect = KF_CO_TRY(call.arg<Rect>("rect"));
    auto dock_id = KF_CO_TRY(call.optional_arg<std::string>("dockId"));
    auto state = KF_CO_TRY(call.state<PreviewState>("state"));
    auto shell = state->shell();
    if (!shell) co_return failed(std::string(no_shell_text));

    auto address = checked(text, own_origins(*shell));
    if (!address) co_return failed(address.error());
    auto ensured = co_await ensure(*state, session_id, *address, rect);
    if (!ensured) co_return failed(ensured.error());
    // Needed for a new page too: `ensure` leaves it visible at the rectangle but not docked, and
    // it is `dock` that parks the page shown before it.
    if (auto docked = co_await dock(*state, session_id, ensured->page, rect, dock_id); !docked)
        co_return failed(docked.error());
    if (!ensured->created) {
        // The page may show another address, or this one: it loads anew either way.
        std::expected<void, std::string> moved = std::unexpected(std::string("the application is gone"));
        // `on_main` skips the function when the application is gone, so `moved` keeps the error
        // set above and the command fails instead of reporting a load that never began. Capturing
        // locals by reference works because the coroutine waits here until the function has run.
        co_await shell->on_main([&] { moved = shell->navigate(ensured->page.label, address->href()); });
        if (!moved) co_return failed(moved.error());
    }
    co_return kestrafin::reply_null();
}

// Brings back a page that is already live and never creates one. A null reply means there was
// nothing to show, either because the shell is not set up or because the session has no page.
asio::awaitable<CommandOutcome> preview_show_command(CommandCall& call) {
    auto session_id = KF_CO_TRY(call.arg<std::string>("sessionId"));
    auto rect = KF_CO_TRY(call.arg<Rect>("rect"));
    auto dock_id = KF_CO_TRY(call.optional_arg<std::string>("dockId"));
    auto state = KF_CO_TRY(call.state<PreviewState>("state"));
    auto shell = state->shell();
    if (!shell) co_return kestrafin::reply_null();

    std::optional<Page> page;
    co_await shell->on_main([&] { page = preview(*shell, session_id); });
    if (!page) co_return kestrafin::reply_null();
    if (auto docked = co_await dock(*state, session_id, *page, rect, dock_id); !docked) co_return failed(docked.error());
    std::string address;
    // An address the shell cannot report becomes an empty string, which the caller can tell from
    // the null of a missing page.
    co_await shell->on_main([&] { address = shell->url(page->label).value_or(""); });
    co_return kestrafin::reply_json(address);
}

asio::awaitable<CommandOutcome> preview_hide_command(CommandCall& call) {
    auto session_id = KF_CO_TRY(call.arg<std::string>("sessionId"));
    auto dock_id = KF_CO_TRY(call.optional_arg<std::string>("dockId"));
    auto state = KF_CO_TRY(call.state<PreviewState>("state"));
    core::log::debug(log_target, "preview: hide",
                     {{"session", session_id}, core::log::Field::bare("dock_id", shown_as(dock_id))});
    {
        // The block ends the lock before the page is parked, since the views lock must not be held
        // across a wait or a webview operation.
        std::lock_guard lock(state->views_mutex);
        auto& views = state->views;
        // False when no page is shown. A session that is not the shown one skips the owner check
        // and its page is still parked below.
        if (views.shown == session_id) {
            // Another dock owns the shown page now: its hide is not this one's to make.
            if (dock_id && views.owner != dock_id) co_return kestrafin::reply_null();
            // Reached when the caller gave no dock id or the owning one. With owner "b", a hide
            // from "a" has already returned null and left the page in place, while a hide from "b"
            // or without an id gets here.
            views.shown.reset();
        }
    }
    auto shell = state->shell();
    if (!shell) co_return kestrafin::reply_null();
    // Starts out as success, so a hide still replies null when the application is gone and the
    // function never runs.
    std::expected<void, std::string> parked;
    co_await shell->on_main([&] { parked = park_page(*shell, session_id); });
    if (!parked) co_return failed(parked.error());
    co_return kestrafin::reply_null();
}

asio::awaitable<CommandOutcome> preview_park_all_command(CommandCall& call) {
    auto state = KF_CO_TRY(call.state<PreviewState>("state"));
    std::vector<std::string> order;
    {
        std::lock_guard lock(state->views_mutex);
        state->views.shown.reset();
        state->views.owner.reset();
        // Copied so that the pages can be parked without the lock. The table keeps its order
        // because parked pages stay live.
        order = state->views.order;
    }
    if (auto shell = state->shell())
        co_await shell->on_main([&] {
            // A failure is dropped so that one page that cannot be moved doesn't keep the rest in
            // view. A session whose page has closed since the copy is passed over by `park_page`.
            for (const auto& session : order) (void)park_page(*shell, session);
        });
    co_return kestrafin::reply_null();
}

asio::awaitable<CommandOutcome> preview_capture(CommandCall& call) {
    auto session_id = KF_CO_TRY(call.arg<std::string>("sessionId"));
    auto state = KF_CO_TRY(call.state<PreviewState>("state"));
    auto shell = state->shell();
    if (!shell) co_return failed(std::string(not_open_text));
    const std::string label = label_for(session_id);
    bool open = false;
    // Asked first so that a missing page gives the "isn't open" text. If the page goes away after
    // this check, the snapshot's own text is returned instead.
    co_await shell->on_main([&] { open = shell->has_page(label); });
    if (!open) co_return failed(std::string(not_open_text));

    auto png = co_await shell->snapshot(label);
    if (!png) co_return failed(png.error());
    // Owns the PNG bytes, as it runs on a blocking thread, away from this coroutine. A 1024 by 720
    // picture is within the limit of 1600 and keeps its size; one with a longer side above that is
    // shrunk before encoding.
    auto job = [bytes = std::move(*png)]() -> std::expected<Capture, std::string> {
        auto image = decode(bytes);
        if (!image) return std::unexpected(image.error());
        return encode(fit(std::move(*image), capture_limit));
    };
    std::expected<Capture, std::string> capture;
    try {
        // An exception that comes out of the wait is turned into a failure text, so the caller
        // sees it in the same form as a decoding or encoding error.
        capture = co_await core::runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        capture = std::unexpected(std::string(e.what()));
    }
    if (!capture) co_return failed(capture.error());
    co_return kestrafin::reply_result(kestrafin::command_result_body(*capture));
}

// Runs on the main thread inside the dispatcher, which is why it calls the shell directly, without
// `on_main`.
CommandOutcome preview_pick(CommandCall& call) {
    auto session_id = KF_TRY(call.arg<std::string>("sessionId"));
    auto on = KF_TRY(call.arg<bool>("on"));
    auto state = KF_TRY(call.state<PreviewState>("state"));
    auto shell = state->shell();
    const std::string label = label_for(session_id);
    if (!shell || !shell->has_page(label)) return failed(std::string(not_open_text));
    {
        // Set before the start script runs, because `picked` listens only to the page whose
        // session is named here.
        std::lock_guard lock(state->picking_mutex);
        if (on)
            state->picking = session_id;
        else
            state->picking.reset();
    }
    if (on) (void)shell->focus(label);
    // The scripts test for the picker object first, so a document without it does nothing and the
    // command still succeeds.
    if (auto done = shell->eval(label, on ? picker_start : picker_stop); !done) return failed(done.error());
    return kestrafin::reply_null();
}

CommandOutcome preview_close_command(CommandCall& call) {
    auto session_id = KF_TRY(call.arg<std::string>("sessionId"));
    auto state = KF_TRY(call.state<PreviewState>("state"));
    if (auto shell = state->shell()) close_webview(*state, *shell, session_id);
    return kestrafin::reply_null();
}

// Changes only the agent's marks and touches no page, so it works before the shell is set up.
CommandOutcome preview_agent_stop_command(CommandCall& call) {
    auto session_id = KF_TRY(call.arg<std::string>("sessionId"));
    auto stopped = KF_TRY(call.arg<bool>("stopped"));
    auto agent = KF_TRY(call.state<agent::AgentState>("agent"));
    agent::preview_agent_stop(*agent, session_id, stopped);
    return kestrafin::reply_null();
}

// Without a session id the machine is told that no session is in front. The reply is null whatever
// the machine answers, but it comes only after the send has ended.
asio::awaitable<CommandOutcome> preview_agent_focus_command(CommandCall& call) {
    auto host_id = KF_CO_TRY(call.arg<std::string>("hostId"));
    auto session_id = KF_CO_TRY(call.optional_arg<std::string>("sessionId"));
    auto agent = KF_CO_TRY(call.state<agent::AgentState>("agent"));
    auto gateway = KF_CO_TRY(call.state<gateway::GatewayManager>("gateway"));
    co_await agent::preview_agent_focus(*agent, *gateway, std::move(host_id), std::move(session_id));
    co_return kestrafin::reply_null();
}

CommandOutcome preview_navigate_command(CommandCall& call) {
    auto session_id = KF_TRY(call.arg<std::string>("sessionId"));
    auto action = KF_TRY(call.arg<std::string>("action"));
    auto state = KF_TRY(call.state<PreviewState>("state"));
    auto shell = state->shell();
    std::string label = label_for(session_id);
    if (!shell || !shell->has_page(label)) return failed(std::string(not_open_text));
    std::expected<void, std::string> done;
    // Back and forward go through the page's own history, as the shell has no operation for them.
    // Success means only that the script was handed over: with no earlier entry, `history.back()`
    // does nothing and the reply is still null.
    if (action == "back") done = shell->eval(label, "history.back()");
    else if (action == "forward") done = shell->eval(label, "history.forward()");
    else if (action == "reload") done = shell->reload(label);
    else return failed(std::string(unknown_action_prefix) + action);
    if (!done) return failed(done.error());
    return kestrafin::reply_null();
}

CommandOutcome preview_set_bounds_command(CommandCall& call) {
    auto session_id = KF_TRY(call.arg<std::string>("sessionId"));
    auto rect = KF_TRY(call.arg<Rect>("rect"));
    auto state = KF_TRY(call.state<PreviewState>("state"));
    bool recorded = false;
    {
        std::lock_guard lock(state->views_mutex);
        // Only the docked page follows the pane. A late call for a parked page changes nothing, so
        // it can't move that page back into view.
        if (state->views.shown == session_id) {
            state->views.bounds = rect;
            recorded = true;
        }
    }
    auto shell = state->shell();
    if (!recorded || !shell) return kestrafin::reply_null();
    auto page = preview(*shell, session_id);
    if (!page) return kestrafin::reply_null();
    // The table keeps the rectangle as received, while the webview gets at least 1 by 1: a width
    // of 0 is stored as 0 and placed as 1.
    if (auto placed = shell->place(page->label, rect.applied()); !placed) return failed(placed.error());
    return kestrafin::reply_null();
}

// Stops at the first command the registry refuses and returns its text, leaving the later ones
// unregistered. Handlers that wait are added with `add_async`; those added with `add_sync` use the
// shell's main-thread operations directly, so moving one across means wrapping these calls in
// `on_main`.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    if (auto r = registry.add_async(CommandId::preview_open, preview_open_command); !r) return r;
    if (auto r = registry.add_async(CommandId::preview_show, preview_show_command); !r) return r;
    if (auto r = registry.add_async(CommandId::preview_hide, preview_hide_command); !r) return r;
    if (auto r = registry.add_async(CommandId::preview_park_all, preview_park_all_command); !r) return r;
    if (auto r = registry.add_async(CommandId::preview_capture, preview_capture); !r) return r;
    if (auto r = registry.add_sync(CommandId::preview_close, preview_close_command); !r) return r;
    if (auto r = registry.add_sync(CommandId::preview_pick, preview_pick); !r) return r;
    if (auto r = registry.add_sync(CommandId::preview_navigate, preview_navigate_command); !r) return r;
    if (auto r = registry.add_async(CommandId::preview_agent_focus, preview_agent_focus_command); !r) return r;
    if (auto r = registry.add_sync(CommandId::preview_agent_stop, preview_agent_stop_command); !r) return r;
    return registry.add_sync(CommandId::preview_set_bounds, preview_set_bounds_command);
}

} // namespace preview
