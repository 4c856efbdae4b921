// The JSON text parser behind core::json::parse and TextReader: a recursive-descent
// reader that builds nlohmann values directly and reports every failure with its own text
// and place, so that no library message leaks to callers.
#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "json_plain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace core::json {

std::string Error::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// `enter` fails when the count reaches 0, so 127 nested containers pass and the 128th is refused.
constexpr int k_max_depth = 128;

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes the shortest form for the range: U+20AC takes three bytes, E2 82 AC. It does not look for
// surrogates; `escape` has refused or combined them before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

using core::utf8::sequence_width;

}  // namespace

// Parsing state lives in the TextReader; this helper holds the grammar.
struct TextParser {
    // A reference, so even a temporary TextParser advances the real reader.
    TextReader& r;
    ParseOptions options;

    std::string_view text() const { return r.m_text; }
    std::size_t& index() { return r.m_index; }

    Error at(std::size_t i, std::string message) const {
        std::string_view before = r.m_text.substr(0, i);
        std::size_t nl = before.rfind('\n');
        std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
        std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
        return Error{std::move(message), line, i - line_start};
    }
    // A failure at the bytes consumed so far.
    Error error(std::string message) const { return at(r.m_index, std::move(message)); }
    // A failure that counts the byte looked at but not consumed.
    Error peek_error(std::string message) const {
        // At the end of the text there is no byte to count, so the place is clamped to the end.
        return at(std::min(r.m_text.size(), r.m_index + 1), std::move(message));
    }

    // Skips whitespace for good, then returns the next byte without consuming it, or nothing at
    // the end.
    std::optional<char> whitespace() {
        while (r.m_index < r.m_text.size() && is_ws(r.m_text[r.m_index])) ++r.m_index;
        if (r.m_index == r.m_text.size()) return std::nullopt;
        return r.m_text[r.m_index];
    }
    std::optional<char> peek_raw() const {
        if (r.m_index == r.m_text.size()) return std::nullopt;
        return r.m_text[r.m_index];
    }

    // Call it before consuming the opening bracket, so that the error counts that bracket. Each
    // successful call needs one `leave`.
    Status enter() {
        if (--r.m_remaining_depth == 0) return std::unexpected(peek_error("recursion limit exceeded"));
        return {};
    }
    void leave() { ++r.m_remaining_depth; }

    // Matches the rest of a word whose first letter the caller has consumed. A wrong byte is
    // consumed before the check, so the reported place includes it. What follows the word is left
    // to the caller: `nullx` passes here and fails in `end`.
    Status ident(std::string_view rest) {
        for (char expected : rest) {
            if (r.m_index == r.m_text.size()) return std::unexpected(error("EOF while parsing a value"));
            char c = r.m_text[r.m_index++];
            if (c != expected) return std::unexpected(error("expected ident"));
        }
        return {};
    }

    // `out` may be null when only the syntax is checked.
    Status value(Value* out) {
        std::optional<char> p = whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        switch (*p) {
        case 'n':
            ++index();
            if (auto s = ident("ull"); !s) return s;
            if (out) *out = nullptr;
            return {};
        case 't':
            ++index();
            if (auto s = ident("rue"); !s) return s;
            if (out) *out = true;
            return {};
        case 'f':
            ++index();
            if (auto s = ident("alse"); !s) return s;
            if (out) *out = false;
            return {};
        case '"': {
            ++index();
            // Passing null on still checks escapes and UTF-8 but copies nothing.
            if (!out) return string(nullptr);
            std::string s;
            if (auto st = string(&s); !st) return st;
            *out = std::move(s);
            return {};
        }
        case '[': {
            if (auto s = enter(); !s) return s;
            ++index();
            auto s = array(out);
            // Runs before the status is looked at, so the depth is given back on failure too.
            leave();
            return s;
        }
        case '{': {
            if (auto s = enter(); !s) return s;
            ++index();
            auto s = object(out);
            leave();
            return s;
        }
        default:
            if (*p == '-' || is_digit(*p)) return number(out);
            return std::unexpected(peek_error("expected value"));
        }
    }

    // Walks the JSON grammar first and converts afterwards, so `from_chars` only sees a slice
    // already known to be well-formed. The scan stops at the first byte that cannot continue the
    // number and leaves it for the caller: in `12]` the bracket is untouched.
    Status number(Value* out) {
        std::size_t start = index();
        bool negative = false;
        if (text()[index()] == '-') {
            negative = true;
            ++index();
        }
        if (index() == text().size()) return std::unexpected(error("EOF while parsing a value"));
        char first = text()[index()++];
        // A leading zero must stand alone before any point or exponent: `0`, `0.5` and `0e1` pass,
        // `01` does not.
        if (first == '0') {
            if (auto c = peek_raw(); c && is_digit(*c)) return std::unexpected(peek_error("invalid number"));
        } else if (is_digit(first)) {
            while (auto c = peek_raw()) {
                if (!is_digit(*c)) break;
                ++index();
            }
        } else {
            return std::unexpected(error("invalid number"));
        }
        bool is_float = false;
        if (auto c = peek_raw(); c && *c == '.') {
            is_float = true;
            ++index();
            auto d = peek_raw();
            // A point needs at least one digit after it, so `1.` and `1.e5` are refused.
            if (!d) return std::unexpected(peek_error("EOF while parsing a value"));
            if (!is_digit(*d)) return std::unexpected(peek_error("invalid number"));
            while (auto c2 = peek_raw()) {
                if (!is_digit(*c2)) break;
                ++index();
            }
        }
        if (auto c = peek_raw(); c && (*c == 'e' || *c == 'E')) {
            is_float = true;
            ++index();
            if (auto s = peek_raw(); s && (*s == '+' || *s == '-')) ++index();
            if (index() == text().size()) return std::unexpected(error("EOF while parsing a value"));
            char d = text()[index()++];
            if (!is_digit(d)) return std::unexpected(error("invalid number"));
            while (auto c2 = peek_raw()) {
                if (!is_digit(*c2)) break;
                ++index();
            }
        }
        std::string_view digits = text().substr(start, index() - start);
        // Non-negative integers are stored unsigned and negative ones signed. 18446744073709551615
        // still fits; one more fails the conversion and falls through to the double below.
        if (!is_float) {
            if (!negative) {
                std::uint64_t u = 0;
                auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
                if (ec == std::errc{}) {
                    if (out) *out = u;
                    return {};
                }
            } else {
                std::int64_t i = 0;
                auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
                if (ec == std::errc{}) {
                    if (out) {
                        // `-0` is stored as the same unsigned zero that `0` gives. Only the
                        // floating forms, such as `-0.0`, keep the sign.
                        if (i == 0)
                            *out = std::uint64_t{0};
                        else
                            *out = i;
                    }
                    return {};
                }
            }
            // Integers beyond 64 bits are held as floating point.
        }
        double d = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        // `from_chars` gives the same code for too large and too small, so the exponent decides:
        // `1e400` is refused, while `-1e-400` becomes -0.0.
        if (ec == std::errc::result_out_of_range) {
            if (magnitude_exponent(digits) > 0) return std::unexpected(error("number out of range"));
            d = negative ? -0.0 : 0.0;  // too small to represent: rounds to zero
        } else if (ec != std::errc{}) {
            return std::unexpected(error("invalid number"));
        }
        if (out) *out = d;
        return {};
    }

    // The decimal exponent of the leading significant digit of a well-formed number, used
    // only to tell an overflow from an underflow.
    static long magnitude_exponent(std::string_view digits) {
        long exp = 0;
        std::size_t e = digits.find_first_of("eE");
        if (e != std::string_view::npos) {
            std::string_view ex = digits.substr(e + 1);
            bool neg = !ex.empty() && ex[0] == '-';
            if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
            for (char c : ex) {
                exp = std::min<long>(exp * 10 + (c - '0'), 1'000'000'000L);
            }
            if (neg) exp = -exp;
            digits = digits.substr(0, e);
        }
        if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
        std::size_t dot = digits.find('.');
        std::string_view whole = digits.substr(0, dot);
        std::size_t nz = whole.find_first_not_of('0');
        // With a significant digit before the point, the digits after it add to the exponent:
        // `123.4e5` gives 5 + 3 - 1 = 7.
        if (nz != std::string_view::npos) return exp + static_cast<long>(whole.size() - nz) - 1;
        // No significant digit at all counts as extremely small, so a zero can never be taken for
        // an overflow.
        if (dot == std::string_view::npos) return -1'000'000'000L;
        std::string_view frac = digits.substr(dot + 1);
        std::size_t fnz = frac.find_first_not_of('0');
        if (fnz == std::string_view::npos) return -1'000'000'000L;
        // Leading zeros after the point lower the exponent: `0.001e5` gives 5 - 2 - 1 = 2, which
        // is 100.
        return exp - static_cast<long>(fnz) - 1;
    }

    // Reads exactly four hex digits, in either case, as one number. When fewer than four bytes are
    // left it moves to the end first, so the failure is placed at the end of the text whatever
    // those bytes are.
    Result<std::uint32_t> hex4() {
        if (text().size() - index() < 4) {
            index() = text().size();
            return std::unexpected(error("EOF while parsing a string"));
        }
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text()[index()++];
            int v;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            else
                return std::unexpected(error("invalid escape"));
            n = n * 16 + static_cast<std::uint32_t>(v);
        }
        return n;
    }

    // Starts after the backslash. The byte is consumed before it is judged, so an unknown escape
    // is reported at its own column. With a null `out` the same checks run and nothing is written.
    Status escape(std::string* out) {
        if (index() == text().size()) return std::unexpected(error("EOF while parsing a string"));
        char c = text()[index()++];
        char plain = 0;
        switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            auto n = hex4();
            if (!n) return std::unexpected(std::move(n).error());
            std::uint32_t cp = *n;
            // A second half of a pair cannot come first.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                for (char want : {'\\', 'u'}) {
                    if (index() == text().size()) return std::unexpected(error("EOF while parsing a string"));
                    if (text()[index()] != want) {
                        ++index();
                        return std::unexpected(error("unexpected end of hex escape"));
                    }
                    ++index();
                }
                auto n2 = hex4();
                if (!n2) return std::unexpected(std::move(n2).error());
                if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
                // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + (0x3D <<
                // 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
            }
            if (out) append_utf8(*out, cp);
            return {};
        }
        default:
            return std::unexpected(error("invalid escape"));
        }
        if (out) out->push_back(plain);
        return {};
    }

    // After the opening quote.
    Status string(std::string* out) {
        for (;;) {
            // The run is appended in one piece, and the byte it stops at is judged below. Every
            // branch there consumes something or returns, so the loop moves on even when the run
            // is empty.
            const std::size_t run = index() + detail::plain_run(text().data() + index(), text().size() - index());
            if (out) out->append(text().substr(index(), run - index()));
            index() = run;
            if (index() == text().size()) return std::unexpected(error("EOF while parsing a string"));
            unsigned char c = static_cast<unsigned char>(text()[index()]);
            if (c == '"') {
                ++index();
                return {};
            }
            if (c == '\\') {
                ++index();
                if (auto s = escape(out); !s) return s;
                continue;
            }
            // A raw control byte is counted in the place, so a bare newline inside a string is
            // reported at column 0 of the next line.
            if (c < 0x20) {
                ++index();
                return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
            }
            // Copies one whole sequence at a time. An ill-formed one is not consumed, so the place
            // is just before its first byte.
            std::size_t n = sequence_width(text().substr(index()));
            if (n == 0) return std::unexpected(error("invalid unicode code point"));
            if (out) out->append(text().substr(index(), n));
            index() += n;
        }
    }

    // After the opening bracket.
    Status array(Value* out) {
        // Set before any element is read, so that `[]` yields an empty array rather than null and
        // the `get_ref` below finds the type it needs.
        if (out) *out = Value::array();
        bool first = true;
        for (;;) {
            std::optional<char> p = whitespace();
            if (!p) return std::unexpected(peek_error("EOF while parsing a list"));
            // This accepts the bracket of an empty array or one right after an element. A bracket
            // after a comma never gets here, because the comma branch looks ahead and refuses it.
            if (*p == ']') {
                ++index();
                return {};
            }
            if (first) {
                first = false;
            } else if (*p == ',') {
                ++index();
                std::optional<char> q = whitespace();
                if (!q) return std::unexpected(peek_error("EOF while parsing a value"));
                if (*q == ']') return std::unexpected(peek_error("trailing comma"));
            } else {
                return std::unexpected(peek_error("expected `,` or `]`"));
            }
            if (out) {
                // Each element is built on its own and moved in only once it has parsed
                // completely.
                Value element;
                if (auto s = value(&element); !s) return s;
                out->get_ref<Value::array_t&>().push_back(std::move(element));
            } else if (auto s = value(nullptr); !s) {
                return s;
            }
        }
    }

    // Reads `"key":` of an object whose opening brace is consumed; nullopt at the closing
    // brace (consumed). `first` tracks whether a separator is due.
    Result<std::optional<std::string>> key(bool& first, bool keep) {
        // A closing brace is looked for before any separator, which covers both `{}` and the end
        // after a member.
        std::optional<char> p = whitespace();
        if (p && *p == '}') {
            ++index();
            return std::optional<std::string>{};
        }
        // A comma before the first key does not match here. It falls to the next branch and is
        // refused as not being a string, so `{,` says "key must be a string".
        if (p && *p == ',' && !first) {
            ++index();
            p = whitespace();
        } else if (p) {
            if (first)
                first = false;
            else
                return std::unexpected(peek_error("expected `,` or `}`"));
        } else {
            return std::unexpected(peek_error("EOF while parsing an object"));
        }
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        // Only reachable after a comma, since a brace without one has returned above.
        if (*p == '}') return std::unexpected(peek_error("trailing comma"));
        if (*p != '"') return std::unexpected(peek_error("key must be a string"));
        ++index();
        std::string k;
        if (auto s = string(keep ? &k : nullptr); !s) return std::unexpected(std::move(s).error());
        // When `keep` is false the key is empty but the optional still holds a value, which is how
        // the caller tells a member from the closing brace.
        return std::optional<std::string>{std::move(k)};
    }

    Status colon() {
        std::optional<char> p = whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*p != ':') return std::unexpected(peek_error("expected `:`"));
        ++index();
        return {};
    }

    // After the opening brace.
    Status object(Value* out) {
        // Makes `{}` an empty object instead of null, and gives `contains` an object to look in.
        if (out) *out = Value::object();
        bool first = true;
        for (;;) {
            auto k = key(first, out != nullptr);
            if (!k) return std::unexpected(std::move(k).error());
            if (!*k) return {};
            // Tested before the colon is read, so the place is just after the closing quote of the
            // repeated key. When duplicates are not refused the later value replaces the earlier:
            // `{"a":1,"a":2}` keeps 2. A syntax-only pass keeps no keys and so cannot notice
            // duplicates.
            if (out && options.duplicate_keys == DuplicateKeys::refuse && out->contains(**k))
                return std::unexpected(error(fmt::format("duplicate field `{}`", **k)));
            if (auto s = colon(); !s) return s;
            if (out) {
                Value v;
                if (auto s = value(&v); !s) return s;
                (*out)[std::move(**k)] = std::move(v);
            } else if (auto s = value(nullptr); !s) {
                return s;
            }
        }
    }
};

// Accepts exactly one value with optional whitespace around it: `1 2` reads the 1 and then fails
// in `end`.
Result<Value> parse(std::string_view text, ParseOptions options) {
    TextReader reader(text);
    auto v = reader.value(options);
    if (!v) return v;
    if (auto s = reader.end(); !s) return std::unexpected(std::move(s).error());
    return v;
}

// The reader works on the caller's text, which must outlive both it and the views `raw_value`
// hands out.
TextReader::TextReader(std::string_view text) : m_text(text), m_remaining_depth(k_max_depth) {}

// Moves past whitespace but leaves the byte it returns unread.
std::optional<char> TextReader::peek() { return TextParser{*this, {}}.whitespace(); }

Result<Value> TextReader::value(ParseOptions options) {
    Value v;
    if (auto s = TextParser{*this, options}.value(&v); !s) return std::unexpected(std::move(s).error());
    return v;
}

// Checks a value without building it and returns its exact source bytes. Whitespace is skipped
// before `start` is taken, and the grammar stops right after the value, so ` [1, 2] ` gives `[1,
// 2]`. Repeated keys are not detected.
Result<std::string_view> TextReader::raw_value() {
    TextParser p{*this, {}};
    p.whitespace();
    std::size_t start = m_index;
    if (auto s = p.value(nullptr); !s) return std::unexpected(std::move(s).error());
    return m_text.substr(start, m_index - start);
}

Result<std::string> TextReader::string() {
    TextParser p{*this, {}};
    std::optional<char> c = p.whitespace();
    if (c && *c == '"') {
        ++m_index;
        std::string s;
        if (auto st = p.string(&s); !st) return std::unexpected(std::move(st).error());
        return s;
    }
    // Not a string: the value is read in full so that `invalid_type` has something to describe.
    // Bad syntax inside it is reported instead of the type, and a type error is placed after the
    // value.
    auto v = value();
    if (!v) return std::unexpected(std::move(v).error());
    return std::unexpected(error(invalid_type(*v, "a string").message));
}

Status TextReader::begin_object(std::string_view expected) {
    TextParser p{*this, {}};
    std::optional<char> c = p.whitespace();
    if (c && *c == '{') {
        // Takes one level of depth, which `next_key` returns at the closing brace. It comes before
        // the brace is consumed so that a depth error counts the brace.
        if (auto s = p.enter(); !s) return s;
        ++m_index;
        // One flag per open container, innermost last, telling whether its first member is still
        // to come.
        m_first.push_back(true);
        return {};
    }
    auto v = value();
    if (!v) return std::unexpected(std::move(v).error());
    return std::unexpected(error(invalid_type(*v, expected).message));
}

// Needs an object opened by `begin_object`. A key means the reader stands after the colon, and the
// caller must read the value before asking again. Nothing means the closing brace was consumed and
// the level closed.
Result<std::optional<std::string>> TextReader::next_key() {
    TextParser p{*this, {}};
    bool first = m_first.back();
    auto k = p.key(first, true);
    if (!k) return k;
    if (!*k) {
        m_first.pop_back();
        p.leave();
        return k;
    }
    m_first.back() = first;
    if (auto s = p.colon(); !s) return std::unexpected(std::move(s).error());
    return k;
}

Status TextReader::begin_array(std::string_view expected) {
    TextParser p{*this, {}};
    std::optional<char> c = p.whitespace();
    if (c && *c == '[') {
        // This level is given back by `next_element` when it returns false, or by `end_array`.
        if (auto s = p.enter(); !s) return s;
        ++m_index;
        m_first.push_back(true);
        return {};
    }
    auto v = value();
    if (!v) return std::unexpected(std::move(v).error());
    return std::unexpected(error(invalid_type(*v, expected).message));
}

// True means the reader stands before an element, which must be read before the next call. For
// `[1,2]` the answers are true, true after consuming the comma, and false after consuming the
// bracket and closing the level.
Result<bool> TextReader::next_element() {
    TextParser p{*this, {}};
    std::optional<char> c = p.whitespace();
    if (!c) return std::unexpected(p.peek_error("EOF while parsing a list"));
    if (*c == ']') {
        ++m_index;
        m_first.pop_back();
        p.leave();
        return false;
    }
    // The first element needs no separator, and its first byte is not judged here: `[,` returns
    // true and then fails when the value is read.
    if (m_first.back()) {
        m_first.back() = false;
        return true;
    }
    if (*c != ',') return std::unexpected(p.peek_error("expected `,` or `]`"));
    ++m_index;
    std::optional<char> q = p.whitespace();
    if (!q) return std::unexpected(p.peek_error("EOF while parsing a value"));
    if (*q == ']') return std::unexpected(p.peek_error("trailing comma"));
    return true;
}

// Closes an array whose expected elements have all been read, and refuses further ones. In
// `[1,2,3]` after the 2, the comma is consumed and the error is placed at the 3. A comma followed
// directly by the bracket is named a trailing comma instead.
Status TextReader::end_array() {
    TextParser p{*this, {}};
    std::optional<char> c = p.whitespace();
    if (!c) return std::unexpected(p.peek_error("EOF while parsing a list"));
    if (*c == ']') {
        ++m_index;
        m_first.pop_back();
        p.leave();
        return {};
    }
    if (*c == ',') {
        ++m_index;
        std::optional<char> q = p.whitespace();
        if (q && *q == ']') return std::unexpected(p.peek_error("trailing comma"));
    }
    return std::unexpected(p.peek_error("trailing characters"));
}

// Only whitespace may remain; the first other byte is the one reported.
Status TextReader::end() {
    TextParser p{*this, {}};
    if (p.whitespace()) return std::unexpected(p.peek_error("trailing characters"));
    return {};
}

Error TextReader::error(std::string message) const {
    // TextParser wants a mutable reader, but its `error` only reads the text and the index, so
    // nothing changes through the cast.
    TextReader& self = const_cast<TextReader&>(*this);
    return TextParser{self, {}}.error(std::move(message));
}

}  // namespace core::json
