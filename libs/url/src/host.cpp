// Host parsing of the URL parser. ASCII domains without an "xn--" label are only
// lower-cased (which is all the IDNA mapping does to them); anything else goes through
// ICU's UTS #46 processing with the options the URL Standard's domain to ASCII gives, so
// that international names come out in the ASCII form that DNS and TLS use.
#include "host.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace url::detail {
namespace {

using Kind = ParseError::Kind;

// Builds the error half of any std::expected, so each parser below can return it whatever its
// value type is.
std::unexpected<ParseError> fail(Kind kind) { return std::unexpected(ParseError(kind)); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: `c` has passed is_ascii_hex. Any other character falls through to the last line
// and gives a meaningless number.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The set for opaque hosts. "%" is missing from it on purpose of use: parse_host keeps existing
// escapes in such hosts as they are.
bool is_forbidden_host(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// The stricter set for domains, applied after percent-decoding. A "%" still present then came from
// "%25" or a broken escape, and it refuses the host.
bool is_forbidden_domain(unsigned char c) {
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part, and
// "a." gives "a" and an empty one. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            break;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// The IPv4 number parser: decimal, "0x" hexadecimal or leading-zero octal. Values that
// do not fit 64 bits saturate; they are refused as too large by the caller anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // An empty part is no number, which makes "1..2" fail as an IPv4 address.
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // Only a bare "0x" or "0X" gets here empty, and it counts as zero. A single "0" has no prefix
    // removed and is read as decimal.
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    // The cap is 2^40, above the largest limit parse_ipv4 compares with (2^32), so a capped value
    // is still refused. Capping after every digit also keeps the next multiplication, at most by
    // 16, far inside 64 bits.
    constexpr std::uint64_t saturated = std::uint64_t{1} << 40;
    for (char c : input) {
        int digit;
        if (radix == 16) {
            if (!is_ascii_hex(c)) return std::nullopt;
            digit = hex_value(c);
        } else if (radix == 8) {
            if (c < '0' || c > '7') return std::nullopt;
            digit = c - '0';
        } else {
            if (!is_ascii_digit(c)) return std::nullopt;
            digit = c - '0';
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > saturated) value = saturated;
    }
    return value;
}

// Decides whether parse_host treats a name as IPv4. Only the last label counts, after dropping one
// trailing dot: "foo.0x4f" and "1.2.3.4." qualify, "1.2.3.com" does not.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // An all-digit label counts even if it is not a valid number. "foo.09" fails as octal, yet it
    // must go to parse_ipv4 and be refused there rather than pass as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last one fills all bytes the others leave. "192.168.257"
// has three parts, so 257 covers the low two bytes and the result is 192.168.1.1.
std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(Kind::invalid_ipv4_address);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail(Kind::invalid_ipv4_address);
        numbers.push_back(*n);
    }
    // Every part but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(Kind::invalid_ipv4_address);
    }
    // The last part has 5 - n bytes for n parts: four parts give a limit of 256, one part gives
    // 2^32. The count is between 1 and 4 here, so the shift stays between 8 and 32.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(Kind::invalid_ipv4_address);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        // Part 0 goes to the top byte (shift 24), part 1 to the next (16), part 2 to the third
        // (8). The last part is already in `address`, and its limit keeps it clear of these bytes.
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

// Takes the text between the brackets. Pieces are stored from the left as they are read,
// `compress` remembers the index just after a "::", and the end of the function moves the pieces
// that followed it to the right edge.
std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    // Returns -1 past the end, so the code can look ahead without bounds checks. The cast to
    // unsigned char keeps a 0xFF byte at 255, distinct from that end mark.
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    auto bad = [] { return fail(Kind::invalid_ipv6_address); };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad();
        p += 2;
        // The "::" takes up one piece itself, which stays zero, so reading goes on at the index
        // after it.
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        // Guards the writes into `address`: a ninth piece is refused before anything is stored.
        if (piece_index == 8) return bad();
        if (at(p) == ':') {
            // A second "::" would leave the split of the zeros between the two undecided.
            if (compress) return bad();
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Reads at most four digits, so a value fits 16 bits. A fifth digit is left at `p` and
        // refused below as an unexpected character.
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad();
            // The digits just read were the first decimal number of an embedded IPv4 address, not
            // hexadecimal. Step back over them and read them again as decimal.
            p -= static_cast<std::size_t>(length);
            // An embedded IPv4 address fills two pieces, so it can start at piece 6 at the latest.
            if (piece_index > 6) return bad();
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                // From the second number on, a dot must come first. After the fourth number
                // anything left over, even a dot, is refused.
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return bad();
                    }
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return bad();
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return bad();
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    // Checked after each digit, so the number cannot grow past 255 and overflow on
                    // a long run.
                    if (*ipv4_piece > 255) return bad();
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return bad();
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon must be followed by another piece, so "1:" fails. In "1::" the second
            // colon is still there and the next round takes it as the compression.
            if (at(p) == -1) return bad();
        } else if (at(p) != -1) {
            return bad();
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Moves the pieces read after "::" to the end, last one first. For "1::2" the 2 sits at
        // index 2 with compress 2 and piece_index 3, so one swap puts it at index 7 and leaves a
        // zero behind.
        int swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return bad();
    }
    return address;
}

// Looks for "xn--" at the start of every label and in either case, because such a label has to be
// validated by ICU even though it is plain ASCII.
bool needs_idna(std::string_view domain) {
    for (unsigned char c : domain) {
        if (c >= 0x80) return true;
    }
    for (auto label : split_dots(domain)) {
        if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
            label[3] == '-') {
            return true;
        }
    }
    return false;
}

// UTS #46 as the URL Standard's domain to ASCII asks for it: CheckJoiners on,
// nontransitional processing, no STD3 rules. The standard turns CheckHyphens and
// VerifyDnsLength off, so the errors those checks report are ignored. CheckBidi is done
// below, label by label.
const UIDNA* uts46() {
    // Opened once, on first use, and shared by all later calls; it is never closed. If opening
    // fails, the null is kept too, and uts46_to_ascii then refuses every name that needs it.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return idna;
}

// The Bidi rule of RFC 5893, section 2, for one label given as UTF-8 (its Unicode form).
bool satisfies_bidi_rule(std::string_view label) {
    std::vector<UCharDirection> dirs;
    for (int32_t i = 0; i < static_cast<int32_t>(label.size());) {
        UChar32 c;
        U8_NEXT(label.data(), i, static_cast<int32_t>(label.size()), c);
        // U8_NEXT advances `i` and gives a negative value for ill-formed UTF-8.
        if (c < 0) return false;
        dirs.push_back(u_charDirection(c));
    }
    // An empty label, such as the one after a trailing dot, has nothing to violate.
    if (dirs.empty()) return true;
    auto is = [](UCharDirection d, std::initializer_list<UCharDirection> set) { return std::find(set.begin(), set.end(), d) != set.end(); };
    // The last character that is not a non-spacing mark.
    auto last = std::find_if(dirs.rbegin(), dirs.rend(), [](UCharDirection d) { return d != U_DIR_NON_SPACING_MARK; });
    if (last == dirs.rend()) return false;
    const UCharDirection first = dirs.front();
    // The first character sets the label's direction. A right-to-left label may hold European or
    // Arabic digits but not both, and must end in a letter or digit, trailing non-spacing marks
    // aside.
    if (first == U_RIGHT_TO_LEFT || first == U_RIGHT_TO_LEFT_ARABIC) {
        bool en = false, an = false;
        for (auto d : dirs) {
            if (!is(d, {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC, U_ARABIC_NUMBER, U_EUROPEAN_NUMBER,
                        U_EUROPEAN_NUMBER_SEPARATOR, U_COMMON_NUMBER_SEPARATOR, U_EUROPEAN_NUMBER_TERMINATOR,
                        U_OTHER_NEUTRAL, U_BOUNDARY_NEUTRAL, U_DIR_NON_SPACING_MARK}))
                return false;
            en = en || d == U_EUROPEAN_NUMBER;
            an = an || d == U_ARABIC_NUMBER;
        }
        return !(en && an) && is(*last, {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC, U_EUROPEAN_NUMBER, U_ARABIC_NUMBER});
    }
    // A label that starts with neither kind of letter fails, for example one that starts with a
    // digit.
    if (first != U_LEFT_TO_RIGHT) return false;
    for (auto d : dirs) {
        if (!is(d, {U_LEFT_TO_RIGHT, U_EUROPEAN_NUMBER, U_EUROPEAN_NUMBER_SEPARATOR, U_COMMON_NUMBER_SEPARATOR,
                    U_EUROPEAN_NUMBER_TERMINATOR, U_OTHER_NEUTRAL, U_BOUNDARY_NEUTRAL, U_DIR_NON_SPACING_MARK}))
            return false;
    }
    return is(*last, {U_LEFT_TO_RIGHT, U_EUROPEAN_NUMBER});
}

// Arabic digits count as right-to-left here as well, so a label of such digits alone turns the
// check on for itself and the labels after it.
bool has_right_to_left(std::string_view label) {
    for (int32_t i = 0; i < static_cast<int32_t>(label.size());) {
        UChar32 c;
        U8_NEXT(label.data(), i, static_cast<int32_t>(label.size()), c);
        if (c < 0) continue;
        UCharDirection d = u_charDirection(c);
        if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER) return true;
    }
    return false;
}

// One of ICU's UTF-8 conversions of a whole domain name.
using IdnaConversion = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// ICU reports problems with the name as bits in `errors`, apart from its status code. The text is
// filled in even when bits are set, so the caller has to decide which of them matter.
struct Converted {
    std::string text;
    std::uint32_t errors = 0;  // UIDNA_ERROR_... bits
};

// Runs `convert` over `domain`; nothing when ICU itself fails.
std::optional<Converted> run_conversion(IdnaConversion convert, const UIDNA* idna, const std::string& domain) {
    // A first guess at the size that normally avoids a second run. uts46_to_ascii limits the
    // domain length so that this sum still fits the int32_t capacity ICU takes.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = convert(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &status);
        // On overflow ICU returns the length it needs. The second attempt uses exactly that, and a
        // further overflow counts as a failure.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return Converted{std::move(out), info.errors};
    }
    return std::nullopt;
}

// CheckBidi over the Unicode form of a domain: from the first label that holds
// right-to-left text on, every label must satisfy the Bidi rule (so "1.\u064A" passes and
// "\u064A.1" does not, as the URL suite and the browsers have it).
bool passes_bidi_check(const UIDNA* idna, const std::string& domain) {
    auto unicode = run_conversion(uidna_nameToUnicodeUTF8, idna, domain);
    if (!unicode) return false;
    bool right_to_left = false;
    for (auto label : split_dots(unicode->text)) {
        // Once set, the flag stays set for the remaining labels; labels before the first
        // right-to-left one are not checked.
        right_to_left = right_to_left || has_right_to_left(label);
        if (right_to_left && !satisfies_bidi_rule(label)) return false;
    }
    return true;
}

// Bits for hyphen placement, empty labels and lengths. uts46_to_ascii masks them out, and any
// other bit refuses the name.
constexpr std::uint32_t k_ignored_errors = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                                           UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

std::expected<std::string, ParseError> uts46_to_ascii(const std::string& domain) {
    const UIDNA* idna = uts46();
    // The bound keeps size * 4 + 64, the buffer size in run_conversion, below INT32_MAX.
    if (!idna || domain.size() > static_cast<std::size_t>(INT32_MAX / 4 - 64)) return fail(Kind::invalid_international_domain_name);
    auto ascii = run_conversion(uidna_nameToASCII_UTF8, idna, domain);
    // The order matters: the Bidi check converts the name a second time, so it runs only for names
    // that already passed, and it does not look at that conversion's error bits.
    if (!ascii || (ascii->errors & ~k_ignored_errors) != 0 || !passes_bidi_check(idna, domain))
        return fail(Kind::invalid_international_domain_name);
    return std::move(ascii->text);
}

// The short path does no validation beyond emptiness; parse_host checks the result for forbidden
// characters whichever path made it.
std::expected<std::string, ParseError> domain_to_ascii(const std::string& domain) {
    std::string result;
    if (!needs_idna(domain)) {
        result = domain;
        for (auto& c : result) c = lower(c);
    } else {
        auto ascii = uts46_to_ascii(domain);
        if (!ascii) return std::unexpected(ascii.error());
        result = std::move(*ascii);
    }
    // The mapping can delete characters, so a name that was not empty may come out empty, for
    // instance one made only of soft hyphens.
    if (result.empty()) return fail(Kind::invalid_international_domain_name);
    return result;
}

} // namespace

// The sets mostly build on each other: query adds to the control set, path adds to query, and the
// final return adds to path for whatever set is left. Fragment stands apart: it encodes the
// backquote but not "#". Controls, DEL and all non-ASCII bytes are encoded in every set.
bool in_encode_set(unsigned char c, EncodeSet set) {
    if (c <= 0x1F || c > 0x7E) return true;
    if (set == EncodeSet::c0_control) return false;
    if (set == EncodeSet::fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (set == EncodeSet::query) return query;
    if (set == EncodeSet::special_query) return query || c == '\'';
    bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    if (set == EncodeSet::path) return path;
    return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

// Appends to `out` without clearing it. "%" is in none of the sets, so escapes already in the
// input are not encoded twice.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        if (in_encode_set(c, set)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Works on bytes and does not check that the result is UTF-8. A "%" without two hexadecimal digits
// after it is kept as written, and decoded output is not decoded again.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) && is_ascii_hex(input[i + 2])) {
            out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

std::string serialize_ipv4(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<int> compress;
    // Starting at 1 with a strict comparison means that a single zero piece is never shortened and
    // that the first of two equally long runs wins.
    int best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best_len = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run. The flag drops at the first non-zero piece, so
        // later zeros are written out.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress && *compress == i) {
            // The piece before the run has already written its own colon, so one more completes
            // the "::". Only a run at the very start has to write both.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        unsigned v = address[i];
        // A do-while, so that a zero piece still gives "0"; leading zeros are never written.
        do {
            hex.insert(hex.begin(), digits[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += hex;
        if (i != 7) out += ':';
    }
    return out;
}

// Tries the forms in a fixed order: brackets mean IPv6 for every scheme, then non-special schemes
// get an opaque host, and only special ones go through decoding, IDNA and the IPv4 test. The
// caller strips nothing: the brackets must still be there, and the stored text has none.
std::expected<Host, ParseError> parse_host(std::string_view input, bool not_special) {
    Host host;
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail(Kind::invalid_ipv6_address);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        host.kind = HostKind::ipv6;
        host.ipv6 = *address;
        host.text = serialize_ipv6(*address);
        return host;
    }
    if (not_special) {
        for (unsigned char c : input) {
            // Checked on the raw text, as opaque hosts are never decoded: a literal space is
            // refused, while "%20" is kept.
            if (is_forbidden_host(c)) return fail(Kind::invalid_domain_character);
        }
        host.kind = HostKind::opaque;
        percent_encode_append(host.text, input, EncodeSet::c0_control);
        return host;
    }
    if (input.empty()) return fail(Kind::empty_host);
    // Decoding comes before everything else so that an escaped name equals its plain form:
    // "ex%61mple" becomes "example".
    std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::unexpected(ascii.error());
    for (unsigned char c : *ascii) {
        // Has to follow decoding and mapping, since both can produce such characters: "a%2Fb"
        // becomes "a/b" and is refused here.
        if (is_forbidden_domain(c)) return fail(Kind::invalid_domain_character);
    }
    // Tested on the mapped name, so full-width digits count as well. From here a failure is final,
    // with no fallback to a domain.
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return std::unexpected(address.error());
        host.kind = HostKind::ipv4;
        host.ipv4 = *address;
        host.text = serialize_ipv4(*address);
        return host;
    }
    host.kind = HostKind::domain;
    host.text = std::move(*ascii);
    return host;
}

} // namespace url::detail
