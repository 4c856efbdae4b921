// The records shared by everything that talks to plugin processes: the error of a call
// into or out of a plugin with its 15 kinds (their wire names, JSON-RPC codes and default
// retryable flags), and the status records of supervised plugins and of the managed
// Node.js runtime.
#pragma once

#include "core/json_write.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw_protocol {

// The kind of a plugin call's failure, in wire order.
enum class PluginCallErrorCode : std::uint8_t {
    InvalidArgument,
    InvalidContext,
    PermissionDenied,
    Unsupported,
    Unavailable,
    Cancelled,
    DeadlineExceeded,
    Conflict,
    StaleContext,
    CursorExpired,
    NeedsUserInput,
    PluginFailed,
    Incompatible,
    RateLimited,
    NotFound,
};

inline constexpr std::size_t k_plugin_call_error_codes = 15;

// Every kind, in wire order.
const std::array<PluginCallErrorCode, k_plugin_call_error_codes>& plugin_call_error_codes();
// The kind's name as written on the wire ("InvalidArgument", ...).
std::string_view name(PluginCallErrorCode code);
// The kind whose name is exactly `text` (case matters), or nothing.
std::optional<PluginCallErrorCode> plugin_call_error_code_from_name(std::string_view text);
// The kind's JSON-RPC error code (-32602 for InvalidArgument, ...).
std::int32_t rpc_code(PluginCallErrorCode code);
// Whether an error of this kind is retryable when nothing else says so.
bool default_retryable(PluginCallErrorCode code);

// The error of every call into or out of a plugin. Copyable: one failure may be handed to
// every waiting call.
struct PluginCallError {
    std::string message;
    PluginCallErrorCode kind = PluginCallErrorCode::PluginFailed;
    bool retryable = true;
    // Further text for whoever needs it; the plugin host itself never fills it.
    std::optional<std::string> detail;

    static PluginCallError make(PluginCallErrorCode kind, bool retryable, std::string message) {
        return PluginCallError{std::move(message), kind, retryable, std::nullopt};
    }
    const std::string& text() const { return message; }
    bool operator==(const PluginCallError&) const = default;
};

// The status of one supervised plugin.
struct PluginProcessStatus {
    std::string plugin_id;
    // "dormant", "activating", "active", "draining", "failed", "quarantined" or "stopped".
    std::string state;
    std::optional<std::uint64_t> generation;
    std::optional<std::uint32_t> pid;
    std::uint32_t in_flight = 0;
    std::uint32_t recent_crashes = 0;
    std::optional<std::string> last_error;
    bool operator==(const PluginProcessStatus&) const = default;
};

// {"plugin_id", "state", "generation"?, "pid"?, "in_flight", "recent_crashes", "last_error"?}
void write_plugin_process_status(core::json::Writer& w, const PluginProcessStatus& status);
inline void write_json(core::json::Writer& w, const PluginProcessStatus& status) {
    write_plugin_process_status(w, status);
}

// The status of the managed Node.js runtime.
struct PluginRuntimeStatus {
    bool installed = false;
    std::string version;
    std::optional<std::string> platform;
    std::optional<std::string> path;
    std::optional<std::uint64_t> size_bytes;
    bool installing = false;
    std::optional<std::string> missing_reason;
    std::vector<PluginProcessStatus> plugins;
    bool operator==(const PluginRuntimeStatus&) const = default;
};

// Members in declared order; absent optional members are left out.
void write_json(core::json::Writer& w, const PluginRuntimeStatus& status);

} // namespace gw_protocol
