// The fake site's routes and their default answers.
#include "fake_site/fake_site.hpp"

#include "replies.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace fake_site {
namespace {

using fake_http::Response;

// Answers HTTP requests from state held in memory, which a test can read, change or override with
// scripted replies. Each request goes through handle, which works out its route, records it, and
// answers from a one-time script, a lasting script or the default handler, in that order. The
// public methods that touch this state take m_lock themselves, while handle holds it for its whole
// run, so the handlers use the members directly and must not call those methods. Sessions made by
// add_session, a redeemed device code or a rotation share m_sessions, where bearer_session looks
// up the caller.
Response oauth_error(std::string_view code, int status = 400) {
    return json_reply(nlohmann::json{{"error", code}}, status);
}

// Brings a user code to one form for comparison by dropping dashes and raising case, so "KFQXBAAA"
// typed by hand matches "kfqx-baaa".
std::string upper(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The cast to unsigned char matters because std::toupper is undefined for a negative char.
        if (c != '-') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

nlohmann::json user_json(const User& user) {
    nlohmann::json out = {{"id", user.id}, {"email", user.email}, {"emailVerified", user.email_verified}};
    // A missing name or image is sent as an explicit null, so both keys are present in every
    // reply.
    out["name"] = user.name ? nlohmann::json(*user.name) : nlohmann::json(nullptr);
    out["image"] = user.image ? nlohmann::json(*user.image) : nlohmann::json(nullptr);
    return out;
}

} // namespace

std::unique_ptr<FakeSite> FakeSite::start() {
    std::unique_ptr<FakeSite> site(new FakeSite());
    FakeSite* raw = site.get();
    // The callback keeps the raw pointer, which stays valid when the returned unique_ptr is moved,
    // since the object itself does not move.
    site->m_server = fake_http::Server::http([raw](const fake_http::Request& request) { return raw->handle(request); });
    return site;
}

// The server goes first, before the other members are destroyed, because its callback reaches them
// through a raw pointer to this object.
FakeSite::~FakeSite() { m_server.reset(); }

std::uint16_t FakeSite::port() const { return m_server->port(); }

// Takes no lock, which lets device_code and the cloud routes call it from inside handle.
std::string FakeSite::origin() const { return "http://localhost:" + std::to_string(port()); }

Route FakeSite::route_of(const fake_http::Request& request) {
    // Matching ignores the query, so "/oauth/cb?state=x" still finds its route; the handler reads
    // the query from the target itself.
    const std::string path = path_of(request.target);
    if (request.method == "POST" && path == "/api/auth/device/code") return Route::device_code;
    if (request.method == "POST" && path == "/api/auth/device/token") return Route::device_token;
    if (request.method == "GET" && path == "/api/auth/get-session") return Route::get_session;
    if (request.method == "POST" && path == "/api/auth/sign-out") return Route::sign_out;
    if (request.method == "POST" && path == "/api/relay/endpoints") return Route::endpoints_post;
    if (request.method == "DELETE" && path == "/api/relay/endpoints") return Route::endpoints_delete;
    if (request.method == "GET" && path == "/api/machines") return Route::machines_list;
    if (request.method == "POST" && path == "/api/machines/approve") return Route::machines_approve;
    if (request.method == "DELETE" && path == "/api/machines") return Route::machines_delete;
    // An empty result means the path is not a cloud route, and matching carries on with the routes
    // below.
    if (auto cloud = CloudService::route_of(request.method, path)) return *cloud;
    if (request.method == "POST" && path == "/api/oauth/handoff") return Route::oauth_handoff;
    if (request.method == "GET" && path == "/oauth/cb") return Route::oauth_callback;
    if (request.method == "POST" && path == "/api/oauth/handoff/take") return Route::oauth_take;
    if (request.method == "POST" && path == "/api/push/grant") return Route::push_grant;
    if (request.method == "POST" && path == "/api/push/devices") return Route::push_devices_post;
    if (request.method == "DELETE" && path == "/api/push/devices") return Route::push_devices_delete;
    if (request.method == "POST" && path == "/api/voice/transcribe") return Route::voice_transcribe;
    if (request.method == "GET" && path == "/api/voice/usage") return Route::voice_usage;
    return Route::other;
}

void FakeSite::script(Route route, Response response) {
    std::lock_guard g(m_lock);
    // One-time replies queue up in the order they were scripted, and each answers a single request
    // before any lasting reply is used.
    m_once[route].push_back(std::move(response));
}

void FakeSite::script_always(Route route, Response response) {
    std::lock_guard g(m_lock);
    m_always[route] = std::move(response);
}

void FakeSite::clear_scripts(Route route) {
    std::lock_guard g(m_lock);
    m_once.erase(route);
    m_always.erase(route);
}

void FakeSite::set_device(DeviceSettings settings) {
    std::lock_guard g(m_lock);
    m_device = settings;
}

// Searches from the newest code back. Without a user code the newest one is taken, and if that is
// no longer pending the result is false; older codes are not tried. The user stored here becomes
// the session's user when device_token redeems the code.
bool FakeSite::approve(User user, std::optional<std::string> user_code) {
    std::lock_guard g(m_lock);
    for (auto it = m_codes.rbegin(); it != m_codes.rend(); ++it) {
        if (user_code && upper(*user_code) != upper(it->user_code)) continue;
        if (it->stage != Code::Stage::pending) return false;
        it->stage = Code::Stage::approved;
        it->user = std::move(user);
        return true;
    }
    return false;
}

bool FakeSite::deny(std::optional<std::string> user_code) {
    std::lock_guard g(m_lock);
    for (auto it = m_codes.rbegin(); it != m_codes.rend(); ++it) {
        if (user_code && upper(*user_code) != upper(it->user_code)) continue;
        // Unlike approve, this does not look at the stage first, so a code that was approved but
        // not yet redeemed turns into a denied one.
        it->stage = Code::Stage::denied;
        return true;
    }
    return false;
}

std::vector<std::string> FakeSite::user_codes() const {
    std::lock_guard g(m_lock);
    std::vector<std::string> out;
    for (const auto& c : m_codes) out.push_back(c.user_code);
    return out;
}

std::string FakeSite::add_session(User user) {
    std::lock_guard g(m_lock);
    // m_next is shared with device codes and push grants, so tokens are unique but their numbers
    // may have gaps.
    std::string token = "session-" + std::to_string(m_next++);
    m_sessions[token] = SessionRecord{std::move(user), true, false};
    return token;
}

void FakeSite::revoke(const std::string& token) {
    std::lock_guard g(m_lock);
    // The record stays in the map and is only marked inactive, which is enough for bearer_session
    // to refuse it. An unknown token is ignored.
    if (auto it = m_sessions.find(token); it != m_sessions.end()) it->second.active = false;
}

bool FakeSite::session_active(const std::string& token) const {
    std::lock_guard g(m_lock);
    auto it = m_sessions.find(token);
    return it != m_sessions.end() && it->second.active;
}

// Only sets a flag; the next default get_session reply for this token issues the new token and
// clears the flag.
void FakeSite::rotate_next(const std::string& token) {
    std::lock_guard g(m_lock);
    if (auto it = m_sessions.find(token); it != m_sessions.end()) it->second.rotate = true;
}

void FakeSite::set_machines(nlohmann::json machines) {
    std::lock_guard g(m_lock);
    m_machines = std::move(machines);
}

nlohmann::json FakeSite::machines() const {
    std::lock_guard g(m_lock);
    return m_machines;
}

void FakeSite::add_link_code(std::string user_code) {
    std::lock_guard g(m_lock);
    m_link_codes.push_back(std::move(user_code));
}

std::vector<fake_http::Request> FakeSite::requests() const {
    std::lock_guard g(m_lock);
    std::vector<fake_http::Request> out;
    for (const auto& [route, request] : m_seen) out.push_back(request);
    return out;
}

std::vector<fake_http::Request> FakeSite::requests(Route route) const {
    std::lock_guard g(m_lock);
    std::vector<fake_http::Request> out;
    for (const auto& [r, request] : m_seen) {
        if (r == route) out.push_back(request);
    }
    return out;
}

// Goes through requests, which takes m_lock, so it must not be called with the lock held.
std::size_t FakeSite::count(Route route) const { return requests(route).size(); }

std::size_t FakeSite::connection_count() const { return m_server->connection_count(); }

// Counts requests since the start, not since the call, so it returns at once if n have already
// arrived, and returns false if the deadline passes first. As handle keeps m_lock until its answer
// is built, a waiter it wakes sees the state changes of that request, though the client may not
// have the reply yet.
bool FakeSite::wait_for(Route route, std::size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock g(m_lock);
    return m_changed.wait_for(g, deadline, [&] {
        return static_cast<std::size_t>(std::count_if(m_seen.begin(), m_seen.end(),
                                                      [&](const auto& seen) { return seen.first == route; })) >= n;
    });
}

Response FakeSite::handle(const fake_http::Request& request) {
    const Route route = route_of(request);
    std::lock_guard g(m_lock);
    // Recording comes before the scripts are consulted, so requests answered by a script are
    // counted and wake wait_for too.
    m_seen.emplace_back(route, request);
    m_changed.notify_all();
    // A scripted reply skips the default handler and its effects: a scripted device_token answer,
    // for example, leaves an approved code unredeemed. A drained queue stays in the map, hence the
    // check for empty.
    if (auto it = m_once.find(route); it != m_once.end() && !it->second.empty()) {
        Response scripted = std::move(it->second.front());
        it->second.pop_front();
        return scripted;
    }
    if (auto it = m_always.find(route); it != m_always.end()) return it->second;
    switch (route) {
    case Route::device_code: return device_code(request);
    case Route::device_token: return device_token(request);
    case Route::get_session: return get_session(request);
    case Route::sign_out: {
        auto token = bearer_session(request);
        // bearer_session has just found this token, so the index cannot create a new record.
        // Signing out without a valid session still reports success.
        if (token) m_sessions[*token].active = false;
        return json_reply(nlohmann::json{{"success", true}});
    }
    case Route::endpoints_post:
        if (!bearer_session(request)) return json_reply(nlohmann::json{{"error", "unauthorized"}}, 401);
        return json_reply(nlohmann::json{{"ok", true}});
    // Answers without looking at the session, unlike the post above.
    case Route::endpoints_delete: return json_reply(nlohmann::json{{"ok", true}});
    case Route::machines_list:
    case Route::machines_approve:
    case Route::machines_delete: return machine_route(route, request);
    case Route::cloud_catalog:
    case Route::cloud_list:
    case Route::cloud_create:
    case Route::cloud_rename:
    case Route::cloud_remove:
    case Route::cloud_action:
    case Route::cloud_operation:
    case Route::cloud_checkout:
    case Route::cloud_fulfillment: {
        // Stays empty when the request has no active session, and m_cloud is called either way.
        std::optional<std::string> user;
        if (auto token = bearer_session(request)) user = m_sessions[*token].user.id;
        return m_cloud.handle(route, request, user, origin());
    }
    case Route::oauth_handoff:
    case Route::oauth_callback:
    case Route::oauth_take: return oauth_route(route, request);
    case Route::push_grant:
    case Route::push_devices_post:
    case Route::push_devices_delete:
    case Route::voice_transcribe:
    case Route::voice_usage: return push_voice_route(route, request);
    case Route::other: break;
    }
    return Response::text("not found", 404);
}

// Called with m_lock held.
Response FakeSite::device_code(const fake_http::Request& request) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so ends in invalid_client below.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || body.value("client_id", "") != "tarnwick-app") return oauth_error("invalid_client");
    const std::uint64_t n = m_next++;
    std::string letters;
    // Writes n in base 26 with the lowest digit first, using a to z. For n = 27 the digits are 1,
    // 1, 0, 0, giving "kfqx-bbaa". Four letters repeat only after 456976 numbers.
    for (std::uint64_t v = n, i = 0; i < 4; ++i, v /= 26) letters += static_cast<char>('a' + v % 26);
    Code code{"device-" + std::to_string(n), "kfqx-" + letters, Code::Stage::pending, {}};
    m_codes.push_back(code);
    nlohmann::json reply = {{"device_code", code.device_code},
                            {"user_code", code.user_code},
                            {"verification_uri", origin() + "/device"}};
    // The optional fields are left out entirely when unset. The expiry and interval are only
    // reported: device_token never checks the time.
    if (m_device.complete_uri) reply["verification_uri_complete"] = origin() + "/device?user_code=" + code.user_code;
    if (m_device.expires_in) reply["expires_in"] = *m_device.expires_in;
    if (m_device.interval) reply["interval"] = *m_device.interval;
    return json_reply(reply);
}

Response FakeSite::device_token(const fake_http::Request& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || body.value("client_id", "") != "tarnwick-app") return oauth_error("invalid_client");
    if (body.value("grant_type", "") != "urn:ietf:params:oauth:grant-type:device_code") {
        return oauth_error("unsupported_grant_type");
    }
    const std::string device = body.value("device_code", "");
    for (auto& code : m_codes) {
        if (code.device_code != device) continue;
        switch (code.stage) {
        case Code::Stage::pending: return oauth_error("authorization_pending");
        case Code::Stage::denied: return oauth_error("access_denied");
        case Code::Stage::redeemed: return oauth_error("invalid_grant");
        case Code::Stage::approved: {
            // Marking the code redeemed makes it good for one token; a second poll with it gets
            // invalid_grant, the same answer as an unknown code.
            code.stage = Code::Stage::redeemed;
            std::string token = "session-" + std::to_string(m_next++);
            m_sessions[token] = SessionRecord{code.user, true, false};
            return json_reply(nlohmann::json{{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 604800}});
        }
        }
    }
    return oauth_error("invalid_grant");
}

// Returns the token only if its session exists and is active, so callers may index m_sessions with
// it. The prefix is compared exactly, including case and the single space.
std::optional<std::string> FakeSite::bearer_session(const fake_http::Request& request) const {
    auto header = request.header("authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (!header || !header->starts_with(prefix)) return std::nullopt;
    std::string token = header->substr(prefix.size());
    auto it = m_sessions.find(token);
    if (it == m_sessions.end() || !it->second.active) return std::nullopt;
    return token;
}

Response FakeSite::get_session(const fake_http::Request& request) {
    auto token = bearer_session(request);
    // No valid session is answered with a JSON null body, not with an error.
    if (!token) return Response::json("null");
    SessionRecord& session = m_sessions[*token];
    nlohmann::json reply = {{"session", {{"token", *token}, {"userId", session.user.id}}}, {"user", user_json(session.user)}};
    Response response = json_reply(reply);
    // The body was built before this point and still names the old token; the new one travels only
    // in the set-auth-token header. The old session stays active, so both tokens work afterwards.
    if (session.rotate) {
        session.rotate = false;
        std::string fresh = "session-" + std::to_string(m_next++);
        m_sessions[fresh] = SessionRecord{session.user, true, false};
        response.headers.emplace_back("set-auth-token", fresh);
    }
    return response;
}

// Called with m_lock held.
Response FakeSite::machine_route(Route route, const fake_http::Request& request) {
    if (!bearer_session(request)) return json_reply(nlohmann::json{{"error", "unauthorized"}}, 401);
    if (route == Route::machines_list) return json_reply(nlohmann::json{{"machines", m_machines}});
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (route == Route::machines_approve) {
        const std::string code = body.is_object() ? body.value("user_code", "") : "";
        auto it = std::find(m_link_codes.begin(), m_link_codes.end(), code);
        if (it == m_link_codes.end()) return json_reply(nlohmann::json{{"error", "unknown code"}}, 404);
        // Each added link code approves once; a code added twice can be used twice. Approval does
        // not change m_machines.
        m_link_codes.erase(it);
        return json_reply(nlohmann::json{{"ok", true}});
    }
    const std::string id = body.is_object() ? body.value("id", "") : "";
    for (auto it = m_machines.begin(); it != m_machines.end(); ++it) {
        if (it->is_object() && it->value("id", "") == id) {
            // Only the first entry with this id is removed, and the loop is left at once because
            // erasing invalidates the iterator.
            m_machines.erase(it);
            return json_reply(nlohmann::json{{"ok", true}});
        }
    }
    return json_reply(nlohmann::json{{"error", "no such machine"}}, 404);
}

} // namespace fake_site
