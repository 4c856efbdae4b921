// parse_package: the package-level checks and the section's own checks, step by step in
// the order their issues are reported, then the contribution checks; and the queries the
// package store makes of an accepted manifest.
#include "gw_plugins/manifest.hpp"

#include "gw_plugins/checks.hpp"

#include "reading.hpp"
#include "ascii.hpp"
#include "unicode.hpp"
#include "validation.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <variant>

namespace manifest {

// Turns a package.json document into a Manifest or into the list of issues that refuse it.
// parse_package stops at the first failure until the document is read into a RawPackage. Then one
// Validator passes through the check functions and collects issues, so the order of the calls is
// the order of the report. Some steps also write: entry paths are normalized in place, and
// `dependencies` fills the validator's name sets before validate_contributes receives it. A
// Manifest is built only when no issue was collected, and its queries read the section stored in
// it.
std::string ManifestError::text() const {
    std::string out;
    for (const auto& i : issues) {
        // Each entry adds at least ": ", so `out` is empty only before the first. An issue with no
        // path and message "a", then one at "kestrafin.id" with "b", give "(root): a;
        // kestrafin.id: b".
        if (!out.empty()) out += "; ";
        out += i.path.empty() ? "(root)" : i.path;
        out += ": ";
        out += i.message;
    }
    return out;
}

// Takes the path as it stands, for package.json fields outside the section, such as "name" and
// "version".
void Validator::root(std::string path, std::string message) { issues.push_back({std::move(path), std::move(message)}); }

// Callers pass paths relative to the section: "id" is reported as "kestrafin.id". Passing a path
// that already has the prefix would double it.
void Validator::issue(std::string_view path, std::string message) {
    issues.push_back({"kestrafin." + std::string(path), std::move(message)});
}

// Shares the path "engines.api" with the malformed-range issue in host_api, so only the message
// tells the two apart.
void Validator::incompatible(std::string message) { issue("engines.api", std::move(message)); }

// Replaces `path` with its normalized form on success, which is the form the Manifest later
// stores. On failure `path` keeps its text and the issue quotes it.
void detail::package_path(Validator& v, std::string& path, std::string_view issue_path) {
    if (auto normalized = normalize_package_path(path)) {
        path = std::move(*normalized);
        return;
    }
    v.issue(issue_path, "'" + path + "' must be a relative path inside the package (no absolute path, '..', or URL)");
}

// Accepts 1 to 64 bytes that start with an ASCII letter or digit. "g++" passes, while "-x" and
// ".." fail on their first character and "bin/git" fails on the slash.
bool detail::is_program_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(name[0])) return false;
    for (char c : name)
        if (!alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
    return true;
}

// Counts Unicode scalars, unlike the size() limits in this code, which count bytes: 120 two-byte
// letters take 240 bytes and still pass.
void detail::title(Validator& v, std::string_view text, std::string_view path) {
    auto n = unicode::scalar_count(text);
    if (n < 1 || n > 120) v.issue(path, "must be 1-120 characters");
}

// Whatever is neither client nor gateway is tested against the device flag, so a further realm
// would need its own branch here.
void detail::entry_point(Validator& v, const PartContext& context, Realm realm, std::string_view path) {
    bool has = realm == Realm::client ? context.has_client_entry
             : realm == Realm::gateway ? context.has_gateway_entry
                                       : context.has_device_entry;
    if (has) return;
    std::string part(text(realm));
    v.issue(path, "a " + part + " handler needs entrypoints." + part);
}

namespace {

namespace json = core::json;
using detail::at;
using detail::package_path;

// Holds what the JSON said before the checks run. `version` stays text until parse_version has
// read it, and the members are moved into a Manifest only after the last check.
struct RawPackage {
    std::string name;
    std::string version;
    std::optional<std::string> description;
    std::optional<std::string> license;
    Kestrafin section;
};

// Serves gateway and device entries, which hold either one path for all platforms or a map from
// platform to path. The entry is not const because package_path rewrites the paths inside it.
template <class Entry>
void entry_paths(Validator& v, std::optional<Entry>& entry, std::string_view base) {
    if (!entry) return;
    if (auto* path = std::get_if<std::string>(&*entry)) {
        package_path(v, *path, base);
        return;
    }
    // Taken by index because the second alternative has a different type for each realm:
    // NativeEntry or NativeDeviceEntry.
    auto& native = std::get<1>(*entry).native;
    if (native.empty()) v.issue(std::string(base) + ".native", "must name at least one platform");
    for (auto& [platform, path] : native) package_path(v, path, std::string(base) + ".native." + std::string(text(platform)));
}

// Compares the platform list with the keys of the native map in both directions. With A and B
// listed and executables for B and C, A is reported at the map itself and C at its own key.
template <class Entry, class Platform>
void native_cross_check(Validator& v, const std::optional<Entry>& entry,
                        const std::optional<std::vector<Platform>>& listed, std::string_view realm) {
    // An entry with a single path names no platforms, and a missing list is reported by
    // `platforms`, so neither leaves anything to compare.
    if (!listed || !entry || entry->index() != 1) return;
    const auto& native = std::get<1>(*entry).native;
    std::string base = "entrypoints." + std::string(realm) + ".native";
    for (auto platform : *listed)
        if (!native.contains(platform)) v.issue(base, "has no executable for platform " + std::string(text(platform)));
    for (const auto& [platform, path] : native)
        if (std::find(listed->begin(), listed->end(), platform) == listed->end())
            v.issue(base + "." + std::string(text(platform)),
                    "names a platform that platforms." + std::string(realm) + " does not list");
}

// Step 9: what a schema-1 manifest may not use.
void schema_features(Validator& v, const Kestrafin& k) {
    constexpr std::string_view needs = "needs schemaVersion 2";
    if (k.schema_version == 2) return;
    // An unknown version gets this one issue and no feature flags, since the flags below say what
    // version 1 lacks.
    if (k.schema_version != 1) {
        v.issue("schemaVersion", "must be 1 or 2");
        return;
    }
    auto flag = [&](std::string_view path) { v.issue(path, std::string(needs)); };
    if (k.entrypoints.device) flag("entrypoints.device");
    // Tests presence, not content: an empty device list is flagged here and gets another issue in
    // `platforms`.
    if (k.platforms.device) flag("platforms.device");
    if (k.platforms.client)
        for (std::size_t i = 0; i < k.platforms.client->size(); ++i) {
            auto p = (*k.platforms.client)[i];
            // Schema 1 knows these three client platforms; each other one in the list is flagged
            // at its own index.
            if (p != ClientPlatform::web && p != ClientPlatform::desktop && p != ClientPlatform::mobile)
                flag(at("platforms.client", i));
        }
    if (!k.provides.empty()) flag("provides");
    if (!k.consumes.empty()) flag("consumes");
    if (!k.programs.empty()) flag("programs");
    if (!k.apps.empty()) flag("apps");
    if (!k.permissions.device.empty()) flag("permissions.device");
    if (!k.activation_events.device.empty()) flag("activationEvents.device");
    const auto& c = k.contributes;
    // The size is fixed at 13: a further row does not compile until it is raised, and a removed
    // row would leave an empty one that flags nothing.
    const std::array<std::pair<std::string_view, bool>, 13> kinds = {{
        {"hooks", !c.hooks.empty()}, {"fenceRenderers", !c.fence_renderers.empty()}, {"viewers", !c.viewers.empty()},
        {"linkHandlers", !c.link_handlers.empty()}, {"slashCommands", !c.slash_commands.empty()},
        {"mcpServers", !c.mcp_servers.empty()}, {"skills", !c.skills.empty()}, {"subagents", !c.subagents.empty()},
        {"agents", !c.agents.empty()}, {"connections", !c.connections.empty()},
        {"contextItems", !c.context_items.empty()}, {"contextKeys", !c.context_keys.empty()},
        {"events", !c.events.empty()},
    }};
    for (const auto& [kind, present] : kinds)
        if (present) flag("contributes." + std::string(kind));
    // Kept out of the table because it is a single optional value, not a list.
    if (c.uri_handler) flag("contributes.uriHandler");
    for (std::size_t i = 0; i < c.views.size(); ++i) {
        const auto& view = c.views[i];
        // Schema 1 does have views, renderers and commands, so here and in the next two loops only
        // their newer fields are flagged, not the entries.
        auto base = at("contributes.views", i);
        if (view.platforms) flag(base + ".platforms");
        if (view.region) flag(base + ".region");
        if (view.trust) flag(base + ".trust");
        if (view.row) flag(base + ".row");
    }
    for (std::size_t i = 0; i < c.renderers.size(); ++i) {
        auto base = at("contributes.renderers", i);
        if (c.renderers[i].platforms) flag(base + ".platforms");
        if (c.renderers[i].trust) flag(base + ".trust");
    }
    for (std::size_t i = 0; i < c.commands.size(); ++i) {
        auto base = at("contributes.commands", i);
        if (c.commands[i].platforms) flag(base + ".platforms");
        if (c.commands[i].remote_callable) flag(base + ".remoteCallable");
        // Commands handled in the other realms are allowed in schema 1; only the device realm is
        // new.
        if (c.commands[i].handler == Realm::device) flag(base + ".handler");
    }
}

// Step 11: the range admits the host version.
void host_api(Validator& v, const Kestrafin& k, const ParseOptions& options) {
    // The range is parsed before skip_compatibility is looked at, so a malformed range is an issue
    // even when the host version does not matter.
    auto range = parse_range(k.engines.api);
    if (!range) {
        v.issue("engines.api", "must be a semver range");
        return;
    }
    if (options.skip_compatibility) return;
    // The caller's version takes the place of the built-in HOST_API_VERSION when one is given.
    std::string host = options.host_api_version.value_or(std::string(HOST_API_VERSION));
    auto version = parse_version(host);
    assert(version && "the host API version must be a semantic version");
    // The assert is gone in builds with NDEBUG, so an unreadable host version is tested again here
    // and counts as incompatible instead of being dereferenced.
    if (!version || !range_admits(*range, *version))
        v.incompatible("requires API " + k.engines.api + "; this host provides " + host);
}

void platforms(Validator& v, const Kestrafin& k) {
    const auto& p = k.platforms;
    const auto& e = k.entrypoints;
    // An empty list still counts as declared here and gets its own issue below, so a manifest sees
    // one of the two messages for a realm, not both.
    if (!p.client && !p.gateway && !p.device) v.issue("platforms", "declares no platform");
    if (p.device && p.device->empty()) v.issue("platforms.device", "must list at least one platform");
    if (!p.device && e.device) v.issue("platforms.device", "a device entry point needs device platforms");
    native_cross_check(v, e.device, p.device, "device");
    if (p.client && p.client->empty()) v.issue("platforms.client", "must list at least one platform");
    if (p.gateway && p.gateway->empty()) v.issue("platforms.gateway", "must list at least one platform");
    if (e.client && !p.client) v.issue("platforms.client", "a client entry point needs client platforms");
    if (e.gateway && !p.gateway) v.issue("platforms.gateway", "a gateway entry point needs gateway platforms");
    // Only device and gateway entries are compared with their lists. The client entry is one plain
    // path with no platform keys.
    native_cross_check(v, e.gateway, p.gateway, "gateway");
}

// Wants two or more parts split by dots, each made of letters and starting with a lowercase one.
// "secrets.store" passes, "store" has one part, and "a..b" has an empty one.
bool is_permission(std::string_view s) {
    std::size_t parts = 0, start = 0;
    while (true) {
        auto end = s.find('.', start);
        auto part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || !is_lower(part[0])) return false;
        for (char c : part)
            if (!is_letter(c)) return false;
        ++parts;
        if (end == std::string_view::npos) break;
        // For "a." this sets `start` to 2, the length of the text. substr allows that and gives an
        // empty part, so a trailing dot is refused.
        start = end + 1;
    }
    return parts >= 2;
}

// Checks the form only: the text after the prefix must be non-empty and free of white space, so
// "onView:" fails. Whether such a view or command is declared is not looked up here.
bool is_activation_event(std::string_view s) {
    if (s == "onStartup") return true;
    for (std::string_view prefix : {"onView:", "onCommand:", "onEvent:", "onSchedule:"})
        if (s.starts_with(prefix)) {
            auto rest = s.substr(prefix.size());
            return !rest.empty() && !unicode::has_white_space(rest);
        }
    return false;
}

// The client and gateway lists of `lists` under `name`: at most 64 entries, each passing
// `ok`.
void realm_lists(Validator& v, const ComponentLists& lists, std::string_view name, std::string_view too_many,
                 bool (*ok)(std::string_view), std::string_view bad) {
    // Leaves out the device list, which has different rules in device_permissions and `remaining`.
    // Entries past the 64th are still checked one by one.
    for (auto [realm, list] : {std::pair{"client", &lists.client}, std::pair{"gateway", &lists.gateway}}) {
        auto base = std::string(name) + "." + realm;
        if (list->size() > 64) v.issue(base, std::string(too_many));
        for (std::size_t j = 0; j < list->size(); ++j)
            if (!ok((*list)[j])) v.issue(at(base, j), std::string(bad));
    }
}

void dependencies(Validator& v, const Kestrafin& k) {
    const std::array<std::pair<std::string_view, const StringMap*>, 2> maps = {
        {{"extensionDependencies", &k.extension_dependencies}, {"optionalDependencies", &k.optional_dependencies}}};
    // The three tests do not depend on each other, so one dependency can collect several issues at
    // the same path.
    for (const auto& [name, map] : maps)
        for (const auto& [key, range] : *map) {
            auto path = at(name, key);
            if (!split_extension_id(key)) v.issue(path, "must be an extension id 'publisher.name'");
            if (!parse_range(range)) v.issue(path, "must be a semver range");
            if (key == k.id) v.issue(path, "a package cannot depend on itself");
        }
    // Step 17: what conditions may name.
    for (const auto& [name, map] : maps)
        for (const auto& [key, range] : *map) v.dependency_ids.insert(key);
    // Must be filled before validate_contributes gets the validator. Keys that were just reported
    // go into the dependency set as well, which does no harm because the package is already
    // refused.
    for (const auto& key : k.contributes.context_keys) v.context_keys.insert(key.id);
}

void services(Validator& v, const Kestrafin& k) {
    if (k.provides.size() > 32) v.issue("provides", "at most 32 entries");
    if (k.consumes.size() > 32) v.issue("consumes", "at most 32 entries");
    // The closing dot keeps similar ids apart: package "acme.tool" may provide "acme.tool.sync"
    // but not "acme.toolbox.sync".
    std::string own = k.id + ".";
    for (const auto& [key, version] : k.provides) {
        std::string_view rest = key;
        bool ok = key.size() <= 128 && rest.starts_with(own);
        // Cut only after the prefix matched, because the key may be shorter than the prefix.
        if (ok) rest.remove_prefix(own.size());
        if (!ok || rest.empty() || !is_local_id(rest)) v.issue(at("provides", key), "must be '" + k.id + ".<service>'");
        if (!parse_version(version)) v.issue(at("provides", key), "must be a semantic version");
    }
    for (const auto& [key, range] : k.consumes) {
        // The key is cut at its second dot: "acme.tool.sync" gives plugin "acme.tool" and service
        // "sync". With fewer than two dots `second` is npos and the key is refused.
        auto first = key.find('.');
        auto second = first == std::string::npos ? std::string::npos : key.find('.', first + 1);
        bool ok = key.size() <= 128 && second != std::string::npos;
        std::string_view plugin, service;
        if (ok) {
            plugin = std::string_view(key).substr(0, second);
            service = std::string_view(key).substr(second + 1);
            ok = split_extension_id(plugin) && is_local_id(service);
        }
        if (!ok) v.issue(at("consumes", key), "must be '<plugin id>.<service>'");
        else if (plugin == k.id) v.issue(at("consumes", key), "a package can't consume its own service");
        // Runs whatever the key looked like, so a bad key and a bad range are both reported.
        if (!parse_range(range)) v.issue(at("consumes", key), "must be a semver range");
    }
}

// 1 to `max` bytes: an ASCII letter or digit, then letters, digits or bytes of `more`.
bool is_name(std::string_view s, std::size_t max, std::string_view more) {
    if (s.empty() || s.size() > max || !(is_letter(s[0]) || is_digit(s[0]))) return false;
    for (char c : s)
        if (!(is_letter(c) || is_digit(c) || more.find(c) != std::string_view::npos)) return false;
    return true;
}

// Limits the reasons given for programs and apps, counted in Unicode scalars and not in bytes.
bool is_why(std::string_view s) {
    auto n = unicode::scalar_count(s);
    return n >= 1 && n <= 200;
}

void programs(Validator& v, const Kestrafin& k) {
    if (k.programs.size() > 32) v.issue("programs", "at most 32 entries");
    for (std::size_t i = 0; i < k.programs.size(); ++i) {
        const auto& p = k.programs[i];
        auto base = at("programs", i);
        if (!detail::is_program_name(p.program)) v.issue(base + ".program", "must be a program name (no path)");
        // Looks only at earlier entries and stops at the first match, so each repeat gets one
        // issue: of three entries "git", the second and third are reported. `apps` does the same
        // with ids.
        for (std::size_t j = 0; j < i; ++j)
            if (k.programs[j].program == p.program) {
                v.issue(base + ".program", "'" + p.program + "' is declared twice");
                break;
            }
        if (!is_why(p.why)) v.issue(base + ".why", "must be 1-200 characters");
    }
    // Asks for declared platforms, while apps and device permissions ask for a device entry point.
    if (!k.programs.empty() && !k.platforms.gateway && !k.platforms.device)
        v.issue("programs", "needs a gateway or device part");
}

void apps(Validator& v, const Kestrafin& k) {
    if (k.apps.size() > 16) v.issue("apps", "at most 16 entries");
    for (std::size_t i = 0; i < k.apps.size(); ++i) {
        const auto& app = k.apps[i];
        auto base = at("apps", i);
        // Narrower than is_local_id alone: an app id may hold no dot and at most 64 bytes.
        if (!is_local_id(app.id) || app.id.find('.') != std::string::npos || app.id.size() > 64)
            v.issue(base + ".id", "must be a short lowercase id (letters, digits, '-')");
        for (std::size_t j = 0; j < i; ++j)
            if (k.apps[j].id == app.id) {
                v.issue(base + ".id", "'" + app.id + "' is declared twice");
                break;
            }
        if (!is_why(app.why)) v.issue(base + ".why", "must be 1-200 characters");
        if (!app.macos && !app.windows && !app.linux)
            v.issue(base, "must name the app on at least one of macos, windows, linux");
        const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> names = {
            {{"macos", &app.macos}, {"windows", &app.windows}, {"linux", &app.linux}}};
        // `*name` is the optional and `**name` its text. A system left out is skipped, but an
        // empty name counts as given above and is refused here by is_name.
        for (const auto& [os, name] : names)
            if (*name && !is_name(**name, 128, "!-._"))
                v.issue(at(base, os), "must be a bundle id, app id or executable name (no path)");
    }
    if (!k.apps.empty() && !k.entrypoints.device) v.issue("apps", "needs entrypoints.device");
}

void device_permissions(Validator& v, const Kestrafin& k) {
    // Device permissions come from this closed list, while client and gateway ones need only the
    // form that is_permission tests.
    constexpr std::array<std::string_view, 9> allowed = {
        "device.openUrl",         "device.openFile",        "device.launchApp", "device.screen",   "device.files",
        "device.clipboard.read", "device.clipboard.write", "device.attach",    "secrets.store",
    };
    const auto& list = k.permissions.device;
    if (list.size() > 16) v.issue("permissions.device", "at most 16 entries");
    for (std::size_t j = 0; j < list.size(); ++j)
        if (std::find(allowed.begin(), allowed.end(), list[j]) == allowed.end()) {
            // The message is built from `allowed`, so a permission added to the array shows up in
            // it without another edit.
            std::string all;
            for (auto a : allowed) all += (all.empty() ? "" : ", ") + std::string(a);
            v.issue(at("permissions.device", j), "must be one of " + all);
        }
    if (!list.empty() && !k.entrypoints.device) v.issue("permissions.device", "needs entrypoints.device");
}

void remaining(Validator& v, const Kestrafin& k) {
    // Holds for both schema versions: with version 1 this comes on top of the flag from
    // schema_features, and version 2 does not lift it.
    if (!k.activation_events.device.empty())
        v.issue("activationEvents.device", "device code starts on its first call; it has no activation events");
    // The first character of the id is the first of the publisher. An empty id fails here too, and
    // the emptiness test must come first because id[0] is read after it.
    if (!k.contributes.context_keys.empty() && !(!k.id.empty() && is_lower(k.id[0])))
        v.issue("contributes.contextKeys", "conditions can't name keys of a publisher that starts with a digit");
    if (k.companion_protocol) {
        if (k.companion_protocol->id.empty() || k.companion_protocol->id.size() > 128)
            v.issue("companionProtocol.id", "must be 1-128 characters");
        if (!parse_range(k.companion_protocol->range)) v.issue("companionProtocol.range", "must be a semver range");
    }
    if (k.storage_version == 0u) v.issue("storageVersion", "must be at least 1");
    if (k.metadata)
        for (const auto& [key, value] : *k.metadata) {
            bool too_long = false;
            // Text may take 1024 bytes; a list may have 32 items of 256 bytes each. A key gets one
            // issue however many of its items are too long.
            if (auto* s = std::get_if<std::string>(&value)) too_long = s->size() > 1024;
            if (auto* list = std::get_if<Strings>(&value)) {
                too_long = list->size() > 32;
                for (const auto& item : *list) too_long = too_long || item.size() > 256;
            }
            if (too_long) v.issue(at("metadata", key), "too long");
        }
}

// For the early exits of parse_package, before there is a Validator. The path is used as given,
// without the "kestrafin." prefix.
std::expected<Manifest, ManifestError> one_issue(std::string path, std::string message) {
    return std::unexpected(ManifestError{{{std::move(path), std::move(message)}}});
}

} // namespace

std::expected<Manifest, ManifestError> parse_package(json::Value document, const ParseOptions& options) {
    // Steps 1 to 3 end at their first failure.
    if (!document.is_object()) return one_issue("", "package.json must be an object");
    // Tested before the record is read so that a missing section gets its own path and message,
    // not a general read error at the root.
    if (!document.contains("kestrafin")) return one_issue("kestrafin", "missing the 'kestrafin' manifest object");
    RawPackage raw;
    // The readers write straight into `raw`, so it must outlive this call. Other top-level keys
    // are ignored, because package.json also carries fields for other tools.
    auto read = json::read_record(document, "RawPackage",
                                  {json::required("name", raw.name), json::required("version", raw.version),
                                   json::optional("description", raw.description),
                                   json::optional("license", raw.license),
                                   json::required("kestrafin", raw.section, read_section)},
                                  json::UnknownKeys::ignore);
    if (!read) return one_issue("", read.error().text());

    // From here every check runs.
    Validator v;
    // A reference, not a copy: the paths normalized through `k` below are the ones that end up in
    // the Manifest.
    Kestrafin& k = raw.section;
    if (raw.name.empty() || raw.name.size() > 214) v.root("name", "must be 1-214 characters");
    auto version = parse_version(raw.version);
    if (!version) v.root("version", "must be a semantic version");
    if (raw.description && raw.description->size() > 1024) v.root("description", "must be at most 1024 characters");
    if (raw.license && raw.license->size() > 64) v.root("license", "must be at most 64 characters");
    schema_features(v, k);
    // Kept until the end, where its two parts become the publisher and name of the Manifest.
    auto id = split_extension_id(k.id);
    if (!id) v.issue("id", "must be lowercase 'publisher.name'");
    else if (id->publisher == "kestrafin" && !options.verified)
        v.issue("id", "the 'kestrafin' publisher is reserved for verified built-in packages");
    host_api(v, k, options);
    if (k.entrypoints.client) package_path(v, *k.entrypoints.client, "entrypoints.client");
    // Each entry's paths are normalized before `platforms` compares the same entries with the
    // platform lists.
    entry_paths(v, k.entrypoints.gateway, "entrypoints.gateway");
    entry_paths(v, k.entrypoints.device, "entrypoints.device");
    platforms(v, k);
    realm_lists(v, k.permissions, "permissions", "at most 64 permissions", is_permission,
                "must look like 'service.capability'");
    realm_lists(v, k.activation_events, "activationEvents", "at most 64 activation events", is_activation_event,
                "unknown activation event");
    dependencies(v, k);
    services(v, k);
    programs(v, k);
    apps(v, k);
    device_permissions(v, k);
    remaining(v, k);
    validate_contributes(v, k, options.verified);

    // Past this point `id` and `version` hold values, since a failure of either has added an
    // issue. The dereferences below depend on that, so those two issues must not be dropped.
    if (!v.issues.empty()) return std::unexpected(ManifestError{std::move(v.issues)});
    Manifest m;
    m.publisher = std::string(id->publisher);
    m.name = std::string(id->name);
    m.id = k.id;
    // Everything needed from `k`, the id and its parts included, is copied out before this move.
    m.section = std::move(k);
    m.package_name = std::move(raw.name);
    m.description = std::move(raw.description);
    m.license = std::move(raw.license);
    m.version = std::move(*version);
    m.verified = options.verified;
    return m;
}

// The views point into `entry`, which must outlive them. The result has one path, or one for each
// platform in the native map.
std::vector<std::string_view> paths(const GatewayEntry& entry) {
    if (auto* path = std::get_if<std::string>(&entry)) return {*path};
    std::vector<std::string_view> out;
    for (const auto& [platform, path] : std::get<NativeEntry>(entry).native) out.push_back(path);
    return out;
}

// Same rule as for gateway entries: the views last only as long as `entry` and its strings stay
// unchanged.
std::vector<std::string_view> paths(const DeviceEntry& entry) {
    if (auto* path = std::get_if<std::string>(&entry)) return {*path};
    std::vector<std::string_view> out;
    for (const auto& [platform, path] : std::get<NativeDeviceEntry>(entry).native) out.push_back(path);
    return out;
}

// True when none of the tested parts is present; it does not ask for a theme, so a package that
// contributes nothing passes too. Themes, context keys, events and services are not tested. A new
// kind of contribution counts as theme-only until it is added here.
bool Manifest::is_theme_only() const {
    const auto& e = section.entrypoints;
    const auto& c = section.contributes;
    return !e.client && !e.gateway && !e.device && section.programs.empty() && !c.uri_handler && c.menus.empty() &&
           c.commands.empty() && c.keybindings.empty() && c.views.empty() && c.context_providers.empty() &&
           c.draft_filters.empty() && c.renderers.empty() && c.event_subscriptions.empty() && c.jobs.empty() &&
           c.tools.empty() && c.hooks.empty() && c.fence_renderers.empty() && c.viewers.empty() &&
           c.link_handlers.empty() && c.slash_commands.empty() && c.mcp_servers.empty() && c.skills.empty() &&
           c.subagents.empty() && c.agents.empty() && c.connections.empty() && c.context_items.empty();
}

// The views point into `section`, so they end with this Manifest or with a change to it. A file
// named in two places is listed twice.
std::vector<std::string_view> Manifest::referenced_files() const {
    std::vector<std::string_view> out;
    const auto& e = section.entrypoints;
    const auto& c = section.contributes;
    auto add = [&](const std::optional<std::string>& p) {
        if (p) out.push_back(*p);
    };
    auto add_all = [&](std::vector<std::string_view> more) { out.insert(out.end(), more.begin(), more.end()); };
    add(e.client);
    if (e.gateway) add_all(paths(*e.gateway));
    for (const auto& cmd : c.commands) add(cmd.icon);
    for (const auto& view : c.views) {
        add(view.icon);
        // A view with component presentation may have an entry too, but it is not listed as a
        // file.
        if (view.presentation != Presentation::component) add(view.entry);
    }
    for (const auto& theme : c.themes) out.push_back(theme.path);
    for (const auto& r : c.renderers) out.push_back(r.entry);
    if (e.device) add_all(paths(*e.device));
    for (const auto& f : c.fence_renderers) out.push_back(f.entry);
    for (const auto& viewer : c.viewers) out.push_back(viewer.entry);
    // Only servers whose command starts a package file add a path; those that run a declared
    // program add none.
    for (const auto& server : c.mcp_servers)
        if (auto file = mcp_command_file(server)) out.push_back(*file);
    for (const auto& s : c.subagents) out.push_back(s.path);
    for (const auto& agent : c.agents) add(agent.icon);
    return out;
}

// Decides whether a server's command is a package file. With "git" among the declared programs,
// "git" gives nothing, while "bin/serve" and an undeclared "serve" are returned as files. The view
// points into `server`.
std::optional<std::string_view> Manifest::mcp_command_file(const McpServer& server) const {
    if (!server.command || server.command->empty()) return std::nullopt;
    const std::string& first = server.command->front();
    // Comes before the program lookup, so a server marked runs_package_file uses its own file even
    // when a declared program has the same name.
    if (server.runs_package_file || first.find('/') != std::string::npos) return first;
    const bool program = std::any_of(section.programs.begin(), section.programs.end(),
                                     [&](const Program& p) { return p.program == first; });
    if (program) return std::nullopt;
    return first;
}

} // namespace manifest
