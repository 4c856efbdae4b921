// The reply path of one call: whatever a handler hands it (texts built from a page's key,
// values holding strings that are not UTF-8) becomes exactly one reply the page can read,
// and nothing throws.
#include "webshell/ipc.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using webshell::InvokeReply;
using webshell::Responder;

// The one reply a responder gave, as (kind, JSON text).
struct Seen {
    std::string kind;
    std::string text;
    // Lets EXPECT_EQ compare an optional reply with an expected one; kind and text must both
    // match.
    bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Seen
// for failures to print readable text.
std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.kind << " " << s.text; }

// Runs the handler against a detached responder whose callback stores the reply, then returns it;
// the result is empty when no reply came.
std::optional<Seen> reply_of(const std::function<void(const Responder&)>& finish) {
    std::optional<Seen> seen;
    int replies = 0;
    auto responder = webshell::make_detached_responder([&](InvokeReply reply) {
        // Counted separately because a second reply would simply overwrite the first in `seen`.
        ++replies;
        if (auto* json = std::get_if<webshell::ReplyJson>(&reply)) seen = Seen{"ok", json->text};
        else if (auto* rejection = std::get_if<webshell::ReplyRejection>(&reply)) seen = Seen{"error", rejection->json};
        else seen = Seen{"bytes", ""};
    });
    finish(responder);
    finish(responder);  // a second finish is ignored
    // EXPECT and not ASSERT, as ASSERT needs a function returning void.
    EXPECT_EQ(replies, 1);
    return seen;
}

TEST(Responder, EveryReplyIsJsonThePageCanRead) {
    // The byte 0xFF never occurs in valid UTF-8.
    const std::string bad = "\xFF";
    // U+FFFD, the replacement character, encoded in UTF-8.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string name;
        std::function<void(const Responder&)> finish;
        Seen expected;
    };
    // Bad bytes in a plain refusal text are replaced, while in a JSON value they turn the whole
    // reply into a fixed error, even for resolve. In the cut sequence, \xC3 expects a continuation
    // byte and "(" is not one, so only \xC3 is replaced and "(" survives. Object keys come out
    // sorted, hence "a" before "b".
    const std::vector<Case> cases = {
        {"refusal of a key that is not UTF-8", [&](const Responder& r) { r.reject("Command " + bad + " not allowed by ACL"); },
         {"error", "\"Command " + replacement + " not allowed by ACL\""}},
        {"a plugin key cut inside a sequence",
         [&](const Responder& r) { r.reject("Command plugin:x|\xC3( not found"); },
         {"error", "\"Command plugin:x|" + replacement + "( not found\""}},
        {"a text with quotes and a line break",
         [](const Responder& r) { r.reject("say \"hi\"\n"); },
         {"error", "\"say \\\"hi\\\"\\n\""}},
        {"a result holding a string that is not UTF-8",
         [&](const Responder& r) { r.resolve(nlohmann::json{{"name", bad}}); },
         {"error", "\"string is not valid UTF-8\""}},
        {"an error object holding a key that is not UTF-8",
         [&](const Responder& r) { r.reject_json(nlohmann::json{{bad, 1}}); },
         {"error", "\"string is not valid UTF-8\""}},
        {"a well-formed result", [](const Responder& r) { r.resolve(nlohmann::json{{"b", 1.5}, {"a", "é"}}); },
         {"ok", "{\"a\":\"é\",\"b\":1.5}"}},
        {"a well-formed error object",
         [](const Responder& r) { r.reject_json(nlohmann::json{{"type", "cancelled"}}); },
         {"error", "{\"type\":\"cancelled\"}"}},
    };
    for (const auto& c : cases) {
        std::optional<Seen> seen;
        // Assigning inside the macro reports a throw under the case's name and lets the remaining
        // cases run.
        EXPECT_NO_THROW(seen = reply_of(c.finish)) << c.name;
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

} // namespace
