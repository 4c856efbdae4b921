// The caller policy: who asks for a device call (from its identity object), this
// computer's hop added before device code sees the identity, a call's arguments as one
// prompt line, and the check of URLs device code asks this computer to open. Pure
// functions: no state.
#pragma once

#include <core/json_read.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace device {

// The user of this computer, directly.
struct UserCaller {
    bool operator==(const UserCaller&) const = default;
};
// The called plugin calling its own device part.
struct SamePluginCaller {
    bool operator==(const SamePluginCaller&) const = default;
};
// Anyone else; `label` tells the user who asks.
struct OtherCaller {
    std::string origin;
    std::string label;
    std::optional<std::string> gateway;
    std::optional<std::string> workspace;
    std::optional<std::string> session;
    bool operator==(const OtherCaller&) const = default;
};
using Caller = std::variant<UserCaller, SamePluginCaller, OtherCaller>;

// `User` and `SamePlugin`.
inline bool is_local(const Caller& caller) { return !std::holds_alternative<OtherCaller>(caller); }
// The machine an `Other` caller came from, or none.
inline const std::optional<std::string>* gateway_of(const Caller& caller) {
    const auto* other = std::get_if<OtherCaller>(&caller);
    return other ? &other->gateway : nullptr;
}

namespace policy {

inline constexpr std::size_t URL_MAX_BYTES = 2048;
inline constexpr std::size_t SUMMARY_MAX_SCALARS = 300;

// Never fails: missing members and members of the wrong type read as absent.
Caller classify(const core::json::Value& identity, std::string_view plugin_id);

// The caller of a call that came over a machine connection: always `Other`, labelled by the
// identity's origin, whatever that origin claims.
Caller machine_caller(const core::json::Value& identity);

// A copy of the identity with this computer's hop appended to `delegation` and `target`
// set to {"device": device id}.
core::json::Value with_device_hop(const core::json::Value& identity, std::string_view plugin_id, std::string_view digest,
                                  std::uint64_t generation, std::string_view device_id);

// The compact JSON text of the arguments, cut to 300 scalar values and "…"; empty for null
// and for an object without members.
std::string summarize_args(const core::json::Value& args);

// Accepts an https:// URL with a plain host; otherwise the refusal's text.
[[nodiscard]] std::expected<void, std::string> check_https_url(std::string_view url);

} // namespace policy

} // namespace device
