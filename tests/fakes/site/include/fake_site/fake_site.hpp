// A fake of the service's web site for tests, on the loopback HTTP server: the device
// authorization grant (a code stays pending until the test approves or denies it), the
// session check, sign-out, the relay endpoint registration, the account's machines and
// the OAuth hand-off (a registered state waits for the provider's redirect to
// "/oauth/cb", and its outcome is taken once), push grants and devices, and voice
// input, each route answering by default as the site does or with replies a test
// scripts, and the cloud API (cloud.hpp). Every request is recorded whole. Point the
// program at `origin()` through KESTRAFIN_SITE_ORIGIN.
#pragma once

#include "fake_site/cloud.hpp"

#include <fake_http/fake_http.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_site {

enum class Route : std::uint8_t {
    device_code,       // POST /api/auth/device/code
    device_token,      // POST /api/auth/device/token
    get_session,       // GET  /api/auth/get-session
    sign_out,          // POST /api/auth/sign-out
    endpoints_post,    // POST /api/relay/endpoints
    endpoints_delete,  // DELETE /api/relay/endpoints
    machines_list,     // GET  /api/machines
    machines_approve,  // POST /api/machines/approve
    machines_delete,   // DELETE /api/machines
    cloud_catalog,     // GET    /api/cloud/catalog
    cloud_list,        // GET    /api/cloud/machines
    cloud_create,      // POST   /api/cloud/machines
    cloud_rename,      // PATCH  /api/cloud/machines/<id>
    cloud_remove,      // DELETE /api/cloud/machines/<id>
    cloud_action,      // POST   /api/cloud/machines/<id>/actions
    cloud_operation,   // GET    /api/cloud/operations/<id>
    cloud_checkout,    // POST   /api/cloud/checkout
    cloud_fulfillment, // GET    /api/cloud/fulfillments/<id>
    oauth_handoff,     // POST /api/oauth/handoff
    oauth_callback,    // GET  /oauth/cb (the provider's redirect of the user's browser)
    oauth_take,        // POST /api/oauth/handoff/take
    push_grant,        // POST /api/push/grant
    push_devices_post,    // POST /api/push/devices
    push_devices_delete,  // DELETE /api/push/devices
    voice_transcribe,  // POST /api/voice/transcribe
    voice_usage,       // GET  /api/voice/usage
    other,
};

struct User {
    std::string id = "user-1";
    std::optional<std::string> name = "Ada Lovelace";
    std::string email = "ada@example.com";
    bool email_verified = true;
    std::optional<std::string> image;
};

// How the device-code route answers by default.
struct DeviceSettings {
    std::optional<std::uint64_t> interval = 1;      // absent: left out of the reply
    std::optional<std::uint64_t> expires_in = 900;  // absent: left out of the reply
    bool complete_uri = true;                       // send "verification_uri_complete"
};

class FakeSite {
public:
    static std::unique_ptr<FakeSite> start();
    ~FakeSite();
    FakeSite(const FakeSite&) = delete;
    FakeSite& operator=(const FakeSite&) = delete;

    // "http://localhost:<port>".
    std::string origin() const;
    std::uint16_t port() const;

    // The next request on `route` gets `response` instead of the default answer (replies
    // queue up in order).
    void script(Route route, fake_http::Response response);
    // Every request on `route` gets `response` until cleared.
    void script_always(Route route, fake_http::Response response);
    void clear_scripts(Route route);

    void set_device(DeviceSettings settings);
    // Approves the latest device code (or the one shown as `user_code`) for `user`. False
    // when there is no such code.
    bool approve(User user = {}, std::optional<std::string> user_code = std::nullopt);
    bool deny(std::optional<std::string> user_code = std::nullopt);
    // The user codes issued so far, in order.
    std::vector<std::string> user_codes() const;

    // A live session for `user`; its token.
    std::string add_session(User user = {});
    void revoke(const std::string& token);
    bool session_active(const std::string& token) const;
    // The next successful get-session of `token` answers with a new token in
    // "set-auth-token"; the old one stays valid until the client stops using it.
    void rotate_next(const std::string& token);

    // The account's machines as GET /api/machines lists them (the "machines" array; empty
    // at first). DELETE /api/machines removes the entry whose "id" it names.
    void set_machines(nlohmann::json machines);
    nlohmann::json machines() const;
    // A link code POST /api/machines/approve accepts once (compared as sent); any other
    // code is answered 404.
    void add_link_code(std::string user_code);

    // The cloud API's service (fake_site/cloud.hpp).
    CloudService& cloud() { return m_cloud; }

    // OAuth hand-off: at most this many states of one session wait for their outcome at
    // once; one more is answered 429.
    static constexpr std::size_t max_pending_handoffs = 4;
    // The states registered and not yet taken, in name order.
    std::vector<std::string> handoff_states() const;

    // Push devices as POST /api/push/devices registered them (by "device_id"; DELETE
    // removes one), each the body it was registered with.
    std::map<std::string, nlohmann::json> push_devices() const;

    // Recorded requests, all or of one route.
    std::vector<fake_http::Request> requests() const;
    std::vector<fake_http::Request> requests(Route route) const;
    std::size_t count(Route route) const;
    std::size_t connection_count() const;
    // Waits until `route` has seen `n` requests; false at the deadline.
    bool wait_for(Route route, std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

    // The route of a request, by method and path.
    static Route route_of(const fake_http::Request& request);

private:
    FakeSite() = default;
    fake_http::Response handle(const fake_http::Request& request);
    fake_http::Response device_code(const fake_http::Request& request);
    fake_http::Response device_token(const fake_http::Request& request);
    fake_http::Response get_session(const fake_http::Request& request);
    fake_http::Response machine_route(Route route, const fake_http::Request& request);
    std::optional<std::string> bearer_session(const fake_http::Request& request) const;
    fake_http::Response oauth_route(Route route, const fake_http::Request& request);
    fake_http::Response push_voice_route(Route route, const fake_http::Request& request);

    struct Code {
        std::string device_code;
        std::string user_code;
        enum class Stage { pending, approved, denied, redeemed } stage = Stage::pending;
        User user;
    };
    struct Handoff {
        std::string session;  // the token that registered it
        std::optional<nlohmann::json> outcome;  // the take's 200 body once the redirect came
    };
    struct SessionRecord {
        User user;
        bool active = true;
        bool rotate = false;
    };

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::unique_ptr<fake_http::Server> m_server;
    std::map<Route, std::deque<fake_http::Response>> m_once;
    std::map<Route, fake_http::Response> m_always;
    std::vector<std::pair<Route, fake_http::Request>> m_seen;
    DeviceSettings m_device;
    std::vector<Code> m_codes;
    std::map<std::string, SessionRecord> m_sessions;
    nlohmann::json m_machines = nlohmann::json::array();
    std::vector<std::string> m_link_codes;
    std::map<std::string, Handoff> m_handoffs;
    std::map<std::string, nlohmann::json> m_push_devices;
    std::uint64_t m_next = 1;
    CloudService m_cloud;
};

} // namespace fake_site
