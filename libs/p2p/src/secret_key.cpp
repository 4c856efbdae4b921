// Ed25519 through libsodium; the seed and libsodium's expanded key are wiped when a key
// goes away.
#include "p2p/secret_key.hpp"

#include "core/hex.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace p2p {
namespace {

// A local static is initialised once even when several threads arrive together, so callers can run
// this first at little cost. sodium_init returns 1 if the library was already set up, which
// passes; only a negative result aborts.
void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("libsodium failed to initialise\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

} // namespace

SecretKey SecretKey::generate() {
    ensure_sodium();
    Seed seed;
    randombytes_buf(seed.data(), seed.size());
    SecretKey key = from_seed(seed);
    // from_seed has copied the seed into the key, so this copy is wiped too; sodium_memzero is not
    // optimised away as a plain memset could be.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

SecretKey SecretKey::from_seed(const Seed& seed) {
    ensure_sodium();
    SecretKey key;
    key.m_seed = seed;
    crypto_sign_seed_keypair(key.m_public.data(), key.m_expanded.data(), seed.data());
    return key;
}

std::expected<SecretKey, std::string> SecretKey::parse(std::string_view text) {
    // Checked before the loop, so that `i / 2` stays inside the seed.
    if (text.size() != 2 * size) {
        return std::unexpected(fmt::format("a secret key is 64 hex digits, not {} characters", text.size()));
    }
    Seed seed{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        int v = core::hex_value(text[i]);
        if (v < 0) {
            sodium_memzero(seed.data(), seed.size());
            return std::unexpected(fmt::format("invalid hex character `{}` at {}", text[i], i));
        }
        // The high digit comes first: for `a7` the first pass leaves 0x0a, the second shifts it to
        // 0xa0 and adds 7.
        seed[i / 2] = static_cast<std::uint8_t>(seed[i / 2] << 4 | v);
    }
    SecretKey key = from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

SecretKey::SecretKey(const SecretKey& other) = default;
SecretKey& SecretKey::operator=(const SecretKey& other) = default;

SecretKey::~SecretKey() {
    sodium_memzero(m_seed.data(), m_seed.size());
    sodium_memzero(m_expanded.data(), m_expanded.size());
}

std::string SecretKey::secret_text() const {
    // The seed has the same layout as an endpoint key; only the name differs.
    return gw_protocol::endpoint_key_text(m_seed);
}

Signature SecretKey::sign(std::span<const std::uint8_t> message) const {
    Signature signature{};
    // No length is asked for: a detached Ed25519 signature has a fixed size.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), m_expanded.data());
    return signature;
}

bool SecretKey::operator==(const SecretKey& other) const {
    // The seed determines the other two members, so comparing it is enough; sodium_memcmp takes
    // the same time wherever the bytes differ.
    return sodium_memcmp(m_seed.data(), other.m_seed.data(), m_seed.size()) == 0;
}

void PrintTo(const SecretKey& key, std::ostream* out) { *out << "SecretKey(" << key.id_text() << ")"; }

bool verify_signature(const gw_protocol::EndpointKey& key, std::span<const std::uint8_t> message,
                      const Signature& signature) {
    // Verifying needs no SecretKey, so this may be the process's first use of libsodium.
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

} // namespace p2p
