// The span scanner: an explicit state machine over the bytes, one pass, no recursion.
#include "gw_protocol/raw_json.hpp"

#include <fmt/format.h>

#include <vector>

namespace gw_protocol::raw_json {
namespace {

using Result = std::expected<std::size_t, Error>;

// Moves through JSON text by byte offset: a scanner takes the text and a start and returns the
// offset just past what it read, or an Error holding the place of the fault. scan_value drives the
// string, number, literal and key scanners and keeps the open containers on its own stack.
// for_each_member reads the outer object itself and lets scan_value find the end of each member's
// value, which it passes on as raw text. decode_string first validates with scan_string, so its
// decoding loop can do without checks of its own.
std::unexpected<Error> fail(std::string d, std::size_t at) { return std::unexpected(Error{std::move(d), at}); }

std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && is_ws(s[i])) ++i;
    return i;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads four hex digits at s[i..i+4); -1 on a fault.
long hex4(std::string_view s, std::size_t i) {
    if (i + 4 > s.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        int h = hex(s[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Length of a valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    // The lead bytes C0, C1 and F5 to FF cannot start a valid sequence, nor can a continuation
    // byte; all of them end in the last branch.
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    }
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0; // surrogate
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0; // above U+10FFFF
    return n;
}

// s[i] is the opening quote; gives the offset past the closing quote.
Result scan_string(std::string_view s, std::size_t i) {
    ++i;
    while (true) {
        if (i >= s.size()) return fail("EOF while parsing a string", s.size());
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return i + 1;
        // JSON allows control characters in a string only as escapes, so a raw line feed or tab is
        // refused.
        if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i);
        if (c == '\\') {
            if (i + 1 >= s.size()) return fail("EOF while parsing a string", s.size());
            char e = s[i + 1];
            switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                i += 2;
                // Inside the switch, continue resumes the while loop, which skips the code for
                // plain characters below.
                continue;
            case 'u': {
                long v = hex4(s, i + 2);
                if (v < 0) return fail("invalid escape", i);
                i += 6;
                // i has already moved past the six bytes of the escape, so i - 1 is its last hex
                // digit.
                if (v >= 0xDC00 && v <= 0xDFFF) return fail("lone leading surrogate in hex escape", i - 1);
                if (v >= 0xD800 && v <= 0xDBFF) {
                    if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') {
                        return fail("unexpected end of hex escape", i);
                    }
                    long lo = hex4(s, i + 2);
                    if (lo < 0) return fail("invalid escape", i);
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape", i + 5);
                    i += 6;
                }
                continue;
            }
            default:
                return fail("invalid escape", i + 1);
            }
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8_len(s, i);
        if (n == 0) return fail("invalid unicode code point", i);
        i += n;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The caller has seen '-' or a digit at s[i]. The character after the number is not judged here:
// for "12x" the result is 2, and the caller refuses the x.
Result scan_number(std::string_view s, std::size_t i) {
    if (s[i] == '-') {
        ++i;
        if (i >= s.size()) return fail("EOF while parsing a value", s.size());
        if (!is_digit(s[i])) return fail("invalid number", i);
    }
    if (s[i] == '0') {
        ++i;
        // JSON has no leading zeros, so "01" fails at the 1, while "0", "0.5" and "0e1" pass.
        if (i < s.size() && is_digit(s[i])) return fail("invalid number", i);
    } else {
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (i >= s.size()) return fail("EOF while parsing a value", s.size());
        if (!is_digit(s[i])) return fail("invalid number", i);
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size()) return fail("EOF while parsing a value", s.size());
        if (!is_digit(s[i])) return fail("invalid number", i);
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    return i;
}

Result scan_literal(std::string_view s, std::size_t i, std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
        // The end of input is tested before the letter, so "tru" is reported as cut off and "trux"
        // as wrong at offset 3.
        if (i + k >= s.size()) return fail("EOF while parsing a value", s.size());
        if (s[i + k] != word[k]) return fail("expected ident", i + k);
    }
    return i + word.size();
}

// After '{' or ',' inside an object: expects a key string and ':'; gives the offset
// where the member's value begins.
Result scan_key(std::string_view s, std::size_t i) {
    i = skip_ws(s, i);
    if (i >= s.size()) return fail("EOF while parsing an object", s.size());
    if (s[i] != '"') return fail("key must be a string", i);
    auto end = scan_string(s, i);
    if (!end) return end;
    i = skip_ws(s, *end);
    if (i >= s.size()) return fail("EOF while parsing an object", s.size());
    if (s[i] != ':') return fail("expected `:`", i);
    // Just past the colon; white space before the value is left for scan_value to skip.
    return i + 1;
}

} // namespace

std::string Error::text(std::string_view scanned) const {
    std::size_t at = offset < scanned.size() ? offset : scanned.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < at; ++k) {
        if (scanned[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    // Columns count the characters read on the line, the offending one included.
    std::size_t column = offset < scanned.size() ? at - line_start + 1 : at - line_start;
    return fmt::format("{} at line {} column {}", description, line, column);
}

std::expected<std::size_t, Error> scan_value(std::string_view s, std::size_t i) {
    // One entry per container still open, '{' or '['. For `[1,{}]` the bracket is pushed, 1 ends
    // at 2, the comma moves on to 3, the empty object ends at 5, and the bracket at 5 pops the
    // stack, giving 6.
    std::vector<char> stack;
    while (true) {
        i = skip_ws(s, i);
        if (i >= s.size()) return fail("EOF while parsing a value", s.size());
        char c = s[i];
        Result end;
        if (c == '{') {
            std::size_t j = skip_ws(s, i + 1);
            // An empty object is finished at once and never pushed, because scan_key would refuse
            // its closing brace as a key.
            if (j < s.size() && s[j] == '}') {
                end = j + 1;
            } else {
                stack.push_back('{');
                auto v = scan_key(s, i + 1);
                if (!v) return v;
                i = *v;
                continue;
            }
        } else if (c == '[') {
            std::size_t j = skip_ws(s, i + 1);
            if (j < s.size() && s[j] == ']') {
                end = j + 1;
            } else {
                stack.push_back('[');
                i = i + 1;
                continue;
            }
        } else if (c == '"') {
            end = scan_string(s, i);
        } else if (c == '-' || is_digit(c)) {
            end = scan_number(s, i);
        } else if (c == 't') {
            end = scan_literal(s, i, "true");
        } else if (c == 'f') {
            end = scan_literal(s, i, "false");
        } else if (c == 'n') {
            end = scan_literal(s, i, "null");
        } else {
            return fail("expected value", i);
        }
        if (!end) return end;
        i = *end;
        // Close every container that ends here, then continue with the next element.
        while (true) {
            // With no container open the requested value is complete. Text after it is not looked
            // at; is_valid and for_each_member do that themselves.
            if (stack.empty()) return i;
            i = skip_ws(s, i);
            char top = stack.back();
            if (i >= s.size()) return fail(top == '{' ? "EOF while parsing an object" : "EOF while parsing a list", s.size());
            if (s[i] == ',') {
                std::size_t j = skip_ws(s, i + 1);
                // Looked for here so that `[1,]` is reported as a trailing comma at offset 3 and
                // not as a missing value.
                if (j < s.size() && (s[j] == '}' || s[j] == ']')) return fail("trailing comma", j);
                if (top == '{') {
                    // After a comma in an object the next key and its colon must be consumed
                    // first, since the outer loop expects to start on a value.
                    auto v = scan_key(s, i + 1);
                    if (!v) return v;
                    i = *v;
                } else {
                    i = i + 1;
                }
                break;
            }
            if ((top == '{' && s[i] == '}') || (top == '[' && s[i] == ']')) {
                stack.pop_back();
                ++i;
                // Goes round again without reading a value, so a run of closers such as "]}]" is
                // worked off one container at a time.
                continue;
            }
            return fail(top == '{' ? "expected `,` or `}`" : "expected `,` or `]`", i);
        }
    }
}

bool is_valid(std::string_view text) {
    auto end = scan_value(text, 0);
    return end && skip_ws(text, *end) == text.size();
}

std::expected<void, Error> for_each_member(std::string_view s,
                                           const std::function<std::optional<Error>(const Member&)>& on_member) {
    std::size_t i = skip_ws(s, 0);
    if (i >= s.size()) return fail("EOF while parsing a value", s.size());
    if (s[i] != '{') {
        // The value is scanned before its type is rejected, so a syntax fault inside it is
        // reported in preference to the wrong type. After a clean scan the first character is
        // enough to name the type.
        auto end = scan_value(s, i);
        if (!end) return std::unexpected(end.error());
        char c = s[i];
        std::string what = c == '"' ? "string" : c == '[' ? "sequence" : c == 't' || c == 'f' ? "boolean" : c == 'n' ? "null" : "number";
        return fail(fmt::format("invalid type: {}, expected an object", what), i);
    }
    ++i;
    std::size_t j = skip_ws(s, i);
    if (j < s.size() && s[j] == '}') {
        i = j + 1;
    } else {
        // Lives outside the loop and is reused, so a key view that points into it holds good only
        // until the next escaped key is decoded.
        std::string decoded;
        while (true) {
            i = skip_ws(s, i);
            if (i >= s.size()) return fail("EOF while parsing an object", s.size());
            if (s[i] != '"') return fail("key must be a string", i);
            std::size_t key_start = i;
            auto key_end = scan_string(s, i);
            if (!key_end) return std::unexpected(key_end.error());
            std::string_view raw_key = s.substr(key_start, *key_end - key_start);
            std::string_view key;
            if (has_escape(raw_key)) {
                // Dereferenced unchecked because scan_string has just accepted the same text, and
                // that is the test decode_string applies.
                decoded = *decode_string(raw_key);
                key = decoded;
            } else {
                key = raw_key.substr(1, raw_key.size() - 2);
            }
            i = skip_ws(s, *key_end);
            if (i >= s.size()) return fail("EOF while parsing an object", s.size());
            if (s[i] != ':') return fail("expected `:`", i);
            std::size_t value_start = skip_ws(s, i + 1);
            auto value_end = scan_value(s, value_start);
            if (!value_end) return std::unexpected(value_end.error());
            // The value's slice has no white space around it, and key_end is the offset of the
            // key's closing quote, not the one after it.
            Member m{key, s.substr(value_start, *value_end - value_start), *key_end - 1};
            // The callback runs before the rest of the object has been read. A fault found later
            // still fails the walk, so the caller must discard what it gathered when an error
            // comes back.
            if (auto err = on_member(m)) return std::unexpected(*err);
            i = skip_ws(s, *value_end);
            if (i >= s.size()) return fail("EOF while parsing an object", s.size());
            if (s[i] == ',') {
                std::size_t k = skip_ws(s, i + 1);
                if (k < s.size() && s[k] == '}') return fail("trailing comma", k);
                ++i;
                continue;
            }
            if (s[i] == '}') {
                ++i;
                break;
            }
            return fail("expected `,` or `}`", i);
        }
    }
    i = skip_ws(s, i);
    if (i != s.size()) return fail("trailing characters", i);
    return {};
}

std::optional<std::string> decode_string(std::string_view raw) {
    if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
    auto end = scan_string(raw, 0);
    // The string must also end where raw ends: for `"a"b` the scan stops at 3 of 4 bytes and
    // nothing is returned.
    if (!end || *end != raw.size()) return std::nullopt;
    std::string out;
    // Decoding does not lengthen the text: a six-byte escape gives at most three bytes and a
    // twelve-byte surrogate pair gives four.
    out.reserve(raw.size() - 2);
    // Writes a code point as UTF-8 in one to four bytes; U+00E9 becomes C3 A9.
    auto put = [&](unsigned long cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    // Stops before the closing quote. Bytes outside escapes are copied as they are, multi-byte
    // characters included.
    for (std::size_t i = 1; i + 1 < raw.size();) {
        char c = raw[i];
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        char e = raw[i + 1];
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            unsigned long v = static_cast<unsigned long>(hex4(raw, i + 2));
            if (v >= 0xD800 && v <= 0xDBFF) {
                unsigned long lo = static_cast<unsigned long>(hex4(raw, i + 8));
                put(0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
                i += 12;
            } else {
                put(v);
                i += 6;
            }
            // i has already been moved past the whole escape, so the step of two below must be
            // skipped.
            continue;
        }
        }
        i += 2;
    }
    return out;
}

} // namespace gw_protocol::raw_json
