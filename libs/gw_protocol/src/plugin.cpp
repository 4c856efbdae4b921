// The table of plugin call error kinds and the writers of the plugin status records.
#include "gw_protocol/plugin.hpp"

namespace gw_protocol {
namespace {

// Keeps one row per plugin call error kind, with its name, its RPC number and whether it is
// retryable by default, and writes two plugin status records as JSON objects. Lookups by kind
// index the table directly, while the lookup by name searches it from the start. The rows
// therefore have to stand in the order of the enumeration's values.
struct CodeRow {
    std::string_view name;
    std::int32_t rpc;
    bool retryable;
};

// Indexed by the enumeration's value.
constexpr std::array<CodeRow, k_plugin_call_error_codes> k_rows{{
    {"InvalidArgument", -32602, false},
    {"InvalidContext", -32060, false},
    {"PermissionDenied", -32007, false},
    {"Unsupported", -32004, false},
    {"Unavailable", -32061, true},
    {"Cancelled", -32062, false},
    {"DeadlineExceeded", -32063, true},
    {"Conflict", -32050, false},
    {"StaleContext", -32064, false},
    {"CursorExpired", -32065, false},
    {"NeedsUserInput", -32051, false},
    {"PluginFailed", -32066, true},
    {"Incompatible", -32052, false},
    {"RateLimited", -32067, true},
    {"NotFound", -32001, false},
}};

// The value goes straight in as the index, so it must be below k_plugin_call_error_codes. A kind
// added in the middle of the enumeration needs its row at the same place, or the kinds after it
// would take a neighbour's name and number.
const CodeRow& row(PluginCallErrorCode code) { return k_rows[static_cast<std::size_t>(code)]; }

} // namespace

const std::array<PluginCallErrorCode, k_plugin_call_error_codes>& plugin_call_error_codes() {
    // Built on the first call and shared by later ones, so callers may keep the returned
    // reference.
    static const auto codes = [] {
        std::array<PluginCallErrorCode, k_plugin_call_error_codes> all{};
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<PluginCallErrorCode>(i);
        return all;
    }();
    return codes;
}

std::string_view name(PluginCallErrorCode code) { return row(code).name; }

std::optional<PluginCallErrorCode> plugin_call_error_code_from_name(std::string_view text) {
    // The match is exact, including case, and the row's index is the kind. An unknown text gives
    // no value rather than a default kind.
    for (std::size_t i = 0; i < k_rows.size(); ++i)
        if (k_rows[i].name == text) return static_cast<PluginCallErrorCode>(i);
    return std::nullopt;
}

std::int32_t rpc_code(PluginCallErrorCode code) { return row(code).rpc; }

bool default_retryable(PluginCallErrorCode code) { return row(code).retryable; }

void write_plugin_process_status(core::json::Writer& w, const PluginProcessStatus& s) {
    using core::json::member;
    using core::json::member_if_present;
    core::json::write_object(w, member("plugin_id", s.plugin_id), member("state", s.state),
                             member_if_present("generation", s.generation), member_if_present("pid", s.pid),
                             member("in_flight", s.in_flight), member("recent_crashes", s.recent_crashes),
                             member_if_present("last_error", s.last_error));
}

void write_json(core::json::Writer& w, const PluginRuntimeStatus& s) {
    using core::json::member;
    using core::json::member_if_present;
    core::json::write_object(w, member("installed", s.installed), member("version", s.version),
                             member_if_present("platform", s.platform), member_if_present("path", s.path),
                             member_if_present("size_bytes", s.size_bytes), member("installing", s.installing),
                             member_if_present("missing_reason", s.missing_reason), member("plugins", s.plugins));
}

} // namespace gw_protocol
