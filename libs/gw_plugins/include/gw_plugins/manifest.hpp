// A plugin package's manifest, judged whole: `parse_package` turns a parsed package.json
// into a validated `Manifest` or into a `ManifestError` listing every problem at the JSON
// path where it lies, in a fixed order. Pure: no state, any thread.
#pragma once

#include "gw_plugins/section.hpp"

#include "core/json_read.hpp"
#include "core/semver.hpp"

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace manifest {

// The host API version that `engines.api` must admit.
inline constexpr std::string_view HOST_API_VERSION = "1.1.0";

struct ParseOptions {
    // One of the verified built-in packages: may use the publisher "kestrafin" and bundled
    // trusted interface.
    bool verified = false;
    // Overrides HOST_API_VERSION; must be a semantic version.
    std::optional<std::string> host_api_version;
    bool skip_compatibility = false;
};

struct ManifestIssue {
    std::string path;  // empty: the document as a whole
    std::string message;
    bool operator==(const ManifestIssue&) const = default;
};

struct ManifestError {
    std::vector<ManifestIssue> issues;
    // "<path>: <message>" per issue ("(root)" for an empty path), joined by "; ".
    std::string text() const;
};

// The issues of one parse, appended in order, and what contribution checks need to know.
class Validator {
public:
    // At `path` as given: package-level keys and the document itself.
    void root(std::string path, std::string message);
    // At "kestrafin." + `path`.
    void issue(std::string_view path, std::string message);
    // The host API compatibility issue, at "kestrafin.engines.api".
    void incompatible(std::string message);
    // The condition at "kestrafin." + `path`, when present: one issue "invalid condition:
    // <reason>" when it does not parse or names a key nothing declares.
    void condition(std::string_view path, const std::optional<std::string>& text);

    std::vector<ManifestIssue> issues;
    std::set<std::string> context_keys;    // ids of contributes.contextKeys
    std::set<std::string> dependency_ids;  // keys of both dependency maps
};

struct Manifest {
    Kestrafin section;  // with accepted package paths in normalized form
    std::string id;
    std::string publisher;
    std::string name;
    std::string package_name;
    std::optional<std::string> description;
    std::optional<std::string> license;
    core::SemVer version;
    bool verified = false;

    // No entry point, programs or URI handler, and no contribution beyond themes, settings,
    // context keys and events.
    bool is_theme_only() const;
    // Every package file the manifest names, in a fixed order, repeats kept; views into
    // this manifest.
    std::vector<std::string_view> referenced_files() const;
    // The package file an MCP server runs as its command: the first element when it was
    // written as a package path, or when it is no declared program; none for a server that
    // runs a declared program or has no command. A view into `server`.
    std::optional<std::string_view> mcp_command_file(const McpServer& server) const;
};

// The package files one entry point names: its one path, or its native executables in
// platform order. Views into `entry`.
std::vector<std::string_view> paths(const GatewayEntry& entry);
std::vector<std::string_view> paths(const DeviceEntry& entry);

// Whether a well-formed plugin context key ("publisher.name.key") is declared.
using KnownKey = std::function<bool(std::string_view key)>;

// Checks one condition (a "when" or an "enablement") without evaluating it: at most 512
// bytes and 128 tokens, "&&" binding tighter than "||", "!" and parentheses nested at most
// 16 deep, only bare operands compared, and every name one the host or a declared package
// knows. Nothing, or the one reason it is refused.
[[nodiscard]] std::expected<void, std::string> parse_condition_with(std::string_view text, const KnownKey& known);

// Takes the document whole; the result is a Manifest only when no issue stands.
[[nodiscard]] std::expected<Manifest, ManifestError> parse_package(core::json::Value document,
                                                                    const ParseOptions& options = {});

// The contribution checks, run last by parse_package; they may rewrite package paths in
// `section`. `verified`: the caller vouches for a verified built-in package.
void validate_contributes(Validator& validator, Kestrafin& section, bool verified);

// The package's platforms and entry points as the contribution checks see them: per realm
// the names of the listed platforms (the client list expanded), or none when the realm has
// no list.
struct PartContext {
    using Names = std::optional<std::vector<std::string_view>>;
    Names client;
    Names gateway;
    Names device;
    bool has_client_entry = false;
    bool has_gateway_entry = false;
    bool has_device_entry = false;

    static PartContext of(const Kestrafin& section);
    // A contribution's own "platforms" under `path` ("<path>.platforms"): 1 to 16 entries,
    // each a single platform of the package's list for `realm`.
    void narrow(Validator& validator, std::string_view path, Realm realm, const std::optional<Strings>& platforms) const;
};

// The id rule of one kind's entries (`kind` such as "commands"): "<plugin id>.<local id>"
// of at most 128 bytes, and no id twice.
void check_contribution_ids(std::string_view plugin_id, Validator& validator, std::string_view kind,
                            const std::vector<std::string_view>& ids);

// URI schemes no context item may own: the web's own, the program's plugin and deep-link
// schemes, and the two its webview shell registers for itself (its asset scheme and "ipc").
inline constexpr std::array<std::string_view, 16> RESERVED_SCHEMES = {
    "ws",    "wss",   "http",       "https",  "ftp",   "file",      "data",      "blob",
    "about", "javascript", "mailto", "asset", "kf-plugin", "kestrafin", "kf", "ipc",
};

// The checks of the kinds that need schema 2, run last by validate_contributes, for every
// schema version; `schema2` adds the demand for client platforms.
void validate_schema2(Validator& validator, Contributes& contributes, const PartContext& context, bool schema2,
                      const std::vector<std::string_view>& programs, bool resources_write);

} // namespace manifest
