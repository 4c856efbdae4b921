// The Ed25519 identity of a peer-to-peer endpoint: a 32-byte secret seed whose public key
// is the endpoint's id (`gw_protocol::EndpointKey`, with gw_protocol's id texts). The
// secret's own text (64 lower-case hex digits) is what "relay.key" stores; it is never
// logged, and test failures print only the public id.
#pragma once

#include <gw_protocol/endpoint_key.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace p2p {

using Signature = std::array<std::uint8_t, 64>;

class SecretKey {
public:
    static constexpr std::size_t size = 32;
    using Seed = std::array<std::uint8_t, size>;

    // A new key from the system's secure random source.
    [[nodiscard]] static SecretKey generate();
    // The key of a given 32-byte seed.
    [[nodiscard]] static SecretKey from_seed(const Seed& seed);
    // Reads the secret's text: exactly 64 hex digits (either case). Fails with
    // "a secret key is 64 hex digits, not <n> characters" or
    // "invalid hex character `<c>` at <index>".
    [[nodiscard]] static std::expected<SecretKey, std::string> parse(std::string_view text);

    SecretKey(const SecretKey& other);
    SecretKey& operator=(const SecretKey& other);
    ~SecretKey();  // wipes the secret

    // The secret's text, 64 lower-case hex digits. Write it only to the key file.
    [[nodiscard]] std::string secret_text() const;
    // The 32-byte seed, for the TLS layer that presents this identity.
    [[nodiscard]] const Seed& seed() const { return m_seed; }

    // The endpoint id and its text (gw_protocol's 64 lower-case hex digits).
    [[nodiscard]] const gw_protocol::EndpointKey& public_key() const { return m_public; }
    [[nodiscard]] std::string id_text() const { return gw_protocol::endpoint_key_text(m_public); }

    // The Ed25519 signature of `message`.
    [[nodiscard]] Signature sign(std::span<const std::uint8_t> message) const;

    bool operator==(const SecretKey& other) const;

    // What a failing test shows: "SecretKey(<public id>)", never the secret.
    friend void PrintTo(const SecretKey& key, std::ostream* out);

private:
    SecretKey() = default;

    Seed m_seed{};
    std::array<std::uint8_t, 64> m_expanded{};  // libsodium's secret key: seed and public key
    gw_protocol::EndpointKey m_public{};
};

// Whether `signature` is `key`'s Ed25519 signature of `message`.
[[nodiscard]] bool verify_signature(const gw_protocol::EndpointKey& key, std::span<const std::uint8_t> message,
                                    const Signature& signature);

} // namespace p2p
