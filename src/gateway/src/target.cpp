// Target comparison and pairing conversions.
#include "gateway/target.hpp"

#include <openssl/crypto.h>

namespace gateway {
namespace {

// The path's components with empty ones and "." dropped (the first component of an
// absolute path is its root).
std::vector<std::string> components(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        std::string text = part.string();
        // A trailing slash yields an empty last component, so "/a/./b/" and "/a/b" compare equal.
        // Nothing is looked up on disk: ".." and symbolic links are not resolved.
        if (text.empty() || text == ".") continue;
        out.push_back(std::move(text));
    }
    return out;
}

// The keys are compared in a time that does not depend on where they differ. Relays must match in
// order too, so the same two relays swapped count as a different target.
bool same_p2p(const P2pTarget& a, const P2pTarget& b) {
    bool keys = CRYPTO_memcmp(a.endpoint.data(), b.endpoint.data(), a.endpoint.size()) == 0;
    if (!keys || a.relays.size() != b.relays.size()) return false;
    for (std::size_t i = 0; i < a.relays.size(); ++i) {
        if (a.relays[i].href() != b.relays[i].href()) return false;
    }
    return a.token == b.token;
}

} // namespace

// Two targets of different kinds are never the same. Checking the index first also means the
// std::get calls below cannot throw. Local targets have nothing to compare; an SSH target must
// match in its peer-to-peer fallback as well.
bool same_as(const ConnectTarget& a, const ConnectTarget& b) {
    if (a.index() != b.index()) return false;
    if (std::holds_alternative<LocalTarget>(a)) return true;
    if (auto* sa = std::get_if<SocketTarget>(&a)) return components(sa->path) == components(std::get<SocketTarget>(b).path);
    if (auto* pa = std::get_if<P2pTarget>(&a)) return same_p2p(*pa, std::get<P2pTarget>(b));
    const auto& x = std::get<SshTarget>(a);
    const auto& y = std::get<SshTarget>(b);
    return x.alias == y.alias && x.data_dir == y.data_dir && same_p2p(x.fallback, y.fallback);
}

bool is_p2p_or_ssh(const ConnectTarget& target) {
    return std::holds_alternative<P2pTarget>(target) || std::holds_alternative<SshTarget>(target);
}

// Fails either when the text does not decode or when the decoded pairing has no usable endpoint;
// both error texts are passed on as they are.
std::expected<P2pTarget, std::string> parse_pairing(std::string_view text) {
    auto pairing = gw_protocol::pairing::decode(text);
    if (!pairing) return std::unexpected(pairing.error());
    auto address = pairing->endpoint();
    if (!address) return std::unexpected(address.error());
    return P2pTarget{std::move(address->relays), std::move(pairing->token), address->key};
}

// Leaves the pairing's token at its default, so the text names the machine and its relays but sets
// no token.
std::string account_pairing(const gw_protocol::EndpointKey& key, const std::vector<url::Url>& relays) {
    gw_protocol::Pairing pairing;
    pairing.id = gw_protocol::endpoint_key_text(key);
    for (const auto& relay : relays) pairing.relays.push_back(relay.href());
    return gw_protocol::pairing::encode(pairing);
}

} // namespace gateway
