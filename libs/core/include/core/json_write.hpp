// The JSON writers of the program: a streaming compact writer that puts keys in the order
// they are written (records keep their declared order) into one buffer, and whole-value
// writers for free JSON, compact or pretty, with sorted keys. Strings are escaped as
// RFC 8259 requires and must be valid UTF-8; a string that is not fails the write with a
// text of this module's own, never an exception.
#pragma once

#include "core/json_read.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace core::json {

// A JSON value that keeps its keys in insertion order.
using OrderedValue = nlohmann::ordered_json;

enum class KeyOrder {
    declared,  // as the value holds them
    sorted,    // ascending byte order
};

// Writes compact JSON (no whitespace between tokens) into one growing buffer. The first
// failure sticks: later calls write nothing and `finish` returns it.
class Writer {
public:
    Writer() = default;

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

    // `key(k)` followed by the value, for the common scalar and string kinds.
    template <class T>
    void field(std::string_view k, const T& v) {
        key(k);
        scalar(v);
    }

    bool failed() const { return m_failure.has_value(); }
    // The text written, or the first failure.
    [[nodiscard]] Result<std::string> finish() &&;
    // The text so far (meaningful only when not failed).
    const std::string& text() const { return m_out; }

private:
    template <class T>
    void scalar(const T& v) {
        if constexpr (std::is_same_v<T, bool>)
            boolean(v);
        else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
            integer(v);
        else if constexpr (std::is_integral_v<T>)
            unsigned_integer(v);
        else if constexpr (std::is_floating_point_v<T>)
            number(v);
        else if constexpr (std::is_same_v<T, Value>)
            value(v);
        else if constexpr (std::is_same_v<T, OrderedValue>)
            value(v);
        else
            string(std::string_view(v));
    }
    void separate();
    void fail(std::string message);
    template <class V>
    void write_value(const V& v, KeyOrder order);

    std::string m_out;
    std::vector<bool> m_has_element;  // one per open container
    bool m_after_key = false;
    std::optional<Error> m_failure;
};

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
