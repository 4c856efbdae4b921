// The deep-link grammar: length and character checks, scheme, host and the plugin form.
// The provider-add form lives in provider_link.cpp.
#include "gw_protocol/deep_link.hpp"

#include "core/hex.hpp"
#include "core/unicode.hpp"

#include <algorithm>

namespace gw_protocol::deep_link {
namespace {

// Takes a link apart into one of three results: a plugin link, a provider-add link or a plain app
// link. parse runs the checks on the whole link first, from length and characters to scheme,
// fragment, userinfo and port, and then picks the branch by host. A plugin link goes on to
// parse_rest, which splits the raw text at its separators and percent-decodes the pieces only
// afterwards. Decoding can bring back characters that the first pass refused, so decoded segments
// and query parts are checked again. The first fault ends the parse with an error.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The first character must be a letter, so "a1-b" passes while "1a" and "-a" do not. Upper case is
// refused here, not folded.
bool is_plugin_id_part(std::string_view part, std::size_t max) {
    if (part.empty() || part.size() > max) return false;
    if (!(part.front() >= 'a' && part.front() <= 'z')) return false;
    return std::all_of(part.begin(), part.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The decode result is not looked at: the argument must already be valid UTF-8, which form_decode
// ensures for the keys and values passed in by parse_rest.
bool has_control(std::string_view valid_utf8) {
    std::vector<char32_t> cps;
    text::decode_utf8(valid_utf8, cps);
    return std::any_of(cps.begin(), cps.end(), text::is_control);
}

} // namespace

namespace text {

// Strict decoder. The output is emptied first; when the result is false it holds the code points
// read before the fault, so callers that need the whole text must test the result.
bool decode_utf8(std::string_view bytes, std::vector<char32_t>& out) {
    out.clear();
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        // The smallest code point that needs this many bytes. It exposes overlong forms: C0 AF
        // decodes to 0x2F, which is below 0x80, so a slash cannot be slipped through in two bytes.
        char32_t min;
        if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            // A continuation byte without a lead byte, or a byte of 0xF8 and above, which starts
            // no UTF-8 sequence.
            return false;
        }
        // Must come before the loop, which reads up to len - 1 bytes past the lead byte.
        if (i + len > bytes.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += len;
    }
    return true;
}

bool is_control(char32_t c) { return core::unicode::is_control(c); }

bool is_white_space(char32_t c) { return core::unicode::is_white_space(c); }

std::string trim_white_space(std::string_view s) {
    // Walk code points by their lead bytes; the text is valid UTF-8 here.
    auto next_len = [](unsigned char b) -> std::size_t {
        if (b < 0x80) return 1;
        if ((b & 0xE0) == 0xC0) return 2;
        if ((b & 0xF0) == 0xE0) return 3;
        return 4;
    };
    std::vector<std::pair<std::size_t, char32_t>> cps;  // (byte offset, code point)
    std::vector<char32_t> one;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = std::min(next_len(static_cast<unsigned char>(s[i])), s.size() - i);
        decode_utf8(s.substr(i, n), one);
        cps.emplace_back(i, one.empty() ? U'\uFFFD' : one.front());
        i += n;
    }
    std::size_t first = 0;
    while (first < cps.size() && is_white_space(cps[first].second)) ++first;
    std::size_t last = cps.size();
    while (last > first && is_white_space(cps[last - 1].second)) --last;
    if (first == last) return {};
    std::size_t begin = cps[first].first;
    // The end is where the first trimmed trailing character starts, so a multi-byte space is cut
    // off whole. For " a " the offsets are 0, 1 and 2, first is 1 and last is 2, which gives bytes
    // 1 to 2, that is "a".
    std::size_t end = last < cps.size() ? cps[last].first : s.size();
    return std::string(s.substr(begin, end - begin));
}

} // namespace text

// Joins the decoded segments without a leading or trailing slash. As check_segment refuses a slash
// inside a segment, the slashes in the result of a parsed link are separators alone.
std::string DeepLink::path_string() const {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) out.push_back('/');
        out += segments[i];
    }
    return out;
}

// With exactly one dot ensured, find cannot miss and both parts are well defined: "ab.c-1" passes,
// "ab" and "a.b.c" do not. The limits are 39 bytes before the dot and 63 after it.
bool is_plugin_id(std::string_view id) {
    if (std::count(id.begin(), id.end(), '.') != 1) return false;
    auto dot = id.find('.');
    return is_plugin_id_part(id.substr(0, dot), 39) && is_plugin_id_part(id.substr(dot + 1), 63);
}

std::expected<std::string, core::Error> percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // An escape cut short by the end of the text gives -1 like a bad digit, so "%4" fails. For
        // "%41" the digits are 4 and 1, giving 65, the letter A.
        int hi = i + 1 < in.size() ? core::hex_value(in[i + 1]) : -1;
        int lo = i + 2 < in.size() ? core::hex_value(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) return core::fail("a bad percent escape");
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked on the finished text and not per escape, because one character may be spread over
    // several: "%C3%A9" is valid only as a pair.
    std::vector<char32_t> cps;
    if (!text::decode_utf8(out, cps)) return core::fail("not UTF-8 once decoded");
    return out;
}

std::expected<std::string, core::Error> form_decode(std::string_view in) {
    // Plus signs turn into spaces before the escapes are decoded, so that an escaped plus
    // survives: "a+b%2Bc" becomes "a b+c".
    std::string spaced(in);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return percent_decode(spaced);
}

// Has to be given decoded text: then a segment written as "%2E%2E" or holding "%2F" is refused
// just like its plain form, and the size limit counts decoded bytes.
std::expected<void, core::Error> check_segment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == ".." || segment.size() > k_max_segment_bytes)
        return core::fail("an empty, dot or overlong path segment");
    std::vector<char32_t> cps;
    text::decode_utf8(segment, cps);
    for (char32_t c : cps)
        if (text::is_control(c) || c == U'/' || c == U'\\')
            return core::fail("a path segment with a slash or control character");
    return {};
}

// Takes what follows the host and its slash. "ab.cd/x//y%20z?k=v+w" gives the plugin id "ab.cd",
// the segments "x" and "y z", and the query value "v w" under "k".
std::expected<DeepLink, core::Error> parse_rest(std::string_view rest) {
    std::string_view path = rest;
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        path = rest.substr(0, q);
        query = rest.substr(q + 1);
    }

    DeepLink link;
    auto slash = path.find('/');
    std::string_view id = path.substr(0, slash);
    if (!is_plugin_id(id)) return core::fail("no plugin id after /plugin/");
    link.plugin_id = std::string(id);

    std::string_view remaining = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    while (true) {
        auto next = remaining.find('/');
        std::string_view piece = remaining.substr(0, next);
        // Empty pieces are passed over, so doubled and trailing slashes add no segment.
        if (!piece.empty()) {
            auto decoded = KF_TRY(percent_decode(piece));
            KF_TRY_VOID(check_segment(decoded));
            link.segments.push_back(std::move(decoded));
        }
        if (next == std::string_view::npos) break;
        remaining.remove_prefix(next + 1);
    }
    if (link.segments.size() > k_max_segments) return core::fail("too many path segments");

    // A lone "?" at the end counts as no query. Once there is one, an empty piece is an error, so
    // "a=1&" fails on its empty second key.
    if (!query.empty()) {
        while (true) {
            auto amp = query.find('&');
            std::string_view piece = query.substr(0, amp);
            auto eq = piece.find('=');
            std::string_view raw_key = piece.substr(0, eq);
            // Only the first "=" splits, so "a=b=c" has the value "b=c"; a piece without "=" is a
            // key with an empty value.
            std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            auto key = KF_TRY(form_decode(raw_key));
            auto value = KF_TRY(form_decode(raw_value));
            if (key.empty() || has_control(key) || has_control(value)) return core::fail("a bad query parameter");
            // Compared after decoding, so "a" and "%61" count as the same key. Without this test
            // emplace would silently keep the first value.
            if (link.query.contains(key)) return core::fail("a query key appears twice");
            link.query.emplace(std::move(key), std::move(value));
            if (link.query.size() > k_max_query_params) return core::fail("too many query parameters");
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    return link;
}

std::expected<ParsedLink, core::Error> parse(std::string_view link, std::span<const std::string_view> schemes) {
    auto sep = link.find("://");

    // Length first, so that no work is spent on overlong input.
    std::size_t limit = k_max_link_bytes;
    if (sep != std::string_view::npos) {
        std::string_view after = link.substr(sep + 3);
        if (equals_ignoring_ascii_case(after.substr(0, after.find('/')), "provider")) limit = k_max_provider_link_bytes;
    }
    if (link.size() > limit) return core::fail("the link is too long");

    // Text that is not UTF-8 cannot be a link's text; it is refused with the character check.
    std::vector<char32_t> cps;
    if (!text::decode_utf8(link, cps)) return core::fail("the link has spaces or control characters");
    for (char32_t c : cps)
        if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c))
            return core::fail("the link has spaces or control characters");

    // Tested only now although sep is known from the start, so text with spaces and no "://" is
    // reported for its characters.
    if (sep == std::string_view::npos) return core::fail("not a link");

    // Only the link's side is lowered, so the entries of schemes must be in lower case to match.
    std::string scheme = ascii_lowered(link.substr(0, sep));
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end())
        return core::fail(scheme + ": is not this app's scheme");

    std::string_view rest = link.substr(sep + 3);
    if (rest.find('#') != std::string_view::npos) return core::fail("a link may not carry a fragment");

    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // A query may follow the host directly, with no slash between them: "home?x=1" has the host
    // "home".
    std::string_view host = authority.substr(0, authority.find('?'));
    if (host.find('@') != std::string_view::npos || host.find(':') != std::string_view::npos)
        return core::fail("a link may not carry userinfo or a port");

    if (equals_ignoring_ascii_case(host, "plugin")) return ParsedLink{KF_TRY(parse_rest(path))};
    if (equals_ignoring_ascii_case(host, "provider")) return ParsedLink{KF_TRY(parse_provider_add(path))};
    // Other hosts yield an app link made from the lowered host alone; path and query are not
    // carried over.
    return ParsedLink{AppLink{ascii_lowered(host)}};
}

} // namespace gw_protocol::deep_link
