// The streaming record readers: one table of fields per record, read from an object (any
// key order, listed keys once, others skipped as raw JSON) or from an array by position.
#include "history_index/records.hpp"

#include <functional>
#include <span>

namespace history_index {

namespace {

using core::json::Error;
using core::json::Result;
using core::json::Status;
using core::json::TextReader;

// Turns the JSON text of an event line into typed records without building a tree of the whole
// line. Each read_ function lists its record's fields as keys with readers, and read_fields drives
// that table over an object or an array; nested records call the next read_ function from a field,
// from Line through Outer and Item down to Block and Presentation. Errors pass up unchanged, and
// parse_line and parse_outer also refuse text left after the record.
Status fail(TextReader& r, std::string message) { return std::unexpected(r.error(std::move(message))); }

// One field: its key and how its value is read from the reader.
struct Field {
    std::string_view key;
    // These readers hold references to the record being filled, so a table must not outlive its
    // record.
    std::function<Status(TextReader&)> read;
};

// In JSON only null begins with 'n', so one character decides without consuming anything. A failed
// peek gives false and leaves the error to the read that follows.
bool at_null(TextReader& r) {
    auto c = r.peek();
    return c && *c == 'n';
}

Status skip_null(TextReader& r) {
    // Reading the whole value catches a misspelt word that merely begins with 'n'.
    auto v = r.value();
    if (!v) return std::unexpected(std::move(v).error());
    if (!v->is_null()) return fail(r, "expected null");
    return {};
}

// Optional text: a string, or null.
auto optional_text(std::optional<std::string>& out) {
    return [&out](TextReader& r) -> Status {
        if (at_null(r)) {
            out.reset();
            return skip_null(r);
        }
        auto s = r.string();
        if (!s) return std::unexpected(std::move(s).error());
        out = std::move(*s);
        return {};
    };
}

// Required text (a null fails).
auto text(std::string& out) {
    return [&out](TextReader& r) -> Status {
        auto s = r.string();
        if (!s) return std::unexpected(std::move(s).error());
        out = std::move(*s);
        return {};
    };
}

auto unsigned_number(std::uint64_t& out) {
    return [&out](TextReader& r) -> Status {
        auto v = r.value();
        if (!v) return std::unexpected(std::move(v).error());
        // The number is read as a general value first, so one that doesn't convert to 64 unsigned
        // bits fails with the converter's message at the reader's position.
        auto n = core::json::read_integer<std::uint64_t>(*v);
        if (!n) return fail(r, n.error().message);
        out = *n;
        return {};
    };
}

// A nested record or null.
template <class T, class F>
auto optional_record(std::optional<T>& out, F reader) {
    return [&out, reader](TextReader& r) -> Status {
        if (at_null(r)) {
            out.reset();
            return skip_null(r);
        }
        auto v = reader(r);
        if (!v) return std::unexpected(std::move(v).error());
        out = std::move(*v);
        return {};
    };
}

// A list or null; each element read with `element`.
template <class T, class F>
auto optional_list(std::optional<std::vector<T>>& out, F element) {
    return [&out, element](TextReader& r) -> Status {
        if (at_null(r)) {
            out.reset();
            return skip_null(r);
        }
        if (auto s = r.begin_array(); !s) return s;
        std::vector<T> items;
        for (;;) {
            auto more = r.next_element();
            if (!more) return std::unexpected(std::move(more).error());
            if (!*more) break;
            auto v = element(r);
            if (!v) return std::unexpected(std::move(v).error());
            items.push_back(std::move(*v));
        }
        // The list is stored only once it is complete; a bad element fails the record and leaves
        // the field as it was.
        out = std::move(items);
        return {};
    };
}

// The common reading of a record. `required` is how many leading fields an array must
// hold; `required_key`, when set, is the key an object must hold.
Status read_fields(TextReader& r, std::span<const Field> fields, std::size_t array_minimum,
                   std::optional<std::string_view> required_key) {
    auto c = r.peek();
    if (c && *c == '{') {
        if (auto s = r.begin_object(); !s) return s;
        std::vector<bool> seen(fields.size(), false);
        for (;;) {
            auto key = r.next_key();
            if (!key) return std::unexpected(std::move(key).error());
            if (!*key) break;
            std::size_t i = 0;
            while (i < fields.size() && fields[i].key != **key) ++i;
            if (i == fields.size()) {
                // An unknown key's value must still be consumed, or the next key would be looked
                // for in the middle of it. Unknown keys may repeat; listed ones may not.
                auto skipped = r.raw_value();
                if (!skipped) return std::unexpected(std::move(skipped).error());
                continue;
            }
            if (seen[i]) return fail(r, "duplicate field `" + **key + "`");
            seen[i] = true;
            if (auto s = fields[i].read(r); !s) return s;
        }
        // Just this one key is enforced. Any other absent field keeps the value its record started
        // with, even one whose reader refuses null.
        if (required_key) {
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (fields[i].key == *required_key && !seen[i]) return fail(r, "missing field `" + std::string(*required_key) + "`");
        }
        return {};
    }
    if (c && *c == '[') {
        if (auto s = r.begin_array(); !s) return s;
        std::size_t i = 0;
        for (; i < fields.size(); ++i) {
            auto more = r.next_element();
            if (!more) return std::unexpected(std::move(more).error());
            if (!*more) break;
            if (auto s = fields[i].read(r); !s) return s;
        }
        // Counts the fields read before the array ended: [7, 100] as a Line, which needs three,
        // fails with "invalid length 2".
        if (i < array_minimum) return fail(r, "invalid length " + std::to_string(i));
        // When the array ended early, next_element has already met its closing bracket. With every
        // field filled it hasn't been asked again, so the end still has to be read here.
        if (i == fields.size()) return r.end_array();
        return {};
    }
    // The value is read before the complaint, so malformed JSON reports its own error and only a
    // well-formed value of the wrong kind gets this message.
    auto v = r.raw_value();
    if (!v) return std::unexpected(std::move(v).error());
    return fail(r, "expected a map or a sequence");
}

} // namespace

Result<Presentation> read_presentation(TextReader& r) {
    Presentation p;
    const Field fields[] = {{"task_label", optional_text(p.task_label)},
                            {"path", optional_text(p.path)},
                            {"query", optional_text(p.query)},
                            {"url", optional_text(p.url)}};
    if (auto s = read_fields(r, fields, 0, std::nullopt); !s) return std::unexpected(std::move(s).error());
    return p;
}

Result<Block> read_block(TextReader& r) {
    Block b;
    const Field fields[] = {{"type", text(b.type)},
                            {"text", optional_text(b.text)},
                            {"path", optional_text(b.path)},
                            {"title", optional_text(b.title)},
                            {"key", optional_text(b.key)}};
    if (auto s = read_fields(r, fields, 0, std::nullopt); !s) return std::unexpected(std::move(s).error());
    return b;
}

Result<Item> read_item(TextReader& r) {
    Item item;
    auto string_element = [](TextReader& reader) { return reader.string(); };
    // The order matters as well as the keys, because an array is matched by position: ["x", null,
    // "ls"] gives type "x", no content and command "ls". A new field belongs at the end, or the
    // later positions shift.
    const Field fields[] = {{"type", text(item.type)},
                            {"content", optional_list(item.content, read_block)},
                            {"command", optional_text(item.command)},
                            {"path", optional_text(item.path)},
                            {"paths", optional_list(item.paths, string_element)},
                            {"name", optional_text(item.name)},
                            {"presentation", optional_record(item.presentation, read_presentation)},
                            {"message", optional_text(item.message)},
                            {"query", optional_text(item.query)}};
    if (auto s = read_fields(r, fields, 0, std::nullopt); !s) return std::unexpected(std::move(s).error());
    return item;
}

Result<Outer> read_outer(TextReader& r) {
    Outer o;
    const Field fields[] = {{"type", text(o.type)},
                            {"item_id", optional_text(o.item_id)},
                            {"payload", optional_record(o.payload, read_item)},
                            {"title", optional_text(o.title)},
                            {"text", optional_text(o.text)},
                            {"message_id", optional_text(o.message_id)},
                            {"error", optional_text(o.error)}};
    // The type is needed in both forms, since an event can't be dispatched without it: {} fails
    // for the missing key and [] for its length.
    if (auto s = read_fields(r, fields, 1, "type"); !s) return std::unexpected(std::move(s).error());
    return o;
}

Result<Line> read_line_record(TextReader& r) {
    Line line;
    auto payload = [&line](TextReader& reader) -> Status {
        auto o = read_outer(reader);
        if (!o) return std::unexpected(std::move(o).error());
        line.payload = std::move(*o);
        return {};
    };
    const Field fields[] = {{"seq", unsigned_number(line.seq)}, {"at_ms", unsigned_number(line.at_ms)}, {"payload", payload}};
    // The two forms differ in strictness: an array must hold all three fields, while an object
    // needs only its payload and may omit seq and at_ms.
    if (auto s = read_fields(r, fields, 3, "payload"); !s) return std::unexpected(std::move(s).error());
    return line;
}

Result<Line> parse_line(std::string_view text) {
    TextReader r(text);
    auto line = read_line_record(r);
    if (!line) return line;
    // Without this check a complete record followed by other text, such as a second object on the
    // same line, would pass as valid.
    if (auto s = r.end(); !s) return std::unexpected(std::move(s).error());
    return line;
}

Result<Outer> parse_outer(std::string_view text) {
    TextReader r(text);
    auto outer = read_outer(r);
    if (!outer) return outer;
    if (auto s = r.end(); !s) return std::unexpected(std::move(s).error());
    return outer;
}

} // namespace history_index
