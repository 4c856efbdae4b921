// A span scanner for JSON text read from daemons and pasted strings: it checks syntax in
// one linear pass without building values, so that members can be cut out of a line as
// the exact text that was sent and decoded only where needed. Nesting is tracked on a
// heap stack, so arbitrarily deep input cannot exhaust the thread's stack.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gw_protocol::raw_json {

// A syntax or shape fault: its description and the byte offset where it was found.
struct Error {
    std::string description;
    std::size_t offset = 0;
    // "<description> at line <l> column <c>", positions counted in the scanned text.
    [[nodiscard]] std::string text(std::string_view scanned) const;
};

// JSON white space: space, tab, line feed, carriage return.
[[nodiscard]] inline bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scans one JSON value starting at `pos` (white space before it skipped); gives the
// offset just past its last character.
[[nodiscard]] std::expected<std::size_t, Error> scan_value(std::string_view text, std::size_t pos);

// Whether the whole text is exactly one JSON value with only white space around it.
[[nodiscard]] bool is_valid(std::string_view text);

// One member of an object: the key decoded, the value's raw text and where the key ended.
struct Member {
    std::string_view key;  // valid until the callback returns
    std::string_view value;
    std::size_t key_end = 0;
};

// Walks the members of the one JSON object that the text holds (white space around it
// allowed, nothing else). The callback may end the walk with an error. Fails when the
// text is not such an object.
[[nodiscard]] std::expected<void, Error> for_each_member(
    std::string_view text, const std::function<std::optional<Error>(const Member&)>& on_member);

// The decoded content of a raw JSON string (quotes included in `raw`); nothing when
// `raw` is not a well-formed JSON string.
[[nodiscard]] std::optional<std::string> decode_string(std::string_view raw);

// Whether a raw JSON string holds no escape sequence, so its content is the text
// between the quotes.
[[nodiscard]] inline bool has_escape(std::string_view raw) noexcept {
    return raw.find('\\') != std::string_view::npos;
}

} // namespace gw_protocol::raw_json
