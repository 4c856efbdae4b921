// The configured relays, and the refusal of pairings that need sign-in.
#include "relay/relay.hpp"

#include <backend/backend.hpp>
#include <gw_protocol/pairing.hpp>

namespace relay {
namespace {

// Strips every trailing slash, so "a//" gives "a" and text of slashes alone gives an empty view.
// The result points into the caller's text.
std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

} // namespace

// A configured text that parses is compared by its normalised href, so letter case in the host and
// a default port make no difference.
bool is_kestrafin_relay(const url::Url& relay, const std::vector<std::string>& configured) {
    const std::string text = relay.href();
    for (const auto& c : configured) {
        if (auto parsed = url::Url::parse(c)) {
            if (parsed->href() == text) return true;
        } else if (without_trailing_slashes(c) == without_trailing_slashes(text)) {
            return true;
        }
    }
    return false;
}

bool is_kestrafin_relay(const url::Url& relay) { return is_kestrafin_relay(relay, backend::relay_urls()); }

std::optional<std::string> pairing_refusal(std::string_view pairing) {
    auto decoded = gw_protocol::pairing::decode(pairing);
    // No value means only that sign-in is not the obstacle; text that does not decode passes here
    // too.
    if (!decoded) return std::nullopt;
    auto target = decoded->endpoint();
    if (!target) return std::nullopt;
    if (SIGNED_IN.load()) return std::nullopt;
    // Only an absent token counts: an empty one goes on to the relay check.
    if (!decoded->token) return std::string(sign_in_refusal);
    const auto configured = backend::relay_urls();
    for (const auto& relay : target->relays) {
        if (is_kestrafin_relay(relay, configured)) return std::string(sign_in_refusal);
    }
    return std::nullopt;
}

} // namespace relay
