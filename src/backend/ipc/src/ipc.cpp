// Argument reading, managed-state lookup and replies of the backend commands.
#include "backend/ipc.hpp"

#include <core/result.hpp>


namespace backend {
namespace {

// The shell's emitter as the command sees it.
class ShellEvents final : public EventEmitter {
public:
    // The emitter must not be null, since emit_to_all uses it unchecked; the set command builds
    // this adapter only when the application has one.
    explicit ShellEvents(std::shared_ptr<kestrafin::EventEmitter> events) : m_events(std::move(events)) {}
    std::expected<void, std::string> emit_to_all(std::string_view event, const nlohmann::ordered_json& payload) override {
        return m_events->emit(event, payload);
    }

private:
    std::shared_ptr<kestrafin::EventEmitter> m_events;
};

// The account's site-change sign-out bound to the command's application handle.
class BoundSiteChange final : public AccountSignOut {
public:
    BoundSiteChange(std::shared_ptr<SiteChangeSignOut> account, std::shared_ptr<const kestrafin::AppServices> app)
        : m_account(std::move(account)), m_app(std::move(app)) {}
    // The coroutine reads both members through this object, so the object must live until the
    // sign-out has finished.
    asio::awaitable<void> sign_out_for_new_site() override { co_await m_account->sign_out_for_new_site(m_app); }

private:
    std::shared_ptr<SiteChangeSignOut> m_account;
    std::shared_ptr<const kestrafin::AppServices> m_app;
};

// Null when the application has no managed states or none under exactly this interface type; the
// callers pass that null on as a peer to skip.
template <class T>
std::shared_ptr<T> managed(const kestrafin::CommandCall& call) {
    if (!call.app().states) return nullptr;
    return call.app().states->template try_get<T>();
}

// The page's form, keys in their declared order.
kestrafin::ResultBody reply_config(const BackendConfig& config) { return kestrafin::JsonBody{to_json(config).dump()}; }

} // namespace

kestrafin::CommandOutcome backend_config_command(kestrafin::CommandCall&) { return reply_config(backend_config()); }

asio::awaitable<kestrafin::CommandOutcome> backend_config_set_command(kestrafin::CommandCall& call) {
    // Two layers: the outer result fails on a wrong type, such as 5 for "siteOrigin", while the
    // inner optional is empty for an absent or null argument. Both arguments are read before any
    // peer is looked up, so a bad one changes nothing.
    auto site = call.optional_arg<std::string>("siteOrigin");
    if (!site) co_return std::unexpected(site.error());
    auto relays = call.optional_arg<std::string>("relayUrl");
    if (!relays) co_return std::unexpected(relays.error());
    CommandPeers peers;
    if (auto account = managed<SiteChangeSignOut>(call)) {
        // A shared copy of the services, so the sign-out's handle does not depend on the lifetime
        // of the call.
        auto app = std::make_shared<const kestrafin::AppServices>(call.app());
        peers.account = std::make_shared<BoundSiteChange>(std::move(account), std::move(app));
    } else {
        peers.account = managed<AccountSignOut>(call);
    }
    peers.gateway = managed<P2pRedial>(call);
    if (call.app().events) peers.events = std::make_shared<ShellEvents>(call.app().events);
    auto result = co_await backend_config_set(std::move(*site), std::move(*relays), std::move(peers));
    // The message text becomes the rejection the page receives, for example "Site URL must be an
    // https URL".
    if (!result) co_return std::unexpected(kestrafin::reject_text(result.error()));
    co_return reply_config(*result);
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    // Stops at the first refusal, so when this registration fails the set command is not
    // registered either.
    KF_TRY_VOID(registry.add_sync(kestrafin::CommandId::backend_config, backend_config_command));
    KF_TRY_VOID(registry.add_async(kestrafin::CommandId::backend_config_set, backend_config_set_command));
    return {};
}

} // namespace backend
