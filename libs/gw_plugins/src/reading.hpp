// What the record readers of the manifest share: the JSON namespace, a record read by its
// key table, the list of records, the optional value whose null is none before its
// reader runs, and a number as parsed.
#pragma once

#include "gw_plugins/enums.hpp"
#include "gw_plugins/records.hpp"

#include "core/json_read.hpp"
#include "core/result.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace manifest::reading {

namespace json = core::json;

// Reads a record of type T, named `name` in failures, with the key table that `table`
// gives for a T to fill (a std::array of json::Field in table order).
template <class T, class Table>
ReadResult<T> record(const json::Value& value, std::string_view name, Table table) {
    T out;
    auto fields = table(out);
    KF_TRY_VOID(json::read_record(value, name, fields));
    return out;
}

// A JSON array read element by element with `element`; the first failure ends it.
template <class T, class F>
ReadResult<std::vector<T>> list_of(const json::Value& value, F element) {
    return json::read_list<T>(value, element);
}

// Null gives none before `read` is called; any other value goes to `read`.
template <class T, class F>
ReadResult<std::optional<T>> or_none(const json::Value& value, F read) {
    if (value.is_null()) return std::optional<T>{};
    auto r = read(value);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<T>{std::move(*r)};
}

// Any JSON number, keeping the representation the parse gave it; another kind fails with
// "invalid type: <found>, expected a number" (only ever seen inside an untagged union).
inline ReadResult<Number> read_number(const json::Value& value) {
    if (value.is_number_unsigned()) return Number{value.get<std::uint64_t>()};
    if (value.is_number_integer()) return Number{value.get<std::int64_t>()};
    if (value.is_number_float()) return Number{value.get<double>()};
    return std::unexpected(json::invalid_type(value, "a number"));
}

} // namespace manifest::reading
