// The minisign verifier and the release check built on it.
#include "bundled_gw/signature.hpp"

#include "util/text.hpp"

#include <core/base64.hpp>

#include <sodium.h>

#include <fmt/format.h>

#include <vector>

namespace bundled_gw {
namespace minisign {
namespace {

// Decides whether a block of downloaded bytes carries a valid minisign signature from a given
// public key. The key text and the signature text are first decoded into fixed-size arrays, then
// the verifier compares key IDs, checks the signature over the data and checks a second signature
// over the trusted comment. The release check runs those steps in that order, puts the label or
// key setting into the error text, and reads the file name out of the trusted comment only once
// that comment is proven. Failures travel as text in std::expected, and the first one ends the
// check.
constexpr std::string_view k_untrusted_prefix = "untrusted comment: ";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";

// sodium_init returns 0 on the first start, 1 when the library already runs and -1 on failure, so
// both 0 and 1 count as ready. The static makes the call once, even with several threads, and a
// failure is remembered for the rest of the run.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Standard base64 with padding, the whole text.
std::expected<std::vector<std::uint8_t>, std::string> base64(std::string_view text, std::string_view what) {
    auto bytes = core::base64::decode(text);
    // Empty text is refused here whatever the decoder makes of it, so a blank signature line reads
    // as bad base64 and not as zero bytes.
    if (text.empty() || !bytes) return std::unexpected(fmt::format("the {} is not valid base64", what));
    return std::move(*bytes);
}

// The next line of `text` without its terminator (CR LF or LF); nothing at the end.
std::optional<std::string_view> next_line(std::string_view& text) {
    if (text.empty()) return std::nullopt;
    std::size_t nl = text.find('\n');
    // Without a '\n', nl is npos and substr takes all that is left, so a last line without a
    // terminator still counts. "a\r\nb" gives "a", then "b", then nothing; a blank line gives an
    // empty view, which differs from nothing.
    std::string_view line = text.substr(0, nl);
    // For npos, nl + 1 would wrap to 0 and remove nothing, and the next call would return the same
    // line again.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool holds(const std::array<std::uint8_t, 64>& signature, const std::uint8_t* message, std::size_t length,
           const std::array<std::uint8_t, 32>& key) {
    return crypto_sign_verify_detached(signature.data(), message, length, key.data()) == 0;
}

} // namespace

std::expected<PublicKey, std::string> PublicKey::decode(std::string_view text) {
    if (util::trim_white_space(text).empty()) return std::unexpected(std::string("the public key is empty"));
    auto bytes = base64(util::trim_white_space(text), "public key");
    if (!bytes) return std::unexpected(bytes.error());
    // 42 is 2 bytes of algorithm, 8 of key ID and 32 of key. The size must be checked before the
    // indexing and copies below, which rely on it.
    if (bytes->size() != 42) return std::unexpected(fmt::format("the public key is {} bytes, not 42", bytes->size()));
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(std::string("unsupported public key algorithm"));
    PublicKey key;
    std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
    std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
    return key;
}

// Consumes the text line by line: untrusted comment, signature, trusted comment, global signature.
// Text after the fourth line is ignored. The signature bytes are decoded before the third line is
// looked at, so a file with both faults reports the signature's.
std::expected<Signature, std::string> Signature::decode(std::string_view text) {
    auto untrusted = next_line(text);
    if (!untrusted || !untrusted->starts_with(k_untrusted_prefix))
        return std::unexpected(std::string("the first line is not an untrusted comment"));
    auto signature_line = next_line(text);
    if (!signature_line) return std::unexpected(std::string("the signature line is missing"));
    auto bytes = base64(util::trim_white_space(*signature_line), "signature");
    if (!bytes) return std::unexpected(bytes.error());
    // 74 is 2 bytes of algorithm, 8 of key ID and 64 of signature.
    if (bytes->size() != 74) return std::unexpected(fmt::format("the signature is {} bytes, not 74", bytes->size()));
    Signature sig;
    // The case of the second letter picks what verify checks the signature against: "ED" a digest
    // of the data, "Ed" the data itself.
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
        sig.prehashed = true;
    } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
        sig.prehashed = false;
    } else {
        return std::unexpected(std::string("unsupported signature algorithm"));
    }
    std::copy(bytes->begin() + 2, bytes->begin() + 10, sig.key_id.begin());
    std::copy(bytes->begin() + 10, bytes->end(), sig.signature.begin());
    auto trusted = next_line(text);
    if (!trusted || !trusted->starts_with(k_trusted_prefix))
        return std::unexpected(std::string("the third line is not a trusted comment"));
    // Kept byte for byte, without trimming, because verify feeds it to the global signature check;
    // dropping even a trailing space would make that check fail.
    sig.trusted_comment = std::string(trusted->substr(k_trusted_prefix.size()));
    auto global_line = next_line(text);
    if (!global_line) return std::unexpected(std::string("the global signature line is missing"));
    auto global = base64(util::trim_white_space(*global_line), "global signature");
    if (!global) return std::unexpected(global.error());
    if (global->size() != 64)
        return std::unexpected(fmt::format("the global signature is {} bytes, not 64", global->size()));
    std::copy(global->begin(), global->end(), sig.global_signature.begin());
    return sig;
}

// The ID is stored lowest byte first, so walking it backwards puts the last byte on top. Bytes 34
// 12 00 00 00 00 00 00 give 0x1234 and print as "1234", without leading zeros.
std::string key_id_text(const KeyId& id) {
    std::uint64_t value = 0;
    for (auto it = id.rbegin(); it != id.rend(); ++it) value = value << 8 | *it;
    return fmt::format("{:X}", value);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
    // Matching IDs prove nothing by themselves; this comparison gives a wrong key a clearer
    // message than the failed signature check below would.
    if (key.key_id != signature.key_id)
        return std::unexpected(fmt::format("the signature was made with key ID {}, not with the public key's ID {}",
                                           key_id_text(signature.key_id), key_id_text(key.key_id)));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    bool good;
    if (signature.prehashed) {
        // The prehashed form signs the 64-byte BLAKE2b digest as its message. The null key of
        // length 0 asks for the plain, unkeyed hash.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
        good = holds(signature.signature, digest.data(), digest.size(), key.key);
    } else {
        good = holds(signature.signature, bytes, data.size(), key.key);
    }
    if (!good) return std::unexpected(std::string("the signature does not match the data"));
    // The message is the 64 signature bytes followed by the comment without its prefix. This binds
    // the comment to this one signature, so a comment taken from another file does not pass.
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!holds(signature.global_signature, global_message.data(), global_message.size(), key.key))
        return std::unexpected(std::string("the global signature does not match the trusted comment"));
    return {};
}

// The result is a view into the argument, so the comment's storage must outlive it. The first
// field that starts with "file:" wins, and a bare "file:" gives an empty name, not nothing.
std::optional<std::string_view> signed_file_name(std::string_view trusted_comment) {
    // minisign writes "timestamp:<seconds>\tfile:<name>" (and "\thashed" since 0.10) unless
    // the signer gave a comment of its own.
    constexpr std::string_view k_file = "file:";
    while (!trusted_comment.empty()) {
        const auto tab = trusted_comment.find('\t');
        std::string_view field = trusted_comment.substr(0, tab);
        if (field.starts_with(k_file)) return field.substr(k_file.size());
        // After the last field, tab + 1 would wrap to 0, remove nothing and loop forever.
        if (tab == std::string_view::npos) break;
        trusted_comment.remove_prefix(tab + 1);
    }
    return std::nullopt;
}

} // namespace minisign

namespace {

// The name of the file a label stands for: its last path segment (a URL's without its
// query or fragment).
std::string_view file_name_of(std::string_view label) {
    // The query goes first because it may hold a slash: "a/b.xz?x=c/d" must give "b.xz", not "d".
    label = label.substr(0, label.find_first_of("?#"));
    if (auto slash = label.rfind('/'); slash != std::string_view::npos) label.remove_prefix(slash + 1);
    return label;
}

} // namespace

std::expected<void, std::string> verify_signature_with_key(std::string_view pubkey, std::string_view label,
                                                           std::string_view data,
                                                           const std::optional<std::string>& signature) {
    if (!signature)
        return std::unexpected(
            fmt::format("{} has no signature \u2014 refusing (this app only installs signed gw releases)", label));
    auto key = minisign::PublicKey::decode(pubkey);
    if (!key)
        return std::unexpected(fmt::format("this build's GW_UPDATE_PUBKEY is not a minisign public key: {}", key.error()));
    auto sig = minisign::Signature::decode(*signature);
    if (!sig)
        return std::unexpected(fmt::format("the signature for {} is not a minisign signature: {}", label, sig.error()));
    // This must pass before the name comparison below, since until then the trusted comment is
    // unproven text.
    if (auto checked = minisign::verify(*key, *sig, data); !checked)
        return std::unexpected(fmt::format("signature check failed for {}: {} \u2014 refusing", label, checked.error()));
    // A signature holds for its bytes wherever they are served: an older signed archive
    // put under this version's path would pass. Where the signer named the file, it must
    // be the one downloaded.
    if (auto named = minisign::signed_file_name(sig->trusted_comment); named && *named != file_name_of(label)) {
        return std::unexpected(fmt::format("signature check failed for {}: the trusted comment names the file {}, "
                                           "not {} \u2014 refusing",
                                           label, *named, file_name_of(label)));
    }
    return {};
}

// With an empty configured key, a call that brings a signature fails while the key is decoded, so
// nothing is accepted.
std::expected<void, std::string> verify_signature(std::string_view label, std::string_view data,
                                                  const std::optional<std::string>& signature) {
    return verify_signature_with_key(update_pubkey(), label, data, signature);
}

} // namespace bundled_gw
