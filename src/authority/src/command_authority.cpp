// The resolved tables from the generated rows, the access check and the scope lookup.
#include "authority/command_authority.hpp"

#include "generated_tables.hpp"

#include "core/result.hpp"

#include <url/url.hpp>

#include <mutex>
#include <set>

namespace authority {

// Turns the generated rows into run-time tables, checks that they agree with each other, and
// answers for a call whether it may run and with which scope values. from_generated reads the rows
// through resolved_acl and hands them to create, which refuses tables whose scope ids dangle or go
// unused. For a call, resolve_access keeps the entries whose context and labels fit, and that kept
// list is the input of command_scope and opener_scopes. The queries leave the tables unchanged;
// only the cache of turned opener entries grows, under its own lock.
Origin Origin::of_page(std::optional<std::string_view> engine_page_url, std::string_view asset_origin) {
    if (!engine_page_url) return remote({});
    auto page = url::Url::parse(*engine_page_url);
    auto own = url::Url::parse(asset_origin);
    if (page && own && page->scheme() == own->scheme() && page->host() == own->host() &&
        page->port() == own->port())
        return local();
    return remote(std::string(*engine_page_url));
}

bool ExecutionContext::matches(const Origin& origin) const {
    // The two kinds of context exclude each other: an entry without a remote pattern fits local
    // pages only, and an entry with one turns down a local origin even if its pattern would match.
    if (!remote) return origin.is_local();
    return !origin.is_local() && remote->test(origin.url());
}

std::string manifest_key_of(std::string_view key) {
    if (!key.starts_with("plugin:")) return std::string(application_manifest_key);
    std::string_view rest = key.substr(7);
    // The name ends at the '|': "plugin:window|close" gives "window" and so the key "core:window",
    // while "plugin:opener|open_url" gives "opener". Without a '|', find returns npos and substr
    // takes the whole rest.
    std::string_view name = rest.substr(0, rest.find('|'));
    static const std::set<std::string, std::less<>> core_areas = {"app",       "event", "image",   "menu",  "path",
                                                                  "resources", "tray",  "webview", "window"};
    if (core_areas.contains(name)) return "core:" + std::string(name);
    return std::string(name);
}

namespace {

std::expected<std::vector<GlobPattern>, AuthorityError> globs(tables::Strings texts) {
    std::vector<GlobPattern> out;
    for (auto t : texts) {
        auto g = GlobPattern::parse(t);
        if (!g) return std::unexpected(AuthorityError::invalid_pattern(g.error().message));
        out.push_back(std::move(*g));
    }
    return out;
}

std::expected<CommandTable, AuthorityError> command_table(std::span<const tables::EntryRow> rows) {
    CommandTable table;
    for (const auto& row : rows) {
        ResolvedCommand entry;
        if (!row.remote_pattern.empty()) entry.context.remote = KF_TRY(RemoteUrlPattern::parse(row.remote_pattern));
        entry.windows = KF_TRY(globs(row.windows));
        entry.webviews = KF_TRY(globs(row.webviews));
        // Id 0 in a row means no scope, so it becomes an absent id here and create does not look
        // for a record 0.
        if (row.scope_id != 0) entry.scope_id = row.scope_id;
        // Rows of one key gather in one list in row order, which later fixes the order of the kept
        // entries and of their scope values.
        auto it = table.find(row.key);
        if (it == table.end()) it = table.emplace(std::string(row.key), std::vector<ResolvedCommand>{}).first;
        it->second.push_back(std::move(entry));
    }
    return table;
}

std::vector<ScopeValue> values(std::string_view json_text) {
    // Empty text stands for no values and has to be caught first, since the JSON parser throws on
    // empty input.
    if (json_text.empty()) return {};
    auto parsed = nlohmann::json::parse(json_text);
    return std::vector<ScopeValue>(parsed.begin(), parsed.end());
}

bool labels_match(const ResolvedCommand& entry, std::string_view window, std::string_view webview) {
    // A fitting webview label or a fitting window label is enough on its own. An entry with
    // neither kind of pattern fits no call.
    for (const auto& p : entry.webviews)
        if (p.matches(webview)) return true;
    for (const auto& p : entry.windows)
        if (p.matches(window)) return true;
    return false;
}

using TurnedEntries = std::shared_ptr<const OpenerScopes>;

std::expected<TurnedEntries, AuthorityError> turn(const ScopeRecord& record) {
    // The first entry that cannot be read fails the whole record, so a scope never takes effect
    // with some of its entries left out.
    auto out = std::make_shared<OpenerScopes>();
    for (const auto& v : record.allow) out->allow.push_back(KF_TRY(OpenerScopeEntry::from_value(v)));
    for (const auto& v : record.deny) out->deny.push_back(KF_TRY(OpenerScopeEntry::from_value(v)));
    return TurnedEntries(std::move(out));
}

} // namespace

std::expected<ResolvedAcl, AuthorityError> resolved_acl() {
    ResolvedAcl acl;
    acl.allowed = KF_TRY(command_table(tables::allowed));
    acl.denied = KF_TRY(command_table(tables::denied));
    for (const auto& row : tables::command_scopes)
        acl.command_scopes[row.id] = ScopeRecord{values(row.allow_json), values(row.deny_json)};
    for (const auto& row : tables::global_scopes)
        acl.global_scopes[std::string(row.manifest)] = ScopeRecord{values(row.allow_json), values(row.deny_json)};
    bool has_app_acl = false;
    // Records only whether a manifest for the program's own commands exists, whatever it contains.
    for (const auto& m : tables::manifests)
        if (m.key == application_manifest_key) has_app_acl = true;
    acl.has_app_acl = has_app_acl;
    return acl;
}

// The opener entries already turned, by scope id and by manifest key.
struct CommandAuthority::Cache {
    // A mutex cannot be moved, so the cache sits behind a pointer, which lets the authority itself
    // be moved. It also lets the const queries fill the cache.
    std::mutex lock;
    std::map<std::uint64_t, TurnedEntries> by_scope_id;
    std::map<std::string, TurnedEntries, std::less<>> by_manifest;
};

CommandAuthority::CommandAuthority(PermissionManifests manifests, ResolvedAcl acl)
    : m_manifests(std::move(manifests)), m_acl(std::move(acl)), m_cache(std::make_unique<Cache>()) {}
// The moves and the destructor are defined here because the pointer to the cache needs the
// complete Cache type to destroy it.
CommandAuthority::CommandAuthority(CommandAuthority&&) noexcept = default;
CommandAuthority& CommandAuthority::operator=(CommandAuthority&&) noexcept = default;
CommandAuthority::~CommandAuthority() = default;

std::expected<CommandAuthority, AuthorityError> CommandAuthority::create(PermissionManifests manifests,
                                                                         ResolvedAcl acl) {
    // Collects the scope ids named by either table, so that the second pass can find records
    // nobody names. An id used only by a denied entry counts as used.
    std::set<std::uint64_t> used;
    for (const auto* table : {&acl.allowed, &acl.denied}) {
        for (const auto& [key, entries] : *table) {
            if (entries.empty()) return std::unexpected(AuthorityError::invalid_table("command " + key + " has no entry"));
            for (const auto& e : entries) {
                if (!e.scope_id) continue;
                if (!acl.command_scopes.contains(*e.scope_id))
                    return std::unexpected(AuthorityError::invalid_table("command " + key + " names scope id " +
                                                                         std::to_string(*e.scope_id) + " that does not exist"));
                used.insert(*e.scope_id);
            }
        }
    }
    // The reverse check: with records 1 and 2 and entries naming only 1, record 2 fails the build.
    // Together the two passes make named ids and stored ids the same set.
    for (const auto& [id, record] : acl.command_scopes) {
        (void)record;
        if (!used.contains(id))
            return std::unexpected(AuthorityError::invalid_table("scope id " + std::to_string(id) + " is named by no entry"));
    }
    return CommandAuthority(std::move(manifests), std::move(acl));
}

std::expected<CommandAuthority, AuthorityError> CommandAuthority::from_generated() {
    auto acl = KF_TRY(resolved_acl());
    return create(permission_manifests(), std::move(acl));
}

std::expected<std::vector<ResolvedCommand>, AccessRefused> CommandAuthority::resolve_access(
    std::string_view key, std::string_view window_label, std::string_view webview_label, const Origin& origin) const {
    // This command skips both tables and succeeds with an empty list, which differs from a
    // refusal. For other keys a success holds at least one entry.
    if (key == channel_fetch_command) return std::vector<ResolvedCommand>{};
    auto refused = [&] { return std::unexpected(AccessRefused{std::string(key)}); };
    // Denied entries come first and win: a single one that fits both origin and labels refuses the
    // call, whatever the allowed table says. A denied entry for another window or origin has no
    // effect.
    if (auto denied = m_acl.denied.find(key); denied != m_acl.denied.end()) {
        for (const auto& e : denied->second)
            if (e.context.matches(origin) && labels_match(e, window_label, webview_label)) return refused();
    }
    auto allowed = m_acl.allowed.find(key);
    if (allowed == m_acl.allowed.end()) return refused();
    std::vector<ResolvedCommand> kept;
    for (const auto& e : allowed->second)
        if (e.context.matches(origin) && labels_match(e, window_label, webview_label)) kept.push_back(e);
    // A key that is present but has no entry for this origin and these labels is refused just like
    // an unknown key.
    if (kept.empty()) return refused();
    return kept;
}

ScopeRecord CommandAuthority::command_scope(const std::vector<ResolvedCommand>& kept) const {
    ScopeRecord out;
    // Points into the tables, which stay put during this const call; the values are copied only
    // when the lists are joined below.
    std::vector<const ScopeRecord*> records;
    for (const auto& e : kept) {
        if (!e.scope_id) continue;
        if (auto it = m_acl.command_scopes.find(*e.scope_id); it != m_acl.command_scopes.end())
            records.push_back(&it->second);
    }
    // Values keep the order of the kept entries and are not deduplicated: two entries with the
    // same scope id contribute its values twice.
    for (const auto* r : records) out.allow.insert(out.allow.end(), r->allow.begin(), r->allow.end());
    for (const auto* r : records) out.deny.insert(out.deny.end(), r->deny.begin(), r->deny.end());
    return out;
}

ScopeRecord CommandAuthority::global_scope(std::string_view manifest_key) const {
    if (auto it = m_acl.global_scopes.find(manifest_key); it != m_acl.global_scopes.end()) return it->second;
    return {};
}

std::expected<OpenerScopes, AuthorityError> CommandAuthority::opener_scopes(const std::vector<ResolvedCommand>& kept,
                                                                            std::string_view manifest_key) const {
    std::vector<TurnedEntries> command;
    TurnedEntries global;
    {
        // The lock spans lookup, turning and insertion, so two threads cannot turn the same scope
        // at once.
        std::lock_guard guard(m_cache->lock);
        for (const auto& e : kept) {
            if (!e.scope_id) continue;
            auto it = m_cache->by_scope_id.find(*e.scope_id);
            if (it == m_cache->by_scope_id.end()) {
                auto rec = m_acl.command_scopes.find(*e.scope_id);
                if (rec == m_acl.command_scopes.end()) continue;
                // The record is turned before anything is inserted, so a failure leaves no
                // half-made cache entry behind.
                it = m_cache->by_scope_id.emplace(*e.scope_id, KF_TRY(turn(rec->second))).first;
            }
            command.push_back(it->second);
        }
        auto git = m_cache->by_manifest.find(manifest_key);
        // A manifest without a global scope yields an empty record, which is cached as well.
        if (git == m_cache->by_manifest.end())
            git = m_cache->by_manifest.emplace(std::string(manifest_key), KF_TRY(turn(global_scope(manifest_key)))).first;
        // The shared pointers keep the turned entries alive, so the joining below can run after
        // the lock is released.
        global = git->second;
    }
    OpenerScopes out;
    for (const auto& c : command) out.allow.insert(out.allow.end(), c->allow.begin(), c->allow.end());
    out.allow.insert(out.allow.end(), global->allow.begin(), global->allow.end());
    for (const auto& c : command) out.deny.insert(out.deny.end(), c->deny.begin(), c->deny.end());
    out.deny.insert(out.deny.end(), global->deny.begin(), global->deny.end());
    return out;
}

} // namespace authority
