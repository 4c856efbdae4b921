// A fake of the service's web site for tests, on the loopback HTTP server: the device
// authorization grant (a code stays pending until the test approves or denies it), the
// session check, sign-out and the relay endpoint registration, each route answering by
// default as the site does or with replies a test scripts. Every request is recorded
// whole. Point the program at `origin()` through KESTRAFIN_SITE_ORIGIN.
#pragma once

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

    struct Code {
        std::string device_code;
        std::string user_code;
        enum class Stage { pending, approved, denied, redeemed } stage = Stage::pending;
        User user;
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
    std::uint64_t m_next = 1;
};

} // namespace fake_site
