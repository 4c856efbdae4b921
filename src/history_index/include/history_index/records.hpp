// The records through which the indexer reads one line of "events.jsonl.gz": the line
// (`Line`: "seq", "at_ms", "payload"), the event (`Outer`), the item an event carries
// (`Item`), its content blocks (`Block`) and its presentation hints (`Presentation`).
// Every record is an object or the array of its fields in order; listed keys may appear
// once, other keys are checked as JSON but never built into values. Any failure makes the
// whole line unreadable; the failure texts never reach a user or the log.
#pragma once

#include "core/json_read.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace history_index {

struct Block {
    std::string type;  // empty when absent
    std::optional<std::string> text;
    std::optional<std::string> path;
    std::optional<std::string> title;
    std::optional<std::string> key;
    bool operator==(const Block&) const = default;
};

struct Presentation {
    std::optional<std::string> task_label;
    std::optional<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> url;
    bool operator==(const Presentation&) const = default;
};

struct Item {
    std::string type;  // empty when absent
    std::optional<std::vector<Block>> content;
    std::optional<std::string> command;
    std::optional<std::string> path;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> name;
    std::optional<Presentation> presentation;
    std::optional<std::string> message;
    std::optional<std::string> query;
    bool operator==(const Item&) const = default;
};

struct Outer {
    std::string type;  // required
    std::optional<std::string> item_id;
    std::optional<Item> payload;
    std::optional<std::string> title;
    std::optional<std::string> text;
    std::optional<std::string> message_id;
    std::optional<std::string> error;
    bool operator==(const Outer&) const = default;
};

struct Line {
    std::uint64_t seq = 0;    // 0 when absent
    std::uint64_t at_ms = 0;  // 0 when absent
    Outer payload;            // required
    bool operator==(const Line&) const = default;
};

// Readers positioned at the record's value.
[[nodiscard]] core::json::Result<Outer> read_outer(core::json::TextReader& reader);
[[nodiscard]] core::json::Result<Item> read_item(core::json::TextReader& reader);
[[nodiscard]] core::json::Result<Block> read_block(core::json::TextReader& reader);
[[nodiscard]] core::json::Result<Presentation> read_presentation(core::json::TextReader& reader);
[[nodiscard]] core::json::Result<Line> read_line_record(core::json::TextReader& reader);

// One whole line of text (trailing white space allowed, nothing else after the value).
[[nodiscard]] core::json::Result<Line> parse_line(std::string_view text);
// One whole event text, for tests and tools.
[[nodiscard]] core::json::Result<Outer> parse_outer(std::string_view text);

} // namespace history_index
