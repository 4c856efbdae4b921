// The one strict reader for JSON that comes from outside the process (IPC arguments,
// files, wire lines). It parses text into a JSON value with the program's own failure
// texts ("EOF while parsing a value at line 1 column 0"), reads integers exactly, and
// reads values key by key into typed records, failing with texts such as
// "invalid type: integer `5`, expected a string" or "missing field `api`". No exception
// and no library message ever reaches a caller.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace core::json {

// The parsed value. Objects iterate in ascending byte order of their keys and hold each
// key once.
using Value = nlohmann::json;

// One reader failure. `line` is 0 for failures of the value readers, which carry no
// place; failures found while reading text carry the line (from 1) and the column (bytes
// read on that line) where reading stopped.
struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // The message, followed by " at line <line> column <column>" when there is a place.
    std::string text() const;
    bool operator==(const Error&) const = default;
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

// ---------------------------------------------------------------------------------------
// Parsing text

enum class DuplicateKeys {
    last_wins,  // a repeated key inside one object keeps its later value, silently
    refuse,     // a repeated key fails with "duplicate field `<key>`" and its place
};

struct ParseOptions {
    DuplicateKeys duplicate_keys = DuplicateKeys::last_wins;
};

// Parses one whole JSON text (whitespace around the value allowed, nothing else after it).
// Non-negative integers up to 18446744073709551615 are held as unsigned, negative ones
// down to -9223372036854775808 as signed, everything with a fraction or exponent (or out
// of those ranges) as floating point. Strings must be valid UTF-8. Nesting deeper than
// 127 arrays or objects fails with "recursion limit exceeded".
// Fails with the syntax texts ("expected `,` or `}`", "trailing comma", "key must be a
// string", "trailing characters", ...) and their place.
[[nodiscard]] Result<Value> parse(std::string_view text, ParseOptions options = {});

// Steps through JSON text value by value, for readers that must see the text as it comes
// (entries in file order, repeated keys, the place of every failure). Every failure
// carries its place; syntax failures use the same texts as `parse`.
class TextReader {
public:
    explicit TextReader(std::string_view text);

    // Skips whitespace and returns the next byte, or nullopt at the end of the text.
    std::optional<char> peek();

    // Reads one whole value at the current place.
    [[nodiscard]] Result<Value> value(ParseOptions options = {});
    // Checks the syntax of one value at the current place and returns its text exactly as
    // written (without surrounding whitespace), building nothing.
    [[nodiscard]] Result<std::string_view> raw_value();
    // Reads a JSON string at the current place ("invalid type: <found>, expected a
    // string" for any other value).
    [[nodiscard]] Result<std::string> string();

    // Opens the object at the current place; a value of another kind is read to describe
    // it and fails with "invalid type: <found>, expected <expected>".
    [[nodiscard]] Status begin_object(std::string_view expected = "a map");
    // The next key of the open object, with its colon consumed; nullopt once the closing
    // brace is consumed.
    [[nodiscard]] Result<std::optional<std::string>> next_key();

    // Opens the array at the current place, as begin_object does for objects.
    [[nodiscard]] Status begin_array(std::string_view expected = "a sequence");
    // Whether another element of the open array follows (false once the closing bracket is
    // consumed).
    [[nodiscard]] Result<bool> next_element();
    // Closes the open array without reading further elements: fails with "trailing
    // characters" when an element follows ("trailing comma" for a comma right before the
    // closing bracket).
    [[nodiscard]] Status end_array();

    // Skips trailing whitespace; fails with "trailing characters" if anything else is left.
    [[nodiscard]] Status end();

    // A failure with the given message at the current place.
    Error error(std::string message) const;
    // Bytes consumed so far.
    std::size_t offset() const { return m_index; }

private:
    friend struct TextParser;
    std::string_view m_text;
    std::size_t m_index = 0;
    int m_remaining_depth = 128;
    std::vector<bool> m_first;  // one per open container: no element read yet
};

// ---------------------------------------------------------------------------------------
// Reading values

// How a failure names the offending value: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"5\"", "sequence", "map".
std::string describe(const Value& value);

// "invalid type: <found>, expected <expected>"
Error invalid_type(const Value& value, std::string_view expected);
// "invalid value: <found>, expected <expected>"
Error invalid_value(const Value& value, std::string_view expected);
// Lists names for a failure text: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

[[nodiscard]] Result<std::string> read_string(const Value& value);   // "a string"
[[nodiscard]] Result<bool> read_bool(const Value& value);            // "a boolean"
[[nodiscard]] Result<double> read_f64(const Value& value);           // "f64"; any number

// The name of an integer type in failures: "u8", "u16", "u32", "u64", "i8", ... "i64".
template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
    }
}

namespace detail {
// Reads an integer within [min, max]; `name` is the type's name in the failure texts.
[[nodiscard]] Result<std::int64_t> read_signed(const Value& value, std::int64_t min, std::int64_t max, std::string_view name);
[[nodiscard]] Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view name);
}  // namespace detail

// Accepts only a JSON integer within T's range: a value out of range (a negative one for
// an unsigned type) fails with "invalid value: integer `<n>`, expected <name>", a float
// (even 2.0) or any other kind with "invalid type: <found>, expected <name>".
template <std::integral T>
    requires(!std::same_as<T, bool>)
[[nodiscard]] Result<T> read_integer(const Value& value) {
    if constexpr (std::is_signed_v<T>) {
        auto r = detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>());
        if (!r) return std::unexpected(std::move(r).error());
        return static_cast<T>(*r);
    } else {
        auto r = detail::read_unsigned(value, std::numeric_limits<T>::max(), integer_name<T>());
        if (!r) return std::unexpected(std::move(r).error());
        return static_cast<T>(*r);
    }
}

// Tag for the reader hook of a program type: an area makes its type T readable
// everywhere (lists, maps, optional fields) by declaring, beside T,
//   core::json::Result<T> read_json(const core::json::Value&, core::json::Tag<T>);
template <class T>
struct Tag {};

template <class T>
[[nodiscard]] Result<T> read(const Value& value);

// A list: "a sequence"; each element read with `element`, the first failure ends it.
template <class T, class F>
[[nodiscard]] Result<std::vector<T>> read_list(const Value& value, F&& element) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const Value& item : value) {
        Result<T> r = element(item);
        if (!r) return std::unexpected(std::move(r).error());
        out.push_back(std::move(*r));
    }
    return out;
}

// A map of string to T: "a map"; values read with `element` in ascending key order.
template <class T, class F>
[[nodiscard]] Result<std::map<std::string, T>> read_map(const Value& value, F&& element) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    std::map<std::string, T> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        Result<T> r = element(it.value());
        if (!r) return std::unexpected(std::move(r).error());
        out.emplace(it.key(), std::move(*r));
    }
    return out;
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace detail

// Reads a value as T: std::string, bool, integers, double, Value (any JSON value, held
// unchanged), std::optional<U> (null gives none), std::vector<U>, std::map<std::string, U>,
// or a program type with a read_json hook.
template <class T>
Result<T> read(const Value& value) {
    if constexpr (std::same_as<T, std::string>) {
        return read_string(value);
    } else if constexpr (std::same_as<T, bool>) {
        return read_bool(value);
    } else if constexpr (std::integral<T>) {
        return read_integer<T>(value);
    } else if constexpr (std::same_as<T, double>) {
        return read_f64(value);
    } else if constexpr (std::same_as<T, Value>) {
        return value;
    } else if constexpr (detail::IsOptional<T>::value) {
        using U = typename T::value_type;
        if (value.is_null()) return T{};
        Result<U> r = read<U>(value);
        if (!r) return std::unexpected(std::move(r).error());
        return T{std::move(*r)};
    } else if constexpr (detail::IsVector<T>::value) {
        using U = typename T::value_type;
        return read_list<U>(value, [](const Value& v) { return read<U>(v); });
    } else if constexpr (detail::IsStringMap<T>::value) {
        using U = typename T::mapped_type;
        return read_map<U>(value, [](const Value& v) { return read<U>(v); });
    } else {
        return read_json(value, Tag<T>{});
    }
}

// ---------------------------------------------------------------------------------------
// Records

enum class Presence {
    required,   // absent fails with "missing field `<key>`"
    optional,   // absent or null gives none
    defaulted,  // absent keeps the default already in the destination; null is read as the kind
};

enum class UnknownKeys {
    refuse,  // "unknown field `<key>`, expected <keys>"
    ignore,
};

// One row of a record's key table: its key, presence and the reader that stores the value.
struct Field {
    std::string_view key;
    Presence presence;
    std::function<Status(const Value&)> read;
};

namespace detail {
template <class T, class F>
std::function<Status(const Value&)> store(T& out, F reader) {
    return [&out, reader = std::move(reader)](const Value& v) -> Status {
        auto r = reader(v);
        if (!r) return std::unexpected(std::move(r).error());
        out = std::move(*r);
        return {};
    };
}
}  // namespace detail

// Field helpers. The destination must outlive the read_record call; the reader defaults
// to read<T>.
template <class T>
Field required(std::string_view key, T& out) {
    return {key, Presence::required, detail::store(out, [](const Value& v) { return read<T>(v); })};
}
template <class T, class F>
Field required(std::string_view key, T& out, F reader) {
    return {key, Presence::required, detail::store(out, std::move(reader))};
}
template <class T>
Field optional(std::string_view key, std::optional<T>& out) {
    return {key, Presence::optional, detail::store(out, [](const Value& v) { return read<std::optional<T>>(v); })};
}
// `reader` reads a present, non-null value as T.
template <class T, class F>
Field optional(std::string_view key, std::optional<T>& out, F reader) {
    return {key, Presence::optional, [&out, reader = std::move(reader)](const Value& v) -> Status {
                if (v.is_null()) {
                    out.reset();
                    return {};
                }
                auto r = reader(v);
                if (!r) return std::unexpected(std::move(r).error());
                out = std::move(*r);
                return {};
            }};
}
template <class T>
Field defaulted(std::string_view key, T& out) {
    return {key, Presence::defaulted, detail::store(out, [](const Value& v) { return read<T>(v); })};
}
template <class T, class F>
Field defaulted(std::string_view key, T& out, F reader) {
    return {key, Presence::defaulted, detail::store(out, std::move(reader))};
}

// Reads a record named `name` ("struct <name>" in failures) from an object or an array.
// Object form: entries in ascending key order, each key looked up in `fields` and its
// value read at once; then the first required key still unset, in table order, fails with
// "missing field `<key>`". Array form: element i is the field at position i; a short array
// fails at the first required field it does not reach with "invalid length <i>, expected
// struct <name> with <N> elements", a long one with "invalid length <len>, expected fewer
// elements in array". Any other kind: "invalid type: <found>, expected struct <name>".
[[nodiscard]] Status read_record(const Value& value, std::string_view name, std::span<const Field> fields,
                                 UnknownKeys unknown = UnknownKeys::refuse);
[[nodiscard]] inline Status read_record(const Value& value, std::string_view name, std::initializer_list<Field> fields,
                                        UnknownKeys unknown = UnknownKeys::refuse) {
    return read_record(value, name, std::span<const Field>(fields.begin(), fields.size()), unknown);
}

// ---------------------------------------------------------------------------------------
// Enumerations and untagged unions

// What may stand under the single key of an enumeration value written as an object.
enum class UnitForm {
    null,                // only null
    null_or_empty_map,   // null or `{}`: values kept aside and read again later, as the
                         // members of an internally tagged union are
};

// The name of an enumeration value and what stood under it: a string is the name alone
// (no content); an object with exactly one key gives that key and its value. Fails with
// "invalid value: map, expected map with a single key" for an object of another size and
// "invalid type: <found>, expected string or map" for every other kind, null included.
// The result points into `value`.
struct EnumName {
    std::string_view name;
    const Value* content = nullptr;
};
[[nodiscard]] Result<EnumName> enum_name(const Value& value);
// A temporary would leave the result pointing at nothing.
Result<EnumName> enum_name(Value&&) = delete;

// "unknown variant `<name>`, expected <names>" ("there are no variants" for no names).
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

// Resolves a name among `names` (whole, byte for byte) and returns its index; only then is
// the content tested: anything but what `unit` allows fails with "invalid type: <found>,
// expected unit", so an unknown name is reported whatever stands under it.
[[nodiscard]] Result<std::size_t> resolve_enum(std::string_view name, const Value* content,
                                               std::span<const std::string_view> names, UnitForm unit = UnitForm::null);

// Reads an enumeration value: a string naming it, or an object with exactly one key naming
// it and null under that key (enum_name, then resolve_enum). Returns the index of the name
// in `names`. Failures: "invalid value: map, expected map with a single key", "invalid
// type: <found>, expected string or map", "unknown variant `<name>`, expected <names>",
// "invalid type: <found>, expected unit".
[[nodiscard]] Result<std::size_t> read_enum(const Value& value, std::span<const std::string_view> names,
                                            UnitForm unit = UnitForm::null);
[[nodiscard]] inline Result<std::size_t> read_enum(const Value& value, std::initializer_list<std::string_view> names,
                                                   UnitForm unit = UnitForm::null) {
    return read_enum(value, std::span<const std::string_view>(names.begin(), names.size()), unit);
}

// "data did not match any variant of untagged enum <name>"
Error no_variant_matched(std::string_view name);

// Tries each alternative (a callable Value -> Result<T>) in order; the first that reads
// wins and the failures of the others are dropped.
template <class T, class... Alternatives>
[[nodiscard]] Result<T> read_untagged(const Value& value, std::string_view name, Alternatives&&... alternatives) {
    std::optional<T> out;
    auto attempt = [&](auto& alternative) {
        if (out) return;
        Result<T> r = alternative(value);
        if (r) out.emplace(std::move(*r));
    };
    (attempt(alternatives), ...);
    if (!out) return std::unexpected(no_variant_matched(name));
    return std::move(*out);
}

}  // namespace core::json
