// The opener's decision over the command authority.
#include "startup/opener_decision.hpp"

#include <any>

namespace startup {

webshell::plugins::opener::UrlDecision opener_decision(std::shared_ptr<const authority::CommandAuthority> authority) {
    return [authority](const webshell::Invoke& invoke, std::string_view url, std::optional<std::string_view> with)
               -> std::expected<webshell::plugins::opener::OpenTarget, std::string> {
        if (!authority) return std::unexpected("Not allowed to open url " + std::string(url));
        // The entries the access check kept; a call without them carries no command scope,
        // only the global one.
        static const std::vector<authority::ResolvedCommand> none;
        const auto* kept = std::any_cast<std::vector<authority::ResolvedCommand>>(&invoke.grant);
        auto scopes = authority->opener_scopes(kept ? *kept : none, "opener");
        if (!scopes) return std::unexpected(scopes.error().text());
        auto decided = authority::decide_open_url(*scopes, url, with);
        if (!decided) return std::unexpected(decided.error().message);
        return webshell::plugins::opener::OpenTarget{std::move(decided->url), std::move(decided->with)};
    };
}

} // namespace startup
