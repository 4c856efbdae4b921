// KestrafinPush: the handle the "kestrafin-push" shell plugin manages and the push
// commands fetch, with the chat a tapped notification points at. Push registration is
// for phones: on this platform the device registration is refused with the kind for a
// platform without push, and no launch tap is ever held. Both calls may block and are
// made from the runtime's blocking pool.
#pragma once

#include <core/json_read.hpp>
#include <core/json_write.hpp>

#include <expected>
#include <optional>
#include <string>

namespace push {

// The chat a tapped notification points at.
struct PushTap {
    std::string host_id;
    std::string session_id;
    std::string kind;
    bool operator==(const PushTap&) const = default;
};
// {"host_id", "session_id", "kind"}.
void write_json(core::json::Writer& w, const PushTap& tap);
// An object with the three members, or an array of exactly three values in that order.
core::json::Result<PushTap> read_json(const core::json::Value& value, core::json::Tag<PushTap>);

// This device's registration with its platform's push service.
struct PushDeviceInfo {
    std::string platform;
    std::string device_token;
    bool sandbox = false;
    std::string device_pubkey;
    std::string device_id;
    std::string label;
};
void write_json(core::json::Writer& w, const PushDeviceInfo& info);

// A refusal of the push plugin.
struct PluginError {
    enum class Kind : std::uint8_t { unsupported_platform, failed };
    Kind kind = Kind::failed;
    std::string message;
};

inline constexpr std::string_view desktop_refusal =
    "push notifications are for phones; this desktop shows local notifications";

class KestrafinPush {
public:
    // Fails on this platform with Kind::unsupported_platform and `desktop_refusal`.
    [[nodiscard]] std::expected<PushDeviceInfo, PluginError> register_device() const;
    // The tap that launched the program, taken once; none on this platform.
    std::optional<PushTap> take_launch_tap() const;
};

} // namespace push
