// The agent page bridge: evaluation through the main thread with a one-shot answer slot
// and a time limit, op calls with one re-injection of a missing script, and load waits.
#include "preview/agent/bridge.hpp"

#include "preview/shell.hpp"

#include "core/oneshot.hpp"
#include "core/select.hpp"
#include "core/waits.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>

namespace preview::agent {

namespace {

// Reported when on_main returns without having run its closure, which shows as a result that was
// never set.
const std::string app_gone_text = "the application is gone";

// The sender of an evaluation's answer, shared with the callback on the main thread.
struct AnswerSlot {
    // Guards sender, which eval fills once and the first call of the callback empties.
    std::mutex mutex;
    std::optional<core::OneshotSender<std::string>> sender;
};

// Hands the script to the page without waiting for a result.
asio::awaitable<std::expected<void, RpcFailure>> inject(Shell& shell, const Page& page, std::string_view script) {
    // The outer optional tells whether the closure ran at all, the inner expected whether the
    // shell took the script.
    std::optional<std::expected<void, std::string>> handed;
    co_await shell.on_main([&] { handed = shell.eval(page.label, script); });
    if (!handed) co_return std::unexpected(failed(app_gone_text));
    if (!*handed) co_return std::unexpected(failed(handed->error()));
    co_return std::expected<void, RpcFailure>{};
}

asio::awaitable<std::expected<std::string, RpcFailure>> evaluate_decoded(Shell& shell, const Page& page,
                                                                         const std::string& expression, Timing timing) {
    auto text = co_await eval(shell, page, expression, timing);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return decode(*text);
}

} // namespace

asio::awaitable<std::expected<Page, RpcFailure>> page_of(PreviewState& preview, AgentState& agent,
                                                         std::string session_id) {
    std::optional<Page> page;
    // Without a shell the page stays empty and the lookup ends in the same failures as a missing
    // page.
    if (auto shell = preview.shell()) co_await shell->on_main([&] { page = preview::preview(*shell, session_id); });
    if (page) co_return *page;
    bool opened = false;
    {
        std::lock_guard lock(agent.mutex);
        // A session that once had a page opened by navigate is told that it was closed, another
        // that there is none yet.
        opened = agent.opened.contains(session_id);
    }
    co_return std::unexpected(failed(std::string(opened ? page_closed_text : no_page_text)));
}

asio::awaitable<std::expected<std::string, RpcFailure>> eval(Shell& shell, Page page, std::string script,
                                                            Timing timing) {
    auto [sender, receiver] = core::oneshot<std::string>();
    // The callback shares the slot instead of owning the sender, so it stays copyable and still
    // finds the slot after eval has returned on the time limit.
    auto slot = std::make_shared<AnswerSlot>();
    slot->sender.emplace(std::move(sender));
    auto done = [slot](std::string text) {
        std::optional<core::OneshotSender<std::string>> taken;
        {
            std::lock_guard lock(slot->mutex);
            // The sender is moved out under the lock and used after it is released. Of two calls,
            // only one finds a sender, so at most one answer is sent.
            taken.swap(slot->sender);
        }
        // A second call, or an answer nobody waits for any more, is dropped.
        if (taken) (void)std::move(*taken).send(std::move(text));
    };

    std::optional<std::expected<void, std::string>> handed;
    co_await shell.on_main([&] { handed = shell.evaluate(page.label, script, done); });
    if (!handed) co_return std::unexpected(failed(app_gone_text));
    if (!*handed) co_return std::unexpected(failed(handed->error()));

    using Waited = std::optional<std::string>;  // nothing: the sender went without answering
    // The outer optional is empty when the branch was cancelled, which is no outcome; the inner
    // one is empty when the branch ended without an answer. The closure is a named local because
    // its coroutine reads the captures from it, so it must outlive the select below.
    auto answer_branch = [&receiver]() -> asio::awaitable<std::optional<Waited>> {
        auto got = co_await receiver.receive();
        if (got) co_return Waited(std::move(*got));
        if (got.error() == core::WaitError::cancelled) co_return std::nullopt;
        co_return Waited();
    };
    auto limit_branch = [limit = timing.eval_limit]() -> asio::awaitable<std::optional<Waited>> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, limit);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return Waited();
    };
    std::vector<asio::awaitable<std::optional<Waited>>> branches;
    branches.push_back(answer_branch());
    branches.push_back(limit_branch());
    auto ended = co_await core::select(std::move(branches));
    // Only an outcome that holds text is returned. The time limit and a lost sender both carry an
    // empty one and fall through to the failure below.
    for (auto& e : ended)
        if (e.value) co_return std::move(*e.value);
    co_return std::unexpected(failed(std::string(no_answer_in_time_text)));
}

std::string run_js_expression(std::string_view op, const nlohmann::json& args) {
    // With this handler invalid UTF-8 is replaced; the default one would throw from dump.
    const auto replace = nlohmann::json::error_handler_t::replace;
    std::string out = "(window.__kestrafinAgent ? window.__kestrafinAgent.run(";
    // Dumping the name as JSON quotes and escapes it, so it reaches the page as one string
    // literal. Op "page" with null args becomes run("page", {}), guarded by a test that the
    // agent's object exists; without it the expression yields the marker.
    out += nlohmann::json(op).dump(-1, ' ', false, replace);
    out += ", ";
    out += args.is_null() ? std::string("{}") : args.dump(-1, ' ', false, replace);
    out += ") : ";
    out += nlohmann::json(missing_marker).dump();
    out += ")";
    return out;
}

asio::awaitable<std::expected<nlohmann::json, RpcFailure>> run_js(Shell& shell, Page page, std::string op,
                                                                  nlohmann::json args, Timing timing) {
    const std::string expression = run_js_expression(op, args);
    auto decoded = co_await evaluate_decoded(shell, page, expression, timing);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    // The marker means the agent's script was absent and the op did not run, so sending the same
    // expression again can't perform a click twice. decode has already taken the quotes off, which
    // is why plain text is compared.
    if (*decoded == missing_marker) {
        if (auto injected = co_await inject(shell, page, agent_script); !injected)
            co_return std::unexpected(std::move(injected.error()));
        decoded = co_await evaluate_decoded(shell, page, expression, timing);
        if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    }
    co_return answer(*decoded);
}

asio::awaitable<void> wait_loaded(PreviewState& preview, std::string session_id, PageLoads before, Deadline deadline,
                                  Timing timing) {
    // Without load counters there is nothing to wait on, and the pause after loading is left out
    // too.
    auto receiver = loads(preview, session_id);
    if (!receiver) co_return;

    // Ends with a value once the counters satisfy the wait, or once they are gone.
    auto loaded = [&]() -> asio::awaitable<std::optional<bool>> {
        for (;;) {
            // Reading marks the counters as seen, so changed() below waits for something newer
            // than the values just tested.
            PageLoads now = receiver->get_and_mark_seen();
            // A load must have finished since `before`, and none may still be running. With
            // before.finished at 2, started 4 and finished 3 goes on waiting; 4 and 4 ends it.
            if (now.finished > before.finished && now.finished >= now.started) co_return true;
            auto changed = co_await receiver->changed();
            if (!changed) {
                if (changed.error() == core::WaitError::cancelled) co_return std::nullopt;
                co_return false;
            }
        }
    };
    // Stops a margin ahead of the deadline, which leaves the caller time to read the page. An end
    // already past makes the timer fire at once.
    auto limit = [end = deadline - timing.deadline_margin]() -> asio::awaitable<std::optional<bool>> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, end);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return false;
    };
    std::vector<asio::awaitable<std::optional<bool>>> branches;
    branches.push_back(loaded());
    branches.push_back(limit());
    (void)co_await core::select(std::move(branches));
    // The pause follows a finished load and a timeout alike; neither is reported to the caller.
    co_await core::sleep_for(timing.after_load);
}

asio::awaitable<void> settle(PreviewState& preview, std::string session_id, std::optional<PageLoads> before,
                             Deadline deadline, Timing timing) {
    // A load caused by the op may start only a moment later, so the counters are compared after
    // this pause. If neither has grown since `before`, the op is taken to have loaded nothing.
    co_await core::sleep_for(timing.settle_pause);
    if (!before) co_return;
    auto receiver = loads(preview, session_id);
    if (!receiver) co_return;
    PageLoads now = receiver->get();
    if (now.started > before->started || now.finished > before->finished)
        co_await wait_loaded(preview, std::move(session_id), *before, deadline, timing);
}

} // namespace preview::agent
