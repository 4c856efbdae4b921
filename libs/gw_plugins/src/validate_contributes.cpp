// The contribution checks of a manifest: list sizes, ids, then each schema-1 kind entry by
// entry (the view rules included), normalizing the package paths they accept, and last
// the schema-2 kinds. Every problem is one issue; nothing stops the run.
#include "gw_plugins/manifest.hpp"

#include "gw_plugins/checks.hpp"

#include "ascii.hpp"
#include "unicode.hpp"
#include "validation.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <variant>

namespace manifest {

namespace {

using detail::at;
using detail::package_path;
using detail::one_of;
using detail::title;

// Membership has two effects in validate_contributes: a verified package listed here may use host
// slots, and it doesn't count as official, so its component views and renderers need not declare
// trust.
constexpr std::array<std::string_view, 13> CORE_BUILT_INS = {
    "kestrafin.usage",     "kestrafin.goals",      "kestrafin.agents",       "kestrafin.issues",
    "kestrafin.changes",   "kestrafin.devices",    "kestrafin.composer",     "kestrafin.terminal",
    "kestrafin.worktrees", "kestrafin.navigation", "kestrafin.conversation", "kestrafin.default-theme",
    "kestrafin.ports-preview",
};

// The locations a menu may be attached to. An entry under another name is reported, but its items
// are still checked.
constexpr std::array<std::string_view, 7> MENU_LOCATIONS = {
    "view.title",      "view.context",     "commandPalette",    "session.actions",
    "session.toolbar", "composer.actions", "workspace.actions",
};

// Pairs each host slot with the context it provides, which a view mounted there must declare: a
// view in session.dock needs the session context, one in shell.screen the global one. view_rules
// looks here only for verified core built-ins.
constexpr std::array<std::pair<std::string_view, ViewContext>, 15> HOST_SLOTS = {{
    {"conversation.find", ViewContext::session},
    {"conversation.jumpToLatest", ViewContext::session},
    {"session.changes", ViewContext::session},
    {"options.sandboxes", ViewContext::global},
    {"session.dock", ViewContext::session},
    {"options.agents", ViewContext::global},
    {"session.sidePanel", ViewContext::session},
    {"shell.statusBar", ViewContext::global},
    {"shell.screen", ViewContext::global},
    {"navigation.projectWorktrees", ViewContext::workspace},
    {"newChat.worktreeControl", ViewContext::workspace},
    {"worktrees.diffReview", ViewContext::workspace},
    {"session.terminalDrawer", ViewContext::session},
    {"session.terminalToggle", ViewContext::session},
    {"terminal.pane", ViewContext::global},
}};

// Regions work like the slots above but are open to all packages. A component view is accepted in
// settings alone.
constexpr std::array<std::pair<std::string_view, ViewContext>, 5> REGIONS = {{
    {"sidePanel", ViewContext::session},
    {"dock", ViewContext::session},
    {"screen", ViewContext::global},
    {"statusBar", ViewContext::global},
    {"settings", ViewContext::global},
}};

constexpr std::array<std::string_view, 4> VIEW_CAPABILITIES = {"camera", "clipboard", "microphone", "notifications"};

constexpr std::string_view TITLE_LENGTH = "must be 1-120 characters";
// Shared by view_rules and renderers, so that both report an unverified package's trust in the
// same words.
constexpr std::string_view BUNDLED_UNVERIFIED = "only verified built-in packages ship bundled trusted UI";

// Returns null for a name the table lacks, which lets callers tell an unknown name from a known
// one with another context. The pointer leads into the table itself, so the table must outlive it,
// as the constant tables here do.
template <std::size_t N>
const ViewContext* context_of(const std::array<std::pair<std::string_view, ViewContext>, N>& table,
                              std::string_view name) {
    // Bound by reference on purpose: with a copy, the returned address would point at a loop
    // variable that is gone.
    for (const auto& [n, context] : table)
        if (n == name) return &context;
    return nullptr;
}

// Counts Unicode scalars, not bytes, so 120 two-byte letters pass although they take 240 bytes.
bool title_like(std::string_view text) {
    auto n = unicode::scalar_count(text);
    return n >= 1 && n <= 120;
}

// The empty test comes first because word[0] needs a byte to read. "fix-2" passes; "2fix" and
// "Fix" don't, as the first byte must be a lowercase letter.
bool is_slash_word(std::string_view word) {
    if (word.empty() || word.size() > 48 || !is_lower(word[0])) return false;
    return std::all_of(word.begin(), word.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// The switch has no default, so a compiler can warn when a new Realm lacks a case; the last return
// covers values outside the enumerators.
bool has_entry(const PartContext& context, Realm realm) {
    switch (realm) {
    case Realm::client: return context.has_client_entry;
    case Realm::gateway: return context.has_gateway_entry;
    case Realm::device: return context.has_device_entry;
    }
    return false;
}

// Keeps an absent list apart from an empty one. PartContext::narrow depends on that: against an
// absent list it reports the missing platforms once, against an empty one it reports each name.
template <class E>
PartContext::Names names_of(const std::optional<std::vector<E>>& list) {
    if (!list) return std::nullopt;
    std::vector<std::string_view> out;
    for (auto p : *list) out.push_back(text(p));
    return out;
}

// What every step reads: the package's own values, derived once.
struct Package {
    // A view of the section's id, so a Package must not outlive the section it was made from.
    std::string_view id;
    bool verified = false;
    // Set for a verified package of schema 2 or later whose id starts with "kestrafin." and isn't
    // a core built-in. Such a package must declare trust on its component views and renderers.
    bool official = false;
    // Decided by the id alone, whether or not the package is verified; the slot rule therefore
    // tests both flags.
    bool core_built_in = false;
    PartContext context;
};

// Collects views of the ids in entry order, so that an index in the result is the entry's index in
// the manifest. The entries must stay in place while the result is used.
template <class T>
std::vector<std::string_view> ids_of(const std::vector<T>& entries) {
    std::vector<std::string_view> ids;
    for (const auto& e : entries) {
        // A Connection is a variant, so its id is reached by a visit. The explicit return type
        // matters: without it the lambda would return a copy of the id, and the stored view would
        // refer to a temporary.
        if constexpr (std::is_same_v<T, Connection>) ids.push_back(std::visit([](const auto& c) -> std::string_view { return c.id; }, e));
        else ids.push_back(e.id);
    }
    return ids;
}

// The limits are inclusive: 64 views pass and 65 give one issue for the list. Later steps still
// check each entry of a list that is too long. A new row needs the array's size raised with it.
void list_sizes(Validator& v, const Contributes& c) {
    const std::array<std::tuple<std::string_view, std::size_t, std::size_t>, 11> lists = {{
        {"commands", c.commands.size(), 256},
        {"keybindings", c.keybindings.size(), 256},
        {"views", c.views.size(), 64},
        {"themes", c.themes.size(), 64},
        {"settings", c.settings.size(), 256},
        {"contextProviders", c.context_providers.size(), 64},
        {"draftFilters", c.draft_filters.size(), 16},
        {"renderers", c.renderers.size(), 64},
        {"eventSubscriptions", c.event_subscriptions.size(), 64},
        {"jobs", c.jobs.size(), 64},
        {"tools", c.tools.size(), 64},
    }};
    for (const auto& [kind, size, limit] : lists)
        if (size > limit) v.issue(at("contributes", kind), "at most " + std::to_string(limit) + " entries");
}

// Covers the ids of the schema-2 kinds too, so validate_schema2 doesn't check them again.
// Keybindings, menus and slash commands are left out here. Ids are compared within one kind, so a
// command and a view may share one.
void contribution_ids(Validator& v, std::string_view plugin, const Contributes& c) {
    const std::array<std::pair<std::string_view, std::vector<std::string_view>>, 22> kinds = {{
        {"commands", ids_of(c.commands)},
        {"views", ids_of(c.views)},
        {"themes", ids_of(c.themes)},
        {"settings", ids_of(c.settings)},
        {"contextProviders", ids_of(c.context_providers)},
        {"draftFilters", ids_of(c.draft_filters)},
        {"renderers", ids_of(c.renderers)},
        {"eventSubscriptions", ids_of(c.event_subscriptions)},
        {"jobs", ids_of(c.jobs)},
        {"tools", ids_of(c.tools)},
        {"hooks", ids_of(c.hooks)},
        {"fenceRenderers", ids_of(c.fence_renderers)},
        {"viewers", ids_of(c.viewers)},
        {"linkHandlers", ids_of(c.link_handlers)},
        {"mcpServers", ids_of(c.mcp_servers)},
        {"skills", ids_of(c.skills)},
        {"subagents", ids_of(c.subagents)},
        {"agents", ids_of(c.agents)},
        {"connections", ids_of(c.connections)},
        {"contextItems", ids_of(c.context_items)},
        {"contextKeys", ids_of(c.context_keys)},
        {"events", ids_of(c.events)},
    }};
    for (const auto& [kind, ids] : kinds) check_contribution_ids(plugin, v, kind, ids);
}

// Takes the commands as mutable because an accepted icon path is normalized in place. The checks
// of an entry don't depend on each other, so one command can collect several issues.
void commands(Validator& v, const Package& pkg, std::vector<Command>& commands) {
    // Holds views of the slash words, which stay valid because the loop neither resizes the vector
    // nor changes those words.
    std::set<std::string_view> slash_words;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        auto& cmd = commands[i];
        auto p = at("contributes.commands", i);
        title(v, cmd.title, p + ".title");
        if (cmd.slash) {
            if (!is_slash_word(*cmd.slash))
                v.issue(p + ".slash", "must be a lowercase word (it is reached as /plugin:<publisher>.<word>)");
            // A malformed word is inserted as well, so its second use is reported both as
            // malformed and as mapped twice. The duplicate is reported at the later command.
            if (!slash_words.insert(*cmd.slash).second) v.issue(p + ".slash", "'" + *cmd.slash + "' is mapped twice");
        }
        if (cmd.category && !title_like(*cmd.category)) v.issue(p + ".category", std::string(TITLE_LENGTH));
        if (cmd.icon) package_path(v, *cmd.icon, p + ".icon");
        v.condition(p + ".enablement", cmd.enablement);
        // A handler needs the package to have an entry point in its realm: a device handler
        // without one gives "a device handler needs entrypoints.device".
        if (!has_entry(pkg.context, cmd.handler)) {
            std::string realm(text(cmd.handler));
            v.issue(p + ".handler", "a " + realm + " handler needs entrypoints." + realm);
        }
        if (cmd.remote_callable && cmd.handler != Realm::device)
            v.issue(p + ".remoteCallable", "only a device command can be remote-callable");
        // The command's platforms are measured against those of the realm that runs its handler,
        // not against all platforms of the package.
        pkg.context.narrow(v, p, cmd.handler, cmd.platforms);
    }
}

// The set holds the ids of this manifest's own commands, so a menu or keybinding can't name a
// command of another package.
void declared_command(Validator& v, const std::set<std::string_view>& declared, const std::string& command,
                      std::string_view path) {
    if (!declared.contains(command)) v.issue(path, "'" + command + "' is not a declared command");
}

// Reports at three levels: the location, the list under it, and the single item by its index. No
// level stops the next, so an unknown location still has its commands and conditions checked.
void menus(Validator& v, const Menus& menus, const std::set<std::string_view>& declared) {
    for (const auto& [location, items] : menus) {
        auto l = at("contributes.menus", location);
        if (!one_of(MENU_LOCATIONS, location)) v.issue(l, "unknown menu location");
        if (items.size() > 256) v.issue(l, "at most 256 entries");
        for (std::size_t j = 0; j < items.size(); ++j) {
            const auto& item = items[j];
            auto m = at(l, j);
            declared_command(v, declared, item.command, m + ".command");
            // The group is measured in bytes, unlike titles, which count Unicode scalars.
            if (item.group && item.group->size() > 64) v.issue(m + ".group", "at most 64 characters");
            v.condition(m + ".when", item.when);
        }
    }
}

void keybindings(Validator& v, const std::vector<Keybinding>& keybindings, const std::set<std::string_view>& declared) {
    constexpr std::string_view KEY_LENGTH = "must be 1-64 characters";
    // The length is in bytes. The same test serves the main key and the per-platform ones.
    auto key = [&](const std::string& k, const std::string& path) {
        if (k.empty() || k.size() > 64) v.issue(path, std::string(KEY_LENGTH));
    };
    for (std::size_t i = 0; i < keybindings.size(); ++i) {
        const auto& b = keybindings[i];
        auto k = at("contributes.keybindings", i);
        declared_command(v, declared, b.command, k + ".command");
        key(b.key, k + ".key");
        // Holds pointers to the optionals, to avoid copying the strings. In the loop below the
        // first star reaches the optional and the second its text, so an absent variant is skipped
        // while a present but empty one is reported. The name doubles as the last part of the
        // issue's path.
        const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> variants = {
            {{"mac", &b.mac}, {"win", &b.win}, {"linux", &b.linux}}};
        for (const auto& [name, value] : variants)
            if (*value) key(**value, at(k, name));
        v.condition(k + ".when", b.when);
    }
}

// The rules run one after another without an early return, so one view can gather several issues.
// A component view with trust from an unverified package, for instance, is reported at both trust
// and presentation. The view is mutable because its icon and entry paths may be normalized.
void view_rules(Validator& v, const Package& pkg, View& view, const std::string& base) {
    title(v, view.title, base + ".title");

    bool component = view.presentation == Presentation::component;
    auto trust = base + ".trust";
    // The first branch asks an official package for the missing trust; the second examines a trust
    // that is present. Trust is accepted only on a component view of a verified package, and a
    // view that fails on both counts gets two issues.
    if (pkg.official && component && !view.trust) {
        v.issue(trust, "an official integration's component view runs in the app's document: declare `trust: \"bundled\"`");
    } else if (view.trust) {
        if (!component) v.issue(trust, "only a verified built-in's component view is bundled trusted UI");
        if (!pkg.verified) v.issue(trust, std::string(BUNDLED_UNVERIFIED));
    }

    // Three states are told apart: absent passes, true is allowed, and a present false is an
    // issue.
    if (view.row) {
        if (!*view.row) v.issue(base + ".row", "row is `true` or absent");
        // An absent region also compares unequal to "settings", so a row on a view without a
        // region is reported too.
        if (view.region != "settings") v.issue(base + ".row", "only a settings view draws a row in Options → Integrations");
    }

    if (view.icon) package_path(v, *view.icon, base + ".icon");
    // Comes before the presentation rules, so the .html test below sees the path as normalized.
    if (view.entry) package_path(v, *view.entry, base + ".entry");

    // What entry means depends on the presentation: a native view must not have one, a webview
    // needs an .html file, and a component view needs a module, whose file extension isn't tested
    // here.
    switch (view.presentation) {
    case Presentation::native:
        if (view.entry) v.issue(base + ".entry", "a native view has no entry asset");
        break;
    case Presentation::webview:
        if (!view.entry || !view.entry->ends_with(".html")) v.issue(base + ".entry", "a webview needs an .html entry");
        break;
    case Presentation::component:
        if (!pkg.verified)
            v.issue(base + ".presentation", "'component' is available only to verified built-in packages");
        if (!view.entry) v.issue(base + ".entry", "a component view needs an entry module");
        break;
    }

    // Both conditions are tested, so an eager webview in a plugin with a client entry point gets
    // two issues at load.
    if (view.load == ViewLoad::eager) {
        if (!component) v.issue(base + ".load", "only bundled component views load eagerly");
        if (pkg.context.has_client_entry)
            v.issue(base + ".load", "a plugin with a client controller can't have eager views (activation is asynchronous)");
    }

    if (view.slot) {
        // For a package that isn't both verified and a core built-in the lookup is skipped and the
        // slot counts as unknown, even when its name is in HOST_SLOTS.
        const ViewContext* slot = pkg.verified && pkg.core_built_in ? context_of(HOST_SLOTS, *view.slot) : nullptr;
        if (!slot) {
            v.issue(base + ".slot", "unknown host slot");
        } else {
            if (!component) v.issue(base + ".slot", "only component views mount into host slots");
            if (view.context != *slot) v.issue(base + ".context", "slot '" + *view.slot + "' provides another context");
        }
    }

    // Applies only when both members are present: a preferred location without a list of allowed
    // ones passes, while one beside an empty list is reported.
    if (view.allowed_locations && view.preferred_location &&
        std::find(view.allowed_locations->begin(), view.allowed_locations->end(), *view.preferred_location) ==
            view.allowed_locations->end())
        v.issue(base + ".preferredLocation", "must be one of allowedLocations");
    if (view.allowed_locations && view.allowed_locations->size() > 4) v.issue(base + ".allowedLocations", "at most 4 entries");

    if (view.order && *view.order > 10000) v.issue(base + ".order", "at most 10000");

    if (view.region) {
        auto region = base + ".region";
        // The pointer declared in the condition is also in scope in the else branch, where it is
        // known not to be null.
        if (const ViewContext* context = context_of(REGIONS, *view.region); !context) {
            v.issue(region, "unknown region");
        } else {
            // These rules are independent. A component view in the region "dock" with the global
            // context gets two issues: component views belong in a slot or in settings, and dock
            // provides the session context.
            if (component && *view.region != "settings")
                v.issue(region, "a component view mounts into a slot or the settings region");
            if (view.slot) v.issue(region, "a view has a slot or a region, not both");
            if (view.role != ViewRole::auxiliary) v.issue(region, "only auxiliary views live in regions");
            if (view.context != *context)
                v.issue(base + ".context", "region '" + *view.region + "' provides another context");
        }
    }

    if (view.required_capabilities) {
        const auto& caps = *view.required_capabilities;
        auto path = base + ".requiredCapabilities";
        if (caps.size() > 32) v.issue(path, "at most 32 entries");
        // Checked even when the list is over its limit; each unknown name is reported at its own
        // index.
        for (std::size_t j = 0; j < caps.size(); ++j)
            if (!one_of(VIEW_CAPABILITIES, caps[j])) v.issue(at(path, j), "unknown capability '" + caps[j] + "'");
    }

    // Views are shown by the client, so their platforms are compared with the client's list.
    pkg.context.narrow(v, base, Realm::client, view.platforms);
    v.condition(base + ".when", view.when);
}

// Reading accepts any scalar as a default, so the match with the declared type is made here. It
// compares the variant's index with the number of the type, which ties the order of Scalar's
// alternatives to the order of the setting types: changing one without the other breaks the check.
void settings(Validator& v, const std::vector<Setting>& settings) {
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const auto& s = settings[i];
        auto base = at("contributes.settings", i);
        title(v, s.title, base + ".title");
        // The alternatives of a default are in the order of the types.
        if (s.default_value.index() != static_cast<std::size_t>(s.type))
            v.issue(base + ".default", "does not match the setting's type");
    }
}

void renderers(Validator& v, const Package& pkg, std::vector<Renderer>& renderers) {
    for (std::size_t i = 0; i < renderers.size(); ++i) {
        auto& r = renderers[i];
        auto base = at("contributes.renderers", i);
        package_path(v, r.entry, base + ".entry");
        // This rule and the next never fire together: the first needs an unverified package, and
        // an official one is always verified.
        if (r.trust && !pkg.verified) v.issue(base + ".trust", std::string(BUNDLED_UNVERIFIED));
        if (pkg.official && !r.trust)
            v.issue(base + ".trust",
                    "an official integration's renderer is drawn in the app's document: declare `trust: \"bundled\"`");
        if (r.content_types.empty() || r.content_types.size() > 32)
            v.issue(base + ".contentTypes", "must list 1-32 content types");
        // The parsed range is dropped; parsing serves only to show whether the text is a valid
        // range. An absent range passes.
        if (r.schema_range && !parse_range(*r.schema_range)) v.issue(base + ".schemaRange", "must be a semver range");
        pkg.context.narrow(v, base, Realm::client, r.platforms);
    }
}

} // namespace

// Gathers what the entry checks need from the section: the platform names of each realm, absent
// where the section declares none, and whether the realm has an entry point.
PartContext PartContext::of(const Kestrafin& section) {
    PartContext c;
    c.client = names_of(Platforms::client_platforms(section.platforms.client));
    c.gateway = names_of(section.platforms.gateway);
    c.device = names_of(section.platforms.device);
    c.has_client_entry = section.entrypoints.client.has_value();
    c.has_gateway_entry = section.entrypoints.gateway.has_value();
    c.has_device_entry = section.entrypoints.device.has_value();
    return c;
}

// Checks that an entry's own platforms are a subset of those the package declares for the realm.
// An entry without a list isn't narrowed and passes. With gateway platforms of linux alone, an
// entry listing linux and another name gets one issue, at index 1.
void PartContext::narrow(Validator& v, std::string_view path, Realm realm, const std::optional<Strings>& platforms) const {
    if (!platforms) return;
    auto base = at(path, "platforms");
    if (platforms->empty() || platforms->size() > 16) v.issue(base, "must list 1-16 platforms");
    const Names& listed = realm == Realm::client ? client : realm == Realm::gateway ? gateway : device;
    std::string realm_name(text(realm));
    // Without a declared list there is nothing to compare with, so one issue stands for all names.
    // The return also keeps the loop below from dereferencing an empty optional.
    if (!listed) {
        v.issue(base, "needs platforms." + realm_name);
        return;
    }
    for (std::size_t j = 0; j < platforms->size(); ++j) {
        const auto& name = (*platforms)[j];
        if (std::find(listed->begin(), listed->end(), name) == listed->end())
            v.issue(at(base, j), "'" + name + "' is not in platforms." + realm_name);
    }
}

// An id must be the plugin's id, a dot and a local name. For plugin "a.b" the id "a.b.run" has the
// right prefix, while "a.bc.run" lacks it because the prefix ends in a dot.
void check_contribution_ids(std::string_view plugin_id, Validator& v, std::string_view kind,
                            const std::vector<std::string_view>& ids) {
    // Created anew on each call, which limits the search for duplicates to one kind.
    std::set<std::string_view> seen;
    std::string prefix = std::string(plugin_id) + ".";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto id = ids[i];
        auto path = at("contributes." + std::string(kind), i) + ".id";
        // The order matters: substr throws when its start lies past the end, and starts_with has
        // by then shown that the id is at least as long as the prefix.
        bool ok = id.size() <= 128 && id.starts_with(prefix) && is_local_id(id.substr(prefix.size()));
        if (!ok) v.issue(path, "'" + std::string(id) + "' must be '" + std::string(plugin_id) + ".<name>'");
        // Malformed ids take part too, so a bad id used twice is reported as bad at both entries
        // and as a duplicate at the second.
        if (!seen.insert(id).second) v.issue(path, "duplicate id '" + std::string(id) + "'");
    }
}

// Derives the package's values once, then runs the numbered steps in a fixed order, which is also
// the order in which their issues are raised. The section is mutable because accepted paths are
// normalized in place. The views in pkg, programs and declared point into the section, so no step
// may resize its lists or change its ids.
void validate_contributes(Validator& v, Kestrafin& section, bool verified) {
    auto& c = section.contributes;
    Package pkg;
    pkg.id = section.id;
    pkg.verified = verified;
    pkg.core_built_in = one_of(CORE_BUILT_INS, section.id);
    // The schema test keeps manifests of schema 1 free of the demand to declare trust.
    pkg.official = verified && section.schema_version >= 2 && section.id.starts_with("kestrafin.") && !pkg.core_built_in;
    pkg.context = PartContext::of(section);
    // Names the first word of an MCP server's command may use; needed only by validate_schema2.
    std::vector<std::string_view> programs;
    for (const auto& p : section.programs) programs.push_back(p.program);
    const auto& client_permissions = section.permissions.client;
    // Looked up once here and handed on, because an editing viewer requires this client
    // permission.
    bool resources_write =
        std::find(client_permissions.begin(), client_permissions.end(), "resources.write") != client_permissions.end();

    list_sizes(v, c);                                  // 1
    contribution_ids(v, pkg.id, c);                    // 2
    commands(v, pkg, c.commands);                      // 3
    std::set<std::string_view> declared;               // 4
    // Takes in every command's id, even one that step 2 reported, so menus and keybindings that
    // refer to it don't add further issues.
    for (const auto& cmd : c.commands) declared.insert(cmd.id);
    menus(v, c.menus, declared);                       // 5
    keybindings(v, c.keybindings, declared);           // 6
    for (std::size_t i = 0; i < c.views.size(); ++i)   // 7
        view_rules(v, pkg, c.views[i], at("contributes.views", i));
    for (std::size_t i = 0; i < c.themes.size(); ++i) {  // 8
        auto base = at("contributes.themes", i);
        title(v, c.themes[i].label, base + ".label");
        package_path(v, c.themes[i].path, base + ".path");
    }
    settings(v, c.settings);                           // 9
    for (std::size_t i = 0; i < c.draft_filters.size(); ++i)  // 10
        title(v, c.draft_filters[i].title, at("contributes.draftFilters", i) + ".title");
    for (std::size_t i = 0; i < c.context_providers.size(); ++i) {  // 11
        auto base = at("contributes.contextProviders", i);
        title(v, c.context_providers[i].title, base + ".title");
        // A context provider without scopes is reported, unlike an absent platforms list, which
        // passes.
        if (c.context_providers[i].scopes.empty()) v.issue(base + ".scopes", "must list at least one scope");
    }
    renderers(v, pkg, c.renderers);                    // 12
    for (std::size_t i = 0; i < c.jobs.size(); ++i) {  // 13
        const auto& job = c.jobs[i];
        // An absent checkpoint version compares unequal to 0 and passes; an explicit 0 is
        // reported. If both versions are 0 the job still gets a single issue.
        if (job.input_schema_version == 0 || job.checkpoint_schema_version == 0u)
            v.issue(at("contributes.jobs", i), "schema versions start at 1");
    }
    for (std::size_t i = 0; i < c.tools.size(); ++i) {  // 14
        // Measured in bytes, so a description in a non-Latin script reaches 1024 sooner than its
        // count of characters suggests.
        auto size = c.tools[i].description.size();
        if (size < 1 || size > 1024) v.issue(at("contributes.tools", i) + ".description", "must be 1-1024 characters");
    }
    // A second pass over the context providers, apart from step 11, so the handler issues follow
    // those of the jobs and tools.
    for (std::size_t i = 0; i < c.context_providers.size(); ++i)  // 15
        if (c.context_providers[i].handler == Realm::device)
            v.issue(at("contributes.contextProviders", i) + ".handler", "must be client or gateway");
    // Runs for all schema versions. The flag made from schema_version switches on only the rule
    // about client platforms.
    validate_schema2(v, c, pkg.context, section.schema_version >= 2, programs, resources_write);  // 16
}

} // namespace manifest
