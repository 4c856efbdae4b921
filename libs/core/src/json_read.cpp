// Value readers on top of the parsed JSON value: how failures describe the offending
// value, the scalar readers, and the key-table record and enumeration readers.
#include "core/json_read.hpp"

#include "c1_control.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

namespace core::json {

namespace {

// The shortest decimal form that reads back as the same number, never in exponent form,
// with ".0" when it would otherwise look like an integer.
std::string float_text(double d) {
    // Non-finite values leave before the conversion, since the ".0" step below would otherwise
    // turn "inf" into "inf.0".
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Fixed notation can be long: the largest double has 309 digits and 5e-324 takes 326
    // characters, so 400 bytes hold any finite value with its sign.
    std::array<char, 400> buf{};
    auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
    std::string s(buf.data(), ec == std::errc{} ? ptr : buf.data());
    // For example 3.0 converts to "3" and becomes "3.0", while 0.25 already has its point and is
    // left alone.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

void append_quoted(std::string& out, const std::string& s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        unsigned char c = static_cast<unsigned char>(ch);
        // This test must come before the switch: a C1 control is two bytes in UTF-8, and its first
        // byte would otherwise be copied by the default branch. The extra `++i` and the loop's own
        // step together pass both bytes.
        if (const auto c1 = core::detail::c1_control_at(s, i)) {
            out += fmt::format("\\u{{{:x}}}", *c1);
            ++i;
            continue;
        }
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out.push_back(ch);
        }
    }
    out.push_back('"');
}

Error plain(std::string message) { return Error{std::move(message), 0, 0}; }

}  // namespace

// Turns a value into the "what was found" half of a message. Scalars show their content, as in
// "integer `42`", but arrays and objects show only their kind, so a large document never ends up
// in an error.
std::string describe(const Value& value) {
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "null";
    case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // The JSON library keeps signed and unsigned integers as separate types. Each is fetched with
    // its own width, so numbers above the int64 maximum print correctly.
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Value::value_t::string: {
        std::string out = "string ";
        append_quoted(out, value.get_ref<const std::string&>());
        return out;
    }
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    }
    return "null";
}

// For a value of the wrong kind: the number 42 read as a string gives "invalid type: integer `42`,
// expected a string".
Error invalid_type(const Value& value, std::string_view expected) {
    return plain(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

// For a value of the right kind but outside what is accepted, such as 300 where the maximum is
// 255.
Error invalid_value(const Value& value, std::string_view expected) {
    return plain(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

// One name gives "`a`", two give "`a` or `b`", three give "one of `a`, `b`, `c`". An empty list
// would leave a bare "one of ", so callers handle that case first.
std::string expected_names(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

Result<std::string> read_string(const Value& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<bool> read_bool(const Value& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

// Integers are accepted too and converted, so 3 reads as 3.0; beyond 2^53 an integer may be
// rounded to the nearest double.
Result<double> read_f64(const Value& value) {
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
    return value.get<double>();
}

namespace detail {

// Reads an integer into the range `min` to `max`, with `name` as the expected type in messages. A
// float is refused as a wrong type even when it is whole, so 3.0 fails.
Result<std::int64_t> read_signed(const Value& value, std::int64_t min, std::int64_t max, std::string_view name) {
    // The unsigned case must come first, because the library's `is_number_integer` is also true
    // for unsigned values, and 2^63 fetched as int64 would turn negative. Only `max` is tested
    // here, which relies on `min` being at most 0 and `max` not being negative.
    if (value.is_number_unsigned()) {
        std::uint64_t u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(value, name));
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) {
        std::int64_t i = value.get<std::int64_t>();
        if (i < min || i > max) return std::unexpected(invalid_value(value, name));
        return i;
    }
    return std::unexpected(invalid_type(value, name));
}

Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view name) {
    if (value.is_number_unsigned()) {
        std::uint64_t u = value.get<std::uint64_t>();
        if (u > max) return std::unexpected(invalid_value(value, name));
        return u;
    }
    if (value.is_number_integer()) {
        std::int64_t i = value.get<std::int64_t>();
        // The sign is tested before the cast: -1 would become 2^64 - 1 and pass when `max` is the
        // full range.
        if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::unexpected(invalid_value(value, name));
        return static_cast<std::uint64_t>(i);
    }
    return std::unexpected(invalid_type(value, name));
}

}  // namespace detail

namespace {

Status read_field(const Field& field, const Value& value) {
    // An optional key given null stays none.
    if (field.presence == Presence::optional && value.is_null()) return {};
    // With any other presence, a null goes to the field's own reader, which decides whether to
    // accept it.
    return field.read(value);
}

std::string field_list(std::span<const Field> fields) {
    if (fields.empty()) return "there are no fields";
    std::vector<std::string_view> keys;
    keys.reserve(fields.size());
    for (const Field& f : fields) keys.push_back(f.key);
    return expected_names(keys);
}

}  // namespace

// Accepts a record as an object matched by key or as an array matched by position. Fields are read
// as they are met and the first failure returns at once, so fields read earlier have already been
// handed to their readers.
Status read_record(const Value& value, std::string_view name, std::span<const Field> fields, UnknownKeys unknown) {
    if (value.is_object()) {
        // One flag per table entry, set once its value has been read; the pass after the loop uses
        // it to find required keys that never came.
        std::vector<bool> seen(fields.size(), false);
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            std::size_t i = 0;
            while (i < fields.size() && fields[i].key != key) ++i;
            // With required fields a and b, the input {"a":1,"z":2} fails on `z`, or, when unknown
            // keys are ignored, later on the missing `b`.
            if (i == fields.size()) {
                if (unknown == UnknownKeys::ignore) continue;
                return std::unexpected(plain(fmt::format("unknown field `{}`, expected {}", key, field_list(fields))));
            }
            if (auto s = read_field(fields[i], it.value()); !s) return s;
            seen[i] = true;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].presence == Presence::required)
                return std::unexpected(plain(fmt::format("missing field `{}`", fields[i].key)));
        }
        return {};
    }
    if (value.is_array()) {
        std::size_t len = value.size();
        std::size_t n = fields.size();
        for (std::size_t i = 0; i < n; ++i) {
            // Element i belongs to field i, so the order of the table is part of the array format.
            // A short array is fine as long as the fields left over are not required.
            if (i < len) {
                if (auto s = read_field(fields[i], value[i]); !s) return s;
            } else if (fields[i].presence == Presence::required) {
                return std::unexpected(plain(fmt::format("invalid length {}, expected struct {} with {} {}", i, name, n,
                                                         n == 1 ? "element" : "elements")));
            }
        }
        // Surplus elements are checked last, so a bad element among the known fields is reported
        // first.
        if (len > n) return std::unexpected(plain(fmt::format("invalid length {}, expected fewer elements in array", len)));
        return {};
    }
    return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

// Splits an enumeration value into its name and content: "red" has no content, {"red":null} has a
// pointer to the null. That pointer leads into `value`, which must outlive the result.
Result<EnumName> enum_name(const Value& value) {
    if (value.is_string()) return EnumName{value.get_ref<const std::string&>(), nullptr};
    if (value.is_object()) {
        if (value.size() != 1) return std::unexpected(plain("invalid value: map, expected map with a single key"));
        return EnumName{value.begin().key(), &value.begin().value()};
    }
    return std::unexpected(invalid_type(value, "string or map"));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string expected = names.empty() ? "there are no variants" : expected_names(names);
    return plain(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

// Returns the position of `name` in `names`, so reordering that table changes the numbers callers
// receive. An unknown name is reported before the content is looked at.
Result<std::size_t> resolve_enum(std::string_view name, const Value* content, std::span<const std::string_view> names,
                                 UnitForm unit) {
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    if (i == names.size()) return std::unexpected(unknown_variant(name, names));
    if (content && !content->is_null()) {
        // {"red":{}} passes only under `null_or_empty_map`; an empty array is refused under either
        // form.
        bool empty_map = content->is_object() && content->empty();
        if (!(unit == UnitForm::null_or_empty_map && empty_map)) return std::unexpected(invalid_type(*content, "unit"));
    }
    return i;
}

Result<std::size_t> read_enum(const Value& value, std::span<const std::string_view> names, UnitForm unit) {
    auto name = enum_name(value);
    if (!name) return std::unexpected(std::move(name).error());
    return resolve_enum(name->name, name->content, names, unit);
}

Error no_variant_matched(std::string_view name) {
    return plain(fmt::format("data did not match any variant of untagged enum {}", name));
}

}  // namespace core::json
