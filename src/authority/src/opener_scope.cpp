// The opener's scope entries and its open decision.
#include "authority/opener_scope.hpp"

namespace authority {

// Reads opener scope values into entries and decides with them whether a URL may be opened.
// from_value checks the form and compiles the glob, so a bad pattern shows up when scopes are read
// and not during a decision. decide_open_url then runs the deny list and the allow list through
// the same test, admits.
std::expected<OpenerScopeEntry, AuthorityError> OpenerScopeEntry::from_value(const ScopeValue& value) {
    if (!value.is_object())
        return std::unexpected(AuthorityError::invalid_scope("opener scope entry is not a map: " + value.dump()));
    OpenerScopeEntry entry;
    const ScopeValue* glob = nullptr;
    // "url" takes precedence: when both keys are present, "path" is ignored.
    if (auto it = value.find("url"); it != value.end()) {
        glob = &*it;
    } else if (auto p = value.find("path"); p != value.end()) {
        entry.kind = Kind::path;
        glob = &*p;
    }
    if (!glob || !glob->is_string())
        return std::unexpected(AuthorityError::invalid_scope("opener scope entry has no url or path: " + value.dump()));
    auto pattern = GlobPattern::parse(glob->get<std::string>());
    if (!pattern) return std::unexpected(AuthorityError::invalid_scope(pattern.error().message));
    entry.pattern = std::move(*pattern);
    if (auto app = value.find("app"); app != value.end()) {
        if (!app->is_string())
            return std::unexpected(AuthorityError::invalid_scope("opener scope entry app is not a string: " + value.dump()));
        entry.app = app->get<std::string>();
    }
    return entry;
}

namespace {

bool admits(const OpenerScopeEntry& entry, std::string_view url, std::optional<std::string_view> with) {
    // Path entries have no say over URLs, in the deny list as in the allow list.
    if (entry.kind != OpenerScopeEntry::Kind::url) return false;
    if (!entry.pattern.matches(url)) return false;
    // The application must agree exactly: an entry without one fits only calls naming none, and
    // this holds for deny entries too.
    if (!entry.app) return !with.has_value();
    return with.has_value() && *with == *entry.app;
}

} // namespace

std::expected<OpenUrlRequest, OpenerRefusal> decide_open_url(const OpenerScopes& scopes, std::string_view url,
                                                             std::optional<std::string_view> with) {
    auto refuse = [&] {
        std::string message = "Not allowed to open url " + std::string(url);
        if (with) message += " with " + std::string(*with);
        return std::unexpected(OpenerRefusal{std::move(message)});
    };
    // The deny list is gone through in full before any allow entry is looked at, so the order of
    // entries within a list does not change the outcome.
    for (const auto& entry : scopes.deny)
        if (admits(entry, url, with)) return refuse();
    for (const auto& entry : scopes.allow) {
        if (admits(entry, url, with)) {
            OpenUrlRequest request{std::string(url), std::nullopt};
            // The name is dropped only after matching, so an allow entry must still name
            // "inAppBrowser" for such a call to pass.
            if (with && *with != "inAppBrowser") request.with = std::string(*with);
            return request;
        }
    }
    return refuse();
}

} // namespace authority
