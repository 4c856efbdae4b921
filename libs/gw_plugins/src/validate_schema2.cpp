// The checks of the contribution kinds that schema 2 added: list sizes, hooks, fence
// renderers, viewers, link handlers, the URI handler, slash commands, MCP servers, skills,
// subagents, agents, the gateway platforms they need, connections, context items, context
// keys and events, and under schema 2 the client platforms of client-side kinds. Every
// problem is one issue; nothing stops the run.
#include "gw_plugins/manifest.hpp"

#include "gw_plugins/checks.hpp"

#include "ascii.hpp"
#include "unicode.hpp"
#include "validation.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <variant>

namespace manifest {

namespace {

using detail::at;
using detail::entry_point;
using detail::package_path;
using detail::one_of;
using detail::title;

// In the order the policy message lists them.
constexpr std::array<std::string_view, 8> POLICY_HOOKS = {
    "session.start",          "prompt.before",       "approval.policy",  "tool.before",
    "session.archive.before", "session.fork.before", "pr.create.before", "merge.before",
};

// Includes all the POLICY_HOOKS. A new policy hook has to be added to both lists: hooks() would
// otherwise report it as unknown, or refuse its policy.
constexpr std::array<std::string_view, 22> HOOKS = {
    "session.start",          "session.end",           "prompt.before",       "approval.policy",
    "tool.before",            "tool.after",            "turn.after",          "turn.stop",
    "stream",                 "attention",             "subagent.start",      "subagent.end",
    "compaction.start",       "compaction.end",        "session.archive.before", "session.archive.after",
    "session.fork.before",    "session.fork.after",    "pr.create.before",    "pr.create.after",
    "merge.before",           "merge.after",
};

constexpr std::string_view NOT_DEVICE = "must be client or gateway";

// ASCII letters only, whatever the locale, unlike std::isalpha.
bool is_alpha(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// Counts Unicode scalars, for text that people read; bytes() below counts bytes. "é" is one
// character here and two bytes there.
bool characters(std::string_view text, std::size_t min, std::size_t max) {
    auto n = unicode::scalar_count(text);
    return n >= min && n <= max;
}

bool bytes(std::string_view text, std::size_t min, std::size_t max) { return text.size() >= min && text.size() <= max; }

// `min` to `max` bytes: a first byte that `first` admits, then bytes that `rest` admits.
template <class First, class Rest>
bool word(std::string_view text, std::size_t min, std::size_t max, First first, Rest rest) {
    // The size test guards text[0], which holds only while min is at least 1, as it is for the
    // callers here.
    if (text.size() < min || text.size() > max || !first(text[0])) return false;
    return std::all_of(text.begin() + 1, text.end(), rest);
}

// Allows a digit at the start and some punctuation after it: "c++" and "c#" pass, while "C" and
// "#c" don't.
bool is_fence_language(std::string_view s) {
    auto first = [](char c) { return is_lower(c) || is_digit(c); };
    return word(s, 1, 32, first, [&](char c) { return first(c) || std::string_view("#+-._").find(c) != std::string_view::npos; });
}

bool is_slash_name(std::string_view s) {
    return word(s, 1, 48, is_lower, [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// At least two bytes, so a single letter is no scheme. A well-formed scheme still fails if it is
// in RESERVED_SCHEMES.
bool is_owned_scheme(std::string_view s) {
    bool form = word(s, 2, 32, is_lower,
                     [](char c) { return is_lower(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
    return form && !one_of(RESERVED_SCHEMES, s);
}

// Letters of either case, digits and hyphens: "X-Api-Key" passes and "x_key" doesn't.
bool is_header_name(std::string_view s) {
    return bytes(s, 1, 64) && std::all_of(s.begin(), s.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-'; });
}

// The sizes are compared first because std::equal, given only the start of the second text, reads
// as many bytes there as the first one has.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Used for link handlers and for the links of context items. The count is reported at the list and
// each bad pattern at its index.
void link_patterns(Validator& v, const Strings& patterns, const std::string& path) {
    if (patterns.empty() || patterns.size() > 16) v.issue(path, "must list 1-16 patterns");
    for (std::size_t j = 0; j < patterns.size(); ++j)
        if (!is_link_pattern(patterns[j])) v.issue(at(path, j), "must be a canonical https URL pattern");
}

void https(Validator& v, std::string_view url, const std::string& path) {
    if (!is_https_url(url)) v.issue(path, "must be an https URL");
}

// A value met again in a set shared across entries: reported each time, at the entry that
// repeats it.
bool repeated(std::set<std::string>& seen, const std::string& value) { return !seen.insert(value).second; }

// The counterpart of list_sizes for the kinds of schema 2, with inclusive limits: 8 agents pass, 9
// give one issue. Entries past a limit are still checked by the later steps.
void schema2_list_sizes(Validator& v, const Contributes& c) {
    const std::array<std::tuple<std::string_view, std::size_t, std::size_t>, 13> lists = {{
        {"hooks", c.hooks.size(), 64},
        {"fenceRenderers", c.fence_renderers.size(), 32},
        {"viewers", c.viewers.size(), 32},
        {"linkHandlers", c.link_handlers.size(), 32},
        {"slashCommands", c.slash_commands.size(), 64},
        {"mcpServers", c.mcp_servers.size(), 16},
        {"skills", c.skills.size(), 64},
        {"subagents", c.subagents.size(), 32},
        {"agents", c.agents.size(), 8},
        {"connections", c.connections.size(), 16},
        {"contextItems", c.context_items.size(), 16},
        {"contextKeys", c.context_keys.size(), 64},
        {"events", c.events.size(), 64},
    }};
    for (const auto& [kind, size, limit] : lists)
        if (size > limit) v.issue(at("contributes", kind), "at most " + std::to_string(limit) + " entries");
}

// Hooks run in the gateway, so each needs its entry point, and its platforms are compared with the
// gateway's.
void hooks(Validator& v, const PartContext& context, const std::vector<Hook>& hooks) {
    // Joins the policy hooks with commas once, before the loop, for use in the message below.
    std::string policies;
    for (auto name : POLICY_HOOKS) {
        if (!policies.empty()) policies += ", ";
        policies += name;
    }
    for (std::size_t i = 0; i < hooks.size(); ++i) {
        const auto& h = hooks[i];
        auto e = at("contributes.hooks", i);
        if (!one_of(HOOKS, h.hook)) v.issue(e + ".hook", "unknown hook");
        entry_point(v, context, Realm::gateway, e + ".hook");
        // An unknown hook that also asks for a policy gets both issues, since POLICY_HOOKS can't
        // contain its name.
        if (h.policy && !one_of(POLICY_HOOKS, h.hook))
            v.issue(e + ".policy", "'" + h.hook + "' can't be a policy (policies decide: " + policies + ")");
        if (h.reads) {
            // A set drops repeated fields, so a smaller size reveals them: two equal fields leave
            // a set of one against a list of two. However many repeats there are, the hook gets
            // one issue.
            std::set<HookRead> reads(h.reads->begin(), h.reads->end());
            if (reads.size() != h.reads->size()) v.issue(e + ".reads", "lists a field twice");
        }
        context.narrow(v, e, Realm::gateway, h.platforms);
    }
}

void fence_renderers(Validator& v, const PartContext& context, std::vector<FenceRenderer>& renderers) {
    // Shared by all the renderers, so a language is caught whether one renderer lists it twice or
    // two renderers claim it.
    std::set<std::string> languages;
    for (std::size_t i = 0; i < renderers.size(); ++i) {
        auto& r = renderers[i];
        auto e = at("contributes.fenceRenderers", i);
        // Runs before the .html test, which therefore looks at the normalized path.
        package_path(v, r.entry, e + ".entry");
        if (!r.entry.ends_with(".html")) v.issue(e + ".entry", "a fence renderer needs an .html entry");
        if (r.languages.empty() || r.languages.size() > 32) v.issue(e + ".languages", "must list 1-32 languages");
        for (std::size_t j = 0; j < r.languages.size(); ++j) {
            const auto& language = r.languages[j];
            if (!is_fence_language(language)) v.issue(at(e + ".languages", j), "must be a lowercase fence language");
            if (repeated(languages, language)) v.issue(e + ".languages", "'" + language + "' is rendered twice");
        }
        context.narrow(v, e, Realm::client, r.platforms);
    }
}

// An absent list passes, as the caller decides whether one is needed; a present but empty list is
// reported. The check passed in tests one entry, which lets extensions and MIME types share the
// code.
template <class Check>
void match_list(Validator& v, const std::optional<Strings>& list, const std::string& path, Check check) {
    if (!list) return;
    if (list->empty() || list->size() > 32) v.issue(path, "must list 1-32 entries");
    for (std::size_t j = 0; j < list->size(); ++j)
        if (!check((*list)[j])) v.issue(at(path, j), "is not a lowercase extension or MIME type");
}

// Viewers run in the client, so their platforms are narrowed there. The entry path is normalized
// in place before its .html ending is tested.
void viewers(Validator& v, const PartContext& context, std::vector<Viewer>& viewers, bool resources_write) {
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        auto& viewer = viewers[i];
        auto e = at("contributes.viewers", i);
        title(v, viewer.title, e + ".title");
        package_path(v, viewer.entry, e + ".entry");
        const auto& match = viewer.match;
        // Either list is enough; the issue arises only when both are absent.
        if (!match.extensions && !match.mime_types) v.issue(e + ".match", "must name extensions or mimeTypes");
        match_list(v, match.extensions, e + ".match.extensions", is_extension);
        match_list(v, match.mime_types, e + ".match.mimeTypes", is_mime_type);
        if (!viewer.entry.ends_with(".html")) v.issue(e + ".entry", "a viewer needs an .html entry");
        // An absent edit counts as false, so a viewer that only displays doesn't need the
        // permission.
        if (viewer.edit.value_or(false) && !resources_write)
            v.issue(e + ".edit", "an editing viewer needs the client permission resources.write");
        context.narrow(v, e, Realm::client, viewer.platforms);
    }
}

void link_handlers(Validator& v, const PartContext& context, const std::vector<LinkHandler>& handlers) {
    for (std::size_t i = 0; i < handlers.size(); ++i) {
        const auto& h = handlers[i];
        auto e = at("contributes.linkHandlers", i);
        title(v, h.title, e + ".title");
        link_patterns(v, h.patterns, e + ".patterns");
        // A link handler has no handler member to choose a realm: it belongs to the client, and a
        // missing entry point is reported at the entry itself.
        entry_point(v, context, Realm::client, e);
        context.narrow(v, e, Realm::client, h.platforms);
    }
}

// A manifest has at most one URI handler, so the path carries no index. The device realm is
// refused first, which leaves entry_point to deal with client or gateway.
void uri_handler(Validator& v, const PartContext& context, const std::optional<UriHandler>& handler) {
    if (!handler) return;
    constexpr std::string_view path = "contributes.uriHandler.handler";
    if (handler->handler == Realm::device) v.issue(path, std::string(NOT_DEVICE));
    else entry_point(v, context, handler->handler, path);
}

// An entry takes one of two shapes: a prompt has a handler and no command, the other kind a
// command and no handler. A member of the wrong shape is reported without ending the entry's
// checks. A missing or unusable required one ends them, because no realm is then known to narrow
// the platforms against.
void slash_commands(Validator& v, const PartContext& context, const std::vector<SlashCommand>& slash,
                    const std::vector<Command>& commands) {
    std::map<std::string_view, Realm> command_realms;
    // If two commands share an id, the later one's realm is used; the duplicate itself is reported
    // by check_contribution_ids.
    for (const auto& cmd : commands) command_realms.insert_or_assign(cmd.id, cmd.handler);
    std::set<std::string> names;
    for (std::size_t i = 0; i < slash.size(); ++i) {
        const auto& s = slash[i];
        auto e = at("contributes.slashCommands", i);
        if (!is_slash_name(s.name)) v.issue(e + ".name", "must be a lowercase word");
        if (repeated(names, s.name)) v.issue(e + ".name", "'/" + s.name + "' is declared twice");
        if (!characters(s.description, 1, 500)) v.issue(e + ".description", "must be 1-500 characters");
        if (s.argument_hint && !characters(*s.argument_hint, 1, 64))
            v.issue(e + ".argumentHint", "must be 1-64 characters");
        if (s.kind == SlashKind::prompt) {
            if (s.command) v.issue(e + ".command", "a prompt slash command has a handler, not a command");
            if (!s.handler) {
                v.issue(e + ".handler", "a prompt slash command needs a handler");
                continue;
            }
            // A prompt can't be handled on a device. The continue avoids further issues about a
            // realm that is refused anyway.
            if (*s.handler == Realm::device) {
                v.issue(e + ".handler", std::string(NOT_DEVICE));
                continue;
            }
            entry_point(v, context, *s.handler, e + ".handler");
            context.narrow(v, e, *s.handler, s.platforms);
        } else {
            if (s.handler) v.issue(e + ".handler", "a command slash command runs its command's handler");
            if (!s.command) {
                v.issue(e + ".command", "a command slash command needs a command");
                continue;
            }
            // The realm comes from the command that the entry names, so a device command is
            // accepted here although a prompt's device handler isn't.
            auto found = command_realms.find(*s.command);
            if (found == command_realms.end()) {
                v.issue(e + ".command", "'" + *s.command + "' is not a declared command");
                continue;
            }
            context.narrow(v, e, found->second, s.platforms);
        }
    }
}

// The servers are mutable because a command that runs a packaged file has its path normalized and
// the server is marked as running one.
void mcp_servers(Validator& v, std::vector<McpServer>& servers, const std::vector<std::string_view>& programs) {
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto& server = servers[i];
        auto e = at("contributes.mcpServers", i);
        title(v, server.title, e + ".title");
        // The two flags are equal when both members are present or both absent, and either case is
        // wrong. With both present, each is still checked below.
        if (server.command.has_value() == server.url.has_value()) v.issue(e, "needs exactly one of command or url");
        if (server.url) https(v, *server.url, e + ".url");
        if (!server.command) continue;
        auto& command = *server.command;
        // Count and lengths are folded into one result, so a command with several bad arguments
        // gets a single issue.
        bool sized = !command.empty() && command.size() <= 64 &&
                     std::all_of(command.begin(), command.end(), [](const std::string& a) { return bytes(a, 1, 1024); });
        if (!sized) v.issue(e + ".command", "must be 1-64 arguments of 1-1024 characters");
        // An empty command was reported just above; front() on an empty vector would be undefined.
        if (command.empty()) continue;
        // A reference, not a copy, so that the normalized path is written back into the command.
        auto& program = command.front();
        // A slash marks a file within the package: "bin/server" is checked as a package path,
        // whereas a bare "server" must be among the manifest's declared programs.
        if (program.find('/') != std::string::npos) {
            package_path(v, program, e + ".command.0");
            server.runs_package_file = true;
        } else if (std::find(programs.begin(), programs.end(), program) == programs.end())
            v.issue(e + ".command.0", "'" + program + "' is not a declared program");
    }
}

// The label, icon and gateway entry point are checked for all agents, the rest only when a setup
// is present. Most setup members are optional, and an absent one is skipped.
void agent(Validator& v, const PartContext& context, Agent& a, std::size_t i) {
    auto e = at("contributes.agents", i);
    if (!characters(a.label, 1, 120)) v.issue(e + ".label", "must be 1-120 characters");
    if (a.icon) package_path(v, *a.icon, e + ".icon");
    entry_point(v, context, Realm::gateway, e);
    if (!a.setup) return;
    const auto& setup = *a.setup;
    auto s = e + ".setup";
    if (!detail::is_program_name(setup.bin)) v.issue(s + ".bin", "must be a program name (no path)");
    if (setup.version_args) {
        const auto& args = *setup.version_args;
        // Unlike the login command below, this list may be empty and may hold empty arguments;
        // only the upper limits are tested.
        if (args.size() > 16 || !std::all_of(args.begin(), args.end(), [](const std::string& x) { return x.size() <= 256; }))
            v.issue(s + ".versionArgs", "at most 16 arguments of 256 characters");
    }
    if (setup.min_version && !parse_version(*setup.min_version)) v.issue(s + ".minVersion", "must be a semantic version");
    if (setup.installers) {
        const auto& installers = *setup.installers;
        for (std::size_t j = 0; j < installers.size(); ++j) {
            auto base = at(s + ".installers", j);
            if (!detail::is_program_name(installers[j].tool)) v.issue(base + ".tool", "must be a program name (no path)");
            if (!bytes(installers[j].command, 1, 1024)) v.issue(base + ".command", "must be 1-1024 characters");
        }
        // Follows the loop, so issues about single installers come before the one about their
        // number.
        if (installers.size() > 8) v.issue(s + ".installers", "at most 8 entries");
    }
    if (setup.uninstall && !bytes(setup.uninstall->command, 1, 1024))
        v.issue(s + ".uninstall.command", "must be 1-1024 characters");
    if (setup.login) {
        const auto& command = setup.login->command;
        // The size test stands apart from all_of because all_of is true for an empty list, which
        // would let an empty command through.
        bool sized = !command.empty() && command.size() <= 32 &&
                     std::all_of(command.begin(), command.end(), [](const std::string& x) { return bytes(x, 1, 256); });
        if (!sized) v.issue(s + ".login.command", "must be 1-32 arguments of 1-256 characters");
    }
}

void connection(Validator& v, const Connection& c, std::size_t i) {
    auto e = at("contributes.connections", i);
    // Both kinds of connection have a title and hosts, so one generic lambda checks these for
    // either; what differs is handled after the visit.
    std::visit(
        [&](const auto& record) {
            title(v, record.title, e + ".title");
            if (record.hosts.empty() || record.hosts.size() > 32) v.issue(e + ".hosts", "must list 1-32 hosts");
            for (std::size_t j = 0; j < record.hosts.size(); ++j)
                if (!is_hostname(record.hosts[j])) v.issue(at(e + ".hosts", j), "must be a lowercase host name");
        },
        c);
    if (const auto* key = std::get_if<ApiKeyConnection>(&c)) {
        if (!is_header_name(key->header)) v.issue(e + ".header", "must be an HTTP header name");
        // Header names are compared without regard to case, so "Authorization" is accepted.
        if (key->scheme == ApiKeyScheme::bearer && !equals_ignoring_ascii_case(key->header, "authorization"))
            v.issue(e + ".scheme", "a bearer key is sent in the authorization header");
        if (key->setup_url) https(v, *key->setup_url, e + ".setupUrl");
        // Ends the API key case. Without it, the std::get below would throw, as the variant holds
        // the other alternative.
        return;
    }
    const auto& oauth = std::get<OAuth2Connection>(c);
    https(v, oauth.authorize_url, e + ".authorizeUrl");
    https(v, oauth.token_url, e + ".tokenUrl");
    if (oauth.device_authorization_url) https(v, *oauth.device_authorization_url, e + ".deviceAuthorizationUrl");
    if (!bytes(oauth.client_id, 1, 256)) v.issue(e + ".clientId", "must be 1-256 characters");
    if (oauth.scopes) {
        const auto& scopes = *oauth.scopes;
        // An empty scopes list passes, but an empty scope within it doesn't.
        if (scopes.size() > 64 || !std::all_of(scopes.begin(), scopes.end(), [](const std::string& x) { return bytes(x, 1, 256); }))
            v.issue(e + ".scopes", "at most 64 scopes of 1-256 characters");
    }
    // An absent exchange counts as direct and an absent pkce as false, so a connection that leaves
    // out both is reported.
    if (oauth.exchange.value_or(Exchange::direct) != Exchange::vantorel && !oauth.pkce.value_or(false))
        v.issue(e + ".pkce", "a direct exchange is a public client: it needs pkce: true");
}

void context_items(Validator& v, const PartContext& context, const std::vector<ContextItem>& items) {
    // Shared by all items: a scheme has one owner within the manifest, and the later claim is the
    // one reported.
    std::set<std::string> owned;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        auto e = at("contributes.contextItems", i);
        title(v, item.title, e + ".title");
        if (item.schemes.empty() || item.schemes.size() > 8) v.issue(e + ".schemes", "must list 1-8 schemes");
        for (std::size_t j = 0; j < item.schemes.size(); ++j) {
            const auto& scheme = item.schemes[j];
            if (!is_owned_scheme(scheme))
                v.issue(at(e + ".schemes", j), "must be a lowercase URI scheme the host doesn't reserve");
            if (repeated(owned, scheme)) v.issue(e + ".schemes", "'" + scheme + "' is owned twice");
        }
        if (item.links) link_patterns(v, *item.links, e + ".links");
        if (item.handler == Realm::device) v.issue(e + ".handler", std::string(NOT_DEVICE));
        else entry_point(v, context, item.handler, e + ".handler");
    }
}

// Works for entries with an optional description, here context keys and events. Leaving it out
// passes, while a present but empty one is reported.
template <class T>
void descriptions(Validator& v, const std::vector<T>& entries, std::string_view kind) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& d = entries[i].description;
        if (d && !characters(*d, 1, 500))
            v.issue(at(at("contributes", kind), i) + ".description", "must be 1-500 characters");
    }
}

} // namespace

// Runs the numbered steps in order for manifests of any schema version. The contributions are
// mutable because package paths are normalized and MCP servers may be marked as running a package
// file. The programs are views that must stay valid during the call.
void validate_schema2(Validator& v, Contributes& c, const PartContext& context, bool schema2,
                      const std::vector<std::string_view>& programs, bool resources_write) {
    schema2_list_sizes(v, c);                                  // 1
    hooks(v, context, c.hooks);                                // 2
    fence_renderers(v, context, c.fence_renderers);            // 3
    viewers(v, context, c.viewers, resources_write);           // 4
    link_handlers(v, context, c.link_handlers);                // 5
    uri_handler(v, context, c.uri_handler);                    // 6
    slash_commands(v, context, c.slash_commands, c.commands);  // 7
    mcp_servers(v, c.mcp_servers, programs);                   // 8
    for (std::size_t i = 0; i < c.skills.size(); ++i) {        // 9
        auto e = at("contributes.skills", i);
        // A skill may go without a title, whereas a subagent's title is checked in all cases.
        if (c.skills[i].title) title(v, *c.skills[i].title, e + ".title");
        package_path(v, c.skills[i].path, e + ".path");
    }
    for (std::size_t i = 0; i < c.subagents.size(); ++i) {     // 10
        auto e = at("contributes.subagents", i);
        title(v, c.subagents[i].title, e + ".title");
        package_path(v, c.subagents[i].path, e + ".path");
    }
    for (std::size_t i = 0; i < c.agents.size(); ++i) agent(v, context, c.agents[i], i);  // 11
    // Looks at whether the gateway list is declared at all; a declared but empty list doesn't
    // enter here. Each kind in use gets one issue, however many entries it has.
    if (!context.gateway) {                                    // 12
        const std::array<std::pair<std::string_view, bool>, 5> gateway_kinds = {{
            {"hooks", !c.hooks.empty()},
            {"mcpServers", !c.mcp_servers.empty()},
            {"skills", !c.skills.empty()},
            {"subagents", !c.subagents.empty()},
            {"agents", !c.agents.empty()},
        }};
        for (const auto& [kind, present] : gateway_kinds)
            if (present) v.issue(at("contributes", kind), "needs platforms.gateway");
    }
    for (std::size_t i = 0; i < c.connections.size(); ++i) connection(v, c.connections[i], i);  // 13
    context_items(v, context, c.context_items);                // 14
    descriptions(v, c.context_keys, "contextKeys");            // 15
    descriptions(v, c.events, "events");                       // 16
    // The list includes kinds that schema 1 already had, such as views and themes, so the test of
    // schema2 keeps older manifests without client platforms from being reported.
    if (schema2 && !context.client) {                          // 17
        const std::array<std::pair<std::string_view, bool>, 6> client_kinds = {{
            {"views", !c.views.empty()},
            {"themes", !c.themes.empty()},
            {"renderers", !c.renderers.empty()},
            {"fenceRenderers", !c.fence_renderers.empty()},
            {"viewers", !c.viewers.empty()},
            {"linkHandlers", !c.link_handlers.empty()},
        }};
        for (const auto& [kind, present] : client_kinds)
            if (present) v.issue(at("contributes", kind), "needs platforms.client");
    }
}

} // namespace manifest
