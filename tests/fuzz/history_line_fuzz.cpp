// One line of a session's events file as the search index reads it: what reads is written
// again, as objects and as the positional array form, and reads to the same line; the
// event text alone reads as the line's event; a refusal has its reason.
#include "fuzz.hpp"

#include "history_index/records.hpp"

#include <nlohmann/json.hpp>

namespace hi = history_index;
using nlohmann::json;

namespace {

// An empty optional leaves its key out instead of writing null, while one holding "" is still
// written, so the round trip also compares which fields were set.
void put(json& out, const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
}

json object_of(const hi::Block& b) {
    json out = json::object();
    // The type is a plain string, so a missing one and "" look the same here; leaving the key out
    // relies on the reader giving "" for a missing type.
    if (!b.type.empty()) out["type"] = b.type;
    put(out, "text", b.text);
    put(out, "path", b.path);
    put(out, "title", b.title);
    put(out, "key", b.key);
    return out;
}

json object_of(const hi::Presentation& p) {
    json out = json::object();
    put(out, "task_label", p.task_label);
    put(out, "path", p.path);
    put(out, "query", p.query);
    put(out, "url", p.url);
    return out;
}

json object_of(const hi::Item& i) {
    json out = json::object();
    if (!i.type.empty()) out["type"] = i.type;
    if (i.content) {
        // A content list that is present but empty is written as [], which keeps it distinct from
        // no content at all when the records are compared.
        out["content"] = json::array();
        for (const auto& b : *i.content) out["content"].push_back(object_of(b));
    }
    put(out, "command", i.command);
    put(out, "path", i.path);
    if (i.paths) out["paths"] = *i.paths;
    put(out, "name", i.name);
    if (i.presentation) out["presentation"] = object_of(*i.presentation);
    put(out, "message", i.message);
    put(out, "query", i.query);
    return out;
}

json object_of(const hi::Outer& o) {
    // Unlike the type of a block or an item, this one is written even when it is empty.
    json out = {{"type", o.type}};
    put(out, "item_id", o.item_id);
    if (o.payload) out["payload"] = object_of(*o.payload);
    put(out, "title", o.title);
    put(out, "text", o.text);
    put(out, "message_id", o.message_id);
    put(out, "error", o.error);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);

    auto line = hi::parse_line(text);
    if (line) {
        json outer = object_of(line->payload);
        // dump() throws on a string that is not UTF-8, so a reader that let one through would also
        // stop the target here.
        auto again = hi::parse_line(json{{"seq", line->seq}, {"at_ms", line->at_ms}, {"payload", outer}}.dump());
        FUZZ_CHECK(again.has_value() && *again == *line);
        // The order is fixed: seq 7 and at_ms 9 give [7,9,{...}]. The added space and newline
        // check that white space after the value is accepted.
        auto positional = hi::parse_line(json::array({line->seq, line->at_ms, outer}).dump() + " \n");
        FUZZ_CHECK(positional.has_value() && *positional == *line);
        auto event = hi::parse_outer(outer.dump());
        FUZZ_CHECK(event.has_value() && *event == line->payload);
    } else {
        FUZZ_CHECK(!line.error().text().empty());
    }

    // The same input is tried as a bare event whether or not it read as a line, so event objects
    // without the line's wrapper are tested too.
    auto event = hi::parse_outer(text);
    if (event) {
        auto again = hi::parse_outer(object_of(*event).dump());
        FUZZ_CHECK(again.has_value() && *again == *event);
    }
    return 0;
}
