// The two site requests of the hand-off and the reading of a take's answer.
#include "oauth_handoff/oauth_handoff.hpp"

#include <account/site_requests.hpp>
#include <core/json_read.hpp>
#include <http/http.hpp>

#include <utility>

namespace oauth_handoff {
namespace {

constexpr std::string_view register_path = "/api/oauth/handoff";
constexpr std::string_view take_path = "/api/oauth/handoff/take";
constexpr std::string_view redirect_path = "/oauth/cb";

// Plain range comparisons keep the test on ASCII and apart from the locale. A byte of 0x80 or
// above matches no range, whether char is signed or not.
bool state_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The checks every command makes before its request: the state, then the credentials.
std::expected<account::BearerCredentials, std::string> checked(const account::AccountManager& manager,
                                                               std::string_view state) {
    // The commands already make this check before they look up the manager; repeating it here
    // holds callers of register_state and take to the same rule. It comes before bearer(), so a
    // bad state gets its own text even when nobody is signed in.
    if (!is_state(state)) return std::unexpected(std::string(bad_state_text));
    auto credentials = manager.bearer();
    if (!credentials) return std::unexpected(std::string(sign_in_text));
    return std::move(*credentials);
}

// Shared by both requests, so they differ only in path. The state travels in the JSON body and not
// in the URL, and the token only in the authorization header.
gw_http::Request state_request(const account::BearerCredentials& credentials, std::string_view path,
                               const std::string& state) {
    // Trimming first matters because the paths begin with "/": an origin ending in "///" would
    // otherwise give "///" + "/api/oauth/handoff".
    std::string url = std::string(trimmed_origin(credentials.site_origin)) + std::string(path);
    gw_http::Request request = account::detail::json_request("POST", std::move(url), {{"state", state}});
    account::detail::add_bearer(request, credentials.token);
    return request;
}

// A missing member and one that is not a string both give nullopt, while an empty string is a real
// value. So {"code":""} still counts as a code.
std::optional<std::string> string_member(const core::json::Value& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

std::string answered_text(int status) { return "Kestrafin's site answered " + std::to_string(status); }

bool is_state(std::string_view state) {
    if (state.size() != 43) return false;
    for (char c : state) {
        if (!state_byte(c)) return false;
    }
    return true;
}

std::string_view trimmed_origin(std::string_view site_origin) {
    while (site_origin.ends_with('/')) site_origin.remove_suffix(1);
    // The result is a view into the caller's text, so that text has to outlive it. An origin of
    // slashes alone ends up empty, which also ends the loop.
    return site_origin;
}

void write_json(core::json::Writer& w, const Taken& taken) {
    w.begin_object();
    w.key("state");
    if (std::holds_alternative<Taken::Pending>(taken.outcome)) {
        w.string("pending");
    } else if (const auto* code = std::get_if<Taken::Code>(&taken.outcome)) {
        w.string("code");
        w.field("code", code->code);
    } else {
        const auto& error = std::get<Taken::Error>(taken.outcome);
        w.string("error");
        w.field("error", error.error);
        // The optional is handed over as it is, so the key is written even without a description,
        // then with null.
        w.field("error_description", error.error_description);
    }
    w.end_object();
}

Taken taken_of_body(std::string_view body) {
    auto value = core::json::parse(body);
    // Text that does not parse and JSON that is not an object, such as [{"code":"c"}], end the
    // same way.
    if (!value || !value->is_object()) return Taken{Taken::Error{"error", std::nullopt}};
    // Looking for the code first is what lets it win: {"code":"abc","error":"e"} gives Code "abc".
    // A code of 5 is no string, so the error members are read instead.
    if (auto code = string_member(*value, "code")) return Taken{Taken::Code{std::move(*code)}};
    return Taken{Taken::Error{string_member(*value, "error").value_or("error"), string_member(*value, "errorDescription")}};
}

asio::awaitable<std::expected<std::string, std::string>> register_state(const account::AccountManager& manager,
                                                                        std::string state) {
    auto credentials = checked(manager, state);
    if (!credentials) co_return std::unexpected(std::move(credentials).error());
    // Trimmed once for two uses: the redirect URL on success and the host named when the site
    // cannot be reached.
    const std::string origin(trimmed_origin(credentials->site_origin));
    // The reply is judged by its status alone; its body is not read.
    gw_http::Request request = state_request(*credentials, register_path, state);
    auto response = co_await manager.http().send(std::move(request));
    if (!response) co_return std::unexpected(account::cannot_reach(origin, response.error()));
    switch (response->status()) {
    case 200:
    // The URL carries no query; the state and the code are added when the provider redirects.
    case 204: co_return origin + std::string(redirect_path);
    case 401: co_return std::unexpected(std::string(sign_in_again_text));
    case 429: co_return std::unexpected(std::string(too_many_text));
    default: co_return std::unexpected(answered_text(response->status()));
    }
}

asio::awaitable<std::expected<Taken, std::string>> take(const account::AccountManager& manager, std::string state) {
    auto credentials = checked(manager, state);
    if (!credentials) co_return std::unexpected(std::move(credentials).error());
    const std::string origin(trimmed_origin(credentials->site_origin));
    gw_http::Request request = state_request(*credentials, take_path, state);
    auto response = co_await manager.http().send(std::move(request));
    if (!response) co_return std::unexpected(account::cannot_reach(origin, response.error()));
    // Read now because the response is moved into read_capped below.
    const int status = response->status();
    // A body over the cap counts as one that is not JSON; one the transport cuts off
    // means the request was not completed.
    auto body = co_await http::read_capped(std::move(*response), account::body_cap);
    // Only a transport failure ends the take here, whatever the status was. An oversized body goes
    // on to the switch with `body` holding an error.
    if (!body && body.error().kind == http::CappedError::Kind::transport) {
        co_return std::unexpected(account::cannot_reach(origin, body.error().error));
    }
    switch (status) {
    // The status alone means pending; even a code in a 202 body is ignored.
    case 202: co_return Taken{Taken::Pending{}};
    // An oversized body is passed on as an empty view, which does not parse and so becomes
    // {"error", null}.
    case 200: co_return taken_of_body(body ? std::string_view(*body) : std::string_view());
    case 404: co_return std::unexpected(std::string(expired_text));
    // Unlike in register_state, 401 and 429 have no wording of their own here and are reported by
    // number.
    default: co_return std::unexpected(answered_text(status));
    }
}

} // namespace oauth_handoff
