// The two voice requests and their commands.
#include "voice/voice.hpp"

#include <account/site_requests.hpp>
#include <core/result.hpp>
#include <machines/refusal.hpp>

namespace voice {
namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// Sends `request` with the session's bearer and reads the site's JSON answer.
asio::awaitable<std::expected<core::json::Value, std::string>> exchange(const account::AccountManager& manager,
                                                                        account::BearerCredentials bearer,
                                                                        gw_http::Request request) {
    // The token goes on before the request is moved into the client, and it is added here so that
    // both voice requests carry it in the same way.
    account::detail::add_bearer(request, bearer.token);
    auto response = co_await manager.http().send(std::move(request));
    if (!response) co_return std::unexpected(account::cannot_reach(bearer.site_origin, response.error()));
    // The status is judged before the body is read as an answer. A refusal takes over the whole
    // response to find its text: a 500 with {"error":"quota used up"} ends as "quota used up".
    if (!account::detail::is_success(response->status())) {
        std::string refusal = co_await machines::refused(std::move(*response), bearer.site_origin);
        co_return std::unexpected(std::move(refusal));
    }
    // At most account::body_cap bytes: a longer answer fails like a broken read.
    auto body = co_await account::detail::read_body(bearer.site_origin, std::move(*response));
    if (!body) co_return std::unexpected(std::move(body).error());
    auto value = core::json::parse(*body);
    // A complete body that is empty or not JSON gets the same text as a dropped connection, so the
    // page cannot tell the two apart.
    if (!value) co_return std::unexpected(account::cannot_reach_text(bearer.site_origin, "the connection failed"));
    co_return std::move(*value);
}

// Turns either outcome into the command's reply, so both commands reject with the bare text that
// transcribe or usage gave.
CommandOutcome reply(const std::expected<core::json::Value, std::string>& answer) {
    if (!answer) return std::unexpected(kestrafin::reject_text(answer.error()));
    return kestrafin::reply_json(*answer);
}

} // namespace

asio::awaitable<std::expected<core::json::Value, std::string>> transcribe(const account::AccountManager& manager,
                                                                          std::vector<std::uint8_t> recording,
                                                                          VoiceTiming timing) {
    // The bearer holds the token together with the session's site origin, so the token and the
    // address it is sent to come from one session.
    auto bearer = manager.bearer();
    if (!bearer) co_return std::unexpected(std::string(sign_in_text));
    gw_http::Request request;
    request.method = "POST";
    request.url = bearer->site_origin + "/api/voice/transcribe";
    request.headers.push_back({"Content-Type", std::string(wav_type)});
    // An empty recording is not refused here: it goes out as a POST with an empty body.
    request.body.assign(recording.begin(), recording.end());
    // This replaces the client's own limit for this one request; usage leaves the field alone and
    // so keeps that limit.
    request.timeout = timing.transcribe_limit;
    co_return co_await exchange(manager, std::move(*bearer), std::move(request));
}

asio::awaitable<std::expected<core::json::Value, std::string>> usage(const account::AccountManager& manager) {
    auto bearer = manager.bearer();
    if (!bearer) co_return std::unexpected(std::string(sign_in_text));
    gw_http::Request request;
    request.method = "GET";
    request.url = bearer->site_origin + "/api/voice/usage";
    co_return co_await exchange(manager, std::move(*bearer), std::move(request));
}

asio::awaitable<CommandOutcome> voice_transcribe_command(CommandCall& call) {
    // Checked before the sign-in: a JSON body holds no recording.
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload());
    if (!bytes) co_return std::unexpected(kestrafin::reject_text(no_recording_text));
    // The payload is only reachable through a const pointer, so it is copied; the copy can then be
    // moved into the request.
    std::vector<std::uint8_t> recording = *bytes;
    auto manager = KF_CO_TRY(call.state<account::AccountManager>("account"));
    // transcribe takes the manager by reference, so the local `manager` has to stay in this
    // coroutine's frame until the await ends.
    auto answer = co_await transcribe(*manager, std::move(recording));
    co_return reply(answer);
}

asio::awaitable<CommandOutcome> voice_usage_command(CommandCall& call) {
    auto manager = KF_CO_TRY(call.state<account::AccountManager>("account"));
    auto answer = co_await usage(*manager);
    co_return reply(answer);
}

// Stops at the first registration that fails and returns its error; a command added before it is
// not taken back here.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    KF_TRY_VOID(registry.add_async(CommandId::voice_transcribe, voice_transcribe_command));
    KF_TRY_VOID(registry.add_async(CommandId::voice_usage, voice_usage_command));
    return {};
}

} // namespace voice
