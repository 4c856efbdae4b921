// Build-time generator of the command permission tables. It reads the checked-in
// permission data (src/authority/permissions.json), checks it, resolves the capabilities
// into the allowed and denied tables with their scopes, and writes two files into the
// build tree: the C++ tables of the authority library and the X-macro list of the
// application commands with their dispatch road. Any inconsistency in the data (an
// unknown key, a dangling reference, a duplicate) fails the build with a message.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "permgen: %s\n", message.c_str());
    std::exit(1);
}

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<json> scope_allow;  // a JSON array when present
    std::optional<json> scope_deny;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

struct Manifest {
    std::string key;
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;  // ordered by identifier bytes
    std::map<std::string, PermissionSet> sets;
};

struct Entry {
    std::string remote;  // empty: local context
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::uint64_t scope_id = 0;  // 0: none
};

struct Scope {
    json allow = json::array();
    json deny = json::array();
};

bool valid_command_name(const std::string& name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string slug(const std::string& command) {
    std::string s = command;
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

void check_keys(const json& object, std::initializer_list<const char*> allowed, const std::string& where) {
    if (!object.is_object()) die(where + ": expected an object");
    for (const auto& [key, value] : object.items()) {
        (void)value;
        if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }) == allowed.end())
            die(where + ": unknown key \"" + key + "\"");
    }
}

std::vector<std::string> string_list(const json& value, const std::string& where) {
    if (!value.is_array()) die(where + ": expected a list of strings");
    std::vector<std::string> out;
    for (const auto& v : value) {
        if (!v.is_string()) die(where + ": expected a list of strings");
        out.push_back(v.get<std::string>());
    }
    return out;
}

void add_command_permissions(Manifest& m, const std::vector<std::string>& commands) {
    std::set<std::string> seen;
    for (const auto& c : commands) {
        if (!valid_command_name(c)) die(m.key + ": bad command name \"" + c + "\"");
        if (!seen.insert(c).second) die(m.key + ": command \"" + c + "\" listed twice");
        Permission allow{"allow-" + slug(c), {c}, {}, std::nullopt, std::nullopt};
        Permission deny{"deny-" + slug(c), {}, {c}, std::nullopt, std::nullopt};
        for (auto* p : {&allow, &deny}) {
            if (!m.permissions.emplace(p->identifier, *p).second)
                die(m.key + ": permission \"" + p->identifier + "\" defined twice");
        }
    }
}

struct Data {
    std::vector<std::pair<std::string, std::string>> app_commands;  // name, road
    std::map<std::string, Manifest> manifests;
};

struct Capability {
    std::string identifier;
    std::vector<std::string> webviews;
    std::vector<std::string> windows;
    bool local = false;
    std::vector<std::string> remote;
    struct Grant {
        std::string reference;
        std::optional<Scope> scope;
    };
    std::vector<Grant> grants;
};

Data read_manifests(const json& doc) {
    Data d;
    const json& app = doc.at("application");
    check_keys(app, {"key", "set", "commands"}, "application");
    Manifest am;
    am.key = app.at("key").get<std::string>();
    std::vector<std::string> names;
    for (const auto& row : app.at("commands")) {
        if (!row.is_array() || row.size() != 2 || !row[0].is_string() || !row[1].is_string())
            die("application: each command is [name, road]");
        std::string name = row[0].get<std::string>();
        std::string road = row[1].get<std::string>();
        if (road != "sync" && road != "async") die("application: command \"" + name + "\" has road \"" + road + "\"");
        d.app_commands.emplace_back(name, road);
        names.push_back(name);
    }
    add_command_permissions(am, names);
    PermissionSet set{app.at("set").get<std::string>(), "", {}};
    for (const auto& n : names) set.members.push_back("allow-" + slug(n));
    am.sets.emplace(set.identifier, set);
    d.manifests.emplace(am.key, std::move(am));

    for (const auto& mj : doc.at("manifests")) {
        check_keys(mj, {"key", "commands", "permissions", "default"}, "manifest");
        Manifest m;
        m.key = mj.at("key").get<std::string>();
        if (mj.contains("commands")) add_command_permissions(m, string_list(mj["commands"], m.key + ".commands"));
        if (mj.contains("permissions")) {
            for (const auto& pj : mj["permissions"]) {
                check_keys(pj, {"identifier", "commands", "scope"}, m.key + ".permissions");
                Permission p;
                p.identifier = pj.at("identifier").get<std::string>();
                if (pj.contains("commands")) {
                    check_keys(pj["commands"], {"allow", "deny"}, m.key + "." + p.identifier);
                    if (pj["commands"].contains("allow")) p.allow = string_list(pj["commands"]["allow"], p.identifier);
                    if (pj["commands"].contains("deny")) p.deny = string_list(pj["commands"]["deny"], p.identifier);
                }
                if (pj.contains("scope")) {
                    check_keys(pj["scope"], {"allow", "deny"}, m.key + "." + p.identifier + ".scope");
                    if (pj["scope"].contains("allow")) p.scope_allow = pj["scope"]["allow"];
                    if (pj["scope"].contains("deny")) p.scope_deny = pj["scope"]["deny"];
                }
                if (!m.permissions.emplace(p.identifier, p).second)
                    die(m.key + ": permission \"" + p.identifier + "\" defined twice");
            }
        }
        if (mj.contains("default"))
            m.default_set = PermissionSet{"default", "", string_list(mj["default"], m.key + ".default")};
        if (!d.manifests.emplace(m.key, std::move(m)).second) die("manifest \"" + mj.at("key").get<std::string>() + "\" defined twice");
    }
    return d;
}

std::vector<Capability> read_capabilities(const json& doc) {
    std::vector<Capability> caps;
    for (const auto& cj : doc.at("capabilities")) {
        check_keys(cj, {"identifier", "webviews", "windows", "local", "remote", "grants"}, "capability");
        Capability c;
        c.identifier = cj.at("identifier").get<std::string>();
        c.webviews = string_list(cj.at("webviews"), c.identifier);
        c.windows = string_list(cj.at("windows"), c.identifier);
        c.local = cj.at("local").get<bool>();
        c.remote = string_list(cj.at("remote"), c.identifier);
        for (const auto& gj : cj.at("grants")) {
            check_keys(gj, {"permission", "scope"}, c.identifier + ".grants");
            Capability::Grant g;
            g.reference = gj.at("permission").get<std::string>();
            if (gj.contains("scope")) {
                check_keys(gj["scope"], {"allow", "deny"}, c.identifier + "." + g.reference);
                Scope s;
                if (gj["scope"].contains("allow")) s.allow = gj["scope"]["allow"];
                if (gj["scope"].contains("deny")) s.deny = gj["scope"]["deny"];
                g.scope = s;
            }
            c.grants.push_back(std::move(g));
        }
        caps.push_back(std::move(c));
    }
    return caps;
}

// Splits "manifest:identifier" at its last colon; a bare identifier belongs to `base`.
std::pair<std::string, std::string> split_reference(const std::string& reference, const std::string& base) {
    auto colon = reference.rfind(':');
    if (colon == std::string::npos) return {base, reference};
    return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// Expands a permission or permission set into the permissions it stands for.
void resolve(const Data& d, const std::string& reference, const std::string& base,
             std::vector<std::pair<std::string, const Permission*>>& out, int depth = 0) {
    if (depth > 16) die("permission set cycle at \"" + reference + "\"");
    auto [key, id] = split_reference(reference, base);
    auto mit = d.manifests.find(key);
    if (mit == d.manifests.end()) die("reference \"" + reference + "\" names no manifest");
    const Manifest& m = mit->second;
    const PermissionSet* set = nullptr;
    if (id == "default" && m.default_set) set = &*m.default_set;
    else if (auto sit = m.sets.find(id); sit != m.sets.end()) set = &sit->second;
    if (set) {
        for (const auto& member : set->members) resolve(d, member, key, out, depth + 1);
        return;
    }
    auto pit = m.permissions.find(id);
    if (pit == m.permissions.end()) die("reference \"" + reference + "\" names no permission of \"" + key + "\"");
    out.emplace_back(key, &pit->second);
}

std::string command_key(const std::string& manifest, const std::string& app_key, const std::string& command) {
    if (manifest == app_key) return command;
    std::string area = manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
    return "plugin:" + area + "|" + command;
}

struct Resolved {
    std::map<std::string, std::vector<Entry>> allowed;
    std::map<std::string, std::vector<Entry>> denied;
    std::map<std::uint64_t, Scope> command_scopes;
    std::map<std::string, Scope> global_scopes;
};

Resolved resolve_capabilities(const Data& d, const std::string& app_key, const std::vector<Capability>& caps) {
    Resolved r;
    std::uint64_t next_scope = 1;
    std::set<std::pair<std::string, std::string>> global_added;
    for (const auto& c : caps) {
        std::vector<std::string> contexts;
        if (c.local) contexts.emplace_back();
        for (const auto& p : c.remote) {
            if (p.empty()) die(c.identifier + ": empty remote pattern");
            contexts.push_back(p);
        }
        for (const auto& g : c.grants) {
            std::vector<std::pair<std::string, const Permission*>> leaves;
            resolve(d, g.reference, app_key, leaves);
            std::uint64_t scope_id = 0;
            if (g.scope) {
                scope_id = next_scope++;
                r.command_scopes[scope_id] = *g.scope;
            }
            for (const auto& [manifest, perm] : leaves) {
                if (perm->allow.empty() && perm->deny.empty()) {
                    if ((perm->scope_allow || perm->scope_deny) && global_added.emplace(manifest, perm->identifier).second) {
                        Scope& s = r.global_scopes[manifest];
                        if (perm->scope_allow)
                            for (const auto& v : *perm->scope_allow) s.allow.push_back(v);
                        if (perm->scope_deny)
                            for (const auto& v : *perm->scope_deny) s.deny.push_back(v);
                    }
                    continue;
                }
                if (perm->scope_allow || perm->scope_deny) die(perm->identifier + ": a command permission with a scope is not supported");
                for (const auto* list : {&perm->allow, &perm->deny}) {
                    auto& table = list == &perm->allow ? r.allowed : r.denied;
                    for (const auto& command : *list) {
                        auto& entries = table[command_key(manifest, app_key, command)];
                        for (const auto& ctx : contexts) entries.push_back(Entry{ctx, c.windows, c.webviews, scope_id});
                    }
                }
            }
        }
    }
    return r;
}

// C++ source helpers.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

class Writer {
public:
    std::string strings(const std::vector<std::string>& values) {
        if (values.empty()) return "{}";
        std::string name = "s_list_" + std::to_string(m_next++);
        m_out << "constexpr std::string_view " << name << "[] = {";
        for (std::size_t i = 0; i < values.size(); ++i) m_out << (i ? ", " : "") << quote(values[i]);
        m_out << "};\n";
        return name;
    }
    std::ostringstream& out() { return m_out; }

private:
    std::ostringstream m_out;
    int m_next = 0;
};

std::string json_text(const std::optional<json>& value) {
    if (!value) return "{}";
    return "std::string_view(R\"kfjson(" + value->dump() + ")kfjson\")";
}

std::string write_tables(const Data& d, const Resolved& r, const std::string& app_key) {
    Writer w;
    auto& o = w.out();
    o << "// Generated by tools/permgen from src/authority/permissions.json. Do not edit.\n";
    o << "#include \"generated_tables.hpp\"\n\nnamespace authority::tables {\nnamespace {\n\n";

    std::vector<std::string> manifest_rows;
    for (const auto& [key, m] : d.manifests) {
        std::vector<std::string> perm_rows;
        for (const auto& [id, p] : m.permissions) {
            perm_rows.push_back("{" + quote(id) + ", " + w.strings(p.allow) + ", " + w.strings(p.deny) + ", " +
                                json_text(p.scope_allow) + ", " + json_text(p.scope_deny) + "}");
        }
        std::string perms_name = "s_permissions_" + std::to_string(manifest_rows.size());
        o << "constexpr PermissionRow " << perms_name << "[] = {\n";
        for (const auto& row : perm_rows) o << "    " << row << ",\n";
        if (perm_rows.empty()) o << "    {},\n";
        o << "};\n";
        std::vector<std::string> set_rows;
        for (const auto& [id, s] : m.sets)
            set_rows.push_back("{" + quote(id) + ", " + quote(s.description) + ", " + w.strings(s.members) + "}");
        std::string sets_name = "{}";
        if (!set_rows.empty()) {
            sets_name = "s_sets_" + std::to_string(manifest_rows.size());
            o << "constexpr SetRow " << sets_name << "[] = {\n";
            for (const auto& row : set_rows) o << "    " << row << ",\n";
            o << "};\n";
        }
        std::string default_row = "{}";
        if (m.default_set)
            default_row = "{" + quote(m.default_set->identifier) + ", " + quote(m.default_set->description) + ", " +
                          w.strings(m.default_set->members) + "}";
        std::string perms_span = perm_rows.empty() ? "{}" : "std::span<const PermissionRow>(" + perms_name + ")";
        manifest_rows.push_back("{" + quote(key) + ", " + (m.default_set ? "true" : "false") + ", " + default_row +
                                ", " + perms_span + ", " + sets_name + "}");
    }
    o << "\nconstexpr ManifestRow s_manifests[] = {\n";
    for (const auto& row : manifest_rows) o << "    " << row << ",\n";
    o << "};\n\n";

    auto write_entries = [&](const std::map<std::string, std::vector<Entry>>& table, const std::string& name) {
        std::vector<std::string> rows;
        for (const auto& [key, entries] : table)
            for (const auto& e : entries)
                rows.push_back("{" + quote(key) + ", " + quote(e.remote) + ", " + w.strings(e.windows) + ", " +
                               w.strings(e.webviews) + ", " + std::to_string(e.scope_id) + "u}");
        o << "constexpr EntryRow " << name << "[] = {\n";
        for (const auto& row : rows) o << "    " << row << ",\n";
        if (rows.empty()) o << "    {},\n";
        o << "};\n";
        return rows.size();
    };
    std::size_t allowed_count = write_entries(r.allowed, "s_allowed");
    std::size_t denied_count = write_entries(r.denied, "s_denied");

    o << "constexpr ScopeRow s_command_scopes[] = {\n";
    for (const auto& [id, s] : r.command_scopes)
        o << "    {" << id << "u, " << json_text(s.allow) << ", " << json_text(s.deny) << "},\n";
    if (r.command_scopes.empty()) o << "    {},\n";
    o << "};\n";
    o << "constexpr GlobalScopeRow s_global_scopes[] = {\n";
    for (const auto& [key, s] : r.global_scopes)
        o << "    {" << quote(key) << ", " << json_text(s.allow) << ", " << json_text(s.deny) << "},\n";
    if (r.global_scopes.empty()) o << "    {},\n";
    o << "};\n";

    o << "\n} // namespace\n\n";
    o << "const std::string_view application_manifest_key = " << quote(app_key) << ";\n";
    o << "const std::span<const ManifestRow> manifests(s_manifests);\n";
    o << "const std::span<const EntryRow> allowed(s_allowed, " << allowed_count << ");\n";
    o << "const std::span<const EntryRow> denied(s_denied, " << denied_count << ");\n";
    o << "const std::span<const ScopeRow> command_scopes(s_command_scopes, " << r.command_scopes.size() << ");\n";
    o << "const std::span<const GlobalScopeRow> global_scopes(s_global_scopes, " << r.global_scopes.size() << ");\n";
    o << "\n} // namespace authority::tables\n";
    return o.str();
}

std::string write_command_list(const Data& d) {
    std::ostringstream o;
    o << "// Generated by tools/permgen from src/authority/permissions.json. Do not edit.\n";
    o << "// The application commands in permission-set order with their dispatch road.\n#pragma once\n\n";
    o << "#define KF_APPLICATION_COMMANDS(X) \\\n";
    for (const auto& [name, road] : d.app_commands) o << "    X(" << name << ", " << road << ") \\\n";
    o << "\n";
    return o.str();
}

void write_if_changed(const std::string& path, const std::string& text) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream old;
            old << in.rdbuf();
            if (old.str() == text) return;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) die("cannot write " + path);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: permgen <permissions.json> <tables.cpp> <application_commands.hpp>");
    std::ifstream in(argv[1]);
    if (!in) die(std::string("cannot read ") + argv[1]);
    json doc;
    try {
        doc = json::parse(in);
        check_keys(doc, {"about", "application", "manifests", "capabilities"}, "document");
        Data d = read_manifests(doc);
        const std::string app_key = doc.at("application").at("key").get<std::string>();
        auto caps = read_capabilities(doc);
        // Every member of every set must resolve, whether a capability grants it or not.
        for (const auto& [key, m] : d.manifests) {
            std::vector<std::pair<std::string, const Permission*>> sink;
            if (m.default_set)
                for (const auto& member : m.default_set->members) resolve(d, member, key, sink);
            for (const auto& [id, s] : m.sets)
                for (const auto& member : s.members) resolve(d, member, key, sink);
        }
        Resolved r = resolve_capabilities(d, app_key, caps);
        write_if_changed(argv[2], write_tables(d, r, app_key));
        write_if_changed(argv[3], write_command_list(d));
    } catch (const json::exception& e) {
        die(std::string("bad permission data: ") + e.what());
    }
    return 0;
}
