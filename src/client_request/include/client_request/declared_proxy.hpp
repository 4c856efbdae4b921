// What declared connections send over the network: the completion of a browser sign-in
// (the loopback receiver's task, the code exchange), the token endpoint POST and the
// bounded reading of replies shared by the sign-in and the refresh, and the request
// proxy, which checks a plugin's request against its connection spec and the request
// policy, adds the stored credential (refreshed first when it is about to expire, one
// refresh at a time per connection) and hands the reply back with every secret masked.
//
// Every function takes its `Services`: the stores, the HTTP client, the tables and the
// clock. The program's are `program_services()`; tests point them at their own.
#pragma once

#include "client_request/declared.hpp"
#include "client_request/secrets.hpp"

#include <gw_oauth/hosts.hpp>
#include <gw_oauth/loopback.hpp>
#include <gw_oauth/refresh.hpp>
#include <http/http.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <core/json_read.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace declared {

struct Timing {
    // One HTTP request, whole: connecting, sending and reading the reply.
    std::chrono::milliseconds request{30'000};
    // A browser sign-in: the receiver, the code exchange and the table entries.
    std::chrono::milliseconds sign_in{600'000};
    // An OAuth token expiring within this is refreshed before a request.
    std::chrono::milliseconds refresh_margin{60'000};
    // How long the receiver waits for one connection's request head.
    std::chrono::milliseconds request_head{5'000};
};

inline constexpr std::size_t k_token_reply_bytes = 65'536;
inline constexpr std::size_t k_max_code_bytes = 4096;
inline constexpr std::size_t k_max_request_body_bytes = 1'048'576;
inline constexpr std::size_t k_max_reply_body_bytes = 4'194'304;

using ClientSource = std::function<std::expected<http::clients::Shared, gw_http::Error>()>;

struct Services {
    Store store;
    secrets::SecretStore secrets;
    // `declared::client`: 30 seconds per request, redirects not followed.
    ClientSource client;
    Flows* flows;
    // `REFRESHING`: one lock per plugin id, NUL and connection id.
    gw_oauth::SingleFlight* refreshing;
    gw_oauth::hosts::Overrides overrides;
    Timing timing;
    std::function<std::uint64_t()> now_ms;
};

// The program's: its stores, `declared::client`, `flows()`, `refreshing()`, no overrides,
// the wall clock.
Services program_services();
gw_oauth::SingleFlight& refreshing();
// The program's shared client of declared connections.
[[nodiscard]] std::expected<http::clients::Shared, gw_http::Error> client();

// The origin a declared host is reached under: its override, else "https://" + host.
std::string origin(const Services& services, std::string_view host);

struct Bounded {
    std::string bytes;
    bool truncated = false;
};
// Reads a reply body up to `limit` bytes (a body of exactly `limit` is not truncated);
// the rest is dropped with the connection. Fails with "network", "the reply broke off".
asio::awaitable<Result<Bounded>> bounded(gw_http::Response response, std::size_t limit);

struct FormReply {
    std::uint16_t status = 0;
    std::string body;  // the first 65,536 bytes, as UTF-8 with bad sequences replaced
};
// POSTs the form to the token endpoint (host overrides applied). Refuses a URL that is
// neither https nor http to this computer with "invalid_connection", "this connection's
// sign-in URLs must use https" before sending; "timeout", "the token endpoint timed out";
// "network", "can't reach the token endpoint"; the status is not judged.
asio::awaitable<Result<FormReply>> post_form(Services services, std::string token_url, gw_oauth::Form form);

// The loopback receiver of one sign-in on `listener`, `finish` as its completion; ends
// when the sign-in completes or its time is up.
asio::awaitable<void> serve(Services services, asio::ip::tcp::acceptor listener, std::string flow_id);
// Completes a sign-in from its redirect: takes the pending flow, exchanges the code,
// stores the record and writes the flow's status ("connected" or "failed"). The status
// of the new record, or the failure.
asio::awaitable<Result<nlohmann::ordered_json>> finish(Services services, std::string flow_id,
                                                       gw_oauth::loopback::Callback callback);

// Refreshes and stores one connection's OAuth token. A refused refresh flags the stored
// record as needing a reconnect and fails with "not_connected", "<title>: refreshing the
// sign-in failed (<why>)"; a transport failure changes nothing.
asio::awaitable<Result<TokenRecord>> refresh(Services services, ConnectionSpec spec, TokenRecord record);
// The stored record of the connection, refreshed first when it expires within the margin.
asio::awaitable<Result<TokenRecord>> credential(Services services, ConnectionSpec spec);
// "<plugin id>\0<connection id>".
std::string refresh_key(const ConnectionSpec& spec);

// A plugin's request, as it states it. The maps are taken in ascending byte order of keys.
struct RequestParams {
    std::string connection;
    std::string method;
    std::optional<std::string> host;
    std::string path;
    std::optional<std::map<std::string, std::string>> query;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::string> secret;
    std::optional<nlohmann::json> json;
    std::optional<std::map<std::string, std::string>> form;
    std::optional<std::string> body;
};

// The "request" argument of `declared_connection_request`: "connection", "method" and
// "path" required, the rest optional (null is absent, "json": null included); other keys
// ignored. Inside "query", "headers" and "form" a name given twice keeps its last value;
// the command's argument reader refuses a key repeated at the top.
core::json::Result<RequestParams> read_json(const core::json::Value& value, core::json::Tag<RequestParams>);

// Starts a browser sign-in for the plugin's OAuth connection: checks the connection spec (its sign-in
// URLs must be https, or http to this computer), binds the loopback receiver, records the
// pending flow and leaves `serve` running for it. Replies {"authorizeUrl", "expiresAtMs",
// "state"}; a failure leaves no port and no table entry.
asio::awaitable<Result<nlohmann::ordered_json>> begin(Services services, std::string plugin, ConnectionSpec spec);

// Sends the request for the plugin that owns `spec` (already through `checked`) and
// returns {"body", "headers", "status", "truncated"}, secrets masked, whatever the status.
asio::awaitable<Result<nlohmann::ordered_json>> request(Services services, ConnectionSpec spec, RequestParams params);

} // namespace declared
