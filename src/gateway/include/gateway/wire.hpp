// The writing side of the gateway line protocol: requests and replies as compact JSON
// with keys in ascending byte order at every depth, the hello request, and writing one
// line to a stream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace gateway {

// The client's version and the only protocol version it speaks.
inline constexpr std::string_view k_client_version = "0.1.10";
inline constexpr std::uint64_t k_protocol = 1;

// The line-size limit of a machine's connection and its read buffer.
inline constexpr std::size_t k_max_line_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t k_read_buffer_bytes = 256 * 1024;

// Compact JSON with sorted keys at every depth. Strings that are not UTF-8 (only code
// can build such a value) have their bad bytes replaced rather than failing the write.
[[nodiscard]] std::string wire_text(const nlohmann::json& value);
[[nodiscard]] std::string wire_text(const nlohmann::ordered_json& value);

// {"id","method","params"} as one wire text, without the line feed.
[[nodiscard]] std::string request_text(std::uint64_t id, std::string_view method, const nlohmann::json& params);

// The hello params: "admin_token" only when given, "client_version", "protocol".
[[nodiscard]] nlohmann::json hello_params(std::optional<std::string_view> admin_token);
// The hello request line text (no line feed), e.g.
// {"id":7,"method":"hello","params":{"client_version":"0.1.10","protocol":1}}
[[nodiscard]] std::string hello_request(std::uint64_t id, std::optional<std::string_view> admin_token);

// Replies to a daemon's question: the same id, then "result" or "error" with "code",
// "message" and "data" when there is any.
[[nodiscard]] std::string reply_result_text(const nlohmann::json& id, const nlohmann::json& result);
[[nodiscard]] std::string reply_error_text(const nlohmann::json& id, std::int64_t code, std::string_view message,
                                           const std::optional<nlohmann::json>& data);

// The error of a write that accepted no bytes ("write zero").
[[nodiscard]] const std::error_category& write_category();
[[nodiscard]] std::error_code write_zero_error();

// Writes the text and one "\n", repeating partial writes; a write that accepts nothing
// fails with write_zero_error(), any other error is returned unchanged.
template <class Stream>
asio::awaitable<std::error_code> write_line(Stream& stream, std::string_view text) {
    static constexpr char k_lf = '\n';
    std::size_t done = 0;
    const std::size_t total = text.size() + 1;
    while (done < total) {
        std::array<asio::const_buffer, 2> bufs;
        std::size_t count = 0;
        if (done < text.size()) bufs[count++] = asio::buffer(text.data() + done, text.size() - done);
        bufs[count++] = asio::buffer(&k_lf, 1);
        auto [ec, n] = co_await stream.async_write_some(std::span(bufs.data(), count),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        if (n == 0) co_return write_zero_error();
        done += n;
    }
    co_return std::error_code{};
}

// Writes one JSON value as one wire line (compact, keys sorted).
// Only a real JSON value picks this overload; texts are written as they stand.
template <class Stream, class Json>
    requires std::same_as<Json, nlohmann::json>
asio::awaitable<std::error_code> write_line(Stream& stream, const Json& value) {
    std::string text = wire_text(value);
    co_return co_await write_line(stream, std::string_view(text));
}

} // namespace gateway
