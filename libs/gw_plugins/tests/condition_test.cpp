/*
 * Checks which condition texts are accepted and the exact reason given for each refusal. A
 * validator with one declared context key and one dependency is built afresh for each text, and a
 * helper strips the fixed message prefix, so the tables pair a text with a bare reason, where an
 * empty reason means accepted. Nesting depth and absent conditions have their own tests, the
 * latter reusing one validator to show issues piling up in call order. The last test goes past the
 * validator to the parser and records which keys it asks its callback about.
 */
#include "gw_plugins/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "validate_cases.hpp"

namespace {

using manifest::ManifestIssue;
using validate_cases::repeat;

// A validator of the plugin "acme.tools" that declares "acme.tools.ready" and depends on
// "other.kit".
manifest::Validator acme() {
    manifest::Validator v;
    // A declared key is listed in full, whereas a dependency is listed by id alone and opens the
    // names beneath it. In the table below `acme.tools.busy` is therefore unknown, while
    // `other.kit.anything` passes without being declared.
    v.context_keys.insert("acme.tools.ready");
    v.dependency_ids.insert("other.kit");
    return v;
}

// What the validator records for `text`: nothing when it is accepted, else the reason.
std::string judged(const std::string& text) {
    // A new validator for every text, because issues accumulate and the check for exactly one
    // issue would otherwise count those of earlier texts.
    auto v = acme();
    v.condition("contributes.commands.3.enablement", text);
    if (v.issues.empty()) return "";
    // These are EXPECT checks because gtest's fatal ASSERT macros cannot be used in a function
    // that returns a value. Reading element 0 is still valid after a failure here, as the empty
    // case has already returned.
    EXPECT_EQ(v.issues.size(), 1u) << text;
    // The validator puts its root segment in front of the path it was handed, so callers pass
    // paths without it.
    EXPECT_EQ(v.issues[0].path, "kestrafin.contributes.commands.3.enablement");
    constexpr std::string_view prefix = "invalid condition: ";
    EXPECT_TRUE(v.issues[0].message.starts_with(prefix)) << v.issues[0].message;
    return v.issues[0].message.substr(prefix.size());
}

TEST(Condition, TextAgainstAcceptedOrReason) {
    // Both members own their text, since many rows are put together from temporaries with repeat
    // and `+`.
    struct Case {
        std::string text;
        std::string reason;  // empty: accepted
    };
    // 4 + 508 characters make 512 and pass, and one more is refused. 513 blanks are too long
    // rather than empty, so length is judged first. One `true` and 63 pairs of `&& true` are 127
    // tokens; a parenthesis at each end makes 129, one too many. Fault positions count characters,
    // not bytes: in `'é' == "x` the open quote is at 7, though é takes two bytes in UTF-8.
    // `other.kit.` with 118 letters is a key of 128 characters and passes, and 129 is refused.
    const std::vector<Case> cases = {
        // Accepted forms.
        {"view.role == 'composer' && !session.available", ""},
        {"(gateway.connected || workspace.available) && input.focused", ""},
        {"true", ""},
        {"'lone string'", ""},
        {"42", ""},
        {"-1 == 2.5", ""},
        {"\"it's\" != 'say \"hi\"'", ""},
        {"!view.compact == true", ""},
        {"shell.screen || session.state != 'idle' && view.role", ""},
        {" \t\u00a0view.compact\u3000", ""},
        {"capabilities.camera_2", ""},
        {"capabilities.c", ""},
        {"capabilities." + repeat("a", 64), ""},
        {"acme.tools.ready", ""},
        {"other.kit.anything", ""},
        {"other.kit.deep.er", ""},
        {"_x == 1", "unknown context key '_x'"},
        // Limits.
        {"", "empty condition"},
        {"   ", "empty condition"},
        {"\u2028", "empty condition"},
        {repeat(" ", 513), "condition is too long"},
        {"true" + repeat(" ", 508), ""},
        {"true" + repeat(" ", 509), "condition is too long"},
        {"true" + repeat(" && true", 63), ""},                 // 127 tokens
        {"(true" + repeat(" && true", 63), "missing ')'"},  // 128 tokens, then the parse
        {"((true" + repeat(" && true", 63) + ")", "condition is too long"},  // 129 tokens
        {"$" + repeat(" (", 128) + " $", "unexpected '$' at 0"},
        {repeat("(", 129) + "$", "condition is too long"},
        // Tokenizer faults, with character positions.
        {"view.role =", "unexpected '=' at 10"},
        {"a & b", "unexpected '&' at 2"},
        {"a | b", "unexpected '|' at 2"},
        {"view.role == 'x", "unterminated string at 13"},
        {"'é' == \"x", "unterminated string at 7"},
        {"'x\\' == 'y'", ""},  // no escapes
        {"'x\\'' == 1", "unterminated string at 4"},
        {"1.2.3", "unexpected '.' at 3"},
        {"1. == 1", "unexpected '.' at 1"},
        {"-x", "unexpected '-' at 0"},
        {"é", "unexpected 'é' at 0"},
        {"'ü' == $", "unexpected '$' at 7"},
        {"view.compact == §", "unexpected '§' at 16"},
        // Grammar faults.
        {"true == false == true", "unexpected trailing input"},
        {"(view.compact) == true", "unexpected trailing input"},
        {"view.compact view.role", "unexpected trailing input"},
        {"true)", "unexpected trailing input"},
        {"!", "condition ends early"},
        {"view.role &&", "condition ends early"},
        {"(", "condition ends early"},
        {"view.role ==", "condition ends early"},
        {"()", "unexpected ')'"},
        {"&& view.role", "unexpected '&&'"},
        {"view.role == !true", "unexpected '!'"},
        {"view.role || || true", "unexpected '||'"},
        {"(view.compact", "missing ')'"},
        {"((view.compact) == true)", "missing ')'"},
        // Names.
        {"True", "unknown context key 'True'"},
        {"capabilities.Camera", "unknown context key 'capabilities.Camera'"},
        {"capabilities.", "unknown context key 'capabilities.'"},
        {"capabilities.2x", "unknown context key 'capabilities.2x'"},
        {"capabilities." + repeat("a", 65), "unknown context key 'capabilities." + repeat("a", 65) + "'"},
        {"view.roles", "unknown context key 'view.roles'"},
        {"acme.tools.busy", "unknown context key 'acme.tools.busy'"},
        {"third.party.flag", "unknown context key 'third.party.flag'"},
        {"acme.Tools.ready", "unknown context key 'acme.Tools.ready'"},
        {"other.kit", "unknown context key 'other.kit'"},
        {"other.kit.Bad", "unknown context key 'other.kit.Bad'"},
        {"other.kit." + repeat("a", 119), "unknown context key 'other.kit." + repeat("a", 119) + "'"},
        {"other.kit." + repeat("a", 118), ""},
        {"true && nope", "unknown context key 'nope'"},
    };
    // The text is added to the message because many rows share a reason, so the two reasons alone
    // would not tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(judged(c.text), c.reason) << "condition: " << c.text;
}

TEST(Condition, NestingCountsEveryBangAndParenthesis) {
    // Wraps `true` in n matching pairs, so n is exactly the depth of the operand.
    auto parens = [](std::size_t n) { return repeat("(", n) + "true" + repeat(")", n); };
    EXPECT_EQ(judged(parens(16)), "");
    EXPECT_EQ(judged(parens(17)), "condition is nested too deeply");
    EXPECT_EQ(judged(repeat("!", 16) + "true"), "");
    EXPECT_EQ(judged(repeat("!", 17) + "true"), "condition is nested too deeply");
    EXPECT_EQ(judged(repeat("!", 8) + repeat("(", 8) + "true" + repeat(")", 8)), "");
    // Bangs and parentheses share one count: 8 + 8 = 16 is still allowed above, and 8 + 9 = 17 is
    // refused here.
    EXPECT_EQ(judged(repeat("!", 8) + repeat("(", 9) + "true" + repeat(")", 9)), "condition is nested too deeply");
    EXPECT_EQ(judged(repeat("(!", 8) + "true" + repeat(")", 8)), "");
    EXPECT_EQ(judged(repeat("(!", 8) + "(true" + repeat(")", 9)), "condition is nested too deeply");
    // Siblings do not add up: only what encloses an operand counts.
    EXPECT_EQ(judged(parens(16) + " && " + parens(16) + " || " + repeat("!", 16) + "true"), "");
    // The depth is refused before the operand that follows is looked at.
    EXPECT_EQ(judged(repeat("(", 17) + "nope"), "condition is nested too deeply");
}

TEST(Condition, AbsentAddsNothingAndEachFailureOneIssue) {
    auto v = acme();
    // No condition at all is fine and records nothing, unlike the empty string given for `c`
    // below, which is refused.
    v.condition("contributes.menus.view.title.0.when", std::nullopt);
    EXPECT_TRUE(v.issues.empty());
    v.condition("a", std::string("view.role =="));
    v.condition("b", std::string("true"));
    v.condition("c", std::string(""));
    // One validator serves all the calls, so its issues stay in call order, and the accepted `b`
    // leaves no gap or placeholder between its neighbours.
    EXPECT_EQ(v.issues, (std::vector<ManifestIssue>{{"kestrafin.a", "invalid condition: condition ends early"},
                                                    {"kestrafin.c", "invalid condition: empty condition"}}));
}

TEST(Condition, KnownIsAskedOnlyForWellFormedPluginKeys) {
    std::vector<std::string> asked;
    // Answers yes to everything, so a refusal below must come from the parser itself. The key is
    // copied into a string because the list is read after the parse has ended.
    manifest::KnownKey known = [&](std::string_view key) {
        asked.emplace_back(key);
        return true;
    };
    // `a.b.c` is asked about, `view.role` is settled without the callback, and `a.b`, with only
    // two segments, is refused without being asked even though the callback would have said yes.
    EXPECT_EQ(manifest::parse_condition_with("a.b.c && view.role && a.b", known).error(), "unknown context key 'a.b'");
    EXPECT_EQ(asked, (std::vector<std::string>{"a.b.c"}));
    // '_' is not in a local id: not a plugin key, whatever known would say.
    EXPECT_EQ(manifest::parse_condition_with("a.b.c-d.e_f", known).error(), "unknown context key 'a.b.c-d.e_f'");
}

} // namespace
