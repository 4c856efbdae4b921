// The network side of declared connections: sign-in completion, token endpoint POSTs,
// refreshes under the single-flight lock, and the request proxy in its fixed step order
// (nothing reaches the declared host before every check has passed).
#include "client_request/declared_proxy.hpp"

#include <gw_oauth/policy.hpp>
#include <gw_oauth/redactor.hpp>

#include <core/result.hpp>
#include <core/runtime.hpp>
#include <core/utf8.hpp>
#include <util/util.hpp>

#include <algorithm>

namespace declared {
namespace {

using gw_oauth::loopback::Callback;
using Json = nlohmann::ordered_json;

// Compares the client's own timeout with the default per-request one at compile time, so changing
// one without the other stops the build.
static_assert(*http::clients::declared_connections.timeout == Timing{}.request);

DeclaredError error(std::string code, std::string message) { return DeclaredError{std::move(code), std::move(message)}; }

// Changes a to z only, whatever the locale, so other bytes reach the method check unchanged.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// An absent map and an empty one both become an empty list, so the policy functions need no case
// for null.
gw_oauth::policy::Pairs pairs_of(const std::optional<std::map<std::string, std::string>>& map) {
    gw_oauth::policy::Pairs out;
    if (map) out.assign(map->begin(), map->end());
    return out;
}

// True once the token is within `margin` of its expiry. With an expiry of 100000 and a margin of
// 60000, it turns true at 40000. API keys, and tokens without an expiry or a refresh token, never
// qualify.
bool needs_refresh(const TokenRecord& record, std::uint64_t now_ms, std::chrono::milliseconds margin) {
    return record.kind == gw_oauth::TokenKind::oauth2 && record.refresh_token && record.expires_at_ms &&
           now_ms + static_cast<std::uint64_t>(margin.count()) >= *record.expires_at_ms;
}

// Accepts printable ASCII and tab. A header value with any other byte is left out of the reply by
// request, as it might not be valid text for JSON.
bool shown_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b <= 0x7E) || b == '\t';
    });
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The pending flow of `flow_id`, taken out of its table.
std::optional<Flow> take_flow(Flows& flows, const std::string& flow_id) {
    // Finding and erasing under one lock makes a sign-in usable once: of two callbacks with the
    // same id, the second finds nothing. The lock is released before any network step.
    std::lock_guard guard(flows.mutex);
    auto it = flows.pending.find(flow_id);
    if (it == flows.pending.end()) return std::nullopt;
    Flow flow = std::move(it->second);
    flows.pending.erase(it);
    return flow;
}

// The sign-in's steps after the flow was taken, up to its outcome; `finish` records it.
asio::awaitable<Result<Json>> complete(Services s, Flow flow, Callback callback) {
    // Checked again here because the sweep of old flows runs only when another sign-in begins. The
    // steady clock keeps a change of the system time from stretching or cutting the limit.
    if (std::chrono::steady_clock::now() - flow.started > s.timing.sign_in) {
        co_return std::unexpected(error("denied", "the sign-in expired"));
    }
    // The provider's text comes from outside and ends up in a message, so it goes through
    // gw_oauth::safe first.
    if (callback.error) co_return std::unexpected(error("denied", "the provider refused: " + gw_oauth::safe(*callback.error)));
    if (!callback.code || callback.code->empty() || callback.code->size() > k_max_code_bytes) {
        co_return std::unexpected(error("invalid_request", "no code came back"));
    }
    // Points into flow, which this coroutine owns as a parameter, so it stays valid across the
    // awaits below.
    const gw_oauth::OAuth2Spec* oauth = flow.spec.kind.oauth2();
    if (!oauth) co_return std::unexpected(error("invalid_connection", "not OAuth"));
    // Uses the redirect URI and verifier stored by begin. Both must match what the authorize URL
    // carried, or the provider refuses the code.
    auto form = gw_oauth::code_form(*oauth, *callback.code, flow.redirect_uri, std::string_view(flow.pkce.verifier));
    auto reply = co_await post_form(s, oauth->token_url, std::move(form));
    if (!reply) co_return std::unexpected(std::move(reply).error());
    auto grant = gw_oauth::parse_token_response(reply->status, reply->body);
    if (!grant) co_return std::unexpected(error("denied", grant.error().display()));
    const std::uint64_t now = s.now_ms();
    // The binding comes from the spec as it was when the sign-in began, so the record says which
    // hosts and endpoint the user approved.
    auto saved = s.store.put(flow.spec.plugin_id, flow.spec.id, grant->into_record(flow.spec.binding(), now, 0, nullptr));
    if (!saved) co_return std::unexpected(std::move(saved).error());
    co_return saved->status(now);
}

// Fits finish to the loopback receiver, which needs only success or a message. The full outcome is
// already in the status table by then.
asio::awaitable<std::expected<void, std::string>> complete_for_receiver(Services s, std::string flow_id,
                                                                        Callback callback) {
    auto outcome = co_await finish(std::move(s), std::move(flow_id), std::move(callback));
    if (!outcome) co_return std::unexpected(outcome.error().message);
    co_return std::expected<void, std::string>{};
}

} // namespace

// Only connection, method and path are required, and unknown members are ignored. That json, form
// and body exclude each other is not checked here but in request.
core::json::Result<RequestParams> read_json(const core::json::Value& value, core::json::Tag<RequestParams>) {
    namespace json = core::json;
    RequestParams p;
    KF_TRY_VOID(json::read_record(value, "RequestParams",
                                  {json::required("connection", p.connection), json::required("method", p.method),
                                   json::optional("host", p.host), json::required("path", p.path),
                                   json::optional("query", p.query), json::optional("headers", p.headers),
                                   json::optional("secret", p.secret), json::optional("json", p.json),
                                   json::optional("form", p.form), json::optional("body", p.body)},
                                  json::UnknownKeys::ignore));
    return p;
}

// Starts a sign-in: checks the spec, opens a loopback listener, records the flow and returns the
// URL to open. It doesn't wait for the user; serve runs in the background and the caller polls
// with the returned state.
asio::awaitable<Result<Json>> begin(Services s, std::string plugin, ConnectionSpec spec) {
    if (auto ok = checked(plugin, spec); !ok) co_return std::unexpected(std::move(ok).error());
    const gw_oauth::OAuth2Spec* oauth = spec.kind.oauth2();
    if (!oauth) co_return std::unexpected(error("invalid_connection", "this connection takes an API key"));
    if (oauth->exchange == gw_oauth::Exchange::vantorel) {
        co_return std::unexpected(
            error("unavailable", "this connection signs in through Kestrafin's exchange, which needs a gateway"));
    }
    // The code and the PKCE verifier go where these URLs say: never in the clear to
    // another computer.
    // An authorize URL that is no URL at all is refused as such below.
    const bool authorize_parses = gw_oauth::authorize_url(*oauth, "http://127.0.0.1/cb", "", nullptr).has_value();
    if ((authorize_parses && !gw_oauth::is_secure_endpoint(gw_oauth::hosts::rewrite(oauth->authorize_url, s.overrides))) ||
        !gw_oauth::is_secure_endpoint(gw_oauth::hosts::rewrite(oauth->token_url, s.overrides))) {
        co_return std::unexpected(error("invalid_connection", "this connection's sign-in URLs must use https"));
    }
    // The listener has to exist before the authorize URL, because the redirect URI contains the
    // port it was given.
    auto listener = co_await gw_oauth::loopback::bind();
    if (!listener) co_return std::unexpected(error("unavailable", listener.error()));
    asio::error_code port_error;
    const auto local = listener->local_endpoint(port_error);
    if (port_error) co_return std::unexpected(error("unavailable", port_error.message()));
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(local.port()) + "/cb";
    // One random value does three jobs: the OAuth state parameter, the key into both flow tables
    // and the id the caller polls with.
    std::string flow_id = gw_oauth::random_token(32);
    gw_oauth::Pkce pkce = gw_oauth::Pkce::make();
    auto url = gw_oauth::authorize_url(*oauth, redirect_uri, flow_id, &pkce);
    if (!url) co_return std::unexpected(error("invalid_connection", url.error()));  // the listener closes here
    // Rewritten only after the URL is complete; the caller gets the rewritten address, the same
    // form the https check above looked at.
    std::string authorize = gw_oauth::hosts::rewrite(*url, s.overrides);
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard guard(s.flows->mutex);
        // Old sign-ins are cleared here and not by a timer, so the tables shrink only when a new
        // one begins. Statuses age by their own time, which finish renews when it records an
        // outcome.
        std::erase_if(s.flows->pending, [&](const auto& e) { return now - e.second.started >= s.timing.sign_in; });
        std::erase_if(s.flows->statuses, [&](const auto& e) { return now - e.second.second >= s.timing.sign_in; });
        // Both entries are in place before the listener is served, so a quick callback finds its
        // flow and an early poll sees "pending". The PKCE pair can be moved now that the URL has
        // been built from it.
        s.flows->pending.insert_or_assign(flow_id, Flow{spec, std::move(pkce), redirect_uri, now});
        s.flows->statuses.insert_or_assign(flow_id, std::make_pair(Json{{"state", "pending"}}, now));
    }
    // Wall-clock time for the caller to show; the flow's own age is measured with the steady
    // clock.
    const std::uint64_t expires = s.now_ms() + static_cast<std::uint64_t>(s.timing.sign_in.count());
    // The listener moves into the background task, while the id is copied because the reply still
    // needs it.
    core::runtime::spawn(serve(s, std::move(*listener), flow_id));
    Json reply = Json::object();
    reply["authorizeUrl"] = std::move(authorize);
    reply["expiresAtMs"] = expires;
    reply["state"] = std::move(flow_id);
    co_return reply;
}

// One table for the process. A table per Services would let two requests refresh the same token at
// the same time.
gw_oauth::SingleFlight& refreshing() {
    static gw_oauth::SingleFlight table;
    return table;
}

std::expected<http::clients::Shared, gw_http::Error> client() { return http::clients::declared_connections_client(); }

// Copies of the result are cheap to pass into coroutines and still work together: flows and
// refreshing are pointers to process-wide objects, so every copy sees the same tables.
Services program_services() {
    gw_oauth::hosts::Overrides map;
    for (auto& [host, to] : overrides()) map.emplace(host, to);
    return Services{program_store(), secrets::program_store(), client, &flows(), &refreshing(), std::move(map), Timing{},
                    util::now_ms};
}

std::string origin(const Services& services, std::string_view host) {
    if (auto it = services.overrides.find(host); it != services.overrides.end()) return it->second;
    return "https://" + std::string(host);
}

// Reads a reply up to `limit` bytes and marks it truncated if there was more. A reply that breaks
// off is an error, and what had arrived is dropped.
asio::awaitable<Result<Bounded>> bounded(gw_http::Response response, std::size_t limit) {
    Bounded out;
    for (;;) {
        auto chunk = co_await response.chunk();
        if (!chunk) co_return std::unexpected(error("network", "the reply broke off"));
        // An empty optional marks the end of the body, in contrast to the error tested above.
        if (!*chunk) co_return out;
        const std::string& piece = **chunk;
        // out.bytes never exceeds the limit, so the subtraction can't wrap. With a limit of 10 and
        // 8 bytes held, a piece of 5 adds 2 and sets truncated, while a piece of 2 fits exactly
        // and doesn't.
        if (out.bytes.size() + piece.size() > limit) {
            out.bytes.append(piece, 0, limit - out.bytes.size());
            out.truncated = true;
            co_return out;  // the rest goes with the connection
        }
        out.bytes += piece;
    }
}

// Shared by the code exchange and the refresh. It returns the reply whatever its HTTP status; the
// callers judge that when they parse it.
asio::awaitable<Result<FormReply>> post_form(Services s, std::string token_url, gw_oauth::Form form) {
    // The rewritten address is the one checked and used, so an override can't send the form to an
    // endpoint that fails the check.
    const std::string target = gw_oauth::hosts::rewrite(token_url, s.overrides);
    if (!gw_oauth::is_secure_endpoint(target)) {
        co_return std::unexpected(error("invalid_connection", "this connection's sign-in URLs must use https"));
    }
    auto http = s.client();
    if (!http) co_return std::unexpected(error("network", "can't reach the token endpoint"));
    gw_http::Request request;
    request.method = "POST";
    request.url = target;
    request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
    request.body = gw_oauth::encode_form(form);
    request.timeout = s.timing.request;
    auto response = co_await (*http)->send(std::move(request));
    if (!response) {
        if (response.error().kind == gw_http::Error::Kind::timeout) {
            co_return std::unexpected(error("timeout", "the token endpoint timed out"));
        }
        co_return std::unexpected(error("network", "can't reach the token endpoint"));
    }
    // Read before the response is moved into bounded on the next line.
    const auto status = static_cast<std::uint16_t>(response->status());
    auto body = co_await bounded(std::move(*response), k_token_reply_bytes);
    if (!body) co_return std::unexpected(std::move(body).error());
    // Bytes that aren't valid UTF-8 are replaced, so the parser and any message built from the
    // reply get proper text.
    co_return FormReply{status, core::utf8::lossy(body->bytes)};
}

// Runs the listener for one sign-in. The completion holds its own copies of the services and the
// id, as it is called after begin has returned.
asio::awaitable<void> serve(Services services, asio::ip::tcp::acceptor listener, std::string flow_id) {
    const gw_oauth::loopback::Timing timing{services.timing.sign_in, services.timing.request_head};
    gw_oauth::loopback::Completion completion = [services, flow_id](Callback callback) {
        return complete_for_receiver(services, flow_id, std::move(callback));
    };
    co_await gw_oauth::loopback::serve(std::move(listener), flow_id, timing, std::move(completion));
}

// Takes the flow, completes it and records the outcome for polling. The same outcome goes back to
// the receiver, so the browser's page and the poll agree.
asio::awaitable<Result<Json>> finish(Services services, std::string flow_id, Callback callback) {
    std::optional<Flow> flow = take_flow(*services.flows, flow_id);
    // Not this flow's completion (none is pending): whatever its status says stays.
    if (!flow) co_return std::unexpected(error("denied", "that sign-in is unknown or already used"));
    // No lock is held while this waits on the network; the table is locked again only to store the
    // result.
    auto outcome = co_await complete(services, std::move(*flow), std::move(callback));
    Json status = Json::object();
    if (outcome) {
        status["state"] = "connected";
        status["status"] = *outcome;
    } else {
        status["error"] = outcome.error().message;
        status["state"] = "failed";
    }
    {
        std::lock_guard guard(services.flows->mutex);
        // Replaces "pending" and restarts the entry's age, so a sign-in that finished late can
        // still be polled for a full period.
        services.flows->statuses.insert_or_assign(flow_id, std::make_pair(std::move(status), std::chrono::steady_clock::now()));
    }
    co_return outcome;
}

// The NUL keeps the two ids apart, so "a" with "bc" and "ab" with "c" don't share a refresh.
std::string refresh_key(const ConnectionSpec& spec) {
    std::string key = spec.plugin_id;
    key += '\0';
    key += spec.id;
    return key;
}

// Trades the refresh token for a new grant and saves it. Call it through credential, which makes
// sure a refresh token is there and that only one refresh per connection runs.
asio::awaitable<Result<TokenRecord>> refresh(Services s, ConnectionSpec spec, TokenRecord record) {
    const gw_oauth::OAuth2Spec* oauth = spec.kind.oauth2();
    if (!oauth) co_return std::unexpected(error("invalid_connection", "not OAuth"));
    auto form = gw_oauth::refresh_form(*oauth, record.refresh_token.value_or(""));
    auto reply = co_await post_form(s, oauth->token_url, std::move(form));
    if (!reply) co_return std::unexpected(std::move(reply).error());
    auto grant = gw_oauth::parse_token_response(reply->status, reply->body);
    if (!grant && reply->status >= 500) {
        // The endpoint failed, it did not refuse: the record stays usable for the next try.
        co_return std::unexpected(
            error("network", spec.title + ": refreshing the sign-in failed (" + grant.error().display() + ")"));
    }
    // Any other failed grant counts as a refusal. The record is saved with needs_reconnect, so
    // usable turns later requests away without asking the endpoint again. The result of that save
    // is ignored, as the sign-in error is what the caller needs.
    if (!grant) {
        TokenRecord flagged = record;
        flagged.needs_reconnect = true;
        (void)s.store.put(spec.plugin_id, spec.id, std::move(flagged));
        co_return std::unexpected(
            error("not_connected", spec.title + ": refreshing the sign-in failed (" + grant.error().display() + ")"));
    }
    // Keeps the binding of the old record instead of taking the spec's. A host added to the spec
    // since the sign-in therefore isn't gained by a refresh.
    auto saved = s.store.put(spec.plugin_id, spec.id, grant->into_record(record.binding, s.now_ms(), 0, &record));
    if (!saved) co_return std::unexpected(std::move(saved).error());
    co_return std::move(*saved);
}

// Returns a record whose token is good for at least the refresh margin, or one that can't or
// needn't be refreshed. Errors from usable are passed on as they are.
asio::awaitable<Result<TokenRecord>> credential(Services s, ConnectionSpec spec) {
    auto record = usable(s.store, spec, s.now_ms());
    if (!record || !needs_refresh(*record, s.now_ms(), s.timing.refresh_margin)) co_return record;
    // The record is read again and its expiry tested again inside the single flight, not taken
    // from the read above. A request that waited behind another's refresh can then use the new
    // token instead of spending the old refresh token.
    gw_oauth::SingleFlight::Steps<TokenRecord, DeclaredError> steps{
        [s, spec]() mutable { return usable(s.store, spec, s.now_ms()); },
        [s](const TokenRecord& r) { return needs_refresh(r, s.now_ms(), s.timing.refresh_margin); },
        [s, spec](TokenRecord r) { return refresh(s, spec, std::move(r)); },
        [](std::string why) { return error("unavailable", "the token refresh was cancelled: " + why); },
        error("unavailable", "the request was cancelled while it waited for a refresh"),
    };
    std::string key = refresh_key(spec);
    co_return co_await s.refreshing->refresh(std::move(key), std::move(steps));
}

// Sends one request for a plugin and returns the masked reply. The plugin never handles the stored
// credential: it is added after the plugin's headers were checked and masked in what comes back.
asio::awaitable<Result<Json>> request(Services s, ConnectionSpec spec, RequestParams params) {
    namespace policy = gw_oauth::policy;
    // 1 to 6: the request against the connection spec and the policy.
    if (params.connection != spec.id) co_return std::unexpected(error("unknown_connection", "the request names another connection"));
    // The result, not params.host, is used from here on, so the credential check, the URL and the
    // messages all speak of the same host.
    auto host = policy::check_host(spec.hosts, params.host);
    if (!host) co_return std::unexpected(error("denied", host.error()));
    if (auto path = policy::check_path(params.path); !path) co_return std::unexpected(error("invalid_request", path.error()));
    // Upper-cased before the comparison, so "get" is accepted and sent as "GET". Anything outside
    // the five names, HEAD included, is refused.
    const std::string method = ascii_upper(params.method);
    if (method != "GET" && method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE") {
        co_return std::unexpected(error("invalid_request", method + " is not an allowed method"));
    }
    const gw_oauth::ApiKeySpec* api_key = spec.kind.api_key();
    // Tells the header check which name the API key will use; it is absent for OAuth connections.
    const std::optional<std::string> key_header = api_key ? std::optional<std::string>(api_key->header) : std::nullopt;
    auto headers = policy::check_request_headers(pairs_of(params.headers), key_header);
    if (!headers) co_return std::unexpected(error("denied", headers.error()));
    // Counts the bodies given: json with form makes 2 and is refused, while none at all is fine.
    if (int(params.json.has_value()) + int(params.form.has_value()) + int(params.body.has_value()) > 1) {
        co_return std::unexpected(error("invalid_request", "send one of json, form or body"));
    }

    // 7 and 8: the credential and what to mask.
    std::string credential_value;
    std::vector<std::string> masked;
    // A named secret of the plugin takes the place of the stored connection, which then isn't
    // read, so it needn't be connected. The host has already passed check_host either way.
    if (params.secret) {
        auto value = s.secrets.resolve(spec.plugin_id, *params.secret);
        if (!value) co_return std::unexpected(error("not_connected", value.error().message));
        credential_value = std::move(*value);
        masked.push_back(credential_value);
    } else {
        auto record = co_await credential(s, spec);
        if (!record) co_return std::unexpected(std::move(record).error());
        // The host must be in the list saved with the record and in the spec's current one. If the
        // sign-in covered host A and the spec now lists A and B, requests to B are refused until
        // the user connects again; a host dropped from the spec is refused at once.
        if (!contains(record->binding.hosts, *host) || !contains(spec.binding().hosts, *host)) {
            co_return std::unexpected(error("denied", spec.title + " wasn't connected for " + *host));
        }
        credential_value = record->access_token;
        // secrets() gives everything in the record that has to be masked, not just the token sent
        // here.
        masked = record->secrets();
    }

    // 9 to 13: the request itself.
    auto url = policy::request_url(origin(s, *host), params.path, pairs_of(params.query));
    if (!url) co_return std::unexpected(error("invalid_request", url.error()));
    gw_http::Request out;
    out.method = method;
    out.url = std::move(*url);
    out.timeout = s.timing.request;
    // The plugin's own headers may carry its secrets: marked like the credential.
    for (auto& [name, value] : *headers) out.headers.push_back(gw_http::sensitive_header(std::move(name), std::move(value)));
    // Added after the plugin's headers. An API key goes into the header its spec names, in the
    // form the spec gives it; anything else is sent as a bearer token.
    if (api_key) {
        out.headers.push_back(gw_http::sensitive_header(api_key->header, spec.kind.api_key_value(credential_value)));
    } else {
        out.headers.push_back(gw_http::sensitive_header("authorization", "Bearer " + credential_value));
    }
    // json and form bring their own content type. A raw body doesn't, so there the plugin has to
    // name it among its headers.
    if (params.json) {
        out.headers.push_back({"content-type", "application/json; charset=utf-8"});
        out.body = params.json->dump();
    } else if (params.form) {
        out.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
        out.body = gw_oauth::encode_form(gw_oauth::Form(params.form->begin(), params.form->end()));
    } else if (params.body) {
        out.body = std::move(*params.body);
    }
    // Measured after encoding, since escaping can make a form or JSON body longer than what the
    // plugin passed in.
    if (out.body.size() > k_max_request_body_bytes) {
        co_return std::unexpected(error("too_large", "the request body is too large"));
    }
    // Built before sending, so the reply's headers and body go through the same masks.
    const gw_oauth::Redactor redactor = gw_oauth::Redactor::make(std::move(masked));

    // 14 to 17: send, and hand back what the plugin may see.
    auto http = s.client();
    if (!http) co_return std::unexpected(error("network", "can't reach " + *host));
    auto response = co_await (*http)->send(std::move(out));
    if (!response) {
        if (response.error().kind == gw_http::Error::Kind::timeout) co_return std::unexpected(error("timeout", *host + ": timed out"));
        co_return std::unexpected(error("network", "can't reach " + *host));
    }
    Json reply_headers = Json::object();
    for (const gw_http::Header& header : response->headers()) {
        // A header is returned only if its name is allowed and its value is plain text; others are
        // left out without an error.
        if (!policy::response_header_allowed(header.name) || !shown_header_value(header.value)) continue;
        // Lower-cased so that the plugin can look names up one way. If a name occurs more than
        // once, the last value replaces the earlier ones.
        std::string name = header.name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        reply_headers[name] = redactor.redact(header.value);
    }
    // Read before the response is moved away. An HTTP error status isn't a failure here: a 404
    // comes back as a normal result with its body.
    const int status = response->status();
    auto body = co_await bounded(std::move(*response), k_max_reply_body_bytes);
    if (!body) co_return std::unexpected(std::move(body).error());
    Json result = Json::object();
    // Invalid bytes are replaced first, because a JSON string that isn't valid UTF-8 would make a
    // later dump throw.
    result["body"] = redactor.redact(core::utf8::lossy(body->bytes));
    result["headers"] = std::move(reply_headers);
    result["status"] = status;
    result["truncated"] = body->truncated;
    co_return result;
}

} // namespace declared
