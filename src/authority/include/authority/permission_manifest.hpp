// The permission manifests of the generated context: one group of permissions and
// permission sets per key ("__app-acl__" for the program's own commands, "core", the
// nine "core:<area>" manifests of the shell, and one per plugin), built from the tables
// generated from the checked-in permission data.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace authority {

// A structured scope value (null, boolean, number, string, list or map with sorted keys).
using ScopeValue = nlohmann::json;

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::string> description;
    std::optional<std::vector<ScopeValue>> scope_allow;
    std::optional<std::vector<ScopeValue>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;  // member identifiers, in stored order
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;  // by identifier bytes
    std::map<std::string, PermissionSet, std::less<>> permission_sets;
    std::optional<nlohmann::json> global_scope_schema;
};

using PermissionManifests = std::map<std::string, PermissionManifest, std::less<>>;

// The key under which the program's own commands are filed.
inline constexpr std::string_view application_manifest_key = "__app-acl__";

// The 19 manifests of this program, keyed and ordered by manifest key.
PermissionManifests permission_manifests();

// The permissions a reference stands for, in order: a permission set (or "default")
// stands for its members, recursively; "key:identifier" names an entry of another
// manifest, a bare identifier one of `manifest`. Each result is (manifest key,
// permission). An unknown reference yields nullopt.
std::optional<std::vector<std::pair<std::string, const Permission*>>> resolve_reference(
    const PermissionManifests& manifests, std::string_view manifest, std::string_view reference);

} // namespace authority
