// The JSON writers of the program: a streaming compact writer that puts keys in the order
// they are written (records keep their declared order) into one buffer, and whole-value
// writers for free JSON, compact or pretty, with sorted keys. Strings are escaped as
// RFC 8259 requires and must be valid UTF-8; a string that is not fails the write with a
// text of this module's own, never an exception.
#pragma once

#include "core/json_read.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace core::json {

// A JSON value that keeps its keys in insertion order.
using OrderedValue = nlohmann::ordered_json;

enum class KeyOrder {
    declared,  // as the value holds them
    sorted,    // ascending byte order
};

enum class Layout {
    compact,  // no whitespace between tokens
    pretty,   // two spaces per level, one key or element per line, ": " after keys,
              // "{}" and "[]" when empty, no line break at the end
};

// Writes JSON into one growing buffer. The first failure sticks: later calls write
// nothing and `finish` returns it.
class Writer {
public:
    explicit Writer(Layout layout = Layout::compact) : m_layout(layout) {}

    void null();
    void boolean(bool v);
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    // Non-finite numbers have no JSON form and are written as null.
    void number(double v);
    void string(std::string_view v);
    // JSON text written as it stands, for raw text that is already JSON (a daemon's
    // result); the caller vouches for its syntax.
    void raw(std::string_view json_text);
    // A whole value: objects of `Value` come out with sorted keys, those of an
    // OrderedValue in the order asked for.
    void value(const Value& v);
    void value(const OrderedValue& v, KeyOrder order = KeyOrder::declared);

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    // `key(k)` followed by the value, written as core::json::write writes it.
    template <class T>
    void field(std::string_view k, const T& v);

    bool failed() const { return m_failure.has_value(); }
    // The text written, or the first failure.
    [[nodiscard]] Result<std::string> finish() &&;
    // The text so far (meaningful only when not failed).
    const std::string& text() const { return m_out; }

private:
    void separate();
    void fail(std::string message);
    template <class V>
    void write_value(const V& v, KeyOrder order);

    void close(char bracket);

    Layout m_layout;
    std::string m_out;
    std::vector<bool> m_has_element;  // one per open container
    bool m_after_key = false;
    std::optional<Error> m_failure;
};

// JSON text that is written exactly as it stands (a daemon's result, cut out of its line
// without decoding); whoever makes one vouches that it is one well-formed JSON value.
struct RawJson {
    std::string text;
    bool operator==(const RawJson&) const = default;
};

// One key and its value for write_object.
template <class T>
struct Member {
    std::string_view key;
    const T& value;
};
template <class T>
Member<T> member(std::string_view key, const T& value) {
    return {key, value};
}
// A member left out entirely when the optional value is absent (instead of null).
template <class T>
struct MemberIfPresent {
    std::string_view key;
    const std::optional<T>& value;
};
template <class T>
MemberIfPresent<T> member_if_present(std::string_view key, const std::optional<T>& value) {
    return {key, value};
}

namespace detail {
template <class T>
struct IsOptionalW : std::false_type {};
template <class T>
struct IsOptionalW<std::optional<T>> : std::true_type {};
template <class T>
struct IsVectorW : std::false_type {};
template <class T, class A>
struct IsVectorW<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMapW : std::false_type {};
template <class T, class C, class A>
struct IsStringMapW<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace detail

// Writes a program value: nothing (std::monostate) as null; text, flags and numbers as
// themselves; std::optional as null or the value; std::vector as an array in order;
// std::map<std::string, U> as an object in the map's order; free JSON (Value or
// OrderedValue) with sorted keys; RawJson unchanged; a program type T
// through the hook declared beside it:
//   void write_json(core::json::Writer&, const T&);
template <class T>
void write(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>) {
        w.null();
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.integer(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.unsigned_integer(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, Value>) {
        w.value(v);
    } else if constexpr (std::is_same_v<T, OrderedValue>) {
        w.value(v, KeyOrder::sorted);
    } else if constexpr (std::is_same_v<T, RawJson>) {
        w.raw(v.text);
    } else if constexpr (detail::IsOptionalW<T>::value) {
        if (v)
            write(w, *v);
        else
            w.null();
    } else if constexpr (detail::IsVectorW<T>::value) {
        w.begin_array();
        for (const auto& e : v) write(w, e);
        w.end_array();
    } else if constexpr (detail::IsStringMapW<T>::value) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            write(w, e);
        }
        w.end_object();
    } else {
        write_json(w, v);
    }
}

namespace detail {
template <class T>
void write_member(Writer& w, const Member<T>& m) {
    w.key(m.key);
    write(w, m.value);
}
template <class T>
void write_member(Writer& w, const MemberIfPresent<T>& m) {
    if (!m.value) return;
    w.key(m.key);
    write(w, *m.value);
}
}  // namespace detail

// Writes a record as an object whose keys come in the order given:
//   write_object(w, member("enabled", s.enabled), member("version", s.version));
template <class... M>
void write_object(Writer& w, const M&... members) {
    w.begin_object();
    (detail::write_member(w, members), ...);
    w.end_object();
}

template <class T>
void Writer::field(std::string_view k, const T& v) {
    key(k);
    write(*this, v);
}

// Compact text of a whole value; `Value` objects always come out with sorted keys.
[[nodiscard]] Result<std::string> write_compact(const Value& v);
[[nodiscard]] Result<std::string> write_compact(const OrderedValue& v, KeyOrder order = KeyOrder::declared);

// Pretty text: two spaces of indentation per level, one key or element per line, ": "
// between key and value, "{}" and "[]" for empty containers, sorted keys, no line break
// at the end.
[[nodiscard]] Result<std::string> write_pretty(const Value& v);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace core::json
