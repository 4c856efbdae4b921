// The request layer of every cloud command: the account check, the request with the
// session's bearer token and the cloud headers, one exchange on the account's HTTP
// client, and the reading of its reply into the command's record or a CloudMachineError.
// It keeps no state; the one thing it starts is a detached session check after a 401.
#pragma once

#include "cloud_machines/error.hpp"
#include "cloud_machines/records.hpp"

#include <account/account_manager.hpp>
#include <gw_http/client.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cloud_machines {

using account::App;
using account::BearerCredentials;

inline constexpr std::string_view protocol_header = "X-Kestrafin-Cloud-Protocol";
inline constexpr std::string_view protocol_version = "2";
inline constexpr std::string_view account_header = "X-Kestrafin-Cloud-Account";
// Largest reply body read; every reply of the cloud API fits many times over. A longer
// successful reply is an invalid response, a longer refusal counts as one without a body.
inline constexpr std::uint64_t reply_body_cap = 8u << 20;

// The signed-in credentials when the page's site origin and account id are exactly the
// session's (byte for byte); else "Sign in to use cloud machines" (no session) or "Your
// account changed. Refresh and try again.". Sends nothing.
[[nodiscard]] std::expected<BearerCredentials, CloudMachineError> checked_bearer(const account::AccountManager& manager,
                                                                                std::string_view site_origin,
                                                                                std::string_view account_id);

// The request: the session's site origin followed by `path` as text, the method, the
// bearer token (marked sensitive), the two cloud headers and the JSON body when given. A
// URL that does not parse or a header value with a control byte is refused by the HTTP
// client when the request is sent.
[[nodiscard]] gw_http::Request request_builder(const BearerCredentials& credentials, std::string method,
                                               std::string_view path,
                                               const std::optional<nlohmann::ordered_json>& body);

// One exchange: the body of a 2xx reply, or the error (network, invalid response when a
// 2xx body cannot be read, the service's refusal otherwise). After a 401 it starts a
// detached AccountManager::refresh while the same account is still signed in.
asio::awaitable<std::expected<std::string, CloudMachineError>> exchange(App app, BearerCredentials credentials,
                                                                         std::string method, std::string path,
                                                                         std::optional<nlohmann::ordered_json> body);

// One exchange whose 2xx body is read as T.
template <class T>
asio::awaitable<std::expected<T, CloudMachineError>> request(App app, BearerCredentials credentials, std::string method,
                                                             std::string path,
                                                             std::optional<nlohmann::ordered_json> body) {
    auto text = co_await exchange(std::move(app), std::move(credentials), std::move(method), std::move(path),
                                  std::move(body));
    if (!text) co_return std::unexpected(std::move(text).error());
    auto record = parse_reply<T>(*text);
    if (!record) co_return std::unexpected(CloudMachineError::invalid_response());
    co_return std::move(*record);
}

} // namespace cloud_machines
