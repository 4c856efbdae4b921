// Sign-out: this client's endpoints removed at the relay, the token revoked at the site
// (both best effort, at the session's own site), then account.json deleted and the
// signed-out state installed; also when the configured site changes.
#include "account/account_manager.hpp"

#include "blocking.hpp"

#include <backend/backend.hpp>

namespace account {

LeaveHooks AccountManager::leave_hooks() {
    auto file = m_file;
    return LeaveHooks{m_client_ids, [file] { delete_file(file); }};
}

asio::awaitable<AccountStatus> AccountManager::sign_out(App app) {
    if (snapshot().kind == Snapshot::Kind::signing_in) co_return co_await sign_in_cancel(app);
    LeaveHooks hooks = leave_hooks();
    std::optional<std::string> no_reason;
    AccountStatus status = co_await leave(std::move(no_reason), std::move(hooks));
    announce(app, status, "signed out");
    co_return status;
}

asio::awaitable<AccountStatus> AccountManager::leave(std::optional<std::string> reason, LeaveHooks hooks) {
    auto self = shared_from_this();
    // Registrations under way finish first; later ones wait and then find no session.
    auto gate = co_await m_session_gate.write();
    Snapshot snap = snapshot();
    if (snap.kind == Snapshot::Kind::signed_in) {
        std::vector<std::string> ids = hooks.client_ids ? hooks.client_ids() : std::vector<std::string>{};
        co_await unregister_clients(snap.token, snap.site_origin, std::move(ids));
        co_await post_sign_out(snap.site_origin, snap.token);
    }
    auto job = [self, reason, remove = hooks.delete_file] {
        std::lock_guard persist(self->m_persist_lock);
        if (remove) remove();
        return self->replace_inner(SignedOut{reason});
    };
    co_return co_await detail::on_blocking_pool(std::move(job), "account sign-out task panicked");
}

asio::awaitable<void> AccountManager::sign_out_for_new_site(App app) {
    auto self = shared_from_this();
    // The configured site is still the one being left.
    const std::string reason = "Signed out of " + backend::host_of(backend::config().site_origin.value) +
                               ": the server changed.";
    Snapshot snap = snapshot();
    if (snap.kind == Snapshot::Kind::signed_in) {
        LeaveHooks hooks = leave_hooks();
        std::optional<std::string> why = reason;
        AccountStatus status = co_await leave(std::move(why), std::move(hooks));
        announce(app, status, "signed out: site changed");
    } else if (snap.kind == Snapshot::Kind::signing_in) {
        auto job = [self, app, reason] {
            return self->transition(app, SignedOut{reason}, "sign-in cancelled: site changed");
        };
        co_await detail::on_blocking_pool(std::move(job), "account site-change task panicked");
    }
}

} // namespace account
