// The cloud operations: account check, id check, path and body, one request.
#include "cloud_machines/cloud_machines.hpp"

#include <url/form_urlencoded.hpp>
#include <url/url.hpp>
#include <util/text.hpp>

#include <algorithm>
#include <vector>

namespace cloud_machines {
namespace {

using account::manager_of;

// The account check of a command, on the managed manager of `app`.
std::expected<BearerCredentials, CloudMachineError> checked(const App& app, std::string_view site_origin,
                                                            std::string_view account_id) {
    // The local shared_ptr holds the manager for the whole check, because checked_bearer works on
    // it through a plain reference.
    std::shared_ptr<account::AccountManager> manager = manager_of(app);
    // With no manager there is no account to check, so the caller gets the sign-in error before
    // site_origin or account_id is looked at.
    if (!manager) return std::unexpected(CloudMachineError::signed_out());
    return checked_bearer(*manager, site_origin, account_id);
}

// The account check, then the id check.
std::expected<BearerCredentials, CloudMachineError> checked_with_id(const App& app, std::string_view site_origin,
                                                                    std::string_view account_id, std::string_view id) {
    // The account check runs first, so a call that would fail both checks reports the account
    // error and not the bad id.
    auto credentials = checked(app, site_origin, account_id);
    if (!credentials) return credentials;
    // A refused id drops the credentials, so the callers return before they put that id into a
    // path.
    if (auto valid = check_resource_id(id); !valid) return std::unexpected(std::move(valid).error());
    return credentials;
}

// A create or a checkout: the account check, then POST of the create body to `path`.
template <class T>
asio::awaitable<std::expected<T, CloudMachineError>> create_request(App app, std::string site_origin,
                                                                    std::string account_id, std::string path,
                                                                    std::string sku_id, std::string idempotency_key,
                                                                    std::optional<std::string> label) {
    // checked borrows app and the strings, so it has to run before they are moved away below. They
    // are by-value parameters held in the coroutine frame, which keeps the views valid however
    // late the coroutine is started.
    auto credentials = checked(app, site_origin, account_id);
    if (!credentials) co_return std::unexpected(std::move(credentials).error());
    // create_body copies the sku, the key and the label into its own JSON, so the request carries
    // nothing that points back into these parameters.
    co_return co_await request<T>(std::move(app), std::move(*credentials), "POST", std::move(path),
                                  create_body(sku_id, idempotency_key, label));
}

// Only a URL parser assembles the list's path and query; its host is never contacted.
constexpr std::string_view placeholder_origin = "https://cloud.invalid";

} // namespace

// Builds the body shared by create and checkout. A missing label and one of nothing but white
// space both leave the key out, while "  dev  " is sent as "dev". The sku id and the idempotency
// key are copied unchanged and are not checked here.
nlohmann::ordered_json create_body(std::string_view sku_id, std::string_view idempotency_key,
                                   const std::optional<std::string>& label) {
    // ordered_json keeps insertion order, so the assignments below fix the order in the text:
    // idempotency_key, then label if there is one, then sku_id. Plain nlohmann::json would sort
    // the keys instead.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["idempotency_key"] = std::string(idempotency_key);
    if (label) {
        // The trimmed view points into *label, so it is copied into a std::string before it goes
        // into the body.
        std::string_view trimmed = util::trim_white_space(*label);
        if (!trimmed.empty()) body["label"] = std::string(trimmed);
    }
    body["sku_id"] = std::string(sku_id);
    return body;
}

// The gate for an id that is about to be appended to a path. Letters, digits and '-' leave no room
// for '/', '?', '%' or '.', so "a-1" passes and stays one path segment, while "a/b" is refused.
// The callers append the id without escaping it and rely on this.
std::expected<void, CloudMachineError> check_resource_id(std::string_view id) {
    // The length is counted in bytes: 128 still passes, 129 does not. The empty test is needed
    // because the loop below would accept an empty id.
    if (id.empty() || id.size() > 128) return std::unexpected(CloudMachineError::invalid_resource());
    for (char c : id) {
        // Spelled-out ASCII ranges do not depend on the locale, and a byte of a multi-byte UTF-8
        // character falls outside them whether char is signed or not.
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) return std::unexpected(CloudMachineError::invalid_resource());
    }
    return {};
}

// Gives the path and query of one page of the machine list. With neither argument it is the bare
// path; a cursor of "a b" and no limit gives "/api/cloud/machines?cursor=a+b". The origin is put
// in front only for the parser and is not part of the result.
std::string list_path(const std::optional<std::string>& cursor, std::optional<std::uint32_t> limit) {
    std::vector<url::FormPair> pairs;
    // The cursor is passed on as it came, so one that is present but empty still adds a "cursor="
    // pair. Characters such as '&' and '=' inside it are escaped by the serializer and cannot
    // start a new pair.
    if (cursor) pairs.emplace_back("cursor", *cursor);
    // A limit above page_limit_max is lowered to it rather than refused. There is no lower bound,
    // so 0 is sent as 0.
    if (limit) pairs.emplace_back("limit", std::to_string(std::min(*limit, page_limit_max)));
    std::string address = std::string(placeholder_origin) + "/api/cloud/machines";
    // The '?' is added only when there is a pair, so the bare path does not end in an empty query.
    if (!pairs.empty()) address += "?" + url::form_urlencoded_serialize(pairs);
    auto parsed = url::Url::parse(address);
    // The placeholder with a form-urlencoded query always parses, unchanged.
    if (!parsed) return address.substr(placeholder_origin.size());
    std::string path = parsed->path();
    // The query comes back without its '?', so it is put back here.
    if (parsed->query()) path += "?" + *parsed->query();
    return path;
}

asio::awaitable<std::expected<CloudCatalog, CloudMachineError>> cloud_catalog(App app, std::string site_origin,
                                                                              std::string account_id) {
    auto credentials = checked(app, site_origin, account_id);
    if (!credentials) co_return std::unexpected(std::move(credentials).error());
    // nullopt means the request has no body; the GET operations all pass it.
    co_return co_await request<CloudCatalog>(std::move(app), std::move(*credentials), "GET", "/api/cloud/catalog",
                                             std::nullopt);
}

asio::awaitable<std::expected<CloudMachines, CloudMachineError>> cloud_machines(App app, std::string site_origin,
                                                                                std::string account_id,
                                                                                std::optional<std::string> cursor,
                                                                                std::optional<std::uint32_t> limit) {
    auto credentials = checked(app, site_origin, account_id);
    if (!credentials) co_return std::unexpected(std::move(credentials).error());
    // list_path builds a new string from cursor and limit, so neither has to be moved or kept for
    // the request.
    co_return co_await request<CloudMachines>(std::move(app), std::move(*credentials), "GET", list_path(cursor, limit),
                                              std::nullopt);
}

asio::awaitable<std::expected<CloudCheckout, CloudMachineError>> cloud_checkout(App app, std::string site_origin,
                                                                                std::string account_id,
                                                                                std::string sku_id,
                                                                                std::string idempotency_key,
                                                                                std::optional<std::string> label) {
    // Not a coroutine itself: it returns the awaitable of create_request, whose frame takes over
    // the moved arguments. The account check therefore runs inside create_request, and
    // cloud_machine_create differs only in path and record type.
    return create_request<CloudCheckout>(std::move(app), std::move(site_origin), std::move(account_id), "/api/cloud/checkout",
                                         std::move(sku_id), std::move(idempotency_key), std::move(label));
}

asio::awaitable<std::expected<CloudFulfillmentResult, CloudMachineError>> cloud_fulfillment(App app,
                                                                                            std::string site_origin,
                                                                                            std::string account_id,
                                                                                            std::string id) {
    auto credentials = checked_with_id(app, site_origin, account_id, id);
    if (!credentials) co_return std::unexpected(std::move(credentials).error());
    // The id can be appended as it is because checked_with_id has already limited its characters.
    co_return co_await request<CloudFulfillmentResult>(std::move(app), std::move(*credentials), "GET",
                                                       "/api/cloud/fulfillments/" + id, std::nullopt);
}

asio::awaitable<std::expected<CloudMutation, CloudMachineError>> cloud_machine_create(App app, std::string site_origin,
                                                                                      std::string account_id,
                                                                                      std::string sku_id,
                                                                                      std::string idempotency_key,
                                                                                      std::optional<std::string> label) {
    // The path is the same as that of the list; POST instead of GET makes it a create.
    return create_request<CloudMutation>(std::move(app), std::move(site_origin), std::move(account_id),
                                         "/api/cloud/machines", std::move(sku_id), std::move(idempotency_key),
                                         std::move(label));
}

asio::awaitable<std::expected<CloudRenamed, CloudMachineError>> cloud_machine_rename(App app, std::string site_origin,
                                                                                     std::string account_id,
                                                                                     std::string id, std::string label,
                                                                                     std::int64_t expected_version) {
    auto credentials = checked_with_id(app, site_origin, account_id, id);
    if (!credentials) co_return std::unexpected(std::move(credentials).error());
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // The version is only sent, not compared here. A refused reply can name version_conflict, one
    // of the codes code_of knows.
    body["expected_version"] = expected_version;
    // The label is trimmed as in create_body, but the key is always written: a label of only white
    // space is sent as an empty string, where a create would leave it out.
    body["label"] = std::string(util::trim_white_space(label));
    co_return co_await request<CloudRenamed>(std::move(app), std::move(*credentials), "PATCH",
                                             "/api/cloud/machines/" + id, std::move(body));
}

asio::awaitable<std::expected<CloudMutation, CloudMachineError>> cloud_machine_action(App app, std::string site_origin,
                                                                                      std::string account_id,
                                                                                      std::string id, CloudAction action,
                                                                                      std::string idempotency_key,
                                                                                      std::int64_t expected_version) {
    auto credentials = checked_with_id(app, site_origin, account_id, id);
    if (!credentials) co_return std::unexpected(std::move(credentials).error());
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // text_of gives the lower-case text from the action table, for example "restart", which is the
    // same text the command argument is read from.
    body["action"] = std::string(text_of(action));
    body["expected_version"] = expected_version;
    // The key can be moved because nothing below needs it; id, in contrast, is still used for the
    // path.
    body["idempotency_key"] = std::move(idempotency_key);
    co_return co_await request<CloudMutation>(std::move(app), std::move(*credentials), "POST",
                                              "/api/cloud/machines/" + id + "/actions", std::move(body));
}

asio::awaitable<std::expected<CloudOperationResult, CloudMachineError>> cloud_machine_remove(App app,
                                                                                             std::string site_origin,
                                                                                             std::string account_id,
                                                                                             std::string id,
                                                                                             bool cancel_seat) {
    auto credentials = checked_with_id(app, site_origin, account_id, id);
    if (!credentials) co_return std::unexpected(std::move(credentials).error());
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // The flag travels in the body of the DELETE, and it is written for false as well as for true.
    body["cancel_seat"] = cancel_seat;
    co_return co_await request<CloudOperationResult>(std::move(app), std::move(*credentials), "DELETE",
                                                     "/api/cloud/machines/" + id, std::move(body));
}

asio::awaitable<std::expected<CloudOperationResult, CloudMachineError>> cloud_operation(App app,
                                                                                        std::string site_origin,
                                                                                        std::string account_id,
                                                                                        std::string id) {
    auto credentials = checked_with_id(app, site_origin, account_id, id);
    if (!credentials) co_return std::unexpected(std::move(credentials).error());
    // Asks for the state of one operation once. There is no loop or wait here, so a caller that
    // polls has to call again.
    co_return co_await request<CloudOperationResult>(std::move(app), std::move(*credentials), "GET",
                                                     "/api/cloud/operations/" + id, std::nullopt);
}

} // namespace cloud_machines
