// The condition checker: a tokenizer over the text's characters, then a recursive-descent
// parser that only accepts or refuses, and the rule for the names a condition may use.
#include "gw_plugins/manifest.hpp"

#include "gw_plugins/checks.hpp"

#include "ascii.hpp"
#include "unicode.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace manifest {

namespace {

// Decides whether a condition is well formed and uses only known names; it never evaluates one.
// parse_condition_with limits the text's size, has tokenize cut it into tokens, and runs the
// parser over them from expr down to operand, all moving one shared cursor. The first failure
// travels back up as a message. Names go through is_known, which asks the caller's callback about
// plugin keys; Validator::condition supplies that callback and turns a failure into an issue.
constexpr std::size_t MAX_BYTES = 512;
// Tested after each token is added, so 128 tokens pass and the 129th ends the scan.
constexpr std::size_t MAX_TOKENS = 128;
// The outermost expression is level 0 and each enclosing '(' or '!' adds one: sixteen nested
// parentheses pass, a seventeenth fails. This also bounds the parser's recursion.
constexpr int MAX_LEVEL = 16;

constexpr std::string_view TOO_LONG = "condition is too long";
constexpr std::string_view NESTED = "condition is nested too deeply";

constexpr std::array<std::string_view, 8> BUILT_IN_KEYS = {
    "view.role",     "view.compact",      "shell.screen",      "session.state",
    "input.focused", "session.available", "gateway.connected", "workspace.available",
};

// Strings and numbers carry no text, since the parser needs only their presence. The texts are
// views into the condition, which must outlive the tokens.
struct Tok {
    enum class Kind : std::uint8_t { op, string, number, identifier };
    Kind kind = Kind::op;
    std::string_view text;  // operator or identifier
};

using Fail = std::unexpected<std::string>;

bool is_identifier_char(char32_t c) { return is_letter(c) || is_digit(c) || c == '.' || c == '-' || c == '_'; }

std::expected<std::vector<Tok>, std::string> tokenize(std::string_view text) {
    // Characters with their byte offsets, so positions count characters.
    std::vector<std::pair<char32_t, std::size_t>> chars;
    for (std::size_t i = 0; i < text.size();) {
        auto c = unicode::scalar_at(text.substr(i));
        chars.emplace_back(c.value, i);
        i += c.width;
    }
    // Past the end this gives 0, which is in no character class, so the lookahead and digit loops
    // stop there without bounds checks of their own.
    auto at = [&](std::size_t i) { return i < chars.size() ? chars[i].first : char32_t(0); };
    // Takes character indexes and returns the bytes between them. `from` must be a real character;
    // `to` may be one past the last.
    auto slice = [&](std::size_t from, std::size_t to) {
        std::size_t begin = chars[from].second, end = to < chars.size() ? chars[to].second : text.size();
        return text.substr(begin, end - begin);
    };
    std::vector<Tok> tokens;
    std::size_t i = 0;
    while (i < chars.size()) {
        char32_t c = chars[i].first;
        if (unicode::is_white_space(c)) {
            ++i;
            continue;
        }
        char32_t next = at(i + 1);
        // Pairs are tried before the single '!', so "!=" becomes one token. A lone '&', '|' or '='
        // matches no branch and is refused as unexpected.
        if ((c == '&' && next == '&') || (c == '|' && next == '|') || (c == '=' && next == '=') ||
            (c == '!' && next == '=')) {
            tokens.push_back({Tok::Kind::op, slice(i, i + 2)});
            i += 2;
        } else if (c == '!' || c == '(' || c == ')') {
            tokens.push_back({Tok::Kind::op, slice(i, i + 1)});
            ++i;
        } else if (c == '"' || c == '\'') {
            // The string runs to the next quote of the same kind. There are no escapes, and the
            // other kind of quote may stand inside.
            std::size_t end = i + 1;
            while (end < chars.size() && chars[end].first != c) ++end;
            if (end == chars.size()) return Fail("unterminated string at " + std::to_string(i));
            tokens.push_back({Tok::Kind::string, {}});
            i = end + 1;
        } else if (is_digit(c) || (c == '-' && is_digit(next))) {
            std::size_t end = i + 1;
            while (is_digit(at(end))) ++end;
            // The dot belongs to the number only when a digit follows: "1.5" is one token, while
            // "1." leaves its dot to be refused.
            if (at(end) == '.' && is_digit(at(end + 1))) {
                end += 2;
                while (is_digit(at(end))) ++end;
            }
            tokens.push_back({Tok::Kind::number, {}});
            i = end;
        } else if (is_letter(c) || c == '_') {
            std::size_t end = i + 1;
            while (end < chars.size() && is_identifier_char(chars[end].first)) ++end;
            tokens.push_back({Tok::Kind::identifier, slice(i, end)});
            i = end;
        } else {
            return Fail("unexpected '" + std::string(slice(i, i + 1)) + "' at " + std::to_string(i));
        }
        if (tokens.size() > MAX_TOKENS) return Fail(std::string(TOO_LONG));
    }
    return tokens;
}

// "publisher.name.key...": the identifier when it has the form of a plugin's own key.
bool is_plugin_key(std::string_view id) {
    if (id.size() > 128 || id.empty() || !is_lower(static_cast<unsigned char>(id[0]))) return false;
    auto first = id.find('.');
    if (first == std::string_view::npos) return false;
    auto second = id.find('.', first + 1);
    if (second == std::string_view::npos) return false;
    // Split at the second dot: "acme.tool.panel.open" is checked as the extension id "acme.tool"
    // and the local id "panel.open".
    return split_extension_id(id.substr(0, second)) && is_local_id(id.substr(second + 1));
}

bool is_capability_key(std::string_view id) {
    constexpr std::string_view prefix = "capabilities.";
    if (!id.starts_with(prefix)) return false;
    auto name = id.substr(prefix.size());
    // The name after the prefix is one segment: a dot or '-' in it is refused, although the
    // tokenizer lets both into identifiers.
    if (name.empty() || name.size() > 64 || !is_lower(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!(is_letter(static_cast<unsigned char>(c)) || is_digit(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return true;
}

// Holds references, so the tokens and the callback must outlive it. `next` only moves forward; the
// grammar needs no backtracking.
struct P {
    const std::vector<Tok>& tokens;
    std::size_t next = 0;
    const KnownKey& known;

    const Tok* peek() const { return next < tokens.size() ? &tokens[next] : nullptr; }
    // Leaves the cursor alone unless the operator matches, so callers can try one after another.
    bool take(std::string_view op) {
        auto* t = peek();
        if (!t || t->kind != Tok::Kind::op || t->text != op) return false;
        ++next;
        return true;
    }

    // '||' binds loosest. Its operands share one level, because standing side by side is not
    // nesting.
    std::expected<void, std::string> expr(int level) {
        if (level > MAX_LEVEL) return Fail(std::string(NESTED));
        if (auto r = and_expr(level); !r) return r;
        while (take("||"))
            if (auto r = and_expr(level); !r) return r;
        return {};
    }

    std::expected<void, std::string> and_expr(int level) {
        if (auto r = unary(level); !r) return r;
        while (take("&&"))
            if (auto r = unary(level); !r) return r;
        return {};
    }

    std::expected<void, std::string> unary(int level) {
        // The count starts one above the level so that a group directly inside gets the next
        // level; each '!' then raises it further.
        int counter = level + 1;
        while (take("!"))
            if (++counter >= MAX_LEVEL + 2) return Fail(std::string(NESTED));
        if (take("(")) {
            if (auto r = expr(counter); !r) return r;
            if (!take(")")) return Fail("missing ')'");
            // A group returns without looking for a comparison, so "(a) == b" is left with unread
            // tokens and refused as trailing input.
            return {};
        }
        if (auto r = operand(); !r) return r;
        // One comparison at most: in "a == b == c" the second "==" stays unread and is refused by
        // the caller.
        if (take("==") || take("!=")) return operand();
        return {};
    }

    std::expected<void, std::string> operand() {
        auto* t = peek();
        if (!t) return Fail("condition ends early");
        if (t->kind == Tok::Kind::op) return Fail("unexpected '" + std::string(t->text) + "'");
        ++next;
        if (t->kind != Tok::Kind::identifier || is_known(t->text)) return {};
        return Fail("unknown context key '" + std::string(t->text) + "'");
    }

    bool is_known(std::string_view id) const {
        if (id == "true" || id == "false") return true;
        for (auto key : BUILT_IN_KEYS)
            if (id == key) return true;
        // The form is tested before the callback is asked, so the callback can count on a key with
        // two dots.
        return (is_plugin_key(id) && known(id)) || is_capability_key(id);
    }
};

} // namespace

std::expected<void, std::string> parse_condition_with(std::string_view text, const KnownKey& known) {
    if (text.size() > MAX_BYTES) return Fail(std::string(TOO_LONG));
    if (text.empty()) return Fail("empty condition");
    auto tokens = tokenize(text);
    if (!tokens) return Fail(std::move(tokens.error()));
    // Text of white space alone gets this far and yields no tokens.
    if (tokens->empty()) return Fail("empty condition");
    P parser{*tokens, 0, known};
    if (auto r = parser.expr(0); !r) return r;
    if (parser.next != tokens->size()) return Fail("unexpected trailing input");
    return {};
}

void Validator::condition(std::string_view path, const std::optional<std::string>& text) {
    if (!text) return;
    auto known = [this](std::string_view key) {
        // The key has two dots by now. For "acme.tool.open" the whole key is looked up among the
        // context keys, and "acme.tool" among the dependencies.
        auto second = key.find('.', key.find('.') + 1);
        return context_keys.contains(std::string(key)) || dependency_ids.contains(std::string(key.substr(0, second)));
    };
    if (auto r = parse_condition_with(*text, known); !r) issue(path, "invalid condition: " + r.error());
}

} // namespace manifest
