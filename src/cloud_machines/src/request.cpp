// The cloud request layer on the account's HTTP client.
#include "cloud_machines/request.hpp"

#include <account/site_requests.hpp>
#include <core/json_read.hpp>
#include <core/runtime.hpp>
#include <http/http.hpp>

namespace cloud_machines {

// Sends one cloud request for the signed-in account and turns what comes back into either the body
// text or a CloudMachineError. A caller first gets credentials here, which succeeds only while the
// manager's current bearer matches the origin and account id it names, byte for byte, so even a
// trailing slash on the origin counts as a changed account. exchange then has request_builder put
// those credentials into a request, sends it through the manager's client and reads the reply up
// to reply_body_cap. After a 401 the same check runs again to decide whether the session needs
// refreshing.
std::expected<BearerCredentials, CloudMachineError> checked_bearer(const account::AccountManager& manager,
                                                                  std::string_view site_origin,
                                                                  std::string_view account_id) {
    std::optional<BearerCredentials> credentials = manager.bearer();
    if (!credentials) return std::unexpected(CloudMachineError::signed_out());
    if (credentials->site_origin != site_origin || credentials->user_id != account_id)
        return std::unexpected(CloudMachineError::account_changed());
    return std::move(*credentials);
}

// The bearer and both cloud headers go on after the branch, so requests with and without a JSON
// body carry them alike. A body that is present but an empty object still takes the JSON path.
gw_http::Request request_builder(const BearerCredentials& credentials, std::string method, std::string_view path,
                                 const std::optional<nlohmann::ordered_json>& body) {
    std::string url = credentials.site_origin + std::string(path);
    gw_http::Request request;
    if (body) {
        request = account::detail::json_request(std::move(method), std::move(url), *body);
    } else {
        request.method = std::move(method);
        request.url = std::move(url);
    }
    account::detail::add_bearer(request, credentials.token);
    request.headers.push_back({std::string(protocol_header), std::string(protocol_version)});
    request.headers.push_back({std::string(account_header), credentials.user_id});
    return request;
}

asio::awaitable<std::expected<std::string, CloudMachineError>> exchange(App app, BearerCredentials credentials,
                                                                         std::string method, std::string path,
                                                                         std::optional<nlohmann::ordered_json> body) {
    std::shared_ptr<account::AccountManager> manager = account::manager_of(app);
    if (!manager) co_return std::unexpected(CloudMachineError::signed_out());
    // The credentials are lent, not moved, because the error texts and the check after a 401 still
    // need the origin and the user id.
    gw_http::Request prepared = request_builder(credentials, std::move(method), path, body);
    auto reply = co_await manager->http().send(std::move(prepared));
    if (!reply) co_return std::unexpected(CloudMachineError::network(account::cannot_reach(credentials.site_origin, reply.error())));

    const int status = reply->status();
    if (account::detail::is_success(status)) {
        auto text = co_await http::read_capped(std::move(*reply), reply_body_cap);
        if (text) co_return std::move(*text);
        // A body that timed out or broke off is a reply that never arrived whole; only one
        // over the cap is an invalid response.
        if (text.error().kind == http::CappedError::Kind::transport)
            co_return std::unexpected(CloudMachineError::network(account::cannot_reach(credentials.site_origin, text.error().error)));
        co_return std::unexpected(CloudMachineError::invalid_response());
    }

    std::optional<std::uint64_t> retry_after_s;
    // The header has to be read before the reply is moved into read_capped below.
    if (auto header = reply->header("retry-after")) retry_after_s = retry_after(*header);
    // Stays null when the body is over the cap, breaks off or is not JSON; the refusal is then
    // built from the status and the retry-after value alone.
    nlohmann::json value = nullptr;
    if (auto text = co_await http::read_capped(std::move(*reply), reply_body_cap)) {
        if (auto parsed = core::json::parse(*text)) value = std::move(*parsed);
    }
    CloudMachineError error = refusal(static_cast<std::uint16_t>(status), value, retry_after_s);
    // The account may have signed out or changed while the request was under way, and then this
    // 401 says nothing about the current session. The refresh is spawned, not awaited, so the
    // caller gets its refusal without waiting for it.
    if (status == 401 && checked_bearer(*manager, credentials.site_origin, credentials.user_id)) {
        core::runtime::spawn([manager, app]() -> asio::awaitable<void> { co_await manager->refresh(app); });
    }
    co_return std::unexpected(std::move(error));
}

} // namespace cloud_machines
