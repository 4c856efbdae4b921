// The shape of the tables that tools/permgen writes from the permission data: plain
// constant rows the authority turns into its run-time form once, at start-up.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace authority::tables {

using Strings = std::span<const std::string_view>;

struct PermissionRow {
    std::string_view identifier;
    Strings allow;
    Strings deny;
    std::string_view scope_allow_json;  // a JSON array, or empty when the permission has none
    std::string_view scope_deny_json;
};

struct SetRow {
    std::string_view identifier;
    std::string_view description;
    Strings members;
};

struct ManifestRow {
    std::string_view key;
    bool has_default;
    SetRow default_set;
    std::span<const PermissionRow> permissions;  // in identifier byte order
    std::span<const SetRow> sets;
};

// One resolved entry of the allowed or denied table, rows of one key adjacent and in
// table order, keys in byte order.
struct EntryRow {
    std::string_view key;
    std::string_view remote_pattern;  // empty: local context
    Strings windows;
    Strings webviews;
    std::uint64_t scope_id;  // 0: none
};

struct ScopeRow {
    std::uint64_t id;
    std::string_view allow_json;
    std::string_view deny_json;
};

struct GlobalScopeRow {
    std::string_view manifest;
    std::string_view allow_json;
    std::string_view deny_json;
};

extern const std::string_view application_manifest_key;
extern const std::span<const ManifestRow> manifests;
extern const std::span<const EntryRow> allowed;
extern const std::span<const EntryRow> denied;
extern const std::span<const ScopeRow> command_scopes;
extern const std::span<const GlobalScopeRow> global_scopes;

} // namespace authority::tables
