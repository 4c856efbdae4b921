// The manifest's value checks; ranges are in range.cpp.
#include "gw_plugins/checks.hpp"

#include "ascii.hpp"
#include "unicode.hpp"

#include <vector>

namespace manifest {

namespace {

// Every piece between `sep` bytes, empty ones included.
std::vector<std::string_view> split(std::string_view s, char sep) {
    // Pieces are views into `s`, so they stay valid only while its bytes do.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto end = s.find(sep, start);
        if (end == std::string_view::npos) {
            // The tail is pushed even when empty: "" gives one empty piece and "a." gives "a" and
            // "". The callers lean on this to refuse empty input and stray separators.
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

// 1 to `max` bytes of lowercase letters, digits and '-', the first not '-'.
bool is_id_part(std::string_view s, std::size_t max) {
    // The bytes are plain char; one above 127 becomes a huge char32_t or a value over 127, and
    // fails the ASCII classes either way.
    if (s.empty() || s.size() > max || !(is_lower(s[0]) || is_digit(s[0]))) return false;
    for (char c : s)
        if (!(is_lower(c) || is_digit(c) || c == '-')) return false;
    return true;
}

} // namespace

bool is_hostname(std::string_view text) {
    // 253 bounds the whole name, dots included; 63 below bounds one label.
    if (text.empty() || text.size() > 253) return false;
    auto labels = split(text, '.');
    // A single label such as "localhost" is refused, and a trailing dot fails below as an empty
    // label.
    if (labels.size() < 2) return false;
    for (auto label : labels) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!(is_lower(c) || is_digit(c) || c == '-')) return false;
    }
    return true;
}

bool is_local_id(std::string_view text) {
    // Capitals are allowed after a segment's first character, so "panel.openAll" passes and
    // "Panel" does not. Length is not limited here; a caller that needs a limit sets its own.
    for (auto segment : split(text, '.')) {
        if (segment.empty() || !(is_lower(segment[0]) || is_digit(segment[0]))) return false;
        for (char c : segment)
            if (!(is_letter(c) || is_digit(c) || c == '-')) return false;
    }
    return true;
}

bool is_extension(std::string_view text) {
    // The sizes count the leading dot, which leaves 1 to 32 characters after it. Further dots are
    // allowed, so ".tar.gz" passes.
    if (text.size() < 2 || text.size() > 33 || text[0] != '.' || !(is_lower(text[1]) || is_digit(text[1])))
        return false;
    for (char c : text.substr(1))
        if (!(is_lower(c) || is_digit(c) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

bool is_https_url(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.size() < 8 || text.size() > 2048 || !text.starts_with(scheme)) return false;
    // The scan covers the whole text, path and query included, and steps by the width of each
    // decoded character so that non-ASCII spaces are caught too.
    for (std::size_t i = 0; i < text.size();) {
        auto c = unicode::scalar_at(text.substr(i));
        if (unicode::is_white_space(c.value) || unicode::is_control(c.value)) return false;
        i += c.width;
    }
    auto rest = text.substr(scheme.size());
    // The authority ends at the first of the three marks; with none of them npos makes substr take
    // all of `rest`.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    auto host = authority;
    // The split is at the first colon, so "a.b:80:1" gives the port "80:1", which fails on its
    // second colon.
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        auto port = authority.substr(colon + 1);
        if (port.size() > 5) return false;
        for (char c : port)
            if (!is_digit(c)) return false;
        host = authority.substr(0, colon);
    }
    return is_hostname(host);
}

bool is_mime_type(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    auto type = text.substr(0, slash), subtype = text.substr(slash + 1);
    if (type.empty()) return false;
    for (char c : type)
        if (!is_lower(c)) return false;
    if (subtype == "*") return true;
    if (subtype.empty() || subtype.size() > 127 || !(is_lower(subtype[0]) || is_digit(subtype[0]))) return false;
    for (char c : subtype)
        if (!(is_lower(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return false;
    return true;
}

bool is_link_pattern(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.size() < 8 || text.size() > 256 || !text.starts_with(scheme)) return false;
    auto rest = text.substr(scheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    auto host = rest.substr(0, slash), path = rest.substr(slash);
    // Only one leading "*." is dropped and the rest must still be a hostname of two labels, so
    // "*.example.com" passes and "*.com" does not.
    if (host.size() >= 2 && host.starts_with("*.")) host.remove_prefix(2);
    if (!is_hostname(host)) return false;
    constexpr std::string_view allowed = "-._~!$&'()*+,;=:@%/";
    for (char c : path)
        if (!(is_letter(c) || is_digit(c) || allowed.find(c) != std::string_view::npos)) return false;
    // Only a whole ".." segment is refused; "a..b" passes.
    for (auto piece : split(path, '/'))
        if (piece == "..") return false;
    return true;
}

std::optional<ExtensionId> split_extension_id(std::string_view text) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // The name takes all that follows the first dot, and is_id_part refuses dots, so "a.b.c" gives
    // none.
    auto publisher = text.substr(0, dot), name = text.substr(dot + 1);
    if (!is_id_part(publisher, 39) || !is_id_part(name, 63)) return std::nullopt;
    return ExtensionId{publisher, name};
}

std::optional<std::string> normalize_package_path(std::string_view text) {
    // NUL needs its own search because the character list is a C string, which ends at its first
    // NUL.
    if (text.empty() || text.size() > 512 || text.front() == '/' || text.find_first_of("\\:") != std::string_view::npos ||
        text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string out;
    for (auto piece : split(text, '/')) {
        // ".." is refused rather than resolved, and "a//b" and "a/" fail on their empty piece.
        // "./a/./b" comes out as "a/b".
        if (piece.empty() || piece == "..") return std::nullopt;
        if (piece == ".") continue;
        for (std::size_t i = 0; i < piece.size();) {
            auto c = unicode::scalar_at(piece.substr(i));
            if (unicode::is_control(c.value)) return std::nullopt;
            i += c.width;
        }
        if (!out.empty()) out += '/';
        out += piece;
    }
    // A path made only of "." pieces names nothing and is refused.
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<core::SemVer> parse_version(std::string_view text) {
    auto trimmed = unicode::trim_white_space(text);
    // One "v" at most is dropped, after trimming, so " v1.2.3 " reaches the parser as "1.2.3".
    if (trimmed.starts_with('v')) trimmed.remove_prefix(1);
    return core::SemVer::parse(trimmed);
}

} // namespace manifest
