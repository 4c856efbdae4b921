// AccountManager: this client's standing with the service's web site — signed out,
// signing in with a device code, or signed in with a session token — and every change of
// it: the device-code sign-in, the session check, sign-out, and the registration of the
// peer-to-peer endpoints with the site. Every site call of the program takes its
// credentials from `bearer`.
//
// Locks, always taken in this order and never held across a network wait:
// `persist_lock` (a state change with its account.json write), `account_state`,
// `relay_registration`. Two asynchronous locks are held across requests: `refresh_lock`
// (one session check at a time) and `session_gate` (registrations shared, sign-out
// exclusive).
#pragma once

#include "account/relay_endpoint.hpp"
#include "account/state.hpp"

#include <core/async_mutex.hpp>
#include <core/async_rw_lock.hpp>
#include <dispatch/app_services.hpp>
#include <gw_http/client.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace account {

// The application handle the account works through: events to every page and the
// managed states (the gateway manager among them).
using App = std::shared_ptr<const kestrafin::AppServices>;

inline constexpr std::string_view log_target = "account";
inline constexpr std::string_view changed_event = "account-changed";
inline constexpr std::string_view client_id = "tarnwick-app";
inline constexpr std::string_view file_name = "account.json";
// Largest reply body the account reads; a longer one counts as unreadable.
inline constexpr std::uint64_t body_cap = 1u << 20;
// The most of account.json that is read. Its token and user come from two replies of at
// most `body_cap` each, which JSON escaping may grow six times over (a control byte
// becomes "\u001f"), so no file this program writes comes near it.
inline constexpr std::uint64_t file_max_bytes = 16u << 20;

struct AccountTiming {
    std::chrono::milliseconds client_limit{15'000};          // every request of the account client
    std::chrono::milliseconds short_limit{5'000};            // registration, removal, revocation
    std::chrono::milliseconds registration_hold_off{60'000}; // dial registrations after a failure
    std::chrono::milliseconds slow_down_step{5'000};         // added to the poll interval by "slow_down"
    std::chrono::milliseconds interval_second{1'000};        // one second of the site's poll interval
};

// What the machine subsystem does for the account. Until that subsystem is built, the
// default does nothing and knows no machines.
class Machines {
public:
    virtual ~Machines() = default;
    // Forgets the cached list of the account's machines ("account_machines.json").
    virtual void forget_cache() = 0;
    // Sends "account-machines-changed" with an empty list, so the page drops them.
    virtual void emit_empty(const App& app) = 0;
    // Starts the refresh of the account's machines and their automatic linking.
    virtual void spawn_auto_link_all(const App& app) = 0;
    // The machine ids of the book of reachable machines, in its order.
    virtual std::vector<std::string> host_ids() = 0;
};
std::shared_ptr<Machines> no_machines();

// What sign-out needs from its surroundings.
struct LeaveHooks {
    std::function<std::vector<std::string>()> client_ids;  // this client's relay endpoint ids
    std::function<void()> delete_file;                    // removes account.json
};

struct Options {
    AccountTiming timing;
    std::filesystem::path data_dir;      // empty: hosts::client_data_dir()
    std::shared_ptr<Machines> machines;  // null: no_machines()
    // This client's relay endpoint ids; null: the text forms of relay::client_ids.
    std::function<std::vector<std::string>()> client_ids;
    // Wall-clock milliseconds since the Unix epoch; null: the system clock (0 before 1970).
    std::function<std::int64_t()> wall_ms;
};

struct BearerCredentials {
    std::string token;
    std::string site_origin;
    std::string user_id;
    bool operator==(const BearerCredentials&) const = default;
};

struct Snapshot {
    enum class Kind : std::uint8_t { signed_out, signing_in, signed_in };
    Kind kind = Kind::signed_out;
    std::string token;        // signed in only
    std::string site_origin;  // signed in only
};

// One token request's outcome.
struct RedeemOutcome {
    enum class Kind : std::uint8_t { pending, slow_down, token, ended, retry };
    Kind kind = Kind::pending;
    std::string text;  // the token, the user's message, or the log text
};

// What an attempt hands over at its end.
struct AttemptResult {
    bool success = false;
    std::string token;  // success
    AccountUser user;   // success
    std::string message;  // failure
};

// A confirmed session: the user and a rotated token when the site sent one.
struct Session {
    AccountUser user;
    std::optional<std::string> token;
};

// The outcome of one get-session request.
struct SessionOutcome {
    enum class Kind : std::uint8_t { session, ended, failure };
    Kind kind = Kind::failure;
    Session session;
    std::string failure;
};

struct Ticket {
    std::string token;
    std::string site_origin;
    std::vector<RelayEndpoint> endpoints;
    std::uint64_t generation = 0;
};

struct RelayRegistration {
    std::set<std::string> registered;
    std::uint64_t generation = 0;
    std::optional<std::chrono::steady_clock::time_point> last_failure;
};

class AccountManager : public std::enable_shared_from_this<AccountManager> {
public:
    // Reads account.json, sets relay::SIGNED_IN and builds the account's HTTP client.
    // Fails only when the client cannot be built (start-up stops then).
    [[nodiscard]] static std::expected<std::shared_ptr<AccountManager>, std::string> create(Options options = {});

    AccountManager(const AccountManager&) = delete;
    AccountManager& operator=(const AccountManager&) = delete;

    // ----- state (account_state.cpp) -----
    AccountStatus status() const;
    // The caller holds the state lock.
    AccountStatus status_of(const State& state) const;
    Snapshot snapshot() const;
    std::optional<BearerCredentials> bearer() const;
    // The configured site origin, then "/api/auth/", then `path`.
    std::string url(std::string_view path) const;
    // Installs `state`: stops a replaced attempt's polling task, resets the relay
    // registration, sets relay::SIGNED_IN and, for a signed-out state, forgets the
    // machines. Blocking; callers that announce hold `persist_lock`.
    AccountStatus replace_inner(State state);
    // replace_inner under `persist_lock`, then announce.
    AccountStatus transition(const App& app, State state, std::string_view label);
    // Logs "account: <why>" and emits "account-changed" (and, when signed out, the empty
    // machine list). Never fails.
    void announce(const App& app, const AccountStatus& status, std::string_view why);

    // ----- device-code sign-in (sign_in.cpp) -----
    // The status (signing in, or the unchanged signed-in status), or the failure text.
    asio::awaitable<std::expected<AccountStatus, std::string>> sign_in_begin(App app);
    asio::awaitable<AccountStatus> sign_in_cancel(App app);
    AccountStatus sign_in_cancel_blocking(const App& app);
    // One token request at `site_origin`.
    asio::awaitable<RedeemOutcome> redeem(std::string site_origin, std::string device_code);
    // (The result travels by pointer: GCC 12 mis-copies aggregates with default member
    // initialisers into a coroutine frame.)
    asio::awaitable<void> end_attempt(App app, std::uint64_t attempt, std::string site_origin,
                                      std::shared_ptr<const AttemptResult> result);
    void end_attempt_blocking(const App& app, std::uint64_t attempt, const std::string& site_origin,
                              const AttemptResult& result);
    // Asks the site at `site_origin` to end the session of `token`. Failures are logged.
    asio::awaitable<void> post_sign_out(std::string site_origin, std::string token);

    // ----- session check (session.cpp) -----
    asio::awaitable<SessionOutcome> fetch_session(std::string site_origin, std::string token);
    // One check of the signed-in session; callers that come during a check share its result.
    asio::awaitable<AccountStatus> refresh(App app);
    AccountStatus finish_refresh(const App& app, const std::string& token, const SessionOutcome& outcome);
    std::optional<Ticket> ticket(const std::vector<RelayEndpoint>& endpoints);

    // ----- sign-out (sign_out.cpp) -----
    asio::awaitable<AccountStatus> sign_out(App app);
    asio::awaitable<AccountStatus> leave(std::optional<std::string> reason, LeaveHooks hooks);
    asio::awaitable<void> sign_out_for_new_site(App app);
    LeaveHooks leave_hooks();

    // ----- relay endpoint registration (registration.cpp) -----
    asio::awaitable<void> register_all(App app);
    asio::awaitable<void> register_for_dial(RelayEndpoint endpoint);
    asio::awaitable<void> register_endpoints(std::vector<RelayEndpoint> endpoints);
    asio::awaitable<void> unregister_clients(std::string token, std::string site_origin, std::vector<std::string> ids);
    std::vector<RelayEndpoint> own_endpoints();

    const AccountTiming& timing() const { return m_timing; }
    const std::filesystem::path& file_path() const { return m_file; }
    const gw_http::Client& http() const { return m_http; }
    std::int64_t now_ms() const { return m_wall_ms(); }
    Machines& machines() const { return *m_machines; }
    // Relay registration record, for tests and diagnostics.
    RelayRegistration registration() const;

private:
    AccountManager(Options options, gw_http::Client http, State state);

    struct Persisted {
        AccountStatus status;
        bool saved = false;
    };

    void save_or_log(const AccountFile& file);

    AccountTiming m_timing;
    std::filesystem::path m_file;
    std::shared_ptr<Machines> m_machines;
    std::function<std::vector<std::string>()> m_client_ids;
    std::function<std::int64_t()> m_wall_ms;

    gw_http::Client m_http;
    mutable std::mutex m_account_state;
    State m_state;
    std::mutex m_attempt_counter;
    std::uint64_t m_attempts = 0;
    std::mutex m_persist_lock;
    core::AsyncMutex m_refresh_lock;
    mutable std::mutex m_relay_registration;
    RelayRegistration m_registration;
    core::AsyncRwLock m_session_gate;
};

// "Couldn't reach <host>: <reason>" for a request to `site_origin` that failed before a
// reply: "timed out", "could not connect" (connection or TLS set-up) or "the connection
// failed".
std::string cannot_reach(std::string_view site_origin, const gw_http::Error& error);
// The reason alone, for a body that could not be read or did not parse.
std::string cannot_reach_text(std::string_view site_origin, std::string_view reason);

// The user code in display form: ASCII letters and digits only, upper case, "XXXX-XXXX"
// when eight remain.
std::string display_code(std::string_view user_code);

// account.json: read strictly (none when missing or unreadable, a FIFO, a device or a file
// over `file_max_bytes` included, none of which is waited for or read on; the parse
// failure's text when it does not parse), written atomically ending with mode 0600 (a
// sign-in's new session replaces whatever is there), removed.
struct LoadedFile {
    enum class Kind : std::uint8_t { none, parsed, unparsable };
    Kind kind = Kind::none;
    AccountFile file;
    std::string error;
};
LoadedFile read_file(const std::filesystem::path& path);
// The text of account.json as a record, or the reader's failure text.
[[nodiscard]] std::expected<AccountFile, std::string> parse_file(std::string_view text);
// The body of a 2xx get-session reply: none for `null` (the session is gone), else the
// user of the session; the reader's failure text for anything else.
[[nodiscard]] std::expected<std::optional<AccountUser>, std::string> parse_session_reply(std::string_view body);
std::string file_text(const AccountFile& file);
[[nodiscard]] std::expected<void, std::string> save_file(const std::filesystem::path& path, const AccountFile& file);
void delete_file(const std::filesystem::path& path);

// Start-up: re-checks the session, then (still signed in) links machines, registers the
// endpoints and has peer-to-peer machines dial again. Returns at once.
void on_startup(App app);
// After a sign-in: machines' linking, then registration and the peer-to-peer redial.
void spawn_register_all(App app);
void spawn_register_all(App app, std::shared_ptr<AccountManager> manager);
// Registers the endpoint of the daemon on this computer alone.
void spawn_register_local_gateway(App app);
// The daemon on this computer: its peer-to-peer endpoint, or nothing.
asio::awaitable<std::optional<RelayEndpoint>> local_gateway_endpoint(App app);
asio::awaitable<std::optional<gw_protocol::EndpointKey>> listening_endpoint_id(App app);

// The managed AccountManager of `app`, or null.
std::shared_ptr<AccountManager> manager_of(const App& app);

} // namespace account
