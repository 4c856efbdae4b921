// The page's form of the machine list, the conversion of the site's records and the
// normalised approval code.
#include "machines/list.hpp"

#include "machines/session.hpp"

#include "machine_keys.hpp"

#include <core/log.hpp>

#include <gtest/gtest.h>

namespace {

using machines::AccountMachine;
using machines::WireMachine;

using machines_test::key_a;
using machines_test::key_b;

// Checks how a site record becomes a listed machine, how that list becomes the page's JSON, and
// how a typed approval code is brought to one form. Expected values are written out in full, so a
// changed member, order or default fails a test. The page's form also takes the local endpoint id
// and the link error from the shared session, so that test sets both before it calls view.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(FromWire, NormalisesIdsAndLabelsAndSkipsBadIds) {
    // The capture must exist before from_wire runs, since the skipped id is checked through its
    // log line.
    core::log::Capture capture;
    // Base32 in capitals is a valid key text too; it keeps its form, lower-cased.
    const std::string b32 = "25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkena";
    auto list = machines::from_wire({
        WireMachine{" \t" + upper(key_a) + "\n", std::nullopt, {"r1"}, true, 5},
        WireMachine{"not-a-key", "Bad", {}, false, std::nullopt},
        WireMachine{key_b, "  \u3000 ", {}, false, std::nullopt},
        WireMachine{upper(b32), " Desk box ", {"a", "b"}, false, std::nullopt},
    });
    ASSERT_EQ(list.size(), 3u);
    // A label that is missing or holds nothing but white space, U+3000 included, gives way to the
    // first eight characters of the key.
    EXPECT_EQ(list[0], (AccountMachine{key_a, "p2p:" + key_a, key_a.substr(0, 8), {"r1"}, true, 5}));
    EXPECT_EQ(list[1], (AccountMachine{key_b, "p2p:" + key_b, key_b.substr(0, 8), {}, false, std::nullopt}));
    EXPECT_EQ(list[2], (AccountMachine{b32, "p2p:" + b32, "Desk box", {"a", "b"}, false, std::nullopt}));
    EXPECT_EQ(capture.find("account machines: the site listed a machine with a bad id; skipping it").size(), 1u);
}

TEST(AccountMachines, ThePagesFormHasEveryMemberInOrder) {
    machines::session::update([](machines::Session& s) {
        s.local_endpoint_id = key_a;
        s.link_error.reset();
    });
    auto list = machines::view({AccountMachine{"aa", "p2p:aa", "Box", {"r"}, true, std::nullopt}}, 17, "Couldn't reach x");
    core::json::Writer w;
    core::json::write(w, list);
    const std::string expected =
        R"({"machines":[{"id":"aa","host_id":"p2p:aa","label":"Box","relays":["r"],"online":true,"last_seen_at_ms":null}],)"
        R"("fetched_at_ms":17,"error":"Couldn't reach x","local_endpoint_id":")" +
        key_a + R"(","link_error":null})";
    EXPECT_EQ(*std::move(w).finish(), expected);
    EXPECT_EQ(list.serialize().dump(), expected);

    machines::session::update([](machines::Session& s) {
        s.local_endpoint_id.reset();
        s.link_error = "This machine: refused";
    });
    auto empty = machines::view({}, std::nullopt, std::nullopt);
    EXPECT_EQ(empty.serialize().dump(),
              R"({"machines":[],"fetched_at_ms":null,"error":null,"local_endpoint_id":null,"link_error":"This machine: refused"})");
    // The session outlives this test, so the link error is cleared for whatever runs next.
    machines::session::update([](machines::Session& s) { s.link_error.reset(); });
}

TEST(NormalizeCode, KeepsLettersAndDigitsInCapitals) {
    struct Case {
        const char* code;
        const char* normal;
    };
    // The hyphen goes in when exactly eight characters are kept: "abcdefghi" keeps nine and gets
    // none, "abc" keeps three and gets none. Non-ASCII letters are dropped, so the sharp s does
    // not turn into "SS".
    const Case cases[] = {
        {"abcd efgh", "ABCD-EFGH"},
        {"ab-cd-ef-gh", "ABCD-EFGH"},
        {"ABCD-EFGH", "ABCD-EFGH"},
        {" 12ab\t34cd ", "12AB-34CD"},
        {"abc", "ABC"},
        {"abcdefghi", "ABCDEFGHI"},
        {"abcd\u00e9efgh", "ABCD-EFGH"},
        {"ab\u00dfcd", "ABCD"},
        {"", ""},
        {"--- ...", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(machines::normalize_code(c.code), c.normal) << c.code;
}

} // namespace
