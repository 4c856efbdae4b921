// The handshake of a new connection: "auth" on a peer-to-peer stream, then "hello", the
// protocol check and the version rating.
#include "conn.hpp"

#include "gateway/frame.hpp"
#include "gateway/wire.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/select.hpp"
#include "core/waits.hpp"
#include "gw_net/upgrade.hpp"
#include "log_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace gateway {
namespace {

using ms = std::chrono::milliseconds;

// The error member of a handshake answer; a null one counts as absent.
const nlohmann::json* error_of(const nlohmann::json& answer) {
    // The pointer refers into `answer`, so it is valid only while the caller keeps that answer
    // alive.
    if (!answer.is_object()) return nullptr;
    auto it = answer.find("error");
    if (it == answer.end() || it->is_null()) return nullptr;
    return &*it;
}

nlohmann::json result_of(const nlohmann::json& answer) {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find("result");
    // A missing result becomes JSON null, from which text_member() and protocol_of() simply read
    // nothing.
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
        // A code above the signed maximum is dropped, not wrapped. Cast directly,
        // 18446744073709519613 would become -32003 and pass for a known refusal.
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
    // A number built from a signed C++ integer is stored as signed even when it is not negative,
    // so it is accepted too. A negative one counts as missing.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// One line written the way every handshake line is: the whole text, a line feed, a flush.
asio::awaitable<std::error_code> send_line(gw_net::BoxedWriter& writer, const std::string& text) {
    // `text` is held by reference across the write, so callers keep the line in a local until this
    // has finished. A failed write skips the flush.
    if (auto ec = co_await write_line(writer, std::string_view(text))) co_return ec;
    co_return co_await writer.flush();
}

} // namespace

// Maps an auth error to the text to show and whether trying again can help. The two known codes
// are tested first and mean the same for both forms of auth; an error with another code or none
// falls to the general texts, where `account_form` picks the wording.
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

// Races the reply to `id` against `limit`. The result holds the answer, the text of a read
// failure, or HandshakeTimedOut, and both handshake steps deal with the last two before they touch
// the answer.
asio::awaitable<Conn::HandshakeRead> Conn::read_reply(std::uint64_t id, std::chrono::milliseconds limit) {
    // Events that arrive ahead of the reply are passed on to the sink, not lost.
    auto emit_event = [this](GwEventPayload payload) { m_lent.sink->emit(std::move(payload)); };
    auto reply = [&]() -> asio::awaitable<std::optional<HandshakeRead>> {
        auto r = co_await wait_for_reply(lines, emit_event, m_lent.host_id, id);
        // A cancelled read can come back looking like a failed one. This check keeps the branch
        // that lost to the timer from reporting a read error.
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::nullopt;
        if (r) co_return HandshakeRead(std::move(*r));
        co_return HandshakeRead(std::move(r.error()));
    };
    auto expire = [&]() -> asio::awaitable<std::optional<HandshakeRead>> {
        if (auto elapsed = co_await m_lent.clock->sleep_for(limit); !elapsed) co_return std::nullopt;
        co_return HandshakeRead(HandshakeTimedOut{});
    };
    std::vector<asio::awaitable<std::optional<HandshakeRead>>> branches;
    branches.push_back(reply());
    branches.push_back(expire());
    auto done = co_await core::select(std::move(branches));
    // Neither branch produced a result, so the wait itself was cancelled; callers see this as a
    // timeout.
    if (done.empty()) co_return HandshakeRead(HandshakeTimedOut{});
    co_return std::move(done.front().value);
}

// Returns nullopt when the peer accepted, otherwise the reason to leave the actor loop.
asio::awaitable<std::optional<ActorLoopExit>> Conn::p2p_auth(const P2pTarget& target) {
    // Without a token the peer is asked to accept the account instead. This choice sets both the
    // time limit and the wording of a refusal.
    const bool account_form = !target.token;
    const std::uint64_t id = take_id();
    const std::string line = wire_text(gw_net::upgrade::auth_request(id, target.token));
    if (auto ec = co_await send_line(writer, line)) {
        co_return ActorLoopExit::lost("failed to send auth: " + core::io_error_text(ec));
    }
    auto limit = account_form ? m_lent.timing.auth_account : m_lent.timing.auth_token;
    auto read = co_await read_reply(id, limit);
    if (std::holds_alternative<HandshakeTimedOut>(read)) co_return ActorLoopExit::lost(std::string(k_auth_timeout_text));
    if (auto* failed = std::get_if<std::string>(&read)) co_return ActorLoopExit::lost(std::move(*failed));
    const auto& answer = std::get<nlohmann::json>(read);
    if (const auto* error = error_of(answer)) {
        auto refusal = auth_refusal(*error, account_form);
        // Only a refusal marked for retry counts as a lost connection, like the send and read
        // failures above; the others are final answers.
        co_return refusal.retry ? ActorLoopExit::lost(std::move(refusal.text))
                                : ActorLoopExit::refused(std::move(refusal.text));
    }
    co_return std::nullopt;
}

// Reads the versions from `hello`, so that member must be set first. A gateway without the hello
// method has no version to compare and is rated too_old outright.
asio::awaitable<void> Conn::rate_compat(bool hello_less) {
    auto gateway_version = text_member(hello, "gateway_version");
    auto gateway_platform = text_member(hello, "gateway_platform");
    std::string expected = co_await expected_gw_version();
    Rating rating = hello_less ? Rating::too_old : compute_compat(gateway_version, expected);
    publish_compat(*m_lent.sink, m_lent.host_id, *m_lent.compat, gateway_version, gateway_platform, expected, rating);
    // Taken from the same rating that was just published, so the connection's own block agrees
    // with what others are told.
    blocked = is_blocked(rating);
}

asio::awaitable<std::optional<ActorLoopExit>> Conn::hello_handshake(const std::optional<std::string>& admin_token) {
    const std::uint64_t id = take_id();
    const std::string line = hello_request(id, admin_token);
    if (auto ec = co_await send_line(writer, line)) {
        co_return ActorLoopExit::lost("failed to send hello: " + core::io_error_text(ec));
    }
    auto read = co_await read_reply(id, m_lent.timing.hello);
    if (std::holds_alternative<HandshakeTimedOut>(read)) {
        co_return ActorLoopExit::lost(hello_timeout_text(m_lent.host_id, count_ms(m_lent.timing.hello)));
    }
    if (auto* failed = std::get_if<std::string>(&read)) co_return ActorLoopExit::lost(std::move(*failed));
    const auto& answer = std::get<nlohmann::json>(read);

    bool hello_less = false;
    if (const auto* error = error_of(answer)) {
        // -32601 is JSON-RPC's "method not found": the gateway predates hello. The handshake then
        // goes on, so that the host gets a rating instead of a bare failure. Any other error, or
        // one without a usable code, ends it.
        if (integer_code(*error) != -32601) {
            auto message = text_member(*error, "message").value_or("hello rejected");
            co_return ActorLoopExit::refused("gateway rejected hello: " + message);
        }
        hello_less = true;
        hello = result_of(answer);
    } else {
        hello = result_of(answer);
        auto protocol = protocol_of(hello);
        if (!protocol) co_return ActorLoopExit::refused("hello response missing `protocol` field");
        // The versions must be equal; a newer protocol is refused just like an older one. The
        // event goes out first so that listeners get both numbers.
        if (*protocol != k_protocol) {
            emit("gateway.protocol_mismatch", {{"client", k_protocol}, {"gateway", *protocol}});
            co_return ActorLoopExit::refused(fmt::format("protocol mismatch: client={}, gateway={}", k_protocol, *protocol));
        }
    }

    // Rated before gateway.connected is emitted, so the rating and the block are already in place
    // when listeners hear of the connection.
    co_await rate_compat(hello_less);

    if (hello_less) {
        core::log::warn(k_target, "gateway has no `hello` method — too old, traffic blocked", {{"host_id", m_lent.host_id}});
    } else {
        core::log::info(k_target, fmt::format("hello ok, protocol {} negotiated", k_protocol), {{"host_id", m_lent.host_id}});
    }
    // Also sent for a gateway without hello, where the payload is normally null.
    emit("gateway.connected", hello);
    co_return std::nullopt;
}

asio::awaitable<std::optional<ActorLoopExit>> Conn::handshake(const P2pTarget* p2p,
                                                             const std::optional<std::string>& admin_token) {
    if (p2p) {
        // On a peer-to-peer stream auth has to succeed before hello is sent. With no `p2p` target
        // the handshake starts at hello.
        if (auto refused = co_await p2p_auth(*p2p)) co_return refused;
    }
    co_return co_await hello_handshake(admin_token);
}

} // namespace gateway
