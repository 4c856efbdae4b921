// The fake site's cloud API: a small service for the account's cloud machines. Without a
// live session it answers 401; a request without protocol "2" or naming another account in
// the cloud headers is refused. A created machine is "provisioning" with a "queued"
// operation that moves on by one state per poll of the operation ("running", then
// "succeeded", when the machine takes its new state); versions rise with every change, a
// stale "expected_version" gets 409 "version_conflict", an action the machine does not
// allow "invalid_state"; an idempotency key used again replays the first answer, or with
// another body gets 409 "idempotency_conflict". The list pages by cursor; a fulfillment
// stays in "checkout" until the test pays it. Every error body carries "request_id".
#pragma once

#include <fake_http/fake_http.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_site {

enum class Route : std::uint8_t;

class CloudService {
public:
    CloudService();

    // The catalog GET /api/cloud/catalog answers and the list carries.
    void set_catalog(nlohmann::json catalog);
    nlohmann::json catalog() const;
    // Machines per page of the list when the request names no limit.
    void set_page_size(std::size_t size);
    // The account's machines now, in creation order.
    nlohmann::json machines() const;
    nlohmann::json machine(const std::string& id) const;
    // The buyer pays the fulfillment: it is "fulfilled" with a new machine and the
    // operation that builds it. False for an unknown or already paid one.
    bool pay(const std::string& fulfillment_id);

    // One request on a cloud route; `user_id` is the user of the request's live session.
    fake_http::Response handle(Route route, const fake_http::Request& request, const std::optional<std::string>& user_id,
                               const std::string& origin);

    // The cloud route of a method and path, if it is one.
    static std::optional<Route> route_of(const std::string& method, const std::string& path);

private:
    struct Operation {
        nlohmann::json record;
        std::string action;  // what succeeding does to the machine
    };
    struct Replay {
        std::string body;
        fake_http::Response response;
    };

    fake_http::Response error(int status, const std::string& code, const std::string& message);
    fake_http::Response list(const fake_http::Request& request);
    fake_http::Response create(const nlohmann::json& body);
    fake_http::Response rename(const std::string& id, const nlohmann::json& body);
    fake_http::Response act(const std::string& id, const nlohmann::json& body);
    fake_http::Response remove(const std::string& id);
    fake_http::Response poll(const std::string& id);
    fake_http::Response checkout(const nlohmann::json& body, const std::string& origin);
    fake_http::Response fulfillment(const std::string& id);
    // A new machine in "provisioning" and its queued "create" operation: {machine, operation}.
    nlohmann::json new_machine(const nlohmann::json& body);
    nlohmann::json start_operation(nlohmann::json& machine, const std::string& kind);
    nlohmann::json* find_machine(const std::string& id);
    std::int64_t tick();

    mutable std::mutex m_lock;
    nlohmann::json m_catalog;
    std::size_t m_page_size = 50;
    std::vector<nlohmann::json> m_machines;
    std::map<std::string, Operation> m_operations;
    std::map<std::string, nlohmann::json> m_fulfillments;
    std::map<std::string, Replay> m_replays;
    std::uint64_t m_next = 1;
    std::int64_t m_clock = 1'700'000'000'000;
};

} // namespace fake_site
