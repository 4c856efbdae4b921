// Release signer keys and .minisig files: what decodes is written again (standard base64,
// CR LF lines) and decodes to the same key or signature; the trusted comment holds no line
// feed; the check of a decoded signature under a decoded key only answers.
#include "fuzz.hpp"

#include "bundled_gw/signature.hpp"

#include <sodium.h>

#include <string>
#include <vector>

namespace ms = bundled_gw::minisign;

namespace {

std::string base64(const std::vector<std::uint8_t>& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // its terminating NUL
    return out;
}

template <std::size_t N>
void append(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string key_text(const ms::PublicKey& key) {
    std::vector<std::uint8_t> bytes{'E', 'd'};
    append(bytes, key.key_id);
    append(bytes, key.key);
    return base64(bytes);
}

std::string signature_text(const ms::Signature& sig) {
    std::vector<std::uint8_t> bytes{'E', static_cast<std::uint8_t>(sig.prehashed ? 'D' : 'd')};
    append(bytes, sig.key_id);
    append(bytes, sig.signature);
    std::vector<std::uint8_t> global;
    append(global, sig.global_signature);
    // CR LF after the trusted comment: only one CR is taken off a line, so a comment that
    // ends in CR itself comes back whole.
    return "untrusted comment: again\n" + base64(bytes) + "\ntrusted comment: " + sig.trusted_comment + "\r\n" +
           base64(global) + "\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);

    auto key = ms::PublicKey::decode(text);
    if (key) {
        auto again = ms::PublicKey::decode(key_text(*key));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->key_id == key->key_id && again->key == key->key);
        FUZZ_CHECK(ms::key_id_text(key->key_id).size() <= 16);
    } else {
        FUZZ_CHECK(!key.error().empty());
    }

    auto sig = ms::Signature::decode(text);
    if (sig) {
        FUZZ_CHECK(sig->trusted_comment.find('\n') == std::string::npos);
        FUZZ_CHECK(text.find(sig->trusted_comment) != std::string_view::npos);
        auto again = ms::Signature::decode(signature_text(*sig));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->prehashed == sig->prehashed && again->key_id == sig->key_id &&
                   again->signature == sig->signature && again->trusted_comment == sig->trusted_comment &&
                   again->global_signature == sig->global_signature);
        if (key) {
            auto checked = ms::verify(*key, *sig, text);
            if (!checked) FUZZ_CHECK(!checked.error().empty());
        }
    } else {
        FUZZ_CHECK(!sig.error().empty());
    }
    return 0;
}
