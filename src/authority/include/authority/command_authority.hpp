// The command authority: which webview, window and page origin may call which IPC
// command, and which scopes go with a call. Built once at start-up from the generated
// tables, read-only afterwards except for the cache of scope entries.
//
// The shell calls CommandAuthority::resolve_access for every IPC call before the command
// dispatcher sees it, on the thread that received the call (the main thread); it is
// thread-safe. The caller's origin must come from the engine (the URL the webview really
// shows), never from anything the page sent: see Origin::of_page.
#pragma once

#include "authority/error.hpp"
#include "authority/glob.hpp"
#include "authority/opener_scope.hpp"
#include "authority/permission_manifest.hpp"
#include "authority/url_pattern.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace authority {

// The origin of the calling page, as the access check sees it.
class Origin {
public:
    static Origin local() { return Origin(true, {}); }
    static Origin remote(std::string page_url) { return Origin(false, std::move(page_url)); }

    // Classifies the URL the engine reports for the calling webview. Only a URL with the
    // scheme, host and port of the program's own asset origin is local; everything else,
    // pages of the "kf-plugin" scheme (plugin code, inline visuals) included, is remote.
    // A missing URL or one that does not parse ("null", "") is a remote origin that no
    // remote pattern accepts, so such a caller is refused everything.
    static Origin of_page(std::optional<std::string_view> engine_page_url, std::string_view asset_origin);

    bool is_local() const { return m_local; }
    // The page's full URL (remote origins only).
    const std::string& url() const { return m_url; }

private:
    Origin(bool local, std::string url) : m_local(local), m_url(std::move(url)) {}
    bool m_local;
    std::string m_url;
};

// The execution context of an entry: local pages, or remote pages a URL pattern accepts.
struct ExecutionContext {
    std::optional<RemoteUrlPattern> remote;  // nullopt: local
    bool is_local() const { return !remote; }
    bool matches(const Origin& origin) const;
};

// One entry of the allowed or denied table.
struct ResolvedCommand {
    ExecutionContext context;
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
    std::optional<std::uint64_t> scope_id;
};

struct ScopeRecord {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
};

using CommandTable = std::map<std::string, std::vector<ResolvedCommand>, std::less<>>;

// The resolved record the authority is built from.
struct ResolvedAcl {
    CommandTable allowed;
    CommandTable denied;
    std::map<std::uint64_t, ScopeRecord> command_scopes;
    std::map<std::string, ScopeRecord, std::less<>> global_scopes;
    bool has_app_acl = false;
};

// The resolved tables of this program, patterns compiled. Fails with invalid_pattern
// when a pattern of the tables does not parse (a broken build).
[[nodiscard]] std::expected<ResolvedAcl, AuthorityError> resolved_acl();

// A refused call; message() is the text the page's call is rejected with.
struct AccessRefused {
    std::string key;
    std::string message() const { return "Command " + key + " not allowed by ACL"; }
};

// The key of the shell's internal command that hands queued channel data to the page:
// the one call that is never checked.
inline constexpr std::string_view channel_fetch_command = "plugin:__channel__|fetch";

// The manifest a command key belongs to: "__app-acl__" for a bare name, "core:<area>"
// for one of the nine core areas, else the plugin's name.
std::string manifest_key_of(std::string_view command_key);

class CommandAuthority {
public:
    // Checks that every scope id an entry names is a key of the command scopes and that
    // no other key exists.
    [[nodiscard]] static std::expected<CommandAuthority, AuthorityError> create(PermissionManifests manifests,
                                                                                ResolvedAcl acl);
    // The authority of this program, from the generated tables.
    [[nodiscard]] static std::expected<CommandAuthority, AuthorityError> from_generated();

    CommandAuthority(CommandAuthority&&) noexcept;
    CommandAuthority& operator=(CommandAuthority&&) noexcept;
    ~CommandAuthority();

    // The access check: the command key exactly as the page invoked it, the labels of the
    // calling window and webview, and the page's origin. Allowed: copies of the entries
    // that matched, in table order (empty for the unchecked channel fetch). Refused:
    // AccessRefused, whose message() is "Command <key> not allowed by ACL".
    [[nodiscard]] std::expected<std::vector<ResolvedCommand>, AccessRefused> resolve_access(
        std::string_view key, std::string_view window_label, std::string_view webview_label,
        const Origin& origin) const;

    // The command scope of a call: the records of the kept entries' scope ids,
    // concatenated in order (allow entries, then deny entries).
    ScopeRecord command_scope(const std::vector<ResolvedCommand>& kept) const;
    // The global scope filed under a manifest key, or an empty record.
    ScopeRecord global_scope(std::string_view manifest_key) const;

    // The opener's view of a call's scopes, its entries turned (globs compiled) on first
    // use and kept for later calls. Fails with invalid_scope when a value is not an
    // opener entry.
    [[nodiscard]] std::expected<OpenerScopes, AuthorityError> opener_scopes(
        const std::vector<ResolvedCommand>& kept, std::string_view manifest_key = "opener") const;

    const PermissionManifests& manifests() const { return m_manifests; }
    const CommandTable& allowed() const { return m_acl.allowed; }
    const CommandTable& denied() const { return m_acl.denied; }
    const std::map<std::uint64_t, ScopeRecord>& command_scopes() const { return m_acl.command_scopes; }
    const std::map<std::string, ScopeRecord, std::less<>>& global_scopes() const { return m_acl.global_scopes; }
    bool has_app_acl() const { return m_acl.has_app_acl; }

private:
    struct Cache;
    CommandAuthority(PermissionManifests manifests, ResolvedAcl acl);

    PermissionManifests m_manifests;
    ResolvedAcl m_acl;
    std::unique_ptr<Cache> m_cache;
};

} // namespace authority
