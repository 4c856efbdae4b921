// The machine book over temporary "pairings.json", "ssh_hosts.json" and
// "account_machines.json": which source wins, the relay fallbacks and their texts, the
// id list, and the helpers on ids and origins.
#include "machines/book.hpp"

#include "gw_protocol/pairing.hpp"

#include "machine_keys.hpp"

#include <core/log.hpp>
#include <test_support/expected.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using machines::AccountMachine;
using machines::CacheFile;
using machines::MachineBook;
using machines::MachineCache;
using machines::NetMachine;
using test_support::HasValue;
using test_support::TempDir;

using machines_test::key_a;
using machines_test::key_b;
using machines_test::key_c;

// Encodes a pairing to the text form the store holds. Passing std::nullopt as the token gives a
// string without one, and fields not set here keep their defaults.
std::string pairing(const std::string& id, std::optional<std::string> token, std::vector<std::string> relays) {
    gw_protocol::Pairing p;
    p.id = id;
    p.relays = std::move(relays);
    p.token = std::move(token);
    return gw_protocol::pairing::encode(p);
}

// Builds an entry as the cache holds it: the host id is the bare id behind "p2p:", so looking up
// "p2p:" + id finds it. The entry is online and has no last-seen time.
AccountMachine machine(const std::string& id, std::string label, std::vector<std::string> relays) {
    return AccountMachine{id, "p2p:" + id, std::move(label), std::move(relays), true, std::nullopt};
}

// Members are built in the order they stand and destroyed in reverse, so dir has to stay first:
// the stores take their paths from it, and it must outlive them.
struct Fixture {
    TempDir dir;
    pairings::PairingStore pairings{dir / "pairings.json"};
    MachineCache cache{dir / "account_machines.json"};
    ssh_hosts::SshHostStore ssh{dir / "ssh_hosts.json"};

    // The origin is compared with the one saved in the cache, and the relays are the fallback for
    // account machines without a usable relay of their own. Both defaults suit cache_machines, so
    // a test names just the one it varies.
    MachineBook book(std::string origin = "https://site.example", std::vector<std::string> relays = {"https://default.example"}) {
        return MachineBook(pairings, cache, std::move(origin), std::move(relays));
    }
    // Writes the whole cache file anew, so a second call replaces the earlier list. A failed
    // ASSERT here returns from this helper but not from the calling test, which then goes on to
    // its own checks.
    void cache_machines(std::vector<AccountMachine> list, std::string origin = "https://site.example") {
        ASSERT_THAT(cache.save(CacheFile{std::move(origin), "u1", 1, std::move(list)}), HasValue());
    }
    // Writes one raw entry, bypassing the store's checks, so a corrupt string can be saved.
    void write_raw_pairing(const std::string& key, const std::string& text) {
        // The key and text go into the JSON unescaped, so neither may hold a quote or a backslash.
        // The file is written whole, and any pairing saved before is gone.
        dir.write("pairings.json", "{\"" + key + "\": \"" + text + "\"}");
    }
};

std::vector<std::string> relay_texts(const machines::Reach& reach) {
    std::vector<std::string> out;
    for (const auto& r : reach.relays) out.push_back(r.href());
    return out;
}

TEST(MachineBook, ASavedPairingWinsOverTheAccountMachine) {
    Fixture f;
    const std::string id = "p2p:" + key_a;
    ASSERT_THAT(f.pairings.save(id, pairing(key_a, "tok", {"https://paired.example"})), HasValue());
    // Same id as the pairing but another relay and no token, so the checks below can tell which
    // source answered.
    f.cache_machines({machine(key_a, "Box", {"https://account.example"})});
    auto reach = f.book().reach(id);
    // The result has two layers: the outer one is empty on an error, the inner one when the id is
    // unknown. Both must be checked before the double dereference below.
    ASSERT_TRUE(reach.has_value() && reach->has_value());
    EXPECT_EQ((*reach)->token, "tok");
    EXPECT_EQ(relay_texts(**reach), std::vector<std::string>{"https://paired.example/"});
    // The key is turned back into text to show that it is the pairing's id without the "p2p:"
    // prefix.
    EXPECT_EQ(gw_protocol::endpoint_key_text((*reach)->key), key_a);
}

TEST(MachineBook, ACorruptSavedPairingIsAnErrorNotAFallBack) {
    Fixture f;
    const std::string id = "p2p:" + key_a;
    f.write_raw_pairing(id, "kestrafinp2p1:@@@");
    // This entry is usable by itself. If reach skipped the corrupt pairing it would succeed here,
    // so the error below shows that a saved pairing rules out the account machine even when it
    // can't be read.
    f.cache_machines({machine(key_a, "Box", {"https://account.example"})});
    auto reach = f.book().reach(id);
    ASSERT_FALSE(reach.has_value());
    // Just the start is compared, since the rest is the decoder's own detail.
    EXPECT_THAT(reach.error(), testing::StartsWith("pairing string is not valid base64url: "));
    // The pairing is still given as stored.
    EXPECT_EQ(f.book().pairing(id), "kestrafinp2p1:@@@");
}

TEST(MachineBook, AccountMachinesAreReachedWithoutTokenAndWithRelayFallbacks) {
    Fixture f;
    // Three stages of the fallback: key_a has one usable relay among three and keeps that one,
    // key_b has none and gets the defaults, and key_c has an empty list, which is an error once
    // there are no defaults either.
    f.cache_machines({machine(key_a, "Box", {"not a url", "https://r1.example", "::"}),
                      machine(key_b, "Bad relays", {"not a url"}), machine(key_c, "Lonely", {})});
    // The defaults are filtered like a machine's own relays: "also bad" is dropped, so key_b ends
    // up with one relay, not two.
    auto book = f.book("https://site.example", {"https://default.example", "also bad"});

    auto a = book.reach("p2p:" + key_a);
    ASSERT_TRUE(a.has_value() && a->has_value());
    EXPECT_EQ((*a)->token, std::nullopt);
    EXPECT_EQ(relay_texts(**a), std::vector<std::string>{"https://r1.example/"});

    auto b = book.reach("p2p:" + key_b);
    ASSERT_TRUE(b.has_value() && b->has_value());
    EXPECT_EQ(relay_texts(**b), std::vector<std::string>{"https://default.example/"});

    // With no defaults nothing is left to dial. The error names the machine by its label,
    // "Lonely", not by its id.
    auto none = f.book("https://site.example", {}).reach("p2p:" + key_c);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "Lonely has reported no relay to reach it by");

    // Unknown ids, and machines cached for another site, are nothing.
    EXPECT_THAT(book.reach("p2p:unknown"), HasValue(std::nullopt));
    // A successful but empty result: a cache from another site counts as holding no machines and
    // is not reported as an error.
    EXPECT_THAT(f.book("https://other.example").reach("p2p:" + key_a), HasValue(std::nullopt));
}

TEST(MachineBook, ABadAccountIdIsAnErrorAndNoPairing) {
    Fixture f;
    // "zz" can't be read as an endpoint key, while the relay is fine, so the id alone causes the
    // failure.
    AccountMachine bad = machine("zz", "Broken", {"https://r.example"});
    f.cache_machines({bad});
    auto reach = f.book().reach("p2p:zz");
    ASSERT_FALSE(reach.has_value());
    EXPECT_THAT(reach.error(), testing::StartsWith("the account lists a machine with a bad id: "));

    // Started after the reach call above, so the single warning counted below comes from
    // pairing().
    core::log::Capture capture;
    // pairing() returns a plain optional and has no room for an error text. It gives nothing and
    // logs the reason, which the last check compares with the error from reach.
    EXPECT_EQ(f.book().pairing("p2p:zz"), std::nullopt);
    auto warnings = capture.find("account machine can't be dialled");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("host_id"), "p2p:zz");
    EXPECT_EQ(warnings[0].field("error"), reach.error());
}

TEST(MachineBook, TheFirstOfTwoCachedMachinesWithOneIdIsUsed) {
    Fixture f;
    AccountMachine first = machine(key_a, "First", {"https://first.example"});
    AccountMachine second = machine(key_a, "Second", {"https://second.example"});
    // Saving keeps both entries, so it is the lookup that settles the duplicate by taking the
    // earlier one.
    f.cache_machines({first, second});
    auto reach = f.book().reach("p2p:" + key_a);
    ASSERT_TRUE(reach.has_value() && reach->has_value());
    EXPECT_EQ(relay_texts(**reach), std::vector<std::string>{"https://first.example/"});
}

TEST(MachineBook, ACacheSavedWithATrailingSlashServesTheSameOriginOnly) {
    Fixture f;
    f.cache_machines({machine(key_a, "Box", {"https://r.example"})}, "https://site.example/");
    // value() opens the outer layer, so has_value() here asks whether a machine was found, not
    // whether the call succeeded.
    EXPECT_TRUE(f.book("https://site.example").reach("p2p:" + key_a).value().has_value());
    // The host's case is not folded: "Site" and "site" count as two origins, though DNS would
    // treat them alike.
    EXPECT_FALSE(f.book("https://Site.example").reach("p2p:" + key_a).value().has_value());
}

TEST(MachineBook, PairingOfAnAccountMachineIsBuiltWithoutToken) {
    Fixture f;
    f.cache_machines({machine(key_a, "Box", {"https://r.example"})});
    auto text = f.book().pairing("p2p:" + key_a);
    ASSERT_TRUE(text.has_value());
    // Decoded again rather than compared as text, so the test doesn't depend on the encoding. The
    // relay shows its parsed form, with the trailing slash.
    auto decoded = gw_protocol::pairing::decode(*text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->id, key_a);
    EXPECT_EQ(decoded->relays, std::vector<std::string>{"https://r.example/"});
    EXPECT_EQ(decoded->token, std::nullopt);
    EXPECT_TRUE(decoded->extra.empty());
    EXPECT_EQ(f.book().pairing("p2p:unknown"), std::nullopt);
}

TEST(MachineBook, HostIdsArePairingsThenCachedMachinesEachOnce) {
    Fixture f;
    ASSERT_THAT(f.pairings.save("p2p:" + key_b, pairing(key_b, "t", {"https://r.example"})), HasValue());
    ASSERT_THAT(f.pairings.save("p2p:" + key_a, pairing(key_a, "t", {"https://r.example"})), HasValue());
    // key_b ("3d40…") sorts before key_a ("d75a…").
    EXPECT_EQ(f.book().host_ids(), (std::vector<std::string>{"p2p:" + key_b, "p2p:" + key_a}));
    // key_a already has a pairing and key_c is cached twice, so three cached entries add a single
    // id, placed after the pairings. Empty relay lists don't matter: an id is listed whether or
    // not it can be reached.
    f.cache_machines({machine(key_c, "C", {}), machine(key_a, "A", {}), machine(key_c, "C again", {})});
    EXPECT_EQ(f.book().host_ids(), (std::vector<std::string>{"p2p:" + key_b, "p2p:" + key_a, "p2p:" + key_c}));
    // For another origin the cached ids drop out, while saved pairings stay, since they are not
    // tied to a site.
    EXPECT_EQ(f.book("https://other.example").host_ids(),
              (std::vector<std::string>{"p2p:" + key_b, "p2p:" + key_a}));
}

TEST(WithPairings, KeepsMachinesWithAPairingInOrderWithTheirSshHost) {
    Fixture f;
    ASSERT_THAT(f.pairings.save("p2p:" + key_a, pairing(key_a, "t", {"https://r.example"})), HasValue());
    // key_b has no saved pairing and qualifies through the cache. Its cached label "B" differs
    // from the name "Bee" passed below, which shows that the given name is the one kept.
    f.cache_machines({machine(key_b, "B", {"https://r.example"})});
    ASSERT_THAT(f.ssh.save("p2p:" + key_a, ssh_hosts::SshHost{"box", "/srv/gw"}), HasValue());
    // An SSH host without a pairing or account machine is not enough to be kept.
    ASSERT_THAT(f.ssh.save("ssh-only", ssh_hosts::SshHost{"other", "/srv/gw"}), HasValue());

    core::log::Capture capture;
    auto hosts = machines::with_pairings(
        {NetMachine{"p2p:" + key_b, "Bee"}, NetMachine{"ssh-only", "Nope"}, NetMachine{"p2p:" + key_a, "Ay"}},
        f.book(), f.ssh);
    // The input order b, ssh-only, a becomes b, a: the middle one is dropped and the rest keep
    // their places.
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].host_id, "p2p:" + key_b);
    EXPECT_EQ(hosts[0].name, "Bee");
    EXPECT_EQ(hosts[0].ssh, std::nullopt);
    EXPECT_EQ(hosts[1].host_id, "p2p:" + key_a);
    EXPECT_EQ(hosts[1].pairing, *f.pairings.get("p2p:" + key_a));
    EXPECT_EQ(hosts[1].ssh, (ssh_hosts::SshHost{"box", "/srv/gw"}));
    auto warnings = capture.find("no pairing or account machine for a named machine; leaving it out");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("host_id"), "ssh-only");
}

TEST(SameOrigin, IgnoresOnlyTrailingSlashes) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Trailing slashes are stripped from both sides and the rest is compared as plain text. So
    // ":443" differs from no port although it is the https default, and "" equals "///" because
    // both strip to nothing.
    const Case cases[] = {
        {"https://s.example", "https://s.example", true},
        {"https://s.example/", "https://s.example", true},
        {"https://s.example//", "https://s.example/", true},
        {"https://S.example", "https://s.example", false},
        {"https://s.example:443", "https://s.example", false},
        {"https://s.example/app", "https://s.example", false},
        {"", "///", true},
    };
    for (const Case& c : cases) EXPECT_EQ(machines::same_origin(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(DescribeHost, ShortensIdsForMessages) {
    struct Case {
        std::string id;
        std::string text;
    };
    // "local" has its own text and is matched exactly. Otherwise leading "p2p:" prefixes go, even
    // a repeated one, and the rest is cut to 8 bytes: "123456789" gives "12345678". In "abcdefghé"
    // the "é" starts right at byte 8, so the cut falls between characters and is made.
    const Case cases[] = {
        {"local", "This machine"},
        {"Local", "Local"},
        {"p2p:" + key_a, key_a.substr(0, 8)},
        {"p2p:p2p:abc", "abc"},
        {"box", "box"},
        {"12345678", "12345678"},
        {"123456789", "12345678"},
        // Byte 8 inside "é" (bytes 7 and 8): the whole id.
        {"p2p:abcdefg\u00e9xyz", "abcdefg\u00e9xyz"},
        {"p2p:abcdefgh\u00e9", "abcdefgh"},
        {"p2p:", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(machines::describe_host(c.id), c.text) << c.id;
}

TEST(NetMachine, ReadsTheListAsThePageGivesIt) {
    namespace json = core::json;
    // The parse result is dereferenced unchecked, so each text must be valid JSON; the failures
    // tested here are of shape, not of syntax.
    auto read = [](const char* text) { return json::read<std::vector<NetMachine>>(*json::parse(text)); };
    EXPECT_THAT(read(R"([{"host_id": "local", "name": "This machine", "extra": 1}])"),
                HasValue(std::vector<NetMachine>{{"local", "This machine"}}));
    // A machine may also be an array with its fields in declaration order, here host_id and then
    // name.
    EXPECT_THAT(read(R"([["p2p:a", "Box"]])"), HasValue(std::vector<NetMachine>{{"p2p:a", "Box"}}));
    EXPECT_THAT(read("[]"), HasValue(std::vector<NetMachine>{}));
    struct Case {
        const char* text;
        const char* error;
    };
    // Unknown members are skipped, so "hostId" shows up as a missing `host_id`. In the array form
    // too few and too many elements have different texts.
    const Case cases[] = {
        {R"([{"name": "x"}])", "missing field `host_id`"},
        {"[{}]", "missing field `host_id`"},
        {R"([{"host_id": "a"}])", "missing field `name`"},
        {R"([{"hostId": "a", "name": "b"}])", "missing field `host_id`"},
        {R"([["a"]])", "invalid length 1, expected struct NetMachine with 2 elements"},
        {R"([["a", "b", "c"]])", "invalid length 3, expected fewer elements in array"},
        {R"(["a"])", "invalid type: string \"a\", expected struct NetMachine"},
        {R"({"host_id": "a"})", "invalid type: map, expected a sequence"},
        {R"([{"host_id": 1, "name": "b"}])", "invalid type: integer `1`, expected a string"},
    };
    for (const Case& c : cases) {
        auto r = read(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

} // namespace
