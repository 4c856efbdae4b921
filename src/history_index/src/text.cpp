// Character classes over the generated tables, and the item text rules.
#include "history_index/text.hpp"

#include "history_index/unicode_tables.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace history_index {

namespace {

// Turns item records into short, cleaned text for the index, on top of its own UTF-8 decoding and
// character tests. item_rule chooses a kind from the item's type and passes the text through cap,
// first_line or shorten_command, which bound its length and drop the bytes 1 and 2. The loops step
// by the width from decode_utf8, which is never 0, so malformed input cannot stall them. Nothing
// here keeps state, and the table lookup needs ranges that are sorted and do not overlap.
template <std::size_t N>
bool in_table(const ucd::Range (&table)[N], char32_t c) {
    // Finds the first range that starts after c, so only the range before it can hold c. With
    // ranges 9-13 and 32-32, c = 20 stops at 32, steps back to 9-13 and fails because 20 > 13.
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const ucd::Range& r) { return v < r.first; });
    // Every range starts after c, and stepping back from here would leave the table.
    if (it == std::begin(table)) return false;
    --it;
    return c <= it->last;
}

// The White_Space characters below U+0080.
bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The search passes these two bytes to snippet() as its marks, so stored text must not hold any of
// its own.
bool is_marker(char c) { return c == '\x01' || c == '\x02'; }

void append_without_markers(std::string& out, std::string_view text) {
    for (char c : text)
        if (!is_marker(c)) out.push_back(c);
}

// Returns a view into the same text, empty when all of it is white. A malformed byte decodes to
// U+FFFD, which is not white space, and so ends the skipping.
std::string_view skip_leading_white_space(std::string_view text) {
    while (!text.empty()) {
        Decoded d = decode_utf8(text);
        if (!is_white_space(d.value)) break;
        text.remove_prefix(d.width);
    }
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

} // namespace

bool is_white_space(char32_t c) { return in_table(ucd::white_space, c); }
bool is_alphanumeric(char32_t c) { return in_table(ucd::alphanumeric, c); }

// Callers pass text that is not empty. A sequence width of 0 becomes U+FFFD over one byte, so the
// caller moves on and tries again at the next byte.
Decoded decode_utf8(std::string_view text) {
    std::size_t width = core::utf8::sequence_width(text);
    if (width == 0) return {0xFFFD, 1};
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    switch (width) {
    case 1: return {b(0), 1};
    case 2: return {static_cast<char32_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F)), 2};
    // For the bytes E2 80 A6 this gives 0x2000 | 0 | 0x26 = U+2026.
    case 3: return {static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
    default:
        return {static_cast<char32_t>(((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)), 4};
    }
}

std::string_view trim_white_space(std::string_view text) {
    text = skip_leading_white_space(text);
    // An ASCII byte is always a character of its own, so when the text ends in ASCII the
    // last non-white character is found by stepping back over ASCII blanks alone.
    std::size_t back = text.size();
    while (back > 0 && is_ascii_white_space(text[back - 1])) --back;
    // A last byte of 0x80 or more may end a white character such as U+00A0, which needs decoding
    // to tell, so that case goes on to the forward walk.
    if (back > 0 && static_cast<unsigned char>(text[back - 1]) < 0x80) return text.substr(0, back);
    // Walk forward, remembering where the last non-white character ended.
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decode_utf8(text.substr(i));
        i += d.width;
        if (!is_white_space(d.value)) end = i;
    }
    return text.substr(0, end);
}

// Leading white space goes first, so blank lines at the top do not produce an empty result. The
// limit is 200 characters, not bytes, and dropped markers do not count towards it.
std::string first_line(std::string_view text) {
    text = skip_leading_white_space(text);
    std::size_t nl = text.find('\n');
    if (nl != std::string_view::npos) {
        text = text.substr(0, nl);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    }
    std::string out;
    std::size_t chars = 0;
    while (!text.empty() && chars < 200) {
        Decoded d = decode_utf8(text);
        if (d.value != 1 && d.value != 2) {
            // Copies the source bytes rather than the decoded value, so a malformed byte stays as
            // it is and counts as one character.
            out.append(text.substr(0, d.width));
            ++chars;
        }
        text.remove_prefix(d.width);
    }
    return out;
}

// The limit is in bytes and the cut never splits a character: for "aé" (61 C3 A9) and limit 2, the
// byte at 2 is a continuation, so the end moves back to 1 and "a" remains. Markers are removed
// after the cut, so the result can be shorter than the limit allows.
std::string cap(std::string_view text, std::size_t limit) {
    std::size_t end = std::min(limit, text.size());
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::string out;
    append_without_markers(out, text.substr(0, end));
    return out;
}

std::string item_text(const Item& item) {
    std::string out;
    // Tracks whether a piece was added, not whether out is empty: the pieces "" and "b" give
    // "\nb".
    bool any = false;
    auto piece = [&](std::string_view p) {
        if (any) out.push_back('\n');
        out.append(p);
        any = true;
    };
    if (item.content) {
        for (const Block& b : *item.content) {
            if (b.type == "text") {
                if (b.text) piece(*b.text);
            } else if (b.type == "file_reference") {
                if (b.path) piece(*b.path);
            } else if (b.type == "chat_reference" || b.type == "slack_reference") {
                if (b.title) piece(*b.title);
            } else if (b.type == "issue_reference") {
                if (b.key && b.title) piece(*b.key + " " + *b.title);
            }
        }
    }
    std::string clean;
    append_without_markers(clean, out);
    return clean;
}

std::string shorten_command(std::string_view command) {
    std::string_view text = skip_leading_white_space(command);
    static constexpr std::array<std::string_view, 5> wrappers = {"/bin/zsh -lc ", "/bin/bash -lc ", "bash -lc ", "zsh -lc ",
                                                                 "sh -c "};
    // Strips one wrapper at most, along with the quotes that open its argument.
    for (std::string_view w : wrappers) {
        if (starts_with(text, w)) {
            text.remove_prefix(w.size());
            while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
            break;
        }
    }
    // Drops a leading change of directory: "cd /w && make" has its join at 2 in "/w && make",
    // which leaves "make". A newline before the join means it belongs to a later line, and the
    // text stays whole.
    if (text.size() >= 3 && starts_with(text, "cd ")) {
        std::string_view rest = text.substr(3);
        std::size_t join = rest.find(" && ");
        if (join != std::string_view::npos && rest.substr(0, join).find('\n') == std::string_view::npos)
            text = rest.substr(join + 4);
    }
    return first_line(text);
}

// Returns nullopt for a type not handled here or when the field a type needs is absent. Messages
// have no such condition and may yield empty text.
std::optional<ItemText> item_rule(const Item& item) {
    const std::string& type = item.type;
    if (type == "user_message") return ItemText{"user", cap(item_text(item), 32768)};
    if (type == "agent_message") return ItemText{"agent", cap(item_text(item), 32768)};
    if (type == "error") {
        if (!item.message) return std::nullopt;
        return ItemText{"error", cap(*item.message, 2048)};
    }
    if (type == "tool_call") {
        std::string line = item.name.value_or("");
        line += ' ';
        if (item.presentation) {
            const Presentation& p = *item.presentation;
            // The first field that is present wins, in this order, even if it is empty.
            for (const auto* field : {&p.task_label, &p.path, &p.query, &p.url}) {
                if (*field) {
                    line += **field;
                    break;
                }
            }
        }
        return ItemText{"tool", first_line(line)};
    }
    if (type == "web_search") {
        if (!item.query) return std::nullopt;
        return ItemText{"tool", first_line(*item.query)};
    }
    if (type == "file_change") {
        std::string joined;
        // A list with entries takes precedence over the single path; an empty list falls back to
        // it.
        if (item.paths && !item.paths->empty()) {
            for (std::size_t i = 0; i < item.paths->size(); ++i) {
                if (i) joined.push_back(' ');
                joined += (*item.paths)[i];
            }
        } else if (item.path) {
            joined = *item.path;
        } else {
            return std::nullopt;
        }
        return ItemText{"file", cap(joined, 2048)};
    }
    if (type == "command_exec") {
        if (!item.command) return std::nullopt;
        return ItemText{"command", shorten_command(*item.command)};
    }
    return std::nullopt;
}

} // namespace history_index
