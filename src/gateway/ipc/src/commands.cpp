// Bodies, arguments and replies of the page's gateway commands.
#include "gateway/commands.hpp"

#include "gateway/error.hpp"

#include <core/json_read.hpp>
#include <core/result.hpp>
#include <core/select.hpp>
#include <device_stream/device_stream_manager.hpp>
#include <dispatch/command_call.hpp>
#include <events/gw_events.hpp>
#include <gw_net/endpoint_pool.hpp>
#include <gw_protocol/wire.hpp>
#include <relay/relay.hpp>
#include <terminal/terminal_manager.hpp>

#include <limits>

namespace gateway {

// Carries the page's commands from the IPC dispatcher to the gateway objects and brings the
// replies back. The command functions look up shared state and read arguments, reject on the first
// bad one, and only then act on typed values, so a malformed call changes nothing. The request
// body is the involved one: under a lease it races the daemon's answer against the page's cancel,
// and the cancel wins every tie. Registration at the end binds the command functions to their ids.
asio::awaitable<Answer> gw_request(std::shared_ptr<GatewayManager> manager, std::string host_id, std::string method,
                                   nlohmann::json params, std::optional<std::string> page,
                                   std::optional<std::string> request_id) {
    // Page and request id are both part of the lease's key, so a read that lacks either cannot be
    // cancelled by the page and takes the direct path below.
    const bool leased = gw_protocol::wire::is_cancellable_read(method) && page && request_id;
    if (!leased) co_return co_await manager->request_from_page(std::move(host_id), std::move(method), std::move(params),
                                                               std::move(page));

    // The host id and page are copied here because the request, and the nudge after a cancel,
    // still need them.
    Lease lease = manager->cancellations()->begin(host_id, *page, *request_id);
    // The lease goes first: one that starts cancelled wins before anything is queued, and
    // a cancel that comes together with the answer wins over it.
    struct Cancelled {};
    using Outcome = std::variant<Cancelled, Answer>;
    // An empty result means the wait ended without the lease being cancelled, so this branch then
    // offers no outcome instead of a false cancel.
    auto cancelled = [&]() -> asio::awaitable<std::optional<Outcome>> {
        if (auto cancelled = co_await lease.cancelled(); !cancelled) co_return std::nullopt;
        co_return Outcome(Cancelled{});
    };
    auto answered = [&]() -> asio::awaitable<std::optional<Outcome>> {
        auto answer = co_await manager->request_from_page(host_id, method, std::move(params), page);
        // When the other branch wins, this one is cancelled and request_from_page may still return
        // something. That value is dropped here, so it cannot pass for the daemon's answer.
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
        co_return Outcome(std::move(answer));
    };
    std::optional<Outcome> outcome;
    if (lease.is_cancelled()) {
        outcome = Outcome(Cancelled{});
    } else {
        std::vector<asio::awaitable<std::optional<Outcome>>> branches;
        branches.push_back(cancelled());
        branches.push_back(answered());
        auto done = co_await core::select(std::move(branches));
        // Both branches can finish together, so the list is searched and not just its first entry
        // taken. With answer then cancel, the answer is stored and then overwritten; with cancel
        // then answer, the loop stops before it reaches the answer.
        for (auto& d : done) {
            if (std::holds_alternative<Cancelled>(d.value)) {
                outcome = std::move(d.value);
                break;
            }
            outcome = std::move(d.value);
        }
        // Covers two cases: neither branch gave an outcome, as when this task itself is cancelled,
        // and a cancel that reached the lease after the race was decided. From here on the outcome
        // is set, which the dereference below relies on.
        if (!outcome || lease.is_cancelled()) outcome = Outcome(Cancelled{});
    }
    if (auto* answer = std::get_if<Answer>(&*outcome)) co_return std::move(*answer);
    // Only the cancelled path gets here, and the machine is nudged before the page receives its
    // error.
    co_await manager->notify_activity(host_id);
    co_return std::unexpected(GatewayError::cancelled());
}

asio::awaitable<void> gw_events_register(events::GwEvents& events, std::shared_ptr<events::PageChannel> channel,
                                         std::string page, GatewayManager& manager, terminal::TerminalManager& terminals,
                                         device_stream::DeviceStreamManager& streams) {
    // The channel is in place before the first wait, so it is already registered while the
    // releases are still running.
    events.register_channel(std::move(channel));
    co_await terminals.release_other_pages(page);
    co_await streams.release_other_pages(page);
    // This call moves the page id away, so it has to stay the last one that uses it.
    co_await manager.release_other_pages(std::move(page));
}

bool gw_answer_request(PageRequests& requests, const std::string& request_id, std::optional<nlohmann::json> result,
                       std::optional<PageAnswerError> error) {
    // The flag from the table is passed on unchanged and reaches the page as the command's JSON
    // reply.
    return requests.answer(request_id, page_answer_outcome(std::move(result), std::move(error)));
}

namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// The page's event channel over the calling webview's channel.
class CallChannel final : public events::PageChannel {
public:
    explicit CallChannel(kestrafin::Channel channel) : m_channel(std::move(channel)) {}
    std::expected<void, std::string> send_json(std::string body) override {
        // A refused send is reported as an error value, not thrown, so the sender can tell that
        // this channel has stopped delivering.
        if (!m_channel.send(kestrafin::JsonText{std::move(body)})) return std::unexpected(std::string("the page is gone"));
        return {};
    }

private:
    kestrafin::Channel m_channel;
};

// The round trip through text yields a plain nlohmann::json, whichever JSON type
// gateway_error_json builds.
kestrafin::Rejection error_rejection(const GatewayError& error) {
    return kestrafin::Rejection{nlohmann::json::parse(gateway_error_json(error).dump())};
}

asio::awaitable<CommandOutcome> gw_request_command(CommandCall& call) {
    auto manager = call.state<GatewayManager>("manager");
    if (!manager) co_return std::unexpected(manager.error());
    auto host_id = call.arg<std::string>("hostId");
    if (!host_id) co_return std::unexpected(host_id.error());
    auto method = call.arg<std::string>("method");
    if (!method) co_return std::unexpected(method.error());
    auto params = call.arg<nlohmann::json>("params");
    if (!params) co_return std::unexpected(params.error());
    // Two layers: the outer one fails when the argument cannot be read, while the inner optional
    // is empty when the page gave none. Only the first is a rejection.
    auto page = call.optional_arg<std::string>("page");
    if (!page) co_return std::unexpected(page.error());
    auto request_id = call.optional_arg<std::string>("requestId");
    if (!request_id) co_return std::unexpected(request_id.error());
    // The shared pointer moves into the body, which keeps the manager alive for as long as the
    // request runs.
    auto answer = co_await gw_request(std::move(*manager), std::move(*host_id), std::move(*method), std::move(*params),
                                      std::move(*page), std::move(*request_id));
    if (!answer) co_return std::unexpected(error_rejection(answer.error()));
    // The daemon's result goes out as the text it came in, without being parsed and written again
    // here.
    co_return kestrafin::ResultBody(kestrafin::JsonBody{std::move(answer->text)});
}

CommandOutcome gw_cancel_request_command(CommandCall& call) {
    auto manager = call.state<GatewayManager>("manager");
    if (!manager) return std::unexpected(manager.error());
    auto host_id = call.arg<std::string>("hostId");
    if (!host_id) return std::unexpected(host_id.error());
    auto request_id = call.arg<std::string>("requestId");
    if (!request_id) return std::unexpected(request_id.error());
    auto page = call.arg<std::string>("page");
    if (!page) return std::unexpected(page.error());
    // The reply is null whatever this call finds, so the page cannot learn from it whether a
    // request was still running.
    gw_cancel_request(**manager, std::move(*host_id), std::move(*request_id), std::move(*page));
    return kestrafin::reply_null();
}

// The page's error: an object with an optional integer "code" and a text "message", or
// the two-element array [code, message].
std::expected<std::optional<PageAnswerError>, kestrafin::Rejection> read_page_error(const CommandCall& call) {
    auto raw = call.optional_arg<nlohmann::json>("error");
    if (!raw) return std::unexpected(raw.error());
    // No error argument is a valid case, not a failure: the answer then rests on the result alone.
    if (!*raw) return std::optional<PageAnswerError>();
    const nlohmann::json& v = **raw;
    auto bad = [&](std::string_view detail) {
        return std::unexpected(kestrafin::reject_text(kestrafin::args::invalid_args("error", call.command(), detail)));
    };
    auto code_of = [](const nlohmann::json& c) -> std::optional<std::int64_t> {
        // Unsigned is tested first because is_number_integer is true for unsigned values as well.
        // 9223372036854775807 passes, 9223372036854775808 is refused instead of wrapping to a
        // negative, -5 takes the signed branch below, and 1.5 gives no code.
        if (c.is_number_unsigned()) {
            auto u = c.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        if (c.is_number_integer()) return c.get<std::int64_t>();
        return std::nullopt;
    };
    if (v.is_array()) {
        if (v.size() != 2) return bad("invalid length " + std::to_string(v.size()) + ", expected struct PageError with 2 elements");
        std::optional<std::int64_t> code;
        // A null code counts as no code, so [null, "no"] gives just the message "no", and [-5,
        // "no"] gives code -5 with it. Three elements were already refused above.
        if (!v[0].is_null()) {
            code = code_of(v[0]);
            if (!code) return bad("invalid type: expected i64");
        }
        if (!v[1].is_string()) return bad("invalid type: expected a string");
        return std::optional<PageAnswerError>(PageAnswerError{code, v[1].get<std::string>()});
    }
    if (!v.is_object()) return bad("invalid type: expected struct PageError");
    std::optional<std::int64_t> code;
    // A missing code and a null one mean the same. Keys other than the two read here are ignored.
    if (auto c = v.find("code"); c != v.end() && !c->is_null()) {
        code = code_of(*c);
        if (!code) return bad("invalid type: expected i64");
    }
    // The message is required and is checked after the code, so {"code":"x"} is rejected for its
    // code and {"code":1} for the missing message.
    auto m = v.find("message");
    if (m == v.end()) return bad("missing field `message`");
    if (!m->is_string()) return bad("invalid type: expected a string");
    return std::optional<PageAnswerError>(PageAnswerError{code, m->get<std::string>()});
}

CommandOutcome gw_answer_request_command(CommandCall& call) {
    auto request_id = call.arg<std::string>("requestId");
    if (!request_id) return std::unexpected(request_id.error());
    auto result = call.optional_arg<nlohmann::json>("result");
    if (!result) return std::unexpected(result.error());
    auto error = read_page_error(call);
    if (!error) return std::unexpected(error.error());
    // The question table is touched only after both result and error have been read, so a
    // malformed answer leaves the question open for another try.
    bool taken = gw_answer_request(PageRequests::global(), *request_id, std::move(*result), std::move(*error));
    return kestrafin::reply_json(taken);
}

asio::awaitable<CommandOutcome> gw_events_register_command(CommandCall& call) {
    auto events = call.state<events::GwEvents>("events");
    if (!events) co_return std::unexpected(events.error());
    auto manager = call.state<GatewayManager>("manager");
    if (!manager) co_return std::unexpected(manager.error());
    auto terminals = call.state<terminal::TerminalManager>("terminals");
    if (!terminals) co_return std::unexpected(terminals.error());
    auto streams = call.state<device_stream::DeviceStreamManager>("deviceStreams");
    if (!streams) co_return std::unexpected(streams.error());
    auto channel = call.channel("channel");
    if (!channel) co_return std::unexpected(channel.error());
    auto page = call.arg<std::string>("page");
    if (!page) co_return std::unexpected(page.error());
    // The body works on references, so the handles read above must stay in this frame until it has
    // finished.
    co_await gw_events_register(**events, std::make_shared<CallChannel>(std::move(*channel)), std::move(*page),
                                **manager, **terminals, **streams);
    co_return kestrafin::reply_null();
}

asio::awaitable<CommandOutcome> gateway_wake_command(CommandCall& call) {
    // Looked up before the pool is touched, so a call without a manager has no effect.
    auto manager = call.state<GatewayManager>("manager");
    if (!manager) co_return std::unexpected(manager.error());
    // The endpoint first, and only when its pool exists: the wake never creates it.
    if (auto pool = relay::POOL().get()) co_await pool->network_change();
    co_await (*manager)->wake();
    co_return kestrafin::reply_null();
}

} // namespace

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    // Coroutine handlers go through add_async and plain functions through add_sync; a handler that
    // starts to wait has to change both its return type and its call here.
    KF_TRY_VOID(registry.add_async(CommandId::gw_request, gw_request_command));
    KF_TRY_VOID(registry.add_sync(CommandId::gw_cancel_request, gw_cancel_request_command));
    KF_TRY_VOID(registry.add_sync(CommandId::gw_answer_request, gw_answer_request_command));
    KF_TRY_VOID(registry.add_async(CommandId::gw_events_register, gw_events_register_command));
    KF_TRY_VOID(registry.add_async(CommandId::gateway_wake, gateway_wake_command));
    return {};
}

} // namespace gateway
