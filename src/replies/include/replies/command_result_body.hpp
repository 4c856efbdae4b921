// How a command's result becomes the body its page call resolves with: compact JSON
// written into one buffer (records in their declared key order, free JSON with sorted
// keys, raw JSON text from a daemon unchanged), or raw bytes for the command that replies
// with the downloaded content itself.
#pragma once

#include "core/json_write.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestrafin {

// A result that is sent as raw bytes, not as JSON.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

// The reply body of a successful call: JSON text, or raw bytes.
struct JsonBody {
    std::string text;
    bool operator==(const JsonBody&) const = default;
};
struct BytesBody {
    std::vector<std::uint8_t> bytes;
    bool operator==(const BytesBody&) const = default;
};
using ResultBody = std::variant<JsonBody, BytesBody>;

// The body of a command that returns nothing: null.
[[nodiscard]] ResultBody command_result_body();

// The body of a command's result, written by core::json::write (a record type supplies
// write_json beside it). Fails with the JSON writer's message when the result cannot be
// written as JSON (a text that is not valid UTF-8); the caller then rejects the call with
// that message as a JSON string, and no partial body exists.
template <class T>
[[nodiscard]] std::expected<ResultBody, std::string> command_result_body(const T& result) {
    if constexpr (std::is_same_v<T, RawBytes>) {
        return BytesBody{result.bytes};
    } else {
        core::json::Writer writer;
        core::json::write(writer, result);
        auto text = std::move(writer).finish();
        if (!text) return std::unexpected(std::move(text).error().message);
        return JsonBody{std::move(*text)};
    }
}

// Raw bytes handed over without a copy.
[[nodiscard]] inline std::expected<ResultBody, std::string> command_result_body(RawBytes&& result) {
    return BytesBody{std::move(result.bytes)};
}

}  // namespace kestrafin
