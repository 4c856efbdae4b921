// Caller classification, the device hop, argument summaries and the URL check.
#include "device/policy.hpp"

#include <core/json_write.hpp>
#include <core/unicode.hpp>
#include <core/utf8.hpp>

#include <array>

namespace device::policy {

namespace {

using core::json::Value;

// The member as a string, or none (absent, not an object, or not a string).
std::optional<std::string> string_member(const Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The pointer leads into the object passed in, so it must not outlive that object or a change to
// it.
const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

constexpr std::array<std::string_view, 4> LOCAL_REALMS = {"frame", "in_process", "worker", "device"};

// A hop is local only when it names this very plugin and one of the local realms. A missing or
// non-string field makes it foreign, so an incomplete hop never counts as the plugin's own.
bool foreign(const Value& hop, std::string_view plugin_id) {
    auto plugin = string_member(hop, "plugin");
    if (!plugin || *plugin != plugin_id) return true;
    auto realm = string_member(hop, "realm");
    if (!realm) return true;
    for (auto r : LOCAL_REALMS)
        if (*realm == r) return false;
    return true;
}

// The root may be null, and a missing name shows as "?": a collab origin without a peer reads "a
// linked machine (?)". An unlisted origin is shown as it came.
std::string label_for(std::string_view origin, const Value* root) {
    static const Value none;
    const Value& r = root ? *root : none;
    if (origin == "agent") {
        auto agent = string_member(r, "agentId");
        return agent ? "an agent (" + *agent + ")" : std::string("an agent");
    }
    if (origin == "plugin") return "the plugin " + string_member(r, "plugin").value_or("?");
    if (origin == "collab") return "a linked machine (" + string_member(r, "peer").value_or("?") + ")";
    if (origin == "user_admin") return "you, through a gateway plugin";
    if (origin == "external_link") return "a link from outside the app";
    if (origin == "unverified_local") return "an unverified local connection";
    return "an unknown caller (" + std::string(origin) + ")";
}

// The JSON string form of a text, for the host refusal: quotes and JSON-style escapes.
std::string quoted(std::string_view text) {
    core::json::Writer w;
    w.string(core::utf8::lossy(text));
    auto out = std::move(w).finish();
    return out ? *out : std::string("\"\"");
}

bool host_char(char c) {
    // The colon and brackets let IPv6 literals such as [::1] through. Percent escapes and
    // non-ASCII letters don't pass, so an internationalised name has to come in its ASCII form.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
}

OtherCaller other_caller(const Value& identity, std::string origin, const Value* root) {
    OtherCaller other;
    // The label is built first because the next line moves the origin away.
    other.label = label_for(origin, root);
    other.origin = std::move(origin);
    if (const Value* source = member(identity, "source")) {
        other.gateway = string_member(*source, "gateway");
        if (const Value* workspace = member(*source, "workspace")) other.workspace = string_member(*workspace, "workspaceId");
        if (const Value* session = member(*source, "session")) other.session = string_member(*session, "sessionId");
    }
    return other;
}

} // namespace

// The root decides who is calling, but one foreign hop in the delegation chain is enough to make
// it another caller. For plugin "a", a user_admin root with a hop from plugin "b" gives an
// OtherCaller labelled "you, through a gateway plugin".
Caller classify(const Value& identity, std::string_view plugin_id) {
    const Value* root = member(identity, "root");
    std::string origin = root ? string_member(*root, "origin").value_or("") : std::string();

    bool has_foreign = false;
    if (const Value* delegation = member(identity, "delegation"); delegation && delegation->is_array()) {
        for (const Value& hop : *delegation) {
            if (foreign(hop, plugin_id)) {
                has_foreign = true;
                break;
            }
        }
    }
    if (origin == "user_admin" && !has_foreign) return UserCaller{};
    // A missing plugin name in the root compares unequal to the id, so it can't pass as the same
    // plugin.
    if (origin == "plugin" && !has_foreign && root && string_member(*root, "plugin") == std::optional<std::string>(plugin_id))
        return SamePluginCaller{};

    return other_caller(identity, std::move(origin), root);
}

// Skips the user and same-plugin cases, so even a user_admin root without any delegation comes
// back as an OtherCaller.
Caller machine_caller(const Value& identity) {
    const Value* root = member(identity, "root");
    std::string origin = root ? string_member(*root, "origin").value_or("") : std::string();
    return other_caller(identity, std::move(origin), root);
}

// The new hop goes last, after those already in the chain. Its realm is "device", one of the local
// realms, so classify doesn't count it as foreign for the same plugin.
Value with_device_hop(const Value& identity, std::string_view plugin_id, std::string_view digest, std::uint64_t generation,
                      std::string_view device_id) {
    Value copy = identity;
    // A non-object identity has nowhere to carry the hop; it becomes an object holding it.
    if (!copy.is_object()) copy = Value::object();
    Value hop = {{"plugin", std::string(plugin_id)},
                 {"digest", std::string(digest)},
                 {"generation", generation},
                 {"realm", "device"},
                 {"via", "command"}};
    // A delegation that is missing or not an array is replaced by a new array with just this hop.
    auto delegation = copy.find("delegation");
    if (delegation != copy.end() && delegation->is_array())
        delegation->push_back(std::move(hop));
    else
        copy["delegation"] = Value::array({std::move(hop)});
    // Replaces any target the identity already had.
    copy["target"] = Value{{"device", std::string(device_id)}};
    return copy;
}

// Null and {} give an empty summary, while an empty array is still written as "[]". The text is
// cut by Unicode scalars, not bytes, so a multi-byte character is never split.
std::string summarize_args(const Value& args) {
    if (args.is_null() || (args.is_object() && args.empty())) return {};
    core::json::Writer w;
    w.value(args);
    auto text = std::move(w).finish();
    if (!text) return {};
    std::size_t i = 0, count = 0;
    while (i < text->size() && count < SUMMARY_MAX_SCALARS) {
        i += core::unicode::scalar_at(std::string_view(*text).substr(i)).width;
        ++count;
    }
    // Text of exactly SUMMARY_MAX_SCALARS scalars ends here and gets no ellipsis, which is added
    // only when something was cut off.
    if (i >= text->size()) return std::move(*text);
    return text->substr(0, i) + "\u2026";
}

std::expected<void, std::string> check_https_url(std::string_view url) {
    // Testing the length first keeps the scan below short.
    if (url.size() > URL_MAX_BYTES) return std::unexpected(std::string("the URL is longer than 2048 characters"));
    for (std::size_t i = 0; i < url.size();) {
        auto c = core::unicode::scalar_at(url.substr(i));
        if (core::unicode::is_white_space(c.value) || core::unicode::is_control(c.value))
            return std::unexpected(std::string("the URL contains whitespace or control characters"));
        i += c.width;
    }
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return std::unexpected(std::string("only https:// URLs can be opened"));
    std::string_view rest = url.substr(scheme.size());
    // With no slash, question mark or hash the search gives npos, and the whole rest is the
    // authority.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::unexpected(std::string("the URL needs a host and may not carry a user name or password"));
    std::string_view host = authority;
    // Only an all-digit tail after the last colon is taken off as a port: "example.com:8080"
    // leaves "example.com" and "[::1]:443" leaves "[::1]". In a bare "[::1]" the tail is "1]", so
    // the host stays whole. An empty port, as in "example.com:", is dropped as well.
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        bool digits = true;
        for (char c : port) digits = digits && c >= '0' && c <= '9';
        if (digits) host = authority.substr(0, colon);
    }
    // Catches an authority that is only a port: ":443" leaves an empty host.
    bool ok = !host.empty();
    for (char c : host) ok = ok && host_char(c);
    if (!ok) return std::unexpected(quoted(host) + " is not a host name");
    return {};
}

} // namespace device::policy
