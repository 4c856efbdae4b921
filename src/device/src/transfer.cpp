// The attachment table and the image check.
#include "device/transfer.hpp"

#include <core/base64.hpp>

namespace device {

// Recognises attached images by their leading bytes and keeps attachments in memory until they are
// collected by transfer id. hold and take lock the same mutex and purge the shared table before
// looking an id up, so neither works on an entry that had expired by then. take removes what it
// returns, so an attachment can be collected once.
nlohmann::ordered_json offer_json(const Offer& offer) {
    nlohmann::ordered_json out;
    out["transferId"] = offer.transfer_id;
    out["pluginId"] = offer.plugin_id;
    out["name"] = offer.name;
    out["mediaType"] = offer.media_type;
    out["size"] = offer.size;
    if (offer.host_id) out["hostId"] = *offer.host_id;
    if (offer.session_id) out["sessionId"] = *offer.session_id;
    return out;
}

namespace transfer {

std::expected<std::string, std::string> check(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (bytes.empty()) return std::unexpected(std::string("the file is empty"));
    // A file of exactly MAX_BYTES still passes.
    if (bytes.size() > MAX_BYTES) return std::unexpected(std::string("attachments are at most 20 MiB"));
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return std::string("image/png");
    if (bytes.starts_with("\xFF\xD8\xFF"sv)) return std::string("image/jpeg");
    // A WebP file has RIFF at bytes 0 to 3, a size at 4 to 7 and WEBP at 8 to 11. The length test
    // comes first because substr throws when its start lies past the end.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return std::string("image/webp");
    if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return std::string("image/gif");
    return std::unexpected(std::string("only PNG, JPEG, WebP and GIF images can be attached to a chat for now"));
}

} // namespace transfer

// Takes no lock itself, so hold and take call it with m_mutex held. An age equal to m_lifetime
// already counts as expired.
void Transfers::purge(std::chrono::steady_clock::time_point now) {
    std::erase_if(m_entries, [&](const auto& item) { return now - item.second.held_at >= m_lifetime; });
}

std::expected<void, gw_protocol::PluginCallError> Transfers::hold(Offer offer, std::string bytes) {
    std::lock_guard lock(m_mutex);
    auto now = m_clock();
    purge(now);
    auto it = m_entries.find(offer.transfer_id);
    if (it != m_entries.end()) {
        // One table serves every plugin: an offer the page was shown for one plugin is
        // never swapped for another plugin's bytes.
        if (it->second.offer.plugin_id != offer.plugin_id)
            return std::unexpected(gw_protocol::PluginCallError::make(
                gw_protocol::PluginCallErrorCode::Conflict, false,
                "transfer id " + offer.transfer_id + " is held by another plugin; use another operationId"));
        // The same plugin holding the same id again replaces offer and bytes and restarts the
        // lifetime.
        it->second = Entry{std::move(offer), std::move(bytes), now};
        return {};
    }
    // Copied first, because offer is moved from in the call that also needs the id.
    std::string id = offer.transfer_id;
    m_entries.emplace(std::move(id), Entry{std::move(offer), std::move(bytes), now});
    return {};
}

std::optional<Taken> Transfers::take(std::string_view transfer_id) {
    std::optional<Entry> entry;
    bool expired = false;
    {
        std::lock_guard lock(m_mutex);
        auto now = m_clock();
        purge(now);
        auto it = m_entries.find(std::string(transfer_id));
        if (it == m_entries.end()) return std::nullopt;
        entry = std::move(it->second);
        m_entries.erase(it);
        // The clock moved on between the purge and this look.
        expired = m_clock() - entry->held_at >= m_lifetime;
    }
    // The entry has already been erased, so an expired one is gone for later calls too.
    if (expired) return std::nullopt;
    // Encoding happens after the table is unlocked.
    return Taken{entry->offer.name, entry->offer.media_type, core::base64::encode(std::string_view(entry->bytes))};
}

} // namespace device
