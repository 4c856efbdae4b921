// The opener's decision on opening a URL outside the program: its scope entries (a URL
// glob and an optional application name), and the plain decision function the opener
// plugin calls with the scopes of the call.
#pragma once

#include "authority/error.hpp"
#include "authority/glob.hpp"
#include "authority/permission_manifest.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace authority {

struct OpenerScopeEntry {
    enum class Kind : unsigned char { url, path };
    Kind kind = Kind::url;
    GlobPattern pattern;             // over the whole URL (or path) text
    std::optional<std::string> app;  // absent: admits only calls naming no application

    // Reads one scope value: a map with "url" (or "path") holding a glob and an optional
    // string "app". Fails with invalid_scope for anything else.
    [[nodiscard]] static std::expected<OpenerScopeEntry, AuthorityError> from_value(const ScopeValue& value);
};

// The scopes of one call: the command scope's lists followed by the global scope's.
struct OpenerScopes {
    std::vector<OpenerScopeEntry> allow;
    std::vector<OpenerScopeEntry> deny;
};

// What to open once the scopes admit the call.
struct OpenUrlRequest {
    std::string url;
    std::optional<std::string> with;  // "inAppBrowser" is dropped: the default handler opens it
};

struct OpenerRefusal {
    std::string message;  // "Not allowed to open url <url>[ with <app>]"
    const std::string& text() const { return message; }
};

// Decides `plugin:opener|open_url` for the URL and the application named by "with": any
// matching deny entry refuses; else any matching allow entry admits; else refused.
[[nodiscard]] std::expected<OpenUrlRequest, OpenerRefusal> decide_open_url(const OpenerScopes& scopes,
                                                                           std::string_view url,
                                                                           std::optional<std::string_view> with);

} // namespace authority
