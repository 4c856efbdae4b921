// Relay endpoint registration: this client's endpoints, the peer-to-peer machines' and the
// local daemon's sent to the site once per session, the hold-off of dial registrations
// after a failure, the removal at sign-out, and the account's start-up task.
#include "account/account_manager.hpp"

#include "gateway_calls.hpp"
#include "account/site_requests.hpp"

#include <http/status.hpp>

#include <backend/backend.hpp>
#include <core/log.hpp>
#include <core/runtime.hpp>

namespace account {

// ----- endpoints -----

RelayEndpoint RelayEndpoint::gateway(const gw_protocol::EndpointKey& key) {
    // The id is the key written back as text, so one key gives one id however it was spelled in
    // its source. That matters because ticket() compares ids as plain strings. A gateway has no
    // label.
    return RelayEndpoint{gw_protocol::endpoint_key_text(key), std::nullopt, "gateway"};
}

// Accepts only host ids of the form "p2p:" plus an endpoint key. The host "local" lacks the prefix
// and gives nothing, and so does a text after the prefix that does not parse or whose key is not a
// point of the Ed25519 curve.
std::optional<RelayEndpoint> RelayEndpoint::gateway_of_host(std::string_view host_id) {
    constexpr std::string_view prefix = "p2p:";
    if (!host_id.starts_with(prefix)) return std::nullopt;
    auto key = gw_protocol::parse_endpoint_key(host_id.substr(prefix.size()));
    if (!key || !gw_protocol::is_ed25519_point(*key)) return std::nullopt;
    return gateway(*key);
}

nlohmann::ordered_json to_json(const RelayEndpoint& endpoint) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = endpoint.id;
    out["kind"] = endpoint.kind;
    // An endpoint without a label is sent without the member, not with a null: a gateway gives
    // {"id": ..., "kind": "gateway"}.
    if (endpoint.label) out["label"] = *endpoint.label;
    return out;
}

std::string app_endpoint_label() { return "Kestrafin app (linux)"; }

std::vector<RelayEndpoint> client_endpoints(const std::vector<std::string>& client_ids) {
    std::vector<RelayEndpoint> out;
    for (const auto& id : client_ids) out.push_back(RelayEndpoint{id, app_endpoint_label(), "app"});
    return out;
}

std::vector<RelayEndpoint> AccountManager::own_endpoints() { return client_endpoints(m_client_ids()); }

// ----- registration -----

asio::awaitable<void> AccountManager::register_all(App app) {
    // The list may hold ids that are already registered or that appear twice, for example when the
    // local daemon is also one of the machines; ticket() drops them before anything is sent.
    std::vector<RelayEndpoint> endpoints = own_endpoints();
    for (const auto& id : m_machines->host_ids()) {
        if (auto endpoint = RelayEndpoint::gateway_of_host(id)) endpoints.push_back(std::move(*endpoint));
    }
    // A daemon that does not answer, or reports no usable key, is left out, and the other
    // endpoints are still registered.
    auto local = co_await local_gateway_endpoint(app);
    if (local) endpoints.push_back(std::move(*local));
    co_await register_endpoints(std::move(endpoints));
}

// Registers the endpoint about to be dialled together with this client's own. Only this path
// honours the hold-off: register_all and spawn_register_local_gateway go straight to
// register_endpoints, so they try again even just after a failure.
asio::awaitable<void> AccountManager::register_for_dial(RelayEndpoint endpoint) {
    {
        // Scoped so that the lock is released before the co_await below; register_endpoints takes
        // the same lock to record its outcome.
        std::lock_guard lock(m_relay_registration);
        const auto& failed_at = m_registration.last_failure;
        // With a hold-off of 30 s, for example, a failure 10 s ago ends the call here without a
        // request, and one 40 s ago lets it go on. The steady clock keeps changes of the system
        // time out of this.
        if (failed_at && std::chrono::steady_clock::now() - *failed_at < m_timing.registration_hold_off) co_return;
    }
    std::vector<RelayEndpoint> endpoints = own_endpoints();
    endpoints.push_back(std::move(endpoint));
    co_await register_endpoints(std::move(endpoints));
}

// Takes a ticket, sends its endpoints in one request, and records the outcome only if the
// registration generation is still the ticket's. Callers get no result: a failure shows up in the
// log and, for the current generation, in `last_failure`.
asio::awaitable<void> AccountManager::register_endpoints(std::vector<RelayEndpoint> endpoints) {
    // Held to the end: a sign-out waits until the outcome is recorded.
    auto gate = co_await m_session_gate.read();
    if (!gate) co_return;
    // The ticket is a copy of the token, the origin and the generation, so no state lock is held
    // while the request is under way. No ticket means signed out or nothing new to register, and
    // then no request is sent.
    std::optional<Ticket> t = ticket(endpoints);
    if (!t) co_return;

    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& endpoint : t->endpoints) list.push_back(to_json(endpoint));
    nlohmann::ordered_json body = {{"endpoints", std::move(list)}};
    gw_http::Request request = detail::json_request("POST", t->site_origin + "/api/relay/endpoints", body);
    detail::add_bearer(request, t->token);
    request.timeout = m_timing.short_limit;
    std::optional<std::string> failure;
    {
        // The reply is judged by its status; its body is not read.
        auto response = co_await m_http.send(std::move(request));
        if (!response) {
            failure = cannot_reach(t->site_origin, response.error());
        } else if (!detail::is_success(response->status())) {
            failure = backend::host_of(t->site_origin) + " answered " + http::status_text(response->status());
        }
    }

    // Counts what was sent, which can be fewer than the endpoints passed in.
    const auto count = t->endpoints.size();
    bool current;
    {
        std::lock_guard lock(m_relay_registration);
        // If the ticket was taken at generation 4 and the counter now reads 5, the reply belongs
        // to an earlier session: its ids must not count as registered for the new one, nor may its
        // failure hold back the new one's dials.
        current = m_registration.generation == t->generation;
        if (current && !failure) {
            // The ids are recorded only after a success, so a failed batch is offered again in
            // full by the next ticket. The success also lifts the hold-off.
            for (const auto& endpoint : t->endpoints) m_registration.registered.insert(endpoint.id);
            m_registration.last_failure.reset();
        } else if (current) {
            m_registration.last_failure = std::chrono::steady_clock::now();
        }
    }
    if (failure) {
        core::log::warn(log_target, "account: could not register relay endpoints",
                        {{"message", *failure}, {"count", count}, {"current", current}});
    } else if (current) {
        core::log::info(log_target, "account: relay endpoints registered", {{"count", count}});
    } else {
        core::log::info(log_target, "account: relay endpoints registered for a session since ended; not recorded",
                        {{"count", count}});
    }
}

// Token and origin come as arguments, so the removal does not depend on the account still being
// signed in. A failure is only logged, and the caller carries on either way.
asio::awaitable<void> AccountManager::unregister_clients(std::string token, std::string site_origin,
                                                         std::vector<std::string> ids) {
    if (ids.empty()) co_return;
    nlohmann::ordered_json body = {{"ids", ids}};
    gw_http::Request request = detail::json_request("DELETE", site_origin + "/api/relay/endpoints", body);
    detail::add_bearer(request, token);
    request.timeout = m_timing.short_limit;
    auto response = co_await m_http.send(std::move(request));
    if (!response) {
        core::log::warn(log_target, "account: removing relay endpoints did not reach the site",
                        {{"err", response.error().message}});
    } else if (!detail::is_success(response->status())) {
        core::log::warn(log_target, "account: relay endpoints not removed", {{"status", response->status()}});
    }
}

// ----- the daemon on this computer -----

asio::awaitable<std::optional<gw_protocol::EndpointKey>> listening_endpoint_id(App app) {
    auto status = co_await detail::local_system_status(app);
    if (!status || !status->is_object()) co_return std::nullopt;
    // Both tests come before the read below, because get<std::string>() throws on a value that is
    // not a string. A daemon that omits the member or sends null thus counts as having no
    // endpoint.
    auto it = status->find("p2p_endpoint_id");
    if (it == status->end() || !it->is_string()) co_return std::nullopt;
    auto key = gw_protocol::parse_endpoint_key(it->get<std::string>());
    if (!key || !gw_protocol::is_ed25519_point(*key)) co_return std::nullopt;
    co_return *key;
}

asio::awaitable<std::optional<RelayEndpoint>> local_gateway_endpoint(App app) {
    auto key = co_await listening_endpoint_id(app);
    if (!key) co_return std::nullopt;
    co_return RelayEndpoint::gateway(*key);
}

// ----- tasks -----

void on_startup(App app) {
    // The order matters: the refresh checks the stored session first, since registration gets no
    // ticket without one, and the redial comes last so that the waiting machines dial after the
    // endpoints were offered to the site.
    core::runtime::spawn([app]() -> asio::awaitable<void> {
        auto manager = manager_of(app);
        if (!manager) co_return;
        AccountStatus status = co_await manager->refresh(app);
        // Signed out, or a sign-in in progress: nothing more.
        if (!std::holds_alternative<SignedInStatus>(status)) co_return;
        manager->machines().spawn_auto_link_all(app);
        co_await manager->register_all(app);
        co_await detail::redial_p2p(app);
    });
}

void spawn_register_all(App app) {
    if (auto manager = manager_of(app)) spawn_register_all(std::move(app), std::move(manager));
}

// Does the start-up work without the session check, for callers that already know the state;
// end_attempt_blocking calls it right after a sign-in. The redial follows even if the registration
// failed, because register_all reports no outcome.
void spawn_register_all(App app, std::shared_ptr<AccountManager> manager) {
    manager->machines().spawn_auto_link_all(app);
    core::runtime::spawn([app, manager]() -> asio::awaitable<void> {
        co_await manager->register_all(app);
        co_await detail::redial_p2p(app);
    });
}

// Sends the local daemon's endpoint alone, with no redial. If its id is already registered in this
// session, ticket() comes back empty and nothing is sent.
void spawn_register_local_gateway(App app) {
    auto manager = manager_of(app);
    if (!manager) return;
    core::runtime::spawn([app, manager]() -> asio::awaitable<void> {
        auto endpoint = co_await local_gateway_endpoint(app);
        if (!endpoint) co_return;
        std::vector<RelayEndpoint> only{std::move(*endpoint)};
        co_await manager->register_endpoints(std::move(only));
    });
}

} // namespace account
