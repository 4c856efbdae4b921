// What the reader tests share: a JSON text parsed and handed to a reader, giving either
// the value or the failure text, which must carry no place.
#pragma once

#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace read_cases {

// A text and the failure it must give.
struct Refusal {
    const char* text;
    const char* failure;
};

inline core::json::Value parsed(std::string_view text) {
    auto value = core::json::parse(text);
    EXPECT_TRUE(value.has_value()) << "test text does not parse: " << text;
    return value ? *value : core::json::Value();
}

// The failure text of reading `text`, or "<read>" when it reads.
template <class Reader>
std::string failure(Reader reader, std::string_view text) {
    auto result = reader(parsed(text));
    if (result) return "<read>";
    EXPECT_EQ(result.error().line, 0u) << text;
    EXPECT_EQ(result.error().column, 0u) << text;
    return result.error().message;
}

// The value read from `text`; a failure is reported and gives nullopt.
template <class Reader>
auto value(Reader reader, std::string_view text) -> std::optional<typename decltype(reader(parsed(text)))::value_type> {
    auto result = reader(parsed(text));
    if (!result) {
        ADD_FAILURE() << text << " failed: " << result.error().message;
        return std::nullopt;
    }
    return std::move(*result);
}

template <class Reader>
void expect_refusals(Reader reader, std::span<const Refusal> cases) {
    for (const Refusal& c : cases) EXPECT_EQ(failure(reader, c.text), c.failure) << c.text;
}

// Reads a list of the one element `element` and gives that element.
template <class Reader>
auto first(Reader reader, std::string_view element) {
    auto list = value(reader, "[" + std::string(element) + "]");
    using T = typename decltype(list)::value_type::value_type;
    if (!list || list->size() != 1) return std::optional<T>{};
    return std::optional<T>{list->front()};
}

} // namespace read_cases
