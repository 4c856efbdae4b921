// Version rating of a machine's daemon against the version this client expects: version
// texts and build numbers, the five ratings, the "gateway.compat" event, and the
// version-skew block with its pass list.
#pragma once

#include "gateway/error.hpp"
#include "gateway/event_payload.hpp"

#include "core/log.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace gateway {

enum class Rating : std::uint8_t { compatible, outdated, incompatible, too_old, unknown };

// "compatible", "outdated", "incompatible", "too_old"; nothing for unknown.
[[nodiscard]] std::optional<std::string_view> rating_name(Rating rating);

// Whether a rating holds back the machine's traffic (incompatible and too_old).
[[nodiscard]] inline bool is_blocked(Rating rating) { return rating == Rating::incompatible || rating == Rating::too_old; }

struct CompatInfo {
    std::optional<std::string> gateway_version;
    std::optional<std::string> expected;
    std::optional<std::string> gateway_platform;
    Rating rating = Rating::unknown;
    bool operator==(const CompatInfo&) const = default;
};

using Version = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// The value of the leading ASCII digits; nothing without one or on overflow.
[[nodiscard]] std::optional<std::uint64_t> leading_digits(std::string_view text);
// (major, minor, patch) of a version text such as " v1.2.3-rc.1 "; nothing when unreadable.
[[nodiscard]] std::optional<Version> numeric_parts(std::string_view text);
// The number of the first build-metadata piece "b<digits>" after the first "+".
[[nodiscard]] std::optional<std::uint64_t> build_number(std::string_view text);
// The rating of a daemon version against the expected one; never unknown.
[[nodiscard]] Rating compute_compat(std::optional<std::string_view> gateway, std::string_view expected);

// The daemon version this client was built with: the fallback of expected_gw_version.
inline constexpr std::string_view k_built_in_gw_version = "0.1.10";
// This program's platform, named in "gateway.compat" when the gateway executable ships.
inline constexpr std::string_view k_local_platform = "linux-x86_64";

// Where the gateway executable next to the program and its version come from.
struct BundledGwSource {
    // The executable's path when it is there.
    std::function<std::optional<std::filesystem::path>()> sidecar_path;
    // The version text it prints, or nothing when it cannot be read. Must not block the
    // calling thread.
    std::function<asio::awaitable<std::optional<std::string>>()> version;
};

// Installs the process-wide source (the program does it once at start-up). Until then
// there is no executable and no version.
void set_bundled_gw_source(BundledGwSource source);
[[nodiscard]] std::shared_ptr<const BundledGwSource> bundled_gw_source();

// The version daemons are rated against: the bundled executable's version when it reads
// and parses, else the built-in one, with the debug or once-per-run warn line.
[[nodiscard]] asio::awaitable<std::string> expected_gw_version();
[[nodiscard]] asio::awaitable<std::string> expected_gw_version(const BundledGwSource& source);

// The params of "gateway.compat": expected_gw_version, gateway_platform, gateway_version,
// local_platform (when the executable ships next to the program) and state.
[[nodiscard]] nlohmann::json compat_event_params(const CompatInfo& info);
[[nodiscard]] nlohmann::json compat_event_params(const CompatInfo& info, const BundledGwSource& source);

// The methods a blocked daemon still receives (those that update it).
[[nodiscard]] bool passes_block(std::string_view method);

// The incompatible error when the rating blocks, else nothing.
[[nodiscard]] std::optional<GatewayError> blocked_refusal(const CompatInfo& info);

// As above for the machine's compat channel (anything with `get()` giving a CompatInfo
// copied under the channel's lock).
template <class Channel>
    requires requires(const Channel& c) { { c.get() } -> std::convertible_to<CompatInfo>; }
[[nodiscard]] std::optional<GatewayError> blocked_refusal(const Channel& compat) {
    return blocked_refusal(CompatInfo(compat.get()));
}

// Publishes a rating: replaces the channel's value (anything with `send(CompatInfo)`),
// logs "gateway version skew" at warn unless compatible, and emits "gateway.compat"
// through the sink (anything with `emit(GwEventPayload)`).
template <class Sink, class Channel>
void publish_compat(Sink& sink, const std::string& host_id, Channel& compat, std::optional<std::string> gateway_version,
                    std::optional<std::string> gateway_platform, std::string expected, Rating rating) {
    CompatInfo info{std::move(gateway_version), std::move(expected), std::move(gateway_platform), rating};
    compat.send(info);
    if (rating != Rating::compatible) {
        core::log::warn("gateway", "gateway version skew",
                        {{"host_id", host_id},
                         {"state", std::string(rating_name(rating).value_or("unknown"))},
                         {"gateway_version", info.gateway_version.value_or("")},
                         {"expected", info.expected.value_or("")}});
    }
    sink.emit(GwEventPayload::make(host_id, "gateway.compat", compat_event_params(info)));
}

} // namespace gateway
