// The attachment table: images device code offers to the chat, held in memory until the
// page takes them or ten minutes pass, and the check that decides whether some bytes are
// an image that may be attached.
#pragma once

#include "device/timing.hpp"

#include <gw_protocol/plugin.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace device {

// One image offered to the page; its JSON form is the "device-attach" payload.
struct Offer {
    std::string transfer_id;
    std::string plugin_id;
    std::string name;
    std::string media_type;
    std::uint64_t size = 0;
    std::optional<std::string> host_id;
    std::optional<std::string> session_id;
    bool operator==(const Offer&) const = default;
};
// {"transferId", "pluginId", "name", "mediaType", "size", "hostId"?, "sessionId"?}
nlohmann::ordered_json offer_json(const Offer& offer);

// What a take hands the page: the name, the media type and the bytes in standard Base64.
struct Taken {
    std::string name;
    std::string media_type;
    std::string data_base64;
    bool operator==(const Taken&) const = default;
};

namespace transfer {
inline constexpr std::size_t MAX_BYTES = 20'971'520;
// The media type of an image that may be attached, or the refusal's text.
[[nodiscard]] std::expected<std::string, std::string> check(std::string_view bytes);
} // namespace transfer

class Transfers {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit Transfers(Timing timing = {}, Clock clock = std::chrono::steady_clock::now)
        : m_lifetime(timing.transfer_lifetime), m_clock(std::move(clock)) {}

    // Holds the offer with a copy of the bytes, replacing the same plugin's earlier offer
    // under the id. A live offer of another plugin under the id is kept and the hold is
    // refused (Conflict, not retryable).
    [[nodiscard]] std::expected<void, gw_protocol::PluginCallError> hold(Offer offer, std::string bytes);
    // The offer under the id, which is gone afterwards; none when there is none or it
    // expired.
    std::optional<Taken> take(std::string_view transfer_id);

private:
    struct Entry {
        Offer offer;
        std::string bytes;
        std::chrono::steady_clock::time_point held_at;
    };
    void purge(std::chrono::steady_clock::time_point now);

    std::chrono::milliseconds m_lifetime;
    Clock m_clock;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
};

} // namespace device
