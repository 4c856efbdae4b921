// The push plugin's handle on this platform, and the records it hands out.
#include "push/kestrafin_push.hpp"

namespace push {

// The members are written in the order that the array form of read_json expects.
void write_json(core::json::Writer& w, const PushTap& tap) {
    w.begin_object();
    w.field("host_id", tap.host_id);
    w.field("session_id", tap.session_id);
    w.field("kind", tap.kind);
    w.end_object();
}

// The members are stored into `tap` as they are read, and it is returned only when the whole
// record was good. An object without "kind" fails with "missing field `kind`", the array ["h","s"]
// with "invalid length 2".
core::json::Result<PushTap> read_json(const core::json::Value& value, core::json::Tag<PushTap>) {
    PushTap tap;
    auto read = core::json::read_record(value, "PushTap",
                                        {core::json::required("host_id", tap.host_id),
                                         core::json::required("session_id", tap.session_id),
                                         core::json::required("kind", tap.kind)},
                                        core::json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return tap;
}

void write_json(core::json::Writer& w, const PushDeviceInfo& info) {
    w.begin_object();
    w.field("platform", info.platform);
    w.field("device_token", info.device_token);
    w.field("sandbox", info.sandbox);
    w.field("device_pubkey", info.device_pubkey);
    w.field("device_id", info.device_id);
    w.field("label", info.label);
    w.end_object();
}

// The kind matters as much as the text: PushError::of makes `unsupported` true from it, which
// tells the page this is no passing failure.
std::expected<PushDeviceInfo, PluginError> KestrafinPush::register_device() const {
    return std::unexpected(PluginError{PluginError::Kind::unsupported_platform, std::string(desktop_refusal)});
}

// No state is kept, so a repeated call gives the same empty answer.
std::optional<PushTap> KestrafinPush::take_launch_tap() const { return std::nullopt; }

} // namespace push
