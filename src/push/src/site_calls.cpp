// The three push calls to the site: the grant from the configured site, and the device
// registration and removal with the signed-in session's site.
#include "push/commands.hpp"

#include <account/site_requests.hpp>
#include <backend/backend.hpp>
#include <core/json_read.hpp>
#include <http/status.hpp>
#include <machines/refusal.hpp>

namespace push {
namespace {

// Gives, for example, "localhost:8080 answered 502 Bad Gateway"; the grant's errors use it alone
// or with a reason added.
std::string answered(std::string_view host, int status) {
    return std::string(host) + " answered " + http::status_text(status);
}

} // namespace

// The plugin's text goes through unchanged; the kind survives only as the flag.
PushError PushError::of(const PluginError& error) {
    return PushError{error.message, error.kind == PluginError::Kind::unsupported_platform};
}

// The flag stays false, since a call that broke says nothing about whether the platform has push.
PushError PushError::task_failed(std::string_view error) {
    return PushError{"the plugin call failed: " + std::string(error), false};
}

// An ordered object keeps the order of insertion, so the message is written first.
nlohmann::ordered_json error_json(const PushError& error) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["message"] = error.message;
    out["unsupported"] = error.unsupported;
    return out;
}

void write_json(core::json::Writer& w, const Grant& grant) {
    w.begin_object();
    w.field("grant", grant.grant);
    w.field("expires_at", grant.expires_at);
    w.end_object();
}

// Broken JSON and a member of the wrong type share one kind of error, a text. {"grant":"g"} is
// read without error and leaves `expires_at` empty, so the caller has to test each member; an
// expiry of -1 or "5" fails the whole reply.
std::expected<GrantReply, std::string> parse_grant_reply(std::string_view body) {
    auto value = core::json::parse(body);
    if (!value) return std::unexpected(value.error().text());
    GrantReply reply;
    auto read = core::json::read_record(*value, "GrantReply",
                                        {core::json::optional("grant", reply.grant),
                                         core::json::optional("expires_at", reply.expires_at),
                                         core::json::optional("error", reply.error)},
                                        core::json::UnknownKeys::ignore);
    if (!read) return std::unexpected(read.error().text());
    return reply;
}

asio::awaitable<std::expected<Grant, PushError>> push_grant(std::expected<http::clients::Shared, gw_http::Error> client,
                                                            std::string site_origin,
                                                            std::optional<account::BearerCredentials> bearer,
                                                            GrantRequest grant) {
    // Nothing has been sent yet, and the message is the client's own, without a host in front.
    if (!client) co_return std::unexpected(PushError{client.error().message});
    const std::string host = backend::host_of(site_origin);
    // Keys in name order.
    nlohmann::ordered_json body = {
        {"device_token", grant.device_token}, {"platform", grant.platform}, {"sandbox", grant.sandbox}};
    gw_http::Request request = account::detail::json_request("POST", site_origin + "/api/push/grant", body);
    // The session's token goes only to the site it belongs to.
    if (bearer && bearer->site_origin == site_origin) account::detail::add_bearer(request, bearer->token);

    auto response = co_await (*client)->send(std::move(request));
    if (!response) co_return std::unexpected(PushError{host + " could not be reached: " + response.error().message});
    // Has to be read before the response is moved into read_capped, as the messages below still
    // need it.
    const int status = response->status();
    auto text = co_await http::read_capped(std::move(*response), account::body_cap);
    if (!text) {
        // Names the limit when the body went over it, and otherwise passes on the transport's own
        // text.
        const std::string why = text.error().kind == http::CappedError::Kind::too_large
                                    ? "the answer is larger than " + std::to_string(account::body_cap) + " bytes"
                                    : text.error().error.message;
        co_return std::unexpected(PushError{answered(host, status) + " with no grant: " + why});
    }
    // The body is parsed before the status is judged, so a 502 with an HTML page is reported as
    // the status plus "with no grant" and the parser's text.
    auto reply = parse_grant_reply(*text);
    if (!reply) co_return std::unexpected(PushError{answered(host, status) + " with no grant: " + reply.error()});
    // All three conditions are needed: a complete grant under status 500 is refused, and so is a
    // 200 without an expiry. When all hold, an "error" member beside the grant is ignored.
    if (account::detail::is_success(status) && reply->grant && reply->expires_at) {
        co_return Grant{std::move(*reply->grant), *reply->expires_at};
    }
    // The site's text is taken as it is, under any status and even when empty; the status line is
    // the last resort.
    if (reply->error) co_return std::unexpected(PushError{std::move(*reply->error)});
    co_return std::unexpected(PushError{answered(host, status)});
}

namespace {

// One device request to the session's site; a 2xx body is not read.
asio::awaitable<std::expected<void, PushError>> device_request(const account::AccountManager& manager,
                                                               std::string method, nlohmann::ordered_json body) {
    // The address and the token below come from this one value, so the token goes to the site it
    // belongs to, whatever site is configured.
    auto bearer = manager.bearer();
    if (!bearer) co_return std::unexpected(PushError{std::string(sign_in_text)});
    gw_http::Request request =
        account::detail::json_request(std::move(method), bearer->site_origin + "/api/push/devices", body);
    account::detail::add_bearer(request, bearer->token);
    auto response = co_await manager.http().send(std::move(request));
    if (!response) co_return std::unexpected(PushError{account::cannot_reach(bearer->site_origin, response.error())});
    // Since the body is left alone, one that is cut short cannot turn a success into a failure.
    if (account::detail::is_success(response->status())) co_return std::expected<void, PushError>{};
    // The response is given up to `refused`, which makes the text the page sees; for a 401 it asks
    // the user to sign in again.
    std::string refusal = co_await machines::refused(std::move(*response), bearer->site_origin);
    co_return std::unexpected(PushError{std::move(refusal)});
}

} // namespace

// The fields take the site's snake_case names here; the page's arguments are in camelCase.
asio::awaitable<std::expected<void, PushError>> account_register(const account::AccountManager& manager,
                                                                 DeviceRegistration device) {
    // Keys in name order.
    nlohmann::ordered_json body = {{"device_id", device.device_id},   {"device_pubkey", device.device_pubkey},
                                   {"device_token", device.device_token}, {"label", device.label},
                                   {"platform", device.platform},     {"sandbox", device.sandbox}};
    std::string method = "POST";
    co_return co_await device_request(manager, std::move(method), std::move(body));
}

// The id travels in the JSON body of the DELETE, not in the path, so both device calls use one
// address.
asio::awaitable<std::expected<void, PushError>> account_unregister(const account::AccountManager& manager,
                                                                   std::string device_id) {
    nlohmann::ordered_json body = {{"device_id", device_id}};
    std::string method = "DELETE";
    co_return co_await device_request(manager, std::move(method), std::move(body));
}

} // namespace push
