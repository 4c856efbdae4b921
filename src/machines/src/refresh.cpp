// The machine list refresh, approval and removal against the site.
#include "machines/refresh.hpp"

#include "machines/local_endpoint.hpp"
#include "machines/refusal.hpp"
#include "machines/session.hpp"

#include "http/http.hpp"
#include "util/text.hpp"
#include "log_target.hpp"

#include <core/json_write.hpp>
#include <core/log.hpp>
#include <core/runtime.hpp>
#include <core/spawn_caught.hpp>
#include <core/select.hpp>
#include <gw_protocol/endpoint_key.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace machines {
namespace {

gw_http::Request site_request(std::string method, const std::string& site_origin, std::string_view path,
                              const std::string& token) {
    gw_http::Request request;
    request.method = std::move(method);
    request.url = site_origin + std::string(path);
    request.headers.push_back(gw_http::sensitive_header("Authorization", "Bearer " + token));
    return request;
}

// A request with a compact JSON object of one text member as its body.
std::expected<gw_http::Request, std::string> json_request(std::string method, const std::string& site_origin,
                                                          std::string_view path, const std::string& token,
                                                          std::string_view key, std::string_view value) {
    core::json::Writer writer;
    writer.begin_object();
    writer.field(key, value);
    writer.end_object();
    auto body = std::move(writer).finish();
    if (!body) return std::unexpected(std::move(body).error().message);
    gw_http::Request request = site_request(std::move(method), site_origin, path, token);
    request.headers.push_back(gw_http::Header{"Content-Type", "application/json"});
    request.body = std::move(*body);
    return request;
}

bool success(int status) { return status >= 200 && status <= 299; }

// This computer's daemon's endpoint, or nothing when it does not name one in time.
asio::awaitable<std::optional<gw_protocol::EndpointKey>> local_endpoint_within(account::App app,
                                                                               std::chrono::milliseconds limit) {
    using Found = std::optional<gw_protocol::EndpointKey>;
    auto ask = [app]() -> asio::awaitable<std::optional<Found>> { co_return co_await local_endpoint_id(app); };
    // Ends with a value (no key) when the limit passes, with none when cancelled.
    auto expire = [limit]() -> asio::awaitable<std::optional<Found>> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, limit);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return Found{};
    };
    std::vector<asio::awaitable<std::optional<Found>>> branches;
    branches.push_back(ask());
    branches.push_back(expire());
    auto done = co_await core::select(std::move(branches));
    if (done.empty() || done.front().index != 0) co_return std::nullopt;
    co_return done.front().value;
}

// The blocking step on the pool; a step that throws becomes the list's error.
asio::awaitable<Settled> settle_on_pool(std::shared_ptr<account::AccountManager> manager, FetchOutcome outcome,
                                        FetchedFor fetched_for) {
    auto job = [manager, outcome = std::move(outcome), fetched_for = std::move(fetched_for)] {
        auto signed_in_token = [&manager]() -> std::optional<std::string> {
            auto credentials = manager->bearer();
            if (!credentials) return std::nullopt;
            return credentials->token;
        };
        return settle(outcome, fetched_for, signed_in_token, MachineCache::in_data_dir(), manager->now_ms());
    };
    auto done = co_await core::runtime::spawn_blocking_caught(std::move(job), "unknown error");
    if (done) co_return std::move(*done);
    co_return Settled{{}, std::nullopt, "Could not save the machine list: " + done.error()};
}

} // namespace

core::AsyncMutex& REFRESHING() {
    static core::AsyncMutex* lock = new core::AsyncMutex();  // lives for the process
    return *lock;
}

asio::awaitable<Fetch> fetch(const gw_http::Client& client, std::string site_origin, std::string token) {
    gw_http::Request request = site_request("GET", site_origin, "/api/machines", token);
    auto reply = co_await client.send(std::move(request));
    if (!reply) co_return Fetch{std::unexpected(account::cannot_reach(site_origin, reply.error())), false};
    const int status = reply->status();
    if (!success(status)) {
        std::string text = co_await refused(std::move(*reply), site_origin);
        co_return Fetch{std::unexpected(std::move(text)), status == 401};
    }
    auto body = co_await http::read_capped(std::move(*reply), list_body_cap);
    if (!body) {
        if (body.error().kind == http::CappedError::Kind::transport)
            co_return Fetch{std::unexpected(account::cannot_reach(site_origin, body.error().error)), false};
        co_return Fetch{std::unexpected(account::cannot_reach_text(site_origin, "the connection failed")), false};
    }
    auto list = parse_wire_machines(*body);
    if (!list) co_return Fetch{std::unexpected(account::cannot_reach_text(site_origin, "the connection failed")), false};
    co_return Fetch{from_wire(list->machines), false};
}

asio::awaitable<AccountMachines> refresh(account::App app) { return refresh(std::move(app), Timing{}.local_endpoint_limit); }

namespace {

// What a quiet refresh found: the list, and whether the site refused the session.
struct QuietRefresh {
    AccountMachines list;
    bool session_refused = false;
};

// The refresh without its event and without the follow-up of a refused session: under
// REFRESHING, the list for whoever is signed in (fetched, settled into the cache) or the
// empty one.
asio::awaitable<QuietRefresh> refresh_quietly(const account::App& app,
                                              const std::shared_ptr<account::AccountManager>& manager,
                                              std::chrono::milliseconds local_endpoint_limit) {
    QuietRefresh out;
    auto held = co_await REFRESHING().lock();
    std::optional<account::BearerCredentials> credentials = manager ? manager->bearer() : std::nullopt;
    if (!credentials) {
        out.list = view({}, std::nullopt, std::nullopt);
        co_return out;
    }
    if (auto key = co_await local_endpoint_within(app, local_endpoint_limit)) {
        std::string text = gw_protocol::endpoint_key_text(*key);
        session::update([&](Session& s) { s.local_endpoint_id = std::move(text); });
    }
    Fetch fetched = co_await fetch(manager->http(), credentials->site_origin, credentials->token);
    if (!fetched.outcome)
        core::log::warn(log_target, "account machines: could not refresh the list", {{"error", fetched.outcome.error()}});
    out.session_refused = fetched.session_refused;
    FetchedFor fetched_for{credentials->token, credentials->site_origin, credentials->user_id};
    Settled settled = co_await settle_on_pool(manager, std::move(fetched.outcome), std::move(fetched_for));
    out.list = view(std::move(settled.machines), settled.fetched_at_ms, std::move(settled.error));
    co_return out;
}

} // namespace

asio::awaitable<AccountMachines> refresh(account::App app, std::chrono::milliseconds local_endpoint_limit) {
    std::shared_ptr<account::AccountManager> manager = account::manager_of(app);
    // REFRESHING is released when the quiet part ends, before the follow-up and the event.
    QuietRefresh done = co_await refresh_quietly(app, manager, local_endpoint_limit);
    if (done.session_refused) {
        core::runtime::spawn([manager, app]() -> asio::awaitable<void> { co_await manager->refresh(app); });
    }
    emit(app, done.list);
    co_return std::move(done.list);
}

void emit(const account::App& app, const AccountMachines& list) {
    if (!app || !app->events) return;
    if (auto sent = app->events->emit(changed_event, list.serialize()); !sent)
        core::log::warn(log_target, "failed to emit account-machines-changed", {{"err", sent.error()}});
}

asio::awaitable<std::expected<void, std::string>> approve(const account::AccountManager& manager,
                                                         account::BearerCredentials credentials, std::string code) {
    auto request = json_request("POST", credentials.site_origin, "/api/machines/approve", credentials.token,
                                "user_code", normalize_code(code));
    if (!request) co_return std::unexpected(std::move(request).error());
    auto reply = co_await manager.http().send(std::move(*request));
    if (!reply) co_return std::unexpected(account::cannot_reach(credentials.site_origin, reply.error()));
    const int status = reply->status();
    if (success(status)) co_return std::expected<void, std::string>{};
    if (status == 404) co_return std::unexpected(std::string(unknown_code_text));
    std::string text = co_await refused(std::move(*reply), credentials.site_origin);
    co_return std::unexpected(std::move(text));
}

std::string site_machine_id(std::string_view id) {
    std::string_view trimmed = util::trim_white_space(id);
    constexpr std::string_view prefix = "p2p:";
    if (trimmed.starts_with(prefix)) trimmed.remove_prefix(prefix.size());
    return std::string(trimmed);
}

asio::awaitable<std::expected<AccountMachines, std::string>> account_machine_remove(account::App app, std::string id) {
    std::shared_ptr<account::AccountManager> manager = account::manager_of(app);
    std::optional<account::BearerCredentials> credentials = manager ? manager->bearer() : std::nullopt;
    if (!credentials) co_return std::unexpected(std::string(sign_in_text));
    auto request = json_request("DELETE", credentials->site_origin, "/api/machines", credentials->token, "id",
                                site_machine_id(id));
    if (!request) co_return std::unexpected(std::move(request).error());
    auto reply = co_await manager->http().send(std::move(*request));
    if (!reply) co_return std::unexpected(account::cannot_reach(credentials->site_origin, reply.error()));
    if (!success(reply->status())) {
        std::string text = co_await refused(std::move(*reply), credentials->site_origin);
        co_return std::unexpected(std::move(text));
    }
    co_return co_await refresh(std::move(app));
}

} // namespace machines
