// Detached minisign signatures of gateway release archives, checked against the release
// signer's public key fixed at build time. The verifier is our own over libsodium:
// public key "Ed" + 8-byte key id + 32-byte Ed25519 key; signature "ED" (Ed25519 over the
// BLAKE2b-512 digest of the data) or "Ed" (over the data itself) + key id + 64 bytes; and
// the global signature over those 64 bytes followed by the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace bundled_gw {

// The build's settings: the release signer's public key in minisign's base64 form, and
// the detached signature of the gw that ships with this build. Both are empty unless the
// build was configured with them.
[[nodiscard]] std::string_view update_pubkey();
[[nodiscard]] std::string_view sidecar_signature();

namespace minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};

    // The base64 text (surrounding white space ignored); fails with the reason.
    [[nodiscard]] static std::expected<PublicKey, std::string> decode(std::string_view base64);
};

struct Signature {
    bool prehashed = false;  // "ED": the digest of the data was signed
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};

    // The content of a .minisig file: untrusted comment, signature, trusted comment and
    // global signature lines (line feeds or CR LF); fails with the reason.
    [[nodiscard]] static std::expected<Signature, std::string> decode(std::string_view text);
};

// Key ids as minisign shows them: the little-endian number in upper-case hex.
[[nodiscard]] std::string key_id_text(const KeyId& id);

// The data and the trusted comment under the key; fails with the reason.
[[nodiscard]] std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                                      std::string_view data);

// The file name of a trusted comment's "file:" field (fields are separated by tabs), or
// nothing when the comment has none.
[[nodiscard]] std::optional<std::string_view> signed_file_name(std::string_view trusted_comment);

} // namespace minisign

// The signature check of a release item against the key text given: nothing on success,
// else the refusal, in this order: no signature, a key that does not decode, a signature
// that does not decode, a signature that does not hold, a trusted comment whose "file:"
// field names another file than the label's last path segment. `label` names the item
// (its URL or file name) in the messages.
[[nodiscard]] std::expected<void, std::string> verify_signature_with_key(std::string_view pubkey, std::string_view label,
                                                                         std::string_view data,
                                                                         const std::optional<std::string>& signature);

// The same against this build's GW_UPDATE_PUBKEY.
[[nodiscard]] std::expected<void, std::string> verify_signature(std::string_view label, std::string_view data,
                                                                const std::optional<std::string>& signature);

} // namespace bundled_gw
