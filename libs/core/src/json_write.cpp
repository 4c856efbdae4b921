// The compact streaming writer and the whole-value compact and pretty writers.
#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "json_plain.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace core::json {

namespace {

constexpr std::string_view k_invalid_utf8 = "string is not valid UTF-8";

using core::utf8::sequence_width;

// Appends the quoted, escaped string; false when it is not valid UTF-8.
bool append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    // Each pass consumes a plain run, one multi-byte sequence or one escaped byte, so the index
    // moves forward until the text ends or an invalid sequence stops it.
    while (i < s.size()) {
        // A run of printable ASCII other than the quote and the backslash goes in whole.
        const std::size_t run = i + detail::plain_run(s.data() + i, s.size() - i);
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = sequence_width(s.substr(i));
            // The opening quote and any earlier text are already in `out` by now, so a caller that
            // gets false must discard the output.
            if (n == 0) return false;
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    out.push_back('"');
    return true;
}

void append_number(std::string& out, double d) {
    // JSON has no spelling for NaN or the infinities, so they are written as null and do not read
    // back as numbers.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    std::array<char, 64> buf{};
    // With no format given, `to_chars` picks the shorter of fixed and scientific: 5 gives "5",
    // then "5.0" below, while 1e30 gives "1e+30" and stays. The longest result is 24 characters,
    // so the buffer cannot run out and `ec` needs no check.
    auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    std::string_view s(buf.data(), static_cast<std::size_t>(ptr - buf.data()));
    out.append(s);
    // Keep a float recognisable as one when read back.
    if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Collects iterators and copies no members, so `v` must stay alive and unchanged while the list is
// in use. Sorting compares bytes, which puts "B" before "a".
template <class V>
std::vector<typename V::const_iterator> members(const V& v, KeyOrder order) {
    std::vector<typename V::const_iterator> items;
    items.reserve(v.size());
    for (auto it = v.cbegin(); it != v.cend(); ++it) items.push_back(it);
    if (order == KeyOrder::sorted)
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
    return items;
}

}  // namespace

bool is_utf8(std::string_view bytes) { return core::utf8::is_valid(bytes); }

// Keeps only the first failure; later ones are dropped.
void Writer::fail(std::string message) {
    if (!m_failure) m_failure = Error{std::move(message), 0, 0};
}

// Runs before every key and value and writes what belongs between it and the previous one.
// `m_has_element` holds one flag per open container, innermost last, telling whether a comma is
// due. A value right after its key gets nothing, as the key already took the comma and line break.
void Writer::separate() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (!m_has_element.empty()) {
        if (m_has_element.back()) m_out.push_back(',');
        m_has_element.back() = true;
        if (m_layout == Layout::pretty) {
            m_out.push_back('\n');
            // Two spaces per open container, so an element two levels deep starts after four.
            m_out.append(m_has_element.size() * 2, ' ');
        }
    }
}

void Writer::close(char bracket) {
    // This must come before the stack is touched: after a failure the begin calls no longer push,
    // so there may be nothing to pop. Otherwise each close needs its matching begin.
    if (failed()) return;
    bool had = m_has_element.back();
    // Popping before indenting lines the bracket up with the container's own parent level. An
    // empty container skips the line break and stays "[]" or "{}" in pretty layout too.
    m_has_element.pop_back();
    if (m_layout == Layout::pretty && had) {
        m_out.push_back('\n');
        m_out.append(m_has_element.size() * 2, ' ');
    }
    m_out.push_back(bracket);
}

void Writer::null() {
    if (failed()) return;
    separate();
    m_out += "null";
}

void Writer::boolean(bool v) {
    if (failed()) return;
    separate();
    m_out += v ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
    if (failed()) return;
    separate();
    m_out += std::to_string(v);
}

void Writer::unsigned_integer(std::uint64_t v) {
    if (failed()) return;
    separate();
    m_out += std::to_string(v);
}

void Writer::number(double v) {
    if (failed()) return;
    separate();
    append_number(m_out, v);
}

void Writer::string(std::string_view v) {
    if (failed()) return;
    separate();
    if (!append_string(m_out, v)) fail(std::string(k_invalid_utf8));
}

// The text goes in unchecked and without re-indenting, so the caller must pass one complete JSON
// value.
void Writer::raw(std::string_view json_text) {
    if (failed()) return;
    separate();
    m_out.append(json_text);
}

void Writer::begin_object() {
    if (failed()) return;
    // The separator belongs to the enclosing container, so it is written before the new
    // container's flag is pushed.
    separate();
    m_out.push_back('{');
    m_has_element.push_back(false);
}

void Writer::key(std::string_view k) {
    if (failed()) return;
    separate();
    if (!append_string(m_out, k)) fail(std::string(k_invalid_utf8));
    m_out += m_layout == Layout::pretty ? ": " : ":";
    // Tells the next `separate()` to write nothing, which keeps the value on its key's line. A
    // value must therefore follow each key.
    m_after_key = true;
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
    if (failed()) return;
    separate();
    m_out.push_back('[');
    m_has_element.push_back(false);
}

void Writer::end_array() { close(']'); }

// Walks the value recursively through the public calls, so separators, layout and failure are
// handled in one place. The key order is passed down and applies at every depth.
template <class V>
void Writer::write_value(const V& v, KeyOrder order) {
    // Once a bad string has failed the writer, the rest of the walk ends quickly here.
    if (failed()) return;
    switch (v.type()) {
    case V::value_t::object:
        begin_object();
        for (const auto& it : members(v, order)) {
            key(it.key());
            write_value(it.value(), order);
        }
        end_object();
        return;
    case V::value_t::array:
        begin_array();
        for (const auto& e : v) write_value(e, order);
        end_array();
        return;
    case V::value_t::string: string(v.template get_ref<const std::string&>()); return;
    case V::value_t::boolean: boolean(v.template get<bool>()); return;
    case V::value_t::number_integer: integer(v.template get<std::int64_t>()); return;
    case V::value_t::number_unsigned: unsigned_integer(v.template get<std::uint64_t>()); return;
    case V::value_t::number_float: number(v.template get<double>()); return;
    // Takes null and the remaining types, including binary, which is written as null.
    default: null(); return;
    }
}

void Writer::value(const Value& v) { write_value(v, KeyOrder::sorted); }
void Writer::value(const OrderedValue& v, KeyOrder order) { write_value(v, order); }

// Callable only on an expiring writer, because it moves the text or the error out. Partial output
// is never returned after a failure. Open containers are not checked, so the caller must have
// ended each one.
Result<std::string> Writer::finish() && {
    if (m_failure) return std::unexpected(std::move(*m_failure));
    return std::move(m_out);
}

Result<std::string> write_compact(const Value& v) {
    Writer w;
    w.value(v);
    return std::move(w).finish();
}

Result<std::string> write_compact(const OrderedValue& v, KeyOrder order) {
    Writer w;
    w.value(v, order);
    return std::move(w).finish();
}

Result<std::string> write_pretty(const Value& v) {
    Writer w(Layout::pretty);
    w.value(v);
    return std::move(w).finish();
}

}  // namespace core::json
