// Device-code sign-in: the code request, the polling task of each attempt, the check of
// the approved session, the end of an attempt and its cancellation.
//
// An attempt belongs to the site that issued its device code. Its token requests, the
// check of its session, every revocation of its token and the "site_origin" written to
// account.json all use that origin, recorded when the code is requested, and its
// messages name that site's host: a code or a token never goes to a site that did not
// issue it, even when the configured site changes while the attempt runs. An attempt
// that succeeds after the configured site moved away is revoked at its own site and
// ends signed out.
#include "account/account_manager.hpp"

#include "blocking.hpp"
#include "poll_task.hpp"
#include "account/site_requests.hpp"

#include <backend/backend.hpp>
#include <core/log.hpp>
#include <core/runtime.hpp>
#include <gw_oauth/oauth.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

namespace account {
namespace {

constexpr std::string_view grant_type = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::string_view expired_text = "The code expired before it was confirmed.";

// Turns a lifetime in seconds into a deadline in milliseconds, stopping at the largest value where
// the sum would overflow. At 1,000,000 ms, a lifetime of 900 s gives 1,900,000 ms. The range test
// comes before the cast and the multiplication, because signed overflow is undefined.
std::int64_t saturating_expiry(std::int64_t now_ms, std::uint64_t expires_in_s) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    if (expires_in_s > static_cast<std::uint64_t>(max / 1000)) return max;
    auto span = static_cast<std::int64_t>(expires_in_s) * 1000;
    if (now_ms > max - span) return max;
    return now_ms + span;
}

// Multiplies the seconds by the configured length of a second: 5 with a unit of 1000 ms gives 5000
// ms. A negative unit counts as zero, which gives a zero interval and also avoids the division by
// zero.
std::chrono::milliseconds saturating_interval(std::uint64_t seconds, std::chrono::milliseconds second) {
    using Rep = std::chrono::milliseconds::rep;
    // Half the range leaves room for the steps that slow_down replies add to the interval later.
    constexpr Rep max = std::numeric_limits<Rep>::max() / 2;  // far past any real sleep
    Rep unit = std::max<Rep>(second.count(), 0);
    if (unit != 0 && seconds > static_cast<std::uint64_t>(max / unit)) return std::chrono::milliseconds(max);
    return std::chrono::milliseconds(static_cast<Rep>(seconds) * unit);
}

std::shared_ptr<const AttemptResult> failure(std::string message) {
    auto result = std::make_shared<AttemptResult>();
    result->message = std::move(message);
    return result;
}

std::shared_ptr<const AttemptResult> success(std::string token, AccountUser user) {
    auto result = std::make_shared<AttemptResult>();
    result->success = true;
    result->token = std::move(token);
    result->user = std::move(user);
    return result;
}

// Ends a session at the site in a task of its own.
void spawn_revocation(std::shared_ptr<AccountManager> self, std::string site_origin, std::string token) {
    // The task holds the manager and its own copies of origin and token, so callers need not wait.
    // end_attempt_blocking relies on that: it runs on the blocking pool, with the persist lock
    // held, and cannot await.
    core::runtime::spawn([self, site_origin, token]() -> asio::awaitable<void> {
        co_await self->post_sign_out(site_origin, token);
    });
}

// Everything one attempt's polling task needs, fixed at the start except for `interval`, which
// slow_down replies lengthen.
struct Poll {
    App app;
    std::shared_ptr<AccountManager> self;
    // Filled in by spawn_poll before the coroutine starts.
    std::shared_ptr<PollTask::Control> control;
    std::string device_code;
    std::uint64_t attempt;
    std::chrono::milliseconds interval;
    // Compared with the manager's now_ms(), so it must be computed from the same clock.
    std::int64_t expires_at_ms;
    std::string site_origin;
};

// `account::poll`: until the attempt ends or its task is stopped.
asio::awaitable<void> poll(std::shared_ptr<Poll> p) {
    // Arguments of co_awaited calls are named: GCC 12 destroys temporaries that share a
    // full-expression with co_await twice.
    auto& self = *p->self;
    // Tested after each of the sleep, the token request and the session check, since abort() may
    // come during any of them. Cancellation normally ends the wait with an exception; the flag
    // covers a wait that had already completed.
    const auto stopped = [&] { return p->control->aborted.load(); };
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // A new timer each round picks up an interval that slow_down has lengthened.
        asio::steady_timer sleep(executor, p->interval);
        co_await sleep.async_wait(asio::use_awaitable);
        if (stopped()) co_return;
        // The deadline is checked here only: after the sleep, before a request.
        if (self.now_ms() >= p->expires_at_ms) {
            auto expired = failure(std::string(expired_text));
            co_await self.end_attempt(p->app, p->attempt, p->site_origin, std::move(expired));
            co_return;
        }
        RedeemOutcome outcome = co_await self.redeem(p->site_origin, p->device_code);
        if (stopped()) {
            // The site issued a token although the attempt was stopped. Nobody would hold it, so
            // its session is ended there.
            if (outcome.kind == RedeemOutcome::Kind::token) spawn_revocation(p->self, p->site_origin, outcome.text);
            co_return;
        }
        switch (outcome.kind) {
        case RedeemOutcome::Kind::pending: continue;
        // The longer interval lasts for the rest of the attempt: from 5 s with a step of 5 s, the
        // next sleep takes 10 s, and after a second slow_down 15 s.
        case RedeemOutcome::Kind::slow_down: p->interval += self.timing().slow_down_step; continue;
        case RedeemOutcome::Kind::retry:
            core::log::warn(log_target, "account: poll failed, will retry", {{"err", outcome.text}});
            continue;
        case RedeemOutcome::Kind::ended: {
            auto ended = failure(outcome.text);
            co_await self.end_attempt(p->app, p->attempt, p->site_origin, std::move(ended));
            co_return;
        }
        // Leaves the switch for the session check below; the other kinds have either gone back to
        // the sleep or ended the task.
        case RedeemOutcome::Kind::token: break;
        }

        const std::string token = std::move(outcome.text);
        // A token alone is not enough to sign in: the user record comes from this request, which
        // also proves that the site accepts the token.
        SessionOutcome session = co_await self.fetch_session(p->site_origin, token);
        if (stopped()) {
            spawn_revocation(p->self, p->site_origin, token);
            co_return;
        }
        const std::string host = backend::host_of(p->site_origin);
        std::shared_ptr<const AttemptResult> result;
        switch (session.kind) {
        case SessionOutcome::Kind::failure:
            // The token is valid but will not be used, so it is revoked before the attempt is
            // reported as failed.
            co_await self.post_sign_out(p->site_origin, token);
            result = failure("Approved, but the account could not be loaded. " + session.failure);
            break;
        case SessionOutcome::Kind::ended:
            // No revocation here, because the site has just said that it knows no such session.
            result = failure(host + " issued a session it then did not recognise.");
            break;
        case SessionOutcome::Kind::session:
            // A token rotated during the check takes the place of the one the device code brought.
            result = success(session.session.token.value_or(token), session.session.user);
            break;
        }
        // The attempt can still be overtaken here; end_attempt_blocking compares its number with
        // the state under the lock before it changes anything.
        co_await self.end_attempt(p->app, p->attempt, p->site_origin, std::move(result));
        co_return;
    }
}

// Tells the expected end of a stopped task from a real error: only `operation_aborted` counts as
// stopped, and whatever else escapes the poll is reported to the runtime.
bool stopped_by_abort(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const asio::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Starts the polling task on a strand of its own, with the cancellation that `abort`
// emits bound to it.
PollTask spawn_poll(std::shared_ptr<Poll> p) {
    auto control = std::make_shared<PollTask::Control>(core::runtime::executor());
    // Must be set before the coroutine is spawned, because the poll reads its stop flag through
    // this pointer.
    p->control = control;
    asio::co_spawn(control->strand, poll(std::move(p)),
                   asio::bind_cancellation_slot(control->signal.slot(), [](std::exception_ptr error) {
                       if (error && !stopped_by_abort(error)) core::runtime::report_escaped(error);
                   }));
    return PollTask(control);
}

// The device code at `site_origin`, or the failure text.
asio::awaitable<std::expected<gw_oauth::DeviceAuthorization, std::string>> request_code(const gw_http::Client& http,
                                                                                    std::string site_origin) {
    nlohmann::ordered_json body = {{"client_id", client_id}};
    gw_http::Request request = detail::json_request("POST", site_origin + "/api/auth/device/code", body);
    auto response = co_await http.send(std::move(request));
    if (!response) co_return std::unexpected(cannot_reach(site_origin, response.error()));
    const int status = response->status();
    // The body is read whatever the status, since the parser takes both and can draw the refusal's
    // reason from the body.
    auto text = co_await detail::read_body(site_origin, std::move(*response));
    if (!text) co_return std::unexpected(std::move(text).error());
    auto code = gw_oauth::parse_device_authorization(static_cast<std::uint16_t>(status), *text);
    if (!code) {
        co_return std::unexpected(backend::host_of(site_origin) + " refused the sign-in request (" + code.error() + ")");
    }
    co_return std::move(*code);
}

} // namespace

// Asks for a code, starts the polling task, then moves the state to signing in on the blocking
// pool. Someone already signed in gets the current status back and no code is requested.
asio::awaitable<std::expected<AccountStatus, std::string>> AccountManager::sign_in_begin(App app) {
    auto self = shared_from_this();
    if (snapshot().kind == Snapshot::Kind::signed_in) co_return status();

    // Read once and used for the whole attempt, so a configuration change during the code request
    // cannot mix two sites.
    const std::string site_origin = backend::config().site_origin.value;
    auto code = co_await request_code(m_http, site_origin);
    // A failed request changes nothing: a pending attempt goes on polling.
    if (!code) co_return std::unexpected(std::move(code).error());

    std::uint64_t attempt;
    {
        std::lock_guard lock(m_attempt_counter);
        // Each attempt gets a number of its own, by which end_attempt_blocking recognises a task
        // that a newer attempt has replaced.
        attempt = ++m_attempts;
    }
    const std::int64_t expires_at_ms = saturating_expiry(now_ms(), code->expires_in);
    // An interval of 0 is raised to 1, so that the task does not poll without a pause.
    const std::uint64_t interval_s = std::max<std::uint64_t>(code->interval, 1);

    auto p = std::make_shared<Poll>();
    p->app = app;
    p->self = self;
    p->device_code = code->device_code;
    p->attempt = attempt;
    p->interval = saturating_interval(interval_s, m_timing.interval_second);
    p->expires_at_ms = expires_at_ms;
    p->site_origin = site_origin;
    // Spawned before the state changes; its first request comes one interval later.
    PollTask task = spawn_poll(std::move(p));

    SigningIn state;
    state.user_code = display_code(code->user_code);
    // The complete address, when the site gives one, already carries the code; otherwise the plain
    // address is shown and the user types the code.
    state.verification_url = code->verification_uri_complete.value_or(code->verification_uri);
    // The state gets a handle to the task, while the local `task` stays usable for the abort
    // below.
    state.poll_task = task;
    state.attempt = attempt;
    state.expires_at_ms = expires_at_ms;
    state.site_origin = site_origin;
    auto job = [self, app, state = std::move(state)]() mutable {
        return self->transition(app, std::move(state), "sign-in begun, waiting for the browser");
    };
    try {
        co_return co_await detail::on_blocking_pool(std::move(job), "account sign-in task panicked");
    } catch (...) {
        // The step that should have put the attempt into the state failed, so the task is stopped
        // here before the error goes on to the caller.
        task.abort();
        throw;
    }
}

// Makes one token request and sorts the answer into what the poll does next: go on, slow down,
// retry, end, or use the token. It changes no state itself.
asio::awaitable<RedeemOutcome> AccountManager::redeem(std::string site_origin, std::string device_code) {
    using Kind = RedeemOutcome::Kind;
    nlohmann::ordered_json body = {{"client_id", client_id}, {"device_code", device_code}, {"grant_type", grant_type}};
    gw_http::Request request = detail::json_request("POST", site_origin + "/api/auth/device/token", body);
    auto response = co_await m_http.send(std::move(request));
    // A lost connection or a body that cannot be read is worth another try; the expiry check in
    // the poll bounds how long that goes on.
    if (!response) co_return RedeemOutcome{Kind::retry, cannot_reach(site_origin, response.error())};
    const int status = response->status();
    auto text = co_await detail::read_body(site_origin, std::move(*response));
    if (!text) co_return RedeemOutcome{Kind::retry, std::move(text).error()};

    auto token = gw_oauth::parse_token_response(static_cast<std::uint16_t>(status), *text);
    if (token) co_return RedeemOutcome{Kind::token, std::move(token->access_token)};
    const std::string host = backend::host_of(site_origin);
    switch (token.error().kind) {
    case gw_oauth::TokenError::Kind::pending: co_return RedeemOutcome{Kind::pending, {}};
    case gw_oauth::TokenError::Kind::slow_down: co_return RedeemOutcome{Kind::slow_down, {}};
    case gw_oauth::TokenError::Kind::expired: co_return RedeemOutcome{Kind::ended, std::string(expired_text)};
    case gw_oauth::TokenError::Kind::refused: co_return RedeemOutcome{Kind::ended, "The sign-in was denied in the browser."};
    case gw_oauth::TokenError::Kind::other: break;
    }
    // An answer of no known kind is judged by its status: with a success status it is retried,
    // with any other it ends the attempt and the site's text is shown.
    if (detail::is_success(status)) co_return RedeemOutcome{Kind::retry, host + ": " + token.error().text};
    co_return RedeemOutcome{Kind::ended, host + " ended the sign-in (" + token.error().text + ")."};
}

// Hands the end of the attempt to the blocking pool, because it takes locks and may write
// account.json. The job owns copies of all it needs.
asio::awaitable<void> AccountManager::end_attempt(App app, std::uint64_t attempt, std::string site_origin,
                                                  std::shared_ptr<const AttemptResult> result) {
    auto self = shared_from_this();
    auto job = [self, app, attempt, site_origin, result] {
        self->end_attempt_blocking(app, attempt, site_origin, *result);
    };
    co_await detail::on_blocking_pool(std::move(job), "account persistence task panicked");
}

void AccountManager::end_attempt_blocking(const App& app, std::uint64_t attempt, const std::string& site_origin,
                                          const AttemptResult& result) {
    // Held to the end, so a cancellation or the end of a refresh cannot come between the check of
    // the attempt, the file and the new state.
    std::lock_guard persist(m_persist_lock);
    bool current;
    {
        std::lock_guard lock(m_account_state);
        const auto* s = std::get_if<SigningIn>(&m_state);
        // If attempt 3 finishes while the state holds attempt 4, or no sign-in at all after a
        // cancellation, it is stale.
        current = s && s->attempt == attempt;
    }
    if (!current) {
        // A stale attempt changes nothing; a session it brought is ended at its site.
        if (result.success) spawn_revocation(shared_from_this(), site_origin, result.token);
        return;
    }
    if (!result.success) {
        auto status = replace_inner(SignedOut{result.message});
        announce(app, status, "sign-in ended");
        return;
    }
    // Checked after the approval, since the configured site may have changed while the user was in
    // the browser. Nothing has been written to account.json yet, so there is no file to remove.
    if (backend::config().site_origin.value != site_origin) {
        auto status = replace_inner(SignedOut{"Signed out of " + backend::host_of(site_origin) + ": the server changed."});
        announce(app, status, "signed out: site changed");
        spawn_revocation(shared_from_this(), site_origin, result.token);
        return;
    }
    const std::int64_t now = now_ms();
    AccountFile file{result.token, result.user, now, site_origin};
    // The file is written before the state changes, so the account becomes signed in only once the
    // session would survive a restart. If the write fails, the new session is given up and
    // revoked.
    if (auto saved = save_file(m_file, file); !saved) {
        core::log::error(log_target, "could not write account.json", {{"err", saved.error()}});
        auto status = replace_inner(SignedOut{"Signed in, but the session could not be saved on this device: " + saved.error()});
        announce(app, status, "sign-in failed to persist");
        spawn_revocation(shared_from_this(), site_origin, result.token);
        return;
    }
    auto status = replace_inner(SignedIn{result.token, site_origin, result.user, now, std::nullopt});
    announce(app, status, "signed in");
    // Comes after the state change, because ticket() hands out nothing until the state is signed
    // in.
    spawn_register_all(app, shared_from_this());
}

asio::awaitable<AccountStatus> AccountManager::sign_in_cancel(App app) {
    auto self = shared_from_this();
    auto job = [self, app] { return self->sign_in_cancel_blocking(app); };
    co_return co_await detail::on_blocking_pool(std::move(job), "account cancellation task panicked");
}

// Acts only on a sign-in in progress. Signed in or signed out, it returns the present status, so a
// cancel that arrives just after the approval does not sign the user out.
AccountStatus AccountManager::sign_in_cancel_blocking(const App& app) {
    std::lock_guard persist(m_persist_lock);
    {
        std::lock_guard lock(m_account_state);
        if (!std::holds_alternative<SigningIn>(m_state)) return status_of(m_state);
    }
    // From here on the attempt number no longer matches any state, so a result that still arrives
    // is dropped by end_attempt_blocking and its token revoked.
    auto status = replace_inner(SignedOut{"Sign-in cancelled."});
    announce(app, status, "sign-in cancelled");
    return status;
}

// Ends the session of `token` at the site that issued it, under the short time limit. It is a best
// effort: failures are logged, nothing is retried, and the local state is not touched.
asio::awaitable<void> AccountManager::post_sign_out(std::string site_origin, std::string token) {
    gw_http::Request request = detail::json_request("POST", site_origin + "/api/auth/sign-out", nlohmann::ordered_json::object());
    detail::add_bearer(request, token);
    request.timeout = m_timing.short_limit;
    auto response = co_await m_http.send(std::move(request));
    if (!response) {
        core::log::warn(log_target, "account: sign-out did not reach the site", {{"err", response.error().message}});
        co_return;
    }
    if (!detail::is_success(response->status())) {
        core::log::warn(log_target, "account: sign-out was not accepted", {{"status", response->status()}});
    }
}

} // namespace account
