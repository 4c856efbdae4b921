// The actor loop, one connection attempt with its handshake, and the wait between
// attempts. Everything of one machine runs on its actor's task (one strand).
#include "gateway/actor.hpp"

#include "gateway/frame.hpp"
#include "gateway/wire.hpp"
#include "conn.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/select.hpp"
#include "gw_net/upgrade.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <variant>
#include <vector>

namespace gateway {
namespace {

constexpr std::string_view k_target = "gateway";

using ms = std::chrono::milliseconds;

std::uint64_t count_ms(ms d) { return static_cast<std::uint64_t>(std::max<ms::rep>(d.count(), 0)); }

// What the actor lends to each attempt and keeps across them.
struct ActorState {
    std::string host_id;
    std::shared_ptr<EventSink> sink;
    core::WatchReceiver<ConnectTarget> target;
    std::shared_ptr<core::Notify> wake;
    core::QueueReceiver<ActorCommand> commands;
    std::shared_ptr<core::WatchSender<CompatInfo>> compat;
    AttachTable subscriptions;
    std::shared_ptr<ConnActivity> activity;
    std::shared_ptr<ReleaseSlot> releases;
    ActorDeps deps;
    std::uint64_t next_id = 1;
    std::uint64_t backoff_ms = 0;
};

void emit(ActorState& st, std::string method, const nlohmann::json& params) {
    st.sink->emit(GwEventPayload::make(st.host_id, std::move(method), params));
}

// The error member of a handshake answer; a null one counts as absent.
const nlohmann::json* error_of(const nlohmann::json& answer) {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find("error");
    if (it == answer.end() || it->is_null()) return nullptr;
    return &*it;
}

nlohmann::json result_of(const nlohmann::json& answer) {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find("result");
    return it == answer.end() ? nlohmann::json(nullptr) : *it;
}

std::optional<std::string> text_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> integer_code(const nlohmann::json& error) {
    if (!error.is_object()) return std::nullopt;
    auto it = error.find("code");
    if (it == error.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// The hello answer's protocol when it is a JSON unsigned integer.
std::optional<std::uint64_t> protocol_of(const nlohmann::json& hello) {
    if (!hello.is_object()) return std::nullopt;
    auto it = hello.find("protocol");
    if (it == hello.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// One line written the way every handshake line is: the whole text, a line feed, a flush.
asio::awaitable<std::error_code> send_line(gw_net::BoxedWriter& writer, const std::string& text) {
    if (auto ec = co_await write_line(writer, std::string_view(text))) co_return ec;
    co_return co_await writer.flush();
}

struct HandshakeTimedOut {};
using HandshakeRead = std::variant<nlohmann::json, std::string, HandshakeTimedOut>;

// The answer with `id` within `limit`; lines with a method reach the page meanwhile.
asio::awaitable<HandshakeRead> read_reply(ActorState& st, Conn::Lines& lines, std::uint64_t id, ms limit) {
    auto emit_event = [&st](GwEventPayload payload) { st.sink->emit(std::move(payload)); };
    auto reply = [&]() -> asio::awaitable<std::optional<HandshakeRead>> {
        auto r = co_await wait_for_reply(lines, emit_event, st.host_id, id);
        if (co_await was_cancelled()) co_return std::nullopt;
        if (r) co_return HandshakeRead(std::move(*r));
        co_return HandshakeRead(std::move(r.error()));
    };
    auto expire = [&]() -> asio::awaitable<std::optional<HandshakeRead>> {
        if (!co_await st.deps.clock->sleep_for(limit)) co_return std::nullopt;
        co_return HandshakeRead(HandshakeTimedOut{});
    };
    std::vector<asio::awaitable<std::optional<HandshakeRead>>> branches;
    branches.push_back(reply());
    branches.push_back(expire());
    auto done = co_await core::select(std::move(branches));
    if (done.empty()) co_return HandshakeRead(HandshakeTimedOut{});
    co_return std::move(done.front().value);
}

// The "auth" of a peer-to-peer stream; nothing when the daemon admitted it.
asio::awaitable<std::optional<ActorLoopExit>> p2p_auth(ActorState& st, Conn& conn, const P2pTarget& target) {
    const bool account_form = !target.token;
    const std::uint64_t id = st.next_id++;
    const std::string line = wire_text(gw_net::upgrade::auth_request(id, target.token));
    if (auto ec = co_await send_line(conn.writer, line)) {
        co_return ActorLoopExit::lost("failed to send auth: " + core::io_error_text(ec));
    }
    auto limit = account_form ? st.deps.timing.auth_account : st.deps.timing.auth_token;
    auto read = co_await read_reply(st, conn.lines, id, limit);
    if (std::holds_alternative<HandshakeTimedOut>(read)) co_return ActorLoopExit::lost(std::string(k_auth_timeout_text));
    if (auto* failed = std::get_if<std::string>(&read)) co_return ActorLoopExit::lost(std::move(*failed));
    const auto& answer = std::get<nlohmann::json>(read);
    if (const auto* error = error_of(answer)) {
        auto refusal = auth_refusal(*error, account_form);
        co_return refusal.retry ? ActorLoopExit::lost(std::move(refusal.text))
                                : ActorLoopExit::refused(std::move(refusal.text));
    }
    co_return std::nullopt;
}

// The version rating of the daemon that answered "hello" (too old without one), published
// to the machine's compat channel and the page; a rating that blocks traffic marks the
// connection blocked.
asio::awaitable<void> rate_compat(ActorState& st, Conn& conn, bool hello_less) {
    auto gateway_version = text_member(conn.hello, "gateway_version");
    auto gateway_platform = text_member(conn.hello, "gateway_platform");
    std::string expected = co_await expected_gw_version();
    Rating rating = hello_less ? Rating::too_old : compute_compat(gateway_version, expected);
    publish_compat(*st.sink, st.host_id, *st.compat, gateway_version, gateway_platform, expected, rating);
    conn.blocked = is_blocked(rating);
}

// "hello", the protocol check and the rating; nothing when the connection may be served.
asio::awaitable<std::optional<ActorLoopExit>> hello_handshake(ActorState& st, Conn& conn,
                                                              const std::optional<std::string>& admin_token) {
    const std::uint64_t id = st.next_id++;
    const std::string line = hello_request(id, admin_token);
    if (auto ec = co_await send_line(conn.writer, line)) {
        co_return ActorLoopExit::lost("failed to send hello: " + core::io_error_text(ec));
    }
    auto read = co_await read_reply(st, conn.lines, id, st.deps.timing.hello);
    if (std::holds_alternative<HandshakeTimedOut>(read)) {
        co_return ActorLoopExit::lost(hello_timeout_text(st.host_id, count_ms(st.deps.timing.hello)));
    }
    if (auto* failed = std::get_if<std::string>(&read)) co_return ActorLoopExit::lost(std::move(*failed));
    const auto& answer = std::get<nlohmann::json>(read);

    bool hello_less = false;
    if (const auto* error = error_of(answer)) {
        if (integer_code(*error) != -32601) {
            auto message = text_member(*error, "message").value_or("hello rejected");
            co_return ActorLoopExit::refused("gateway rejected hello: " + message);
        }
        hello_less = true;
        conn.hello = result_of(answer);
    } else {
        conn.hello = result_of(answer);
        auto protocol = protocol_of(conn.hello);
        if (!protocol) co_return ActorLoopExit::refused("hello response missing `protocol` field");
        if (*protocol != k_protocol) {
            emit(st, "gateway.protocol_mismatch", {{"client", k_protocol}, {"gateway", *protocol}});
            co_return ActorLoopExit::refused(fmt::format("protocol mismatch: client={}, gateway={}", k_protocol, *protocol));
        }
    }

    co_await rate_compat(st, conn, hello_less);

    if (hello_less) {
        core::log::warn(k_target, "gateway has no `hello` method — too old, traffic blocked", {{"host_id", st.host_id}});
    } else {
        core::log::info(k_target, fmt::format("hello ok, protocol {} negotiated", k_protocol), {{"host_id", st.host_id}});
    }
    emit(st, "gateway.connected", conn.hello);
    co_return std::nullopt;
}

// One attempt: dial, handshake, serve.
asio::awaitable<ActorLoopExit> connect_and_serve(ActorState& st, const ConnectTarget& target) {
    DialOptions options{st.deps.p2p, st.deps.clock, st.deps.timing};
    auto dialed = co_await dial(target, options);
    if (!dialed) co_return ActorLoopExit::lost(std::move(dialed.error()));

    ConnLent lent{st.host_id, st.sink,       st.compat,        &st.subscriptions, &st.next_id,
                  st.activity, st.deps.clock, st.deps.timing, st.releases};
    Conn conn(std::move(lent), ActivityReader(std::move(dialed->read), st.activity, st.deps.clock),
              std::move(dialed->write));
    // "auth" goes on every peer-to-peer stream, whichever target it was reached through
    // (an SSH host's fallback included).
    const auto* p2p = std::get_if<P2pTarget>(&dialed->target);
    if (p2p) {
        if (auto refused = co_await p2p_auth(st, conn, *p2p)) co_return std::move(*refused);
    }
    if (auto refused = co_await hello_handshake(st, conn, dialed->admin_token)) co_return std::move(*refused);
    st.backoff_ms = count_ms(st.deps.timing.backoff_initial);

    std::optional<SharedConnection> shared;
    if (p2p && dialed->connection) shared.emplace(SharedConnection::publish(p2p->endpoint, dialed->connection));

    auto backlog = conn.drain_backlog(st.commands);
    if (!conn.blocked) {
        conn.resubscribe_all("reconnect");
        conn.serve_browser();
    } else if (!st.subscriptions.empty()) {
        core::log::info(k_target, "gateway blocked by version skew; holding subscriptions instead of resubscribing",
                        {{"host_id", st.host_id}, {"held", st.subscriptions.size()}});
    }
    ServeEnd end = co_await conn.serve(st.commands, std::move(backlog), st.wake);
    conn.fail_pending();
    if (conn.browser) conn.browser->disconnected(st.host_id);
    if (end.queue_closed) co_return ActorLoopExit::queue_closed();
    co_return ActorLoopExit::lost(std::move(end.message));
}

// An attempt raced against a change of the target.
asio::awaitable<std::optional<ActorLoopExit>> attempt_or_retarget(ActorState& st, ConnectTarget target) {
    auto run = [&]() -> asio::awaitable<std::optional<ActorLoopExit>> {
        auto exit = co_await connect_and_serve(st, target);
        if (co_await was_cancelled()) co_return std::nullopt;
        co_return exit;
    };
    auto retarget = [&]() -> asio::awaitable<std::optional<ActorLoopExit>> {
        if (!co_await target_changed(st.target)) co_return std::nullopt;
        co_return ActorLoopExit::target_changed();
    };
    std::vector<asio::awaitable<std::optional<ActorLoopExit>>> branches;
    branches.push_back(run());
    branches.push_back(retarget());
    core::rotate_randomly(branches);
    auto done = co_await core::select(std::move(branches));
    if (done.empty()) co_return std::nullopt;
    co_return std::move(done.front().value);
}

enum class WaitEnd : std::uint8_t { elapsed, woken, retargeted };

asio::awaitable<void> wait_to_redial(ActorState& st) {
    auto elapsed = [&]() -> asio::awaitable<std::optional<WaitEnd>> {
        if (!co_await st.deps.clock->sleep_for(ms(static_cast<ms::rep>(st.backoff_ms)))) co_return std::nullopt;
        co_return WaitEnd::elapsed;
    };
    auto woken = [&]() -> asio::awaitable<std::optional<WaitEnd>> {
        if (!co_await st.wake->notified()) co_return std::nullopt;
        co_return WaitEnd::woken;
    };
    auto retargeted = [&]() -> asio::awaitable<std::optional<WaitEnd>> {
        if (!co_await target_changed(st.target)) co_return std::nullopt;
        co_return WaitEnd::retargeted;
    };
    std::vector<asio::awaitable<std::optional<WaitEnd>>> branches;
    branches.push_back(elapsed());
    branches.push_back(woken());
    branches.push_back(retargeted());
    core::rotate_randomly(branches);
    auto done = co_await core::select(std::move(branches));
    if (done.empty()) co_return;
    const std::uint64_t initial = count_ms(st.deps.timing.backoff_initial);
    switch (done.front().value) {
    case WaitEnd::elapsed: st.backoff_ms = std::min(st.backoff_ms * 2, count_ms(st.deps.timing.backoff_max)); break;
    case WaitEnd::woken:
        core::log::info(k_target, "reconnect requested; dialing now", {{"host_id", st.host_id}});
        st.backoff_ms = initial;
        break;
    case WaitEnd::retargeted: st.backoff_ms = initial; break;
    }
}

} // namespace

asio::awaitable<bool> was_cancelled() {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<bool> target_changed(core::WatchReceiver<ConnectTarget>& target) {
    auto changed = co_await target.changed();
    if (changed) co_return true;
    if (changed.error() == core::WaitError::closed) {
        // The manager let go of the machine: no new target can come.
        core::Notify never;
        (void)co_await never.notified();
    }
    co_return false;
}

AuthRefusal auth_refusal(const nlohmann::json& error, bool account_form) {
    auto code = integer_code(error);
    if (code == -32003) return {"Couldn't check your account — try again", true};
    if (code == -32002) return {"Sign in with the account this machine is linked to", false};
    if (account_form) {
        return {"This machine's gateway is too old to sign in with an account: update it, or pair it with a pairing string",
                false};
    }
    return {"gateway rejected token (authentication failed)", false};
}

asio::awaitable<AttachTable> run_actor(ActorContext context, ActorDeps deps) {
    co_await asio::this_coro::throw_if_cancelled(false);
    ActorState st{std::move(context.host_id), std::move(context.sink),      std::move(context.target),
                  std::move(context.wake),    std::move(context.commands),  std::move(context.compat),
                  std::move(context.subscriptions), std::move(context.activity), std::move(context.releases),
                  std::move(deps)};
    st.backoff_ms = count_ms(st.deps.timing.backoff_initial);
    for (;;) {
        ConnectTarget target = st.target.get_and_mark_seen();
        auto exit = co_await attempt_or_retarget(st, std::move(target));
        st.compat->send(CompatInfo{});
        if (!exit) co_return std::move(st.subscriptions);  // the task itself was cancelled
        switch (exit->kind) {
        case ActorLoopExit::Kind::queue_closed:
            core::log::info(k_target, "gateway actor shutting down", {{"host_id", st.host_id}});
            st.commands.close();
            co_return std::move(st.subscriptions);
        case ActorLoopExit::Kind::target_changed:
            emit(st, "gateway.connection_error", {{"fatal", false}, {"message", k_new_address}});
            st.backoff_ms = count_ms(st.deps.timing.backoff_initial);
            continue;
        case ActorLoopExit::Kind::lost:
            core::log::debug(k_target, "gateway connection lost, retrying",
                             {{"host_id", st.host_id}, {"message", exit->message}, {"backoff_ms", st.backoff_ms}});
            emit(st, "gateway.connection_error",
                 {{"fatal", false}, {"message", exit->message}, {"needs_sign_in", exit->message == k_sign_in_needed}});
            break;
        case ActorLoopExit::Kind::refused:
            core::log::warn(k_target, "gateway refused the connection; asking again at the reconnect cap",
                            {{"host_id", st.host_id}, {"message", exit->message}});
            emit(st, "gateway.connection_error", {{"fatal", true}, {"message", exit->message}});
            st.backoff_ms = count_ms(st.deps.timing.backoff_refused);
            break;
        }
        co_await wait_to_redial(st);
        if (co_await was_cancelled()) co_return std::move(st.subscriptions);
    }
}

ActorRunner default_actor_runner(ActorDeps deps) {
    return [deps = std::move(deps)](ActorContext context) { return run_actor(std::move(context), deps); };
}

} // namespace gateway
