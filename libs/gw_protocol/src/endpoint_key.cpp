// Endpoint keys. The curve check is field arithmetic mod p = 2^255 - 19 on OpenSSL's
// BIGNUMs: y decompresses exactly when (y^2 - 1) / (d*y^2 + 1) is a square mod p.
#include "gw_protocol/endpoint_key.hpp"

#include "pairing_codec.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>

#include <memory>

namespace gw_protocol {
namespace {

// Converts endpoint keys between text and 32 bytes and refuses bytes that do not decode to a curve
// point. Parsing reads 64 characters as hex and text of another length as base32; either way the
// bytes must pass the curve check before they are returned. Writing gives lower-case hex, which
// the parser reads back. The curve check keeps its big numbers in owning pointers, so its early
// returns free them.
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn() { return Bn(BN_new()); }

// Capitals give -1, so a hex key must be in lower case, whereas base32 text is folded to upper
// case before decoding.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

bool is_ed25519_point(const EndpointKey& key) {
    std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
    Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), w = bn(), e = bn(), t = bn(), one = bn();
    // A failed allocation also answers false, so the key is refused and not let through unchecked.
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e || !t || !one) return false;

    // p = 2^255 - 19
    BN_set_word(t.get(), 19);
    BN_one(p.get());
    BN_lshift(p.get(), p.get(), 255);
    BN_sub(p.get(), p.get(), t.get());
    BN_one(one.get());

    // d = -121665 / 121666 mod p
    BN_set_word(t.get(), 121666);
    if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return false;
    BN_set_word(t.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

    // y: little-endian, sign bit cleared, taken mod p as the decompression does.
    std::array<std::uint8_t, 32> le = key;
    le[31] &= 0x7F;
    if (!BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get())) return false;
    // With the top bit cleared, y can exceed p by at most 18. Such a value is reduced, not
    // refused: p + 1 counts as 1, which makes w zero and passes.
    BN_nnmod(y.get(), y.get(), p.get(), ctx.get());

    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    // u / v is x^2 in the curve equation, so a fitting x exists when w is zero or a square. The
    // sign bit only chooses between x and -x and has no bearing on this.
    BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    // v is never 0: -1/d is not a square mod p.
    if (BN_is_zero(v.get())) return false;
    if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
    BN_mod_mul(w.get(), u.get(), t.get(), p.get(), ctx.get());
    // Zero needs its own exit, since the power below would give 0 and not 1.
    if (BN_is_zero(w.get())) return true;  // x = 0

    // Euler's criterion: w^((p-1)/2) == 1 exactly for non-zero squares.
    BN_sub(e.get(), p.get(), one.get());
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
    return BN_is_one(t.get());
}

std::expected<EndpointKey, std::string> parse_endpoint_key(std::string_view text) {
    EndpointKey key{};
    // Length alone tells the forms apart without a clash: 32 bytes take 52 characters in unpadded
    // base32.
    if (text.size() == 64) {
        for (std::size_t i = 0; i < 64; i += 2) {
            int hi = hex_value(text[i]);
            int lo = hex_value(text[i + 1]);
            if (hi < 0 || lo < 0) {
                std::size_t at = hi < 0 ? i : i + 1;
                return std::unexpected(fmt::format("invalid hex character `{}` at {}", text[at], at));
            }
            key[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
    } else {
        std::string upper(text);
        for (auto& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        auto bytes = detail::base32_decode(upper);
        if (!bytes) return std::unexpected("invalid base32: " + bytes.error());
        // Must precede the copy, which writes into a fixed array of 32 bytes.
        if (bytes->size() != key.size()) {
            return std::unexpected(fmt::format("invalid length: expected 32 bytes, got {}", bytes->size()));
        }
        std::copy(bytes->begin(), bytes->end(), key.begin());
    }
    if (!is_ed25519_point(key)) return std::unexpected(std::string("not a valid Ed25519 public key"));
    return key;
}

std::string endpoint_key_text(const EndpointKey& key) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : key) {
        out += k_hex[b >> 4];
        out += k_hex[b & 15];
    }
    return out;
}

} // namespace gw_protocol
