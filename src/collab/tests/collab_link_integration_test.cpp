// collab_link against two fake daemons on two sockets, connected as two machines through
// real actors: what each daemon is sent (with and without "auto"), a saved pairing
// winning over the reported one, the identity's two forms and its reader's failures,
// refusals and the rule that A's failure is the one reported.
#include "collab/collab_link.hpp"

#include "gateway_fakes.hpp"

#include "core/runtime.hpp"
#include "dispatch/testing/fakes.hpp"
#include "fake_gw/fake_gw.hpp"
#include "gw_protocol/pairing.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using fake_gw::Rule;
using nlohmann::json;

// Runs collab_link through a real gateway manager against two fake daemons and judges it by the
// requests they recorded and the failure text. SetUp connects the daemons as "m1" and "m2", which
// are A and B. A test then adds answer rules, calls link, and reads the traffic back with params
// or methods. A rule added later takes over from an earlier one for the same method, so tests
// start from answer_all and change one answer. Recorded requests pile up during a test, so
// repeated links are judged by the last entry or by the growth in count.
std::string pairing_string(std::string id, std::optional<std::string> token) {
    gw_protocol::Pairing p;
    p.id = std::move(id);
    p.relays = {"https://relay.test/"};
    p.token = std::move(token);
    return gw_protocol::pairing::encode(p);
}

// The additional member "extra" makes every identity built here also check that unknown members
// are ignored.
std::string identity(const std::string& machine, const std::string& name, const std::string& pairing) {
    return json{{"machine", machine}, {"machine_name", name}, {"pairing", pairing}, {"extra", 1}}.dump();
}

class CollabLink : public ::testing::Test {
protected:
    void SetUp() override {
        (void)gateway::activity_epoch::epoch();
        for (int i = 0; i < 2; ++i) {
            auto started = fake_gw::FakeGw::start(dir / ("gw" + std::to_string(i + 1)));
            // Ends the setup on failure, because the next line moves the daemon out of the result.
            ASSERT_TRUE(started.has_value()) << started.error();
            gws[i] = std::move(*started);
        }
        manager = std::make_shared<gateway::GatewayManager>(gateway::GatewayManager::Options{});
        for (int i = 0; i < 2; ++i) {
            core::runtime::block_on(
                manager->connect(hosts[i], gateway::SocketTarget{gws[i]->socket_path()}, sinks[i]));
            // Waits for the connected event, so that a test's first request doesn't meet a host
            // that is still connecting.
            ASSERT_TRUE(sinks[i]->wait_for("gateway.connected").has_value());
        }
    }

    // Both daemons answer every collab method; their pairings carry real tokens.
    void answer_all() {
        // The tokens share the prefix "tok-", which lets a test search all the traffic for a
        // leaked one.
        gws[0]->add_rule(Rule::answer("collab.pairing", identity("mach-a", "Alpha", pairing_string("ida", "tok-a"))));
        gws[1]->add_rule(Rule::answer("collab.pairing", identity("mach-b", "Beta", pairing_string("idb", "tok-b"))));
        gws[0]->add_rule(Rule::answer("collab.mint_token", R"({"token":"minted-by-a","x":1})"));
        gws[1]->add_rule(Rule::answer("collab.mint_token", R"({"token":"minted-by-b"})"));
        // One method answers with an object and the other with null, since the content of these
        // answers must not matter.
        for (auto& gw : gws) {
            gw->add_rule(Rule::answer("collab.set_link", "{}"));
            gw->add_rule(Rule::answer("collab.remove_link", "null"));
        }
    }

    // Blocks until the whole command is over, so the recorded requests can be read right after it.
    // The pairings file doesn't exist unless the test writes it, and then the reported pairings
    // are used.
    std::expected<void, std::string> link(bool on, bool automatic, std::string a = "m1", std::string b = "m2") {
        return core::runtime::block_on(
            collab_link::collab_link(manager, std::move(a), std::move(b), on, automatic, dir / "pairings.json"));
    }

    // The params of every request with this method that daemon i received, in order.
    std::vector<std::string> params(int i, const std::string& method) {
        // Parsing and dumping again sorts the members by name, so the expected strings are written
        // in that order whatever the order on the wire.
        std::vector<std::string> out;
        for (const auto& r : gws[i]->received())
            if (r.method() == method) out.push_back(json::parse(r.line)["params"].dump());
        return out;
    }
    // Requests outside "collab." are left out, so the lists hold just what the link command
    // caused.
    std::vector<std::string> methods(int i) {
        std::vector<std::string> out;
        for (const auto& r : gws[i]->received())
            if (auto m = r.method(); m && m->starts_with("collab.")) out.push_back(*m);
        return out;
    }

    // Declared first and therefore destroyed last, after the manager and the daemons whose files
    // lie in it.
    test_support::TempDir dir;
    std::unique_ptr<fake_gw::FakeGw> gws[2];
    std::string hosts[2] = {"m1", "m2"};
    std::shared_ptr<gateway_test::RecordingSink> sinks[2] = {std::make_shared<gateway_test::RecordingSink>(),
                                                             std::make_shared<gateway_test::RecordingSink>()};
    std::shared_ptr<gateway::GatewayManager> manager;
};

TEST_F(CollabLink, LinkingSendsEachTheOthersAddressAndTokenWithAutoOnlyWhenSet) {
    answer_all();
    // The expected addresses have a token that is present but empty, which encodes differently
    // from having none.
    const std::string address_a = pairing_string("ida", "");
    const std::string address_b = pairing_string("idb", "");
    for (bool automatic : {false, true}) {
        SCOPED_TRACE(automatic);
        // Both rounds use the same daemons, so the count from before shows that this round added
        // exactly one link request.
        const std::size_t before = params(0, "collab.set_link").size();
        ASSERT_TRUE(link(true, automatic).has_value());
        // Sorted by name, "auto" comes ahead of "machine", so the flag can simply be put in front.
        const std::string flag = automatic ? R"("auto":true,)" : "";
        EXPECT_EQ(params(0, "collab.pairing").back(), "{}");
        // The identities cross: A is asked to mint for "mach-b", and B for "mach-a".
        EXPECT_EQ(params(0, "collab.mint_token").back(), "{" + flag + R"("machine":"mach-b","machine_name":"Beta"})");
        EXPECT_EQ(params(1, "collab.mint_token").back(), "{" + flag + R"("machine":"mach-a","machine_name":"Alpha"})");
        ASSERT_EQ(params(0, "collab.set_link").size(), before + 1);
        EXPECT_EQ(params(0, "collab.set_link").back(), "{" + flag + R"("machine":"mach-b","machine_name":"Beta","pairing":")" +
                                                           address_b + R"(","token":"minted-by-b"})");
        EXPECT_EQ(params(1, "collab.set_link").back(), "{" + flag + R"("machine":"mach-a","machine_name":"Alpha","pairing":")" +
                                                           address_a + R"(","token":"minted-by-a"})");
    }
    // The real tokens of the pairings never leave their machines.
    for (int i = 0; i < 2; ++i)
        for (const auto& r : gws[i]->received()) EXPECT_EQ(r.line.find("tok-"), std::string::npos) << r.line;
}

TEST_F(CollabLink, RemovingAsksIdentitiesThenSendsOnlyTheRemovals) {
    answer_all();
    // Passing automatic as true shows that it has no effect on a removal: the requests checked
    // below hold the machine id alone.
    ASSERT_TRUE(link(false, true).has_value());
    EXPECT_EQ(methods(0), (std::vector<std::string>{"collab.pairing", "collab.remove_link"}));
    EXPECT_EQ(methods(1), (std::vector<std::string>{"collab.pairing", "collab.remove_link"}));
    EXPECT_EQ(params(0, "collab.remove_link"), std::vector<std::string>{R"({"machine":"mach-b"})"});
    EXPECT_EQ(params(1, "collab.remove_link"), std::vector<std::string>{R"({"machine":"mach-a"})"});
}

TEST_F(CollabLink, ASavedPairingWinsOverTheReportedOneWithItsTokenEmptied) {
    answer_all();
    // The saved id differs from the reported "idb", so the address that is sent tells which
    // pairing was used.
    const std::string saved = pairing_string("saved-b", "saved-secret");
    // The file is keyed by host id "m2", not by machine id "mach-b". The stream is a temporary
    // that closes at the end of this statement, so the text is on disk before the link reads it.
    std::ofstream(dir / "pairings.json") << json{{"m2", saved}}.dump();
    ASSERT_TRUE(link(true, false).has_value());
    const auto sent = json::parse(params(0, "collab.set_link").back());
    EXPECT_EQ(sent["pairing"], pairing_string("saved-b", ""));
    auto decoded = gw_protocol::pairing::decode(sent["pairing"].get<std::string>());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->token, std::optional<std::string>(""));
    // A still announces its own reported pairing.
    EXPECT_EQ(json::parse(params(1, "collab.set_link").back())["pairing"], pairing_string("ida", ""));
}

TEST_F(CollabLink, IdentityAsAnArrayAndItsReaderFailures) {
    answer_all();
    // The array gives machine, name and pairing by position.
    gws[1]->add_rule(Rule::answer("collab.pairing", json::array({"mach-b", "Beta", pairing_string("idb", "t")}).dump()));
    ASSERT_TRUE(link(true, false).has_value());
    EXPECT_EQ(json::parse(params(0, "collab.set_link").back())["machine_name"], "Beta");

    // The first three answers fail in the reader and so carry the transport prefix; the last is a
    // well-formed identity whose pairing fails in the decoder, with its text alone. In the
    // repeated member, column 24 is the closing quote of the second "machine": the first member
    // and its comma fill columns 2 to 15, and the second name columns 16 to 24.
    struct Case {
        const char* name;
        std::string answer;
        std::string error;
    } cases[] = {
        {"object without a member", R"({"machine":"b","pairing":"p"})",
         "transport error: bad collab.pairing answer: missing field `machine_name`"},
        {"two strings", R"(["b","Beta"])",
         "transport error: bad collab.pairing answer: invalid length 2, expected struct Pairing with 3 elements"},
        {"repeated member", R"({"machine":"b","machine":"c","machine_name":"Beta","pairing":"p"})",
         "transport error: bad collab.pairing answer: duplicate field `machine` at line 1 column 24"},
        {"undecodable pairing", identity("b", "Beta", "nonsense"), "pairing string must start with kestrafinp2p1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gws[1]->add_rule(Rule::answer("collab.pairing", c.answer));
        // A's identity succeeds in these cases, so an unchanged count shows that B's failure
        // stopped the command before A was asked for a token.
        const std::size_t minted = params(0, "collab.mint_token").size();
        auto done = link(true, false);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(params(0, "collab.mint_token").size(), minted);
    }
}

TEST_F(CollabLink, AMintRefusalNamesTheMachineAndSendsNoLink) {
    answer_all();
    // A's rule still answers, so a token may be minted there, but with B refusing neither daemon
    // may be sent a link.
    gws[1]->add_rule(Rule::fail("collab.mint_token", -32000, "denied"));
    auto done = link(true, false);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "m2: denied");
    EXPECT_TRUE(params(0, "collab.set_link").empty());
    EXPECT_TRUE(params(1, "collab.set_link").empty());

    // A number in place of the token is a bad answer and not a refusal, so the text has no "m2: "
    // in front.
    gws[1]->add_rule(Rule::answer("collab.mint_token", R"({"token":5})"));
    done = link(true, false);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "transport error: bad collab.mint_token answer");
}

TEST_F(CollabLink, WhenBothFailAsFailureIsReportedEvenWhenBsComesFirst) {
    answer_all();
    auto slow = Rule::fail("collab.pairing", -32000, "a is down");
    // The delay puts B's failure well ahead of A's. Reporting whichever came first would give "m2:
    // b is down".
    slow.delay = 300ms;
    gws[0]->add_rule(slow);
    gws[1]->add_rule(Rule::fail("collab.pairing", -32000, "b is down"));
    auto done = link(true, false);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "m1: a is down");

    // A machine the manager does not serve: the not-connected text, A's first.
    done = link(true, false, "nowhere", "elsewhere");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "not connected to host `nowhere`");
}

TEST_F(CollabLink, TheCommandRefusesTheSameMachineBeforeAnyRequest) {
    auto states = std::make_shared<kestrafin::testing::MapStates>();
    // The command takes its manager from the application's states, so it must be managed there
    // before the call.
    states->manage(manager);
    kestrafin::CommandRegistry registry;
    ASSERT_TRUE(collab_link::register_commands(registry).has_value());
    // Runs the registered body as the dispatcher would, with a new sink for each call so that a
    // reply can't be mistaken for an earlier one.
    auto run = [&](json payload) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        auto app = std::make_shared<const kestrafin::AppServices>(
            kestrafin::AppServices{std::make_shared<kestrafin::testing::RecordingEvents>(), states});
        kestrafin::run_async_body(app, kestrafin::testing::make_call("collab_link", std::move(payload), sink),
                                  *registry.async_body(kestrafin::CommandId::collab_link));
        // If no reply comes within ten seconds, value() throws and the test fails here.
        return sink->wait(10s).value();
    };
    EXPECT_EQ(kestrafin::testing::rejection_text(run({{"hostA", "m1"}, {"hostB", "m1"}, {"on", true}})),
              "a machine can't be linked to itself");
    // Host "m1" is connected, so the empty list means that the refusal came before any request and
    // not from a lost connection.
    EXPECT_TRUE(methods(0).empty());
    // Not served: a JSON string, not an error object.
    EXPECT_EQ(kestrafin::testing::rejection_text(run({{"hostA", "x"}, {"hostB", "m2"}, {"on", false}, {"auto", nullptr}})),
              "not connected to host `x`");
}

} // namespace
