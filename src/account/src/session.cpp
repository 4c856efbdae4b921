// The session check: one get-session request, its reading (the rotated token, the user
// record, `null` for a session that is gone), the check that callers share, applying its
// outcome, and the ticket of a relay registration.
#include "account/account_manager.hpp"

#include "blocking.hpp"
#include "account/site_requests.hpp"

#include <http/status.hpp>

#include <backend/backend.hpp>
#include <core/json_read.hpp>
#include <core/log.hpp>
#include <relay/relay.hpp>

namespace account {
namespace {

namespace json = core::json;

// The "set-auth-token" value when it can serve as a token: not empty, visible ASCII and
// tabs only.
std::optional<std::string> rotated_token(const gw_http::Response& response) {
    // Nothing returned here means "keep the token in use": finish_refresh and the sign-in replace
    // their token only when a rotated one is present.
    auto value = response.header("set-auth-token");
    if (!value || value->empty()) return std::nullopt;
    for (unsigned char c : *value) {
        // A value holding a control character such as a carriage return (0x0D), or any byte above
        // 0x7E, is refused whole and not trimmed, since the token later goes into a request
        // header.
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    }
    return value;
}

// `id` and `email` must be present. A missing name becomes the empty string and a missing
// `emailVerified` becomes false, so neither fails the reply; unknown members are ignored.
json::Result<AccountUser> read_wire_user(const json::Value& value) {
    AccountUser user;
    std::optional<std::string> name;
    bool verified = false;
    auto read = json::read_record(value, "WireUser",
                                  {json::required("id", user.id), json::optional("name", name),
                                   json::required("email", user.email), json::defaulted("emailVerified", verified),
                                   json::optional("image", user.image)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    user.name = name.value_or("");
    user.email_verified = verified;
    return user;
}

SessionOutcome failed(std::string text) {
    SessionOutcome out;
    out.kind = SessionOutcome::Kind::failure;
    out.failure = std::move(text);
    return out;
}

void emit_changed(const App& app, const AccountStatus& status) {
    // Without an application handle or an event sink the change goes unannounced; the state itself
    // has been updated by then.
    if (!app || !app->events) return;
    if (auto emitted = app->events->emit(changed_event, to_json(status)); !emitted) {
        core::log::warn(log_target, "failed to emit account-changed", {{"err", emitted.error()}});
    }
}

} // namespace

// Has three results: an error for a body that cannot be read, an empty optional for a plain `null`
// (the site knows no such session), and a user otherwise. An object without `user` is an error,
// not an ended session, so an odd reply does not sign the device out.
std::expected<std::optional<AccountUser>, std::string> parse_session_reply(std::string_view body) {
    auto value = json::parse(body, json::ParseOptions{json::DuplicateKeys::refuse});
    if (!value) return std::unexpected(value.error().text());
    if (value->is_null()) return std::optional<AccountUser>();
    AccountUser user;
    auto read = json::read_record(*value, "SessionReply", {json::required("user", user, read_wire_user)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(read.error().text());
    return std::optional<AccountUser>(std::move(user));
}

// Changes no account state, so both the refresh and the sign-in poll can use it. Only a success
// status with a `null` body counts as ended; a transport error, any other status or an unreadable
// body is a failure, which lets a refresh keep the session.
asio::awaitable<SessionOutcome> AccountManager::fetch_session(std::string site_origin, std::string token) {
    gw_http::Request request;
    request.method = "GET";
    request.url = site_origin + "/api/auth/get-session";
    detail::add_bearer(request, token);
    auto response = co_await m_http.send(std::move(request));
    if (!response) co_return failed(cannot_reach(site_origin, response.error()));
    const int status = response->status();
    if (!detail::is_success(status)) {
        co_return failed(backend::host_of(site_origin) + " answered " + http::status_text(status));
    }
    // Read before the next line moves the response away.
    auto rotated = rotated_token(*response);
    auto body = co_await detail::read_body(site_origin, std::move(*response));
    if (!body) co_return failed(std::move(body).error());
    auto reply = parse_session_reply(*body);
    // The parser's own message is dropped in favour of a fixed text that names the site.
    if (!reply) co_return failed(cannot_reach_text(site_origin, "the connection failed"));
    SessionOutcome out;
    if (!*reply) {
        out.kind = SessionOutcome::Kind::ended;  // a rotated token with it is dropped
        co_return out;
    }
    out.kind = SessionOutcome::Kind::session;
    out.session.user = std::move(**reply);
    out.session.token = std::move(rotated);
    co_return out;
}

asio::awaitable<AccountStatus> AccountManager::refresh(App app) {
    auto self = shared_from_this();
    // The lock stays held until this coroutine returns, so it covers both the request and the
    // write of its outcome. Callers that arrive meanwhile wait, then read the updated status
    // without sending a request of their own.
    auto held = m_refresh_lock.try_lock();
    if (!held) {
        // A check is running: its result is ours too.
        auto waited = co_await m_refresh_lock.lock();
        co_return status();
    }
    Snapshot snap = snapshot();
    if (snap.kind != Snapshot::Kind::signed_in) co_return status();
    // The session's own site, where its token was issued.
    SessionOutcome outcome = co_await fetch_session(snap.site_origin, snap.token);
    // Carries the token that was sent, not the one now in the state, so that finish_refresh can
    // tell whether the answer still concerns the current session.
    auto job = [self, app, token = snap.token, outcome] { return self->finish_refresh(app, token, outcome); };
    co_return co_await detail::on_blocking_pool(std::move(job), "account refresh persistence task panicked");
}

AccountStatus AccountManager::finish_refresh(const App& app, const std::string& token, const SessionOutcome& outcome) {
    // The persist lock is taken before the state lock and held to the end, which keeps the file
    // and the state changing together. The state lock is released earlier, before the disk is
    // touched.
    std::lock_guard persist(m_persist_lock);
    std::unique_lock state(m_account_state);
    // The pointer leads into `m_state`, so it may be used only while the state lock is held.
    auto* session = std::get_if<SignedIn>(&m_state);
    // A check that overlapped a sign-out or a new sign-in leaves the newer state alone.
    if (!session || session->token != token) return status_of(m_state);

    if (outcome.kind == SessionOutcome::Kind::ended) {
        // Released before replace_inner, which the sign-in code also calls without this lock. The
        // persist lock is still held, so other steps that take it cannot slip in between.
        state.unlock();
        delete_file(m_file);
        // The reason becomes part of the signed-out status, which tells the user why the device is
        // no longer signed in.
        auto status = replace_inner(SignedOut{"This device was signed out: the session was revoked or expired."});
        announce(app, status, "session gone");
        return status;
    }

    std::string_view label;
    std::optional<AccountFile> file;
    if (outcome.kind == SessionOutcome::Kind::session) {
        session->user = outcome.session.user;
        if (outcome.session.token) session->token = *outcome.session.token;
        session->checked_at_ms = now_ms();
        session->last_error.reset();
        // Copied while the lock is held, after the new token and time are in place, so the file
        // matches the state. On a failed check `file` stays empty and account.json is left as it
        // was.
        file = AccountFile{session->token, session->user, session->checked_at_ms, session->site_origin};
        label = "session confirmed";
    } else {
        // Only the error text changes; token, user and `checked_at_ms` keep the values of the last
        // good check.
        session->last_error = outcome.failure;
        label = "site unreachable, session kept";
    }
    relay::SIGNED_IN = true;
    // Taken before the unlock, so the status announced and returned is the one this check
    // produced.
    AccountStatus status = status_of(m_state);
    state.unlock();
    if (outcome.kind == SessionOutcome::Kind::failure) {
        core::log::warn(log_target, "account: could not check the session", {{"err", outcome.failure}});
    }
    if (file) {
        // A failed write is logged and the session goes on in memory.
        if (auto saved = save_file(m_file, *file); !saved) {
            core::log::error(log_target, "could not write account.json", {{"err", saved.error()}});
        }
    }
    core::log::info(log_target, "account: " + std::string(label), {{"state", "signed_in"}});
    emit_changed(app, status);
    return status;
}

std::optional<Ticket> AccountManager::ticket(const std::vector<RelayEndpoint>& endpoints) {
    // Both locks are held together, account state first, so the token and the generation are read
    // as one pair. Code that needs both must keep this order to avoid a deadlock.
    std::lock_guard state(m_account_state);
    const auto* session = std::get_if<SignedIn>(&m_state);
    if (!session) return std::nullopt;
    std::lock_guard registration(m_relay_registration);
    Ticket out;
    std::set<std::string> seen;
    for (const auto& endpoint : endpoints) {
        if (m_registration.registered.contains(endpoint.id)) continue;
        // Keeps the first of several equal ids. With B already registered, the input A, B, A, C
        // yields A, C.
        if (!seen.insert(endpoint.id).second) continue;
        out.endpoints.push_back(endpoint);
    }
    if (out.endpoints.empty()) return std::nullopt;
    out.token = session->token;
    out.site_origin = session->site_origin;
    out.generation = m_registration.generation;
    return out;
}

} // namespace account
