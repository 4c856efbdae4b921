// Building the manager from account.json, the state and its copies, installing a new
// state with its side effects, announcing it, and the wording of failed site requests.
#include "account/account_manager.hpp"

#include <backend/backend.hpp>
#include <core/log.hpp>
#include <core/runtime.hpp>
#include <hosts/data_dir.hpp>
#include <http/http.hpp>
#include <relay/relay.hpp>

#include "poll_task.hpp"

#include <asio/post.hpp>

#include <chrono>

namespace account {

// ----- polling task handle -----

void PollTask::abort() const {
    // A default-constructed handle has no task, and aborting it does nothing.
    if (!m_control) return;
    m_control->abort();
}

// True as soon as `abort` has set the flag, which can be before the posted cancellation has run. A
// handle without a task answers false.
bool PollTask::aborted() const { return m_control && m_control->aborted.load(); }

void PollTask::Control::abort() {
    // The exchange lets only the first caller go on, so the signal is posted once however many
    // copies of the handle are aborted.
    if (aborted.exchange(true)) return;
    // The signal belongs to the task's strand: emitted there, between two steps of it.
    auto self = shared_from_this();
    // The lambda owns `self`, which keeps the strand's signal alive until it is emitted, even when
    // the state that held the handle has been replaced in the meantime.
    asio::post(strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
}

// ----- machines, until that subsystem exists -----

namespace {

class NoMachines final : public Machines {
public:
    void forget_cache() override {}
    void emit_empty(const App&) override {}
    void spawn_auto_link_all(const App&) override {}
    std::vector<std::string> host_ids() override { return {}; }
};

std::int64_t system_wall_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::vector<std::string> relay_client_id_texts() {
    std::vector<std::string> out;
    for (const auto& key : relay::client_ids()) out.push_back(gw_protocol::endpoint_key_text(key));
    return out;
}

// Decides the state at start-up from the file alone, without asking the site whether the session
// still holds. The file is left as it is in every case, also when the result is signed out.
State initial_state(const std::filesystem::path& path) {
    LoadedFile loaded = read_file(path);
    if (loaded.kind == LoadedFile::Kind::none) return SignedOut{};
    if (loaded.kind == LoadedFile::Kind::unparsable) {
        core::log::warn(log_target,
                        "account.json failed to parse (corrupt, or from an incompatible version) — treating as "
                        "signed out; sign in again",
                        {{"err", loaded.error}, {"path", path.string()}});
        return SignedOut{};
    }
    const std::string configured = backend::config().site_origin.value;
    AccountFile& file = loaded.file;
    // A token is tied to the site named beside it, so a file that names another site is not used.
    // A file that names none passes this test and is taken to belong to the configured site below.
    if (file.site_origin && *file.site_origin != configured) {
        core::log::info(log_target, "account.json belongs to another site than the configured one; signed out");
        return SignedOut{};
    }
    core::log::info(log_target, "account: signed in from account.json");
    return SignedIn{std::move(file.token), file.site_origin.value_or(configured), std::move(file.user),
                    file.checked_at_ms, std::nullopt};
}

} // namespace

std::shared_ptr<Machines> no_machines() { return std::make_shared<NoMachines>(); }

// ----- building -----

AccountManager::AccountManager(Options options, gw_http::Client http, State state)
    : m_timing(options.timing),
      m_file(std::move(options.data_dir) / file_name),
      m_machines(options.machines ? std::move(options.machines) : no_machines()),
      m_client_ids(options.client_ids ? std::move(options.client_ids) : relay_client_id_texts),
      m_wall_ms(options.wall_ms ? std::move(options.wall_ms) : system_wall_ms),
      m_http(std::move(http)),
      m_state(std::move(state)) {}

std::expected<std::shared_ptr<AccountManager>, std::string> AccountManager::create(Options options) {
    // Filled in before anything else, because the state is read from this directory here and the
    // constructor builds `m_file` from the same option. Both must name the same file.
    if (options.data_dir.empty()) options.data_dir = hosts::client_data_dir();
    State state = initial_state(options.data_dir / file_name);
    relay::SIGNED_IN = std::holds_alternative<SignedIn>(state);
    // Uses `options.timing`, so it has to come before `options` is moved into the constructor.
    auto client = http::builder().timeout(options.timing.client_limit).build();
    if (!client) return std::unexpected(client.error().message);
    // The constructor is private and out of reach for `std::make_shared`, hence the plain `new`.
    // Handing it to a `shared_ptr` also makes `shared_from_this` work.
    return std::shared_ptr<AccountManager>(new AccountManager(std::move(options), std::move(*client), std::move(state)));
}

// ----- reading the state -----

AccountStatus AccountManager::status_of(const State& state) const {
    // Copies only what the page may see: the token, the polling task and the attempt number stay
    // behind. With the first two alternatives handled, the `std::get` at the end cannot throw for
    // a state that holds a value.
    if (const auto* s = std::get_if<SignedOut>(&state)) return SignedOutStatus{s->reason};
    if (const auto* s = std::get_if<SigningIn>(&state)) {
        return SigningInStatus{s->user_code, s->verification_url, s->expires_at_ms};
    }
    const auto& s = std::get<SignedIn>(state);
    return SignedInStatus{s.user, backend::config().site_origin.value, s.checked_at_ms, s.last_error};
}

AccountStatus AccountManager::status() const {
    // `status_of` takes no lock itself. It must stay that way, because this mutex is not recursive
    // and `replace_inner` also calls it with the lock held.
    std::lock_guard lock(m_account_state);
    return status_of(m_state);
}

Snapshot AccountManager::snapshot() const {
    std::lock_guard lock(m_account_state);
    // A running sign-in yields its kind alone, as there is no token yet.
    if (std::holds_alternative<SigningIn>(m_state)) return Snapshot{Snapshot::Kind::signing_in, {}, {}};
    if (const auto* s = std::get_if<SignedIn>(&m_state)) return Snapshot{Snapshot::Kind::signed_in, s->token, s->site_origin};
    return Snapshot{};
}

std::optional<BearerCredentials> AccountManager::bearer() const {
    // All three values are copied under one lock, so the token, its site and its user belong to
    // the same session. The origin is the session's own, not the configured one. A sign-in still
    // in progress yields nothing.
    std::lock_guard lock(m_account_state);
    const auto* s = std::get_if<SignedIn>(&m_state);
    if (!s) return std::nullopt;
    return BearerCredentials{s->token, s->site_origin, s->user.id};
}

std::string AccountManager::url(std::string_view path) const {
    // The configured origin must have no trailing slash and `path` no leading one: "get-session"
    // gives the origin followed by "/api/auth/get-session".
    return backend::config().site_origin.value + "/api/auth/" + std::string(path);
}

RelayRegistration AccountManager::registration() const {
    std::lock_guard lock(m_relay_registration);
    return m_registration;
}

// ----- changing the state -----

AccountStatus AccountManager::replace_inner(State state) {
    AccountStatus status;
    bool signed_out = false;
    {
        std::lock_guard lock(m_account_state);
        // Has to precede the assignment, which destroys the old attempt and its handle. `abort`
        // only sets a flag and posts, so it does not wait while the lock is held.
        if (const auto* old = std::get_if<SigningIn>(&m_state)) old->poll_task.abort();
        m_state = std::move(state);
        {
            std::lock_guard registration(m_relay_registration);
            // Moves on with each installed state, also from one signed-in state to another, so a
            // generation noted earlier no longer matches. The ids and the failure time go with it,
            // and the new state starts with an empty record.
            ++m_registration.generation;
            m_registration.registered.clear();
            m_registration.last_failure.reset();
        }
        // Set while the state lock is held; otherwise two overlapping calls could leave the flag
        // disagreeing with `m_state`.
        relay::SIGNED_IN = std::holds_alternative<SignedIn>(m_state);
        status = status_of(m_state);
        signed_out = std::holds_alternative<SignedOut>(m_state);
    }
    // Outside the state lock: the machine cache has a lock of its own.
    if (signed_out) m_machines->forget_cache();
    return status;
}

AccountStatus AccountManager::transition(const App& app, State state, std::string_view label) {
    AccountStatus status;
    {
        std::lock_guard persist(m_persist_lock);
        status = replace_inner(std::move(state));
    }
    // Called after `persist_lock` is released, with the status taken when the state was installed.
    // Another thread may have changed the state again by now.
    announce(app, status, label);
    return status;
}

void AccountManager::announce(const App& app, const AccountStatus& status, std::string_view why) {
    core::log::info(log_target, "account: " + std::string(why), {{"state", state_name(status)}});
    // Without an app or its event channel the event is skipped, but the log line above and the
    // machine step below still happen.
    if (app && app->events) {
        if (auto emitted = app->events->emit(changed_event, to_json(status)); !emitted) {
            core::log::warn(log_target, "failed to emit account-changed", {{"err", emitted.error()}});
        }
    }
    if (std::holds_alternative<SignedOutStatus>(status)) m_machines->emit_empty(app);
}

// ----- texts -----

std::string cannot_reach_text(std::string_view site_origin, std::string_view reason) {
    return "Couldn't reach " + backend::host_of(site_origin) + ": " + std::string(reason);
}

std::string cannot_reach(std::string_view site_origin, const gw_http::Error& error) {
    using Kind = gw_http::Error::Kind;
    // Stands for every error kind not named below.
    std::string_view reason = "the connection failed";
    if (error.kind == Kind::timeout) reason = "timed out";
    else if (error.kind == Kind::connect || error.kind == Kind::tls) reason = "could not connect";
    return cannot_reach_text(site_origin, reason);
}

std::string display_code(std::string_view user_code) {
    std::string kept;
    // Separators, spaces and non-ASCII bytes match neither range and drop out. "abcd-1234" is kept
    // as "ABCD1234", eight characters, and comes back as "ABCD-1234"; "abc-123" leaves six and is
    // returned as "ABC123", without a dash.
    for (char c : user_code) {
        if (c >= 'a' && c <= 'z') kept += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
    }
    if (kept.size() == 8) return kept.substr(0, 4) + "-" + kept.substr(4);
    return kept;
}

std::shared_ptr<AccountManager> manager_of(const App& app) {
    // Lets callers pass a null or partly filled handle; they must check the result for null.
    if (!app || !app->states) return nullptr;
    return app->states->try_get<AccountManager>();
}

} // namespace account
