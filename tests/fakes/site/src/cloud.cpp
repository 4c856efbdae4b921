// The fake site's cloud API service.
#include "fake_site/fake_site.hpp"

#include "replies.hpp"

#include <algorithm>
#include <cctype>

namespace fake_site {
namespace {

using fake_http::Response;
using nlohmann::json;

Response reply(const json& value, int status = 200) { return Response::json(value.dump(), status); }

// The closing slash keeps the bare list path "/api/cloud/machines" from matching as a machine with
// an id.
constexpr std::string_view machines_prefix = "/api/cloud/machines/";
constexpr std::string_view operations_prefix = "/api/cloud/operations/";
constexpr std::string_view fulfillments_prefix = "/api/cloud/fulfillments/";

// The id after `prefix`, when the path is `prefix` + id + `suffix` and the id has no "/".
std::optional<std::string> id_in(const std::string& path, std::string_view prefix, std::string_view suffix = {}) {
    // The length test demands at least one character of id and keeps the subtraction below from
    // wrapping. "/api/cloud/machines/actions" has 27 characters and passes both the prefix (20)
    // and suffix (8) tests, because they share a slash, but 27 <= 28 rejects it.
    if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // Without this, DELETE on "/api/cloud/machines/cm-1/actions" would count as removing a machine
    // called "cm-1/actions".
    if (id.find('/') != std::string::npos) return std::nullopt;
    return id;
}

// The form-urlencoded query's value of `key`, decoded.
std::optional<std::string> query_value(const std::string& target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string query = target.substr(q + 1);
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(at, end - at);
        std::size_t eq = pair.find('=');
        // With no "=", eq is npos and the whole pair is the name, so a bare "cursor" is found with
        // an empty value. Names are compared undecoded, and the first match wins.
        std::string name = pair.substr(0, eq);
        if (name == key) {
            std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
            std::string out;
            // "a%2Fb+c" becomes "a/b c". A "%" without two hex digits after it is kept as it
            // stands.
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '+') out += ' ';
                else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                         std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
                    out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else out += raw[i];
            }
            return out;
        }
        at = end + 1;
    }
    return std::nullopt;
}

// The service reads some of these fields itself: "can_create", "refusal" and "can_checkout" decide
// the answers of create and checkout, "sku" gives the id a request must name and the region of new
// machines, and "used" is counted up and down.
json default_catalog() {
    return json{{"protocol_version", 2},
                {"sku",
                 {{"id", "mac-m2-8"},
                  {"name", "Mac mini M2"},
                  {"image", "macos"},
                  {"cpus", 8},
                  {"memory_gb", 16},
                  {"disk_gb", 256},
                  {"region", "eu-west"}}},
                {"can_create", true},
                {"can_checkout", true},
                {"refusal", nullptr},
                {"limit", 3},
                {"used", 0},
                {"price", {{"amount", 4900}, {"currency", "EUR"}, {"interval", "month"}}},
                {"terms",
                 {{"os_version", "macOS 14"},
                  {"allocation", "dedicated"},
                  {"backup", "daily"},
                  {"retention", "30 days"},
                  {"support", "email"}}}};
}

// The machine's state while an action runs, and once it has succeeded.
std::string running_state(const std::string& action) {
    // Any other action, "create" among them, falls through to "provisioning".
    if (action == "stop") return "stopping";
    if (action == "start") return "starting";
    if (action == "restart") return "restarting";
    if (action == "delete") return "deleting";
    return "provisioning";
}

} // namespace

CloudService::CloudService() : m_catalog(default_catalog()) {}

// The catalog must keep an object under "sku": create and new_machine call value() on it, which
// throws for any other JSON type. Machines that exist already are not touched, and "used" is taken
// as given.
void CloudService::set_catalog(json catalog) {
    std::lock_guard g(m_lock);
    m_catalog = std::move(catalog);
}

json CloudService::catalog() const {
    std::lock_guard g(m_lock);
    return m_catalog;
}

void CloudService::set_page_size(std::size_t size) {
    std::lock_guard g(m_lock);
    m_page_size = size;
}

json CloudService::machines() const {
    std::lock_guard g(m_lock);
    return json(m_machines);
}

// Returns a copy taken under the lock, or JSON null when no machine has the id, so a deleted
// machine reads as null once its operation has succeeded.
json CloudService::machine(const std::string& id) const {
    std::lock_guard g(m_lock);
    for (const json& m : m_machines) {
        if (m["id"] == id) return m;
    }
    return nullptr;
}

bool CloudService::pay(const std::string& fulfillment_id) {
    std::lock_guard g(m_lock);
    auto it = m_fulfillments.find(fulfillment_id);
    // Only "checkout" can be paid, so a second payment returns false and makes no second machine.
    if (it == m_fulfillments.end() || it->second["state"] != "checkout") return false;
    json& f = it->second;
    // The body kept by checkout stands in for a create request, so the label and "sku_id" sent
    // then end up on the machine. Like the other private helpers, new_machine does not lock and
    // relies on the caller holding m_lock.
    json made = new_machine(f["body"]);
    f["state"] = "fulfilled";
    f["machine_id"] = made["machine"]["id"];
    f["operation_id"] = made["operation"]["id"];
    f["updated_at_ms"] = tick();
    return true;
}

// The exact paths and the id paths cannot overlap, since id_in needs text after the slash. A POST
// below a machine counts only with "/actions" at the end.
std::optional<Route> CloudService::route_of(const std::string& method, const std::string& path) {
    if (method == "GET" && path == "/api/cloud/catalog") return Route::cloud_catalog;
    if (method == "GET" && path == "/api/cloud/machines") return Route::cloud_list;
    if (method == "POST" && path == "/api/cloud/machines") return Route::cloud_create;
    if (method == "POST" && path == "/api/cloud/checkout") return Route::cloud_checkout;
    if (method == "POST" && id_in(path, machines_prefix, "/actions")) return Route::cloud_action;
    if (method == "PATCH" && id_in(path, machines_prefix)) return Route::cloud_rename;
    if (method == "DELETE" && id_in(path, machines_prefix)) return Route::cloud_remove;
    if (method == "GET" && id_in(path, operations_prefix)) return Route::cloud_operation;
    if (method == "GET" && id_in(path, fulfillments_prefix)) return Route::cloud_fulfillment;
    return std::nullopt;
}

// A made-up clock that moves one second per call and never reads the real time. Timestamps
// therefore rise in the order of the changes and come out the same on each run; the first is
// 1'700'000'001'000.
std::int64_t CloudService::tick() { return m_clock += 1000; }

Response CloudService::error(int status, const std::string& code, const std::string& message) {
    // Request ids draw on the same counter as machines, operations and fulfillments. After one
    // refused request takes "req-1", the next machine is "cm-2", so tests should read ids from
    // replies instead of assuming them.
    return reply(json{{"error", code}, {"message", message}, {"request_id", "req-" + std::to_string(m_next++)}}, status);
}

Response CloudService::handle(Route route, const fake_http::Request& request, const std::optional<std::string>& user_id,
                              const std::string& origin) {
    // Held for the whole request, so each one sees and leaves a consistent state. std::mutex is
    // not recursive: nothing called from here may use a public method that locks, such as
    // machines() or pay().
    std::lock_guard g(m_lock);
    // The order of these checks decides the answer when several fail: first the session, then the
    // protocol, then the account.
    if (!user_id) return error(401, "unauthorized", "Sign in again");
    if (request.header("x-kestrafin-cloud-protocol") != "2")
        return error(426, "upgrade_required", "This app speaks another cloud protocol");
    if (request.header("x-kestrafin-cloud-account") != *user_id)
        return error(403, "forbidden", "That cloud account is not signed in here");

    const std::string path = path_of(request.target);
    json body = json::object();
    if (!request.body.empty()) {
        // With exceptions off, malformed text parses to a discarded value, which is not an object,
        // so it gets the same 400 as an array or a number. An empty body stays an empty object.
        body = json::parse(request.body, nullptr, false);
        if (!body.is_object()) return error(400, "bad_request", "The body is not a JSON object");
    }

    // Answers that an idempotency key replays.
    auto idempotent = [&](const std::string& scope, auto&& run) -> Response {
        // The scope keeps one key apart between uses: "k1" sent to create and to checkout is
        // stored as "create:k1" and "checkout:k1".
        const std::string key = scope + ":" + body.value("idempotency_key", "");
        // The lookup comes before `run`, so a repeated request changes nothing. Bodies are
        // compared as raw text: the same JSON with other spacing is a conflict. A replay shows the
        // machine as it was at the first answer, not as it is now.
        if (auto it = m_replays.find(key); it != m_replays.end()) {
            if (it->second.body != request.body)
                return error(409, "idempotency_conflict", "This key was used for another request");
            return it->second.response;
        }
        Response response = run();
        // Only successes are kept. After a 409 for a stale version, the same key may be sent again
        // with a corrected body and is run as new.
        if (response.status >= 200 && response.status <= 299) m_replays[key] = Replay{request.body, response};
        return response;
    };

    switch (route) {
    case Route::cloud_catalog: return reply(m_catalog);
    case Route::cloud_list: return list(request);
    case Route::cloud_create: return idempotent("create", [&] { return create(body); });
    case Route::cloud_checkout: return idempotent("checkout", [&] { return checkout(body, origin); });
    case Route::cloud_action: {
        // id_in gives a value here because route_of picks this route only when the same call
        // matches; `route` must therefore belong to this request's path. The id goes into the
        // scope so that a key used on one machine does not replay for another.
        std::string id = *id_in(path, machines_prefix, "/actions");
        return idempotent("action:" + id, [&] { return act(id, body); });
    }
    case Route::cloud_rename: return rename(*id_in(path, machines_prefix), body);
    case Route::cloud_remove: return remove(*id_in(path, machines_prefix));
    case Route::cloud_operation: return poll(*id_in(path, operations_prefix));
    case Route::cloud_fulfillment: return fulfillment(*id_in(path, fulfillments_prefix));
    default: break;
    }
    return error(404, "not_found", "No such cloud route");
}

Response CloudService::list(const fake_http::Request& request) {
    std::size_t offset = 0;
    if (auto cursor = query_value(request.target, "cursor"); cursor && !cursor->empty()) {
        if (!cursor->starts_with("after-")) return error(400, "bad_request", "Unknown cursor");
        // A cursor is a position in creation order: "after-2" skips the first two machines. An
        // absent or empty cursor means the first page.
        offset = std::stoul(cursor->substr(6));
    }
    std::size_t size = m_page_size;
    if (auto limit = query_value(request.target, "limit")) size = std::stoul(*limit);
    json page = json::array();
    for (std::size_t i = offset; i < m_machines.size() && i < offset + size; ++i) page.push_back(m_machines[i]);
    // With 5 machines and a size of 2, the pages start at 0, 2 and 4, with the cursors "after-2",
    // "after-4" and then null, because 4 + 2 is not below 5. An offset past the end gives an empty
    // page and null.
    json next = offset + size < m_machines.size() ? json("after-" + std::to_string(offset + size)) : json(nullptr);
    return reply(json{{"protocol_version", 2},
                      {"machines", std::move(page)},
                      {"images", json::array({"macos"})},
                      {"catalog", m_catalog},
                      {"next_cursor", std::move(next)}});
}

// Changes `machine` in place and returns a copy of the operation, so the caller's reply shows
// "queued" whatever later polls do to the stored record.
json CloudService::start_operation(json& machine, const std::string& kind) {
    const std::string id = "op-" + std::to_string(m_next++);
    const std::int64_t now = tick();
    json operation = {{"id", id},
                      {"machine_id", machine["id"]},
                      {"kind", kind},
                      {"state", "queued"},
                      {"generation", machine["generation"]},
                      {"error", nullptr},
                      {"created_at_ms", now},
                      {"updated_at_ms", now}};
    // The kind is kept beside the record because poll uses it to choose the machine's final state.
    m_operations[id] = Operation{operation, kind};
    machine["state"] = running_state(kind);
    // With no action allowed, act refuses everything on this machine until poll finishes an
    // operation and fills the list again.
    machine["allowed_actions"] = json::array();
    machine["operation_id"] = id;
    machine["version"] = machine["version"].get<std::int64_t>() + 1;
    machine["updated_at_ms"] = now;
    return operation;
}

// On a fresh service the first call makes machine "cm-1" and operation "op-2", since both take
// their number from m_next.
json CloudService::new_machine(const json& body) {
    const std::int64_t now = tick();
    const std::string id = "cm-" + std::to_string(m_next++);
    // The "pending" state and version 0 are only starting values: start_operation turns them into
    // "provisioning" and version 1 before anyone sees the machine.
    json machine = {{"id", id},
                    {"label", body.value("label", "Cloud machine")},
                    {"image", "macos"},
                    {"state", "pending"},
                    {"error", nullptr},
                    {"endpoint_id", nullptr},
                    {"created_at_ms", now},
                    {"updated_at_ms", now},
                    {"version", 0},
                    {"generation", 1},
                    {"phase", nullptr},
                    {"allowed_actions", json::array()},
                    {"operation_id", nullptr},
                    {"sku_id", body.value("sku_id", "")},
                    {"region", m_catalog["sku"].value("region", "")},
                    {"last_backup_at_ms", nullptr},
                    {"retention_expired_at_ms", nullptr}};
    // This must come before push_back, which stores a copy; a machine stored earlier would lack
    // its operation id and new state.
    json operation = start_operation(machine, "create");
    m_machines.push_back(machine);
    // Counted as soon as the machine is made; poll takes it off again when a delete succeeds, not
    // when it is requested.
    m_catalog["used"] = m_catalog.value("used", 0) + 1;
    return json{{"machine", machine}, {"operation", operation}};
}

// The pointer leads into m_machines and is good only until a machine is added or erased, so it
// must not be kept beyond the request.
json* CloudService::find_machine(const std::string& id) {
    for (json& m : m_machines) {
        if (m["id"] == id) return &m;
    }
    return nullptr;
}

Response CloudService::create(const json& body) {
    if (!m_catalog.value("can_create", false)) {
        // A test can choose the error code by putting a string in the catalog's "refusal"; the
        // default null gives "plan".
        json refusal = m_catalog.value("refusal", json(nullptr));
        return error(402, refusal.is_string() ? refusal.get<std::string>() : "plan", "Your plan does not allow this");
    }
    if (body.value("sku_id", "") != m_catalog["sku"].value("id", ""))
        return error(400, "bad_request", "No such machine size");
    // The status is 202 because the machine is not ready yet: the caller has to poll the returned
    // operation.
    return reply(new_machine(body), 202);
}

Response CloudService::rename(const std::string& id, const json& body) {
    json* machine = find_machine(id);
    if (!machine) return error(404, "not_found", "No such machine");
    // Stored machines start at version 1 and only count up, so the default of -1 cannot match and
    // a request without "expected_version" gets the 409 as well.
    if (body.value("expected_version", std::int64_t{-1}) != (*machine)["version"].get<std::int64_t>())
        return error(409, "version_conflict", "The machine changed since you loaded it");
    (*machine)["label"] = body.value("label", "");
    (*machine)["version"] = (*machine)["version"].get<std::int64_t>() + 1;
    (*machine)["updated_at_ms"] = tick();
    return reply(json{{"machine", *machine}});
}

Response CloudService::act(const std::string& id, const json& body) {
    json* machine = find_machine(id);
    if (!machine) return error(404, "not_found", "No such machine");
    // Checked before the action, so a caller with an old copy hears "version_conflict" even when
    // the action would be refused too.
    if (body.value("expected_version", std::int64_t{-1}) != (*machine)["version"].get<std::int64_t>())
        return error(409, "version_conflict", "The machine changed since you loaded it");
    const std::string action = body.value("action", "");
    // The list is what poll last left: "stop" and "restart" on a ready machine, "start" on a
    // stopped one, and nothing while an operation runs. An unknown action name is refused by the
    // same test.
    const json& allowed = (*machine)["allowed_actions"];
    if (std::find(allowed.begin(), allowed.end(), json(action)) == allowed.end())
        return error(409, "invalid_state", "The machine cannot " + action + " now");
    json operation = start_operation(*machine, action);
    return reply(json{{"machine", *machine}, {"operation", operation}}, 202);
}

Response CloudService::remove(const std::string& id) {
    json* machine = find_machine(id);
    if (!machine) return error(404, "not_found", "No such machine");
    // Removal takes no version and does not consult "allowed_actions", so it is accepted in any
    // state but "deleting". The machine stays in the list until its delete operation succeeds.
    if ((*machine)["state"] == "deleting") return error(409, "invalid_state", "The machine is being removed");
    json operation = start_operation(*machine, "delete");
    return reply(json{{"operation", operation}}, 202);
}

Response CloudService::poll(const std::string& id) {
    auto it = m_operations.find(id);
    if (it == m_operations.end()) return error(404, "not_found", "No such operation");
    json& operation = it->second.record;
    // Progress depends on polls, not on time: the first poll answers "running", the second
    // "succeeded", and later ones repeat that without change. An operation nobody polls leaves its
    // machine in the running state for good.
    if (operation["state"] == "queued") {
        operation["state"] = "running";
        operation["updated_at_ms"] = tick();
    } else if (operation["state"] == "running") {
        operation["state"] = "succeeded";
        operation["updated_at_ms"] = tick();
        const std::string machine_id = operation["machine_id"];
        // The machine can be gone by now, when a delete started after this operation was polled to
        // its end first; the operation still succeeds.
        if (json* machine = find_machine(machine_id)) {
            const std::string& kind = it->second.action;
            (*machine)["operation_id"] = nullptr;
            (*machine)["version"] = (*machine)["version"].get<std::int64_t>() + 1;
            (*machine)["updated_at_ms"] = operation["updated_at_ms"];
            if (kind == "delete") {
                // Ids are unique, so the element equal to *machine is the machine itself. The
                // erase leaves `machine` pointing at something else, and it must not be used
                // afterwards.
                m_machines.erase(std::find(m_machines.begin(), m_machines.end(), *machine));
                // The floor of 0 matters when set_catalog has put "used" below the real number of
                // machines.
                m_catalog["used"] = std::max<std::int64_t>(0, m_catalog.value("used", 0) - 1);
            } else if (kind == "stop") {
                (*machine)["state"] = "stopped";
                (*machine)["allowed_actions"] = json::array({"start"});
            } else {
                (*machine)["state"] = "ready";
                (*machine)["allowed_actions"] = json::array({"stop", "restart"});
            }
        }
    }
    return reply(json{{"operation", operation}});
}

Response CloudService::checkout(const json& body, const std::string& origin) {
    if (!m_catalog.value("can_checkout", false)) return error(402, "plan", "Checkout is not open for this account");
    const std::string id = "ful-" + std::to_string(m_next++);
    const std::int64_t now = tick();
    // No machine exists yet. The request body is stored with the record because pay builds the
    // machine from it later.
    m_fulfillments[id] = json{{"id", id},
                              {"state", "checkout"},
                              {"machine_id", nullptr},
                              {"operation_id", nullptr},
                              {"error", nullptr},
                              {"created_at_ms", now},
                              {"updated_at_ms", now},
                              {"body", body}};
    return reply(json{{"url", origin + "/checkout/" + id}, {"fulfillment_id", id}});
}

Response CloudService::fulfillment(const std::string& id) {
    auto it = m_fulfillments.find(id);
    if (it == m_fulfillments.end()) return error(404, "not_found", "No such fulfillment");
    json record = it->second;
    // The body is for pay alone, so it is removed from the copy that is sent while the stored
    // record keeps it.
    record.erase("body");
    return reply(json{{"fulfillment", std::move(record)}});
}

} // namespace fake_site
