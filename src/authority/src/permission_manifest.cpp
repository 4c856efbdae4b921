// Turns the generated manifest rows into the run-time manifest records.
#include "authority/permission_manifest.hpp"

#include "generated_tables.hpp"

namespace authority {
namespace {

// Copies the generated manifest rows into owning records and expands permission references against
// them. permission_manifests builds the map once per call, and resolve_reference walks it through
// resolve_into, which follows sets down to single permissions. The results point into the map that
// was passed in, so it must outlive them.
std::vector<std::string> strings(tables::Strings values) {
    return {values.begin(), values.end()};
}

std::optional<std::vector<ScopeValue>> scope_list(std::string_view json_text) {
    // Keeps a permission without a scope apart from one whose scope is an empty list, written
    // "[]".
    if (json_text.empty()) return std::nullopt;
    // The generator wrote this text from parsed JSON, so it always parses.
    auto parsed = nlohmann::json::parse(json_text);
    return std::vector<ScopeValue>(parsed.begin(), parsed.end());
}

PermissionSet permission_set(const tables::SetRow& row) {
    return PermissionSet{std::string(row.identifier), std::string(row.description), strings(row.members)};
}

bool resolve_into(const PermissionManifests& manifests, std::string_view manifest, std::string_view reference,
                  std::vector<std::pair<std::string, const Permission*>>& out, int depth) {
    // Bounds the recursion: sets that contain each other would never end, and here they make the
    // reference fail once the depth passes 16.
    if (depth > 16) return false;
    std::string_view key = manifest;
    std::string_view id = reference;
    // The last colon splits the reference, because manifest keys can hold one themselves:
    // "core:window:default" gives the key "core:window" and the identifier "default".
    if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
        key = reference.substr(0, colon);
        id = reference.substr(colon + 1);
    }
    auto mit = manifests.find(key);
    if (mit == manifests.end()) return false;
    const PermissionManifest& m = mit->second;
    const PermissionSet* set = nullptr;
    // Without a default set, "default" is looked up like any other identifier.
    if (id == "default" && m.default_set) set = &*m.default_set;
    else if (auto sit = m.permission_sets.find(id); sit != m.permission_sets.end()) set = &sit->second;
    if (set) {
        // Members are resolved against the manifest that holds the set, not the one the reference
        // came from. One unknown member fails the whole reference.
        for (const auto& member : set->permissions)
            if (!resolve_into(manifests, mit->first, member, out, depth + 1)) return false;
        return true;
    }
    auto pit = m.permissions.find(id);
    if (pit == m.permissions.end()) return false;
    // A permission reached through two sets is listed twice.
    out.emplace_back(mit->first, &pit->second);
    return true;
}

} // namespace

PermissionManifests permission_manifests() {
    PermissionManifests out;
    for (const auto& row : tables::manifests) {
        PermissionManifest m;
        if (row.has_default) m.default_set = permission_set(row.default_set);
        for (const auto& p : row.permissions) {
            Permission perm;
            perm.identifier = std::string(p.identifier);
            perm.allowed_commands = strings(p.allow);
            perm.denied_commands = strings(p.deny);
            perm.scope_allow = scope_list(p.scope_allow_json);
            perm.scope_deny = scope_list(p.scope_deny_json);
            // The key is copied before the record is moved, as a pair builds its first half first.
            // A repeated identifier keeps the earlier record.
            m.permissions.emplace(perm.identifier, std::move(perm));
        }
        for (const auto& s : row.sets) m.permission_sets.emplace(std::string(s.identifier), permission_set(s));
        out.emplace(std::string(row.key), std::move(m));
    }
    return out;
}

std::optional<std::vector<std::pair<std::string, const Permission*>>> resolve_reference(
    const PermissionManifests& manifests, std::string_view manifest, std::string_view reference) {
    std::vector<std::pair<std::string, const Permission*>> out;
    // A failure deep in the walk can leave some permissions in the list; they are discarded with
    // it.
    if (!resolve_into(manifests, manifest, reference, out, 0)) return std::nullopt;
    return out;
}

} // namespace authority
