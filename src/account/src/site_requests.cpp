// Shared request pieces of the account.
#include "account/site_requests.hpp"

#include "account/account_manager.hpp"

#include <core/json_write.hpp>
#include <http/http.hpp>
#include <http/status.hpp>

namespace account::detail {

// Builds JSON requests for the site, adds the bearer token to them, and turns a response into its
// body text or a readable error. A body that cannot be written as JSON goes out as an empty
// object, so the caller gets a request either way.
gw_http::Request json_request(std::string method, std::string url, const nlohmann::ordered_json& body) {
    gw_http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.push_back({"Content-Type", "application/json"});
    core::json::Writer w;
    w.value(body);
    auto text = std::move(w).finish();
    request.body = text ? std::move(*text) : std::string("{}");
    return request;
}

void add_bearer(gw_http::Request& request, const std::string& token) {
    request.headers.push_back(gw_http::sensitive_header("Authorization", "Bearer " + token));
}


bool is_success(int status) { return status >= 200 && status <= 299; }

asio::awaitable<std::expected<std::string, std::string>> read_body(std::string site_origin, gw_http::Response response) {
    auto body = co_await http::read_capped(std::move(response), body_cap);
    if (body) co_return std::move(*body);
    // A body over body_cap gets a fixed text, while the other failures pass on the error they
    // carry.
    if (body.error().kind == http::CappedError::Kind::too_large) {
        co_return std::unexpected(cannot_reach_text(site_origin, "the connection failed"));
    }
    co_return std::unexpected(cannot_reach(site_origin, body.error().error));
}

} // namespace account::detail
