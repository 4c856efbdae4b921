// The machine-list commands and the host commands as the dispatcher runs them: their
// argument keys and states, replies as the page receives them, failures as JSON strings,
// and what `host_forget` and `pairing_save` do to the connection, the stores and the
// relay registration.
#include "machines/commands.hpp"

#include "support.hpp"

#include "hosts/commands.hpp"
#include "pairings/pairing_store.hpp"
#include "ssh_hosts/ssh_host_store.hpp"

#include <gw_protocol/pairing.hpp>

namespace {

using namespace machines_test;
using fake_site::Route;
using kestrafin::CommandId;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

// The default token makes a string that pairing_save accepts; std::nullopt makes one it refuses.
std::string pairing_of(const std::string& key, std::optional<std::string> token = "tok") {
    gw_protocol::Pairing p;
    p.id = key;
    p.relays = {"https://relay.example"};
    p.token = std::move(token);
    return gw_protocol::pairing::encode(p);
}

// Both command sets go into one registry, since the tests call machine-list commands and host
// commands alike. GoogleTest builds a new fixture for each test, so registrations don't carry
// over.
class Commands : public MachinesTest {
protected:
    void SetUp() override {
        // The base sets up first, as everything registered after it runs against its services.
        MachinesTest::SetUp();
        ASSERT_TRUE(machines::register_commands(registry).has_value());
        ASSERT_TRUE(hosts::register_commands(registry).has_value());
    }

    // Runs a command's body and blocks until the reply is in the sink, for at most 15 seconds. The
    // payload is passed as the page would send it, so argument errors take the same way back as
    // failures of the command itself.
    kestrafin::Reply call(CommandId id, nlohmann::json payload = nlohmann::json::object()) {
        const kestrafin::AsyncBody* body = registry.async_body(id);
        EXPECT_NE(body, nullptr);
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        // Taken from the command's spec, because the argument errors quote this name and the tests
        // compare them in full.
        std::string name(kestrafin::command_spec(id).name);
        kestrafin::run_async_body(app(), kestrafin::testing::make_call(name, std::move(payload), sink), *body);
        auto reply = sink->wait(15s);
        EXPECT_TRUE(reply.has_value());
        // A timeout is turned into a rejection, so the caller gets a readable "no reply" instead
        // of reading an empty optional.
        return reply ? *reply : kestrafin::Reply{kestrafin::Rejection{nlohmann::json("no reply")}};
    }

    kestrafin::CommandRegistry registry;
};

TEST_F(Commands, AccountMachinesRepliesWithTheRefreshedList) {
    make_account();
    // The site gives just an id and a label. The expected reply shows what is filled in: a host id
    // of "p2p:" plus the id, no relays, offline and a null last-seen time.
    site->set_machines(nlohmann::json::array({{{"id", key_a}, {"label", "Box"}}}));
    auto reply = json_body(call(CommandId::account_machines));
    // Compared as text, so the order of the members counts too.
    const std::string expected = R"({"machines":[{"id":")" + key_a + R"(","host_id":"p2p:)" + key_a +
                                 R"(","label":"Box","relays":[],"online":false,"last_seen_at_ms":null}],"fetched_at_ms":)" +
                                 std::to_string(k_now) + R"(,"error":null,"local_endpoint_id":null,"link_error":null})";
    EXPECT_EQ(reply, expected);
    // The refresh is announced once, with the very text the caller gets, so a listener and the
    // caller see the same list.
    EXPECT_EQ(announced(), std::vector<std::string>{expected});
}

TEST_F(Commands, ApprovalNeedsItsCodeAndASignedInUser) {
    make_account(false);
    // Nobody is signed in here either, yet the error is about the argument: arguments are read
    // before the sign-in check.
    EXPECT_EQ(rejection_text(call(CommandId::account_machine_approve)),
              "invalid args `code` for command `account_machine_approve`: command account_machine_approve missing "
              "required key code");
    EXPECT_EQ(rejection_text(call(CommandId::account_machine_approve, {{"code", "abcd-efgh"}})),
              "Sign in to see your account's machines");
    // Both refusals happen locally, before anything is sent to the site.
    EXPECT_TRUE(site->requests().empty());
}

TEST_F(Commands, ApprovalThenRefreshOrItsError) {
    make_account();
    site->add_link_code("ABCD-EFGH");
    // The code is typed in lower case with a space and still matches "ABCD-EFGH", so it is brought
    // to the site's form on the way.
    auto approved = call(CommandId::account_machine_approve, {{"code", "abcd efgh"}});
    ASSERT_TRUE(json_body(approved).has_value()) << rejection_text(approved).value_or("");
    // The approval is followed by one fetch of the list, so the reply can already include the new
    // machine.
    EXPECT_EQ(site->count(Route::machines_list), 1u);

    // The same code again: it was used up by the first approval. The count staying at 1 shows that
    // a failed approval doesn't fetch the list.
    EXPECT_EQ(rejection_text(call(CommandId::account_machine_approve, {{"code", "abcd efgh"}})),
              "That code is unknown or has expired; run `gw login` again for a new one");
    EXPECT_EQ(site->count(Route::machines_list), 1u);
}

TEST_F(Commands, RemovalFailsWithAStringAndSucceedsWithTheList) {
    make_account();
    EXPECT_EQ(rejection_text(call(CommandId::account_machine_remove, {{"id", 5}})),
              "invalid args `id` for command `account_machine_remove`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(rejection_text(call(CommandId::account_machine_remove, {{"id", "p2p:" + key_a}})), "no such machine");
    // The site lists the bare key while the command is given the host id with "p2p:", so the
    // removal has to match one with the other.
    site->set_machines(nlohmann::json::array({{{"id", key_a}}}));
    auto removed = json_body(call(CommandId::account_machine_remove, {{"id", "p2p:" + key_a}}));
    ASSERT_TRUE(removed.has_value());
    // The first 16 characters end just after the empty list and the opening quote of the next key.
    // The rest holds the fetch time and other fields that don't matter here.
    EXPECT_EQ(removed->substr(0, 16), R"({"machines":[],")");
}

TEST_F(Commands, ReadNetMachinesArgUsesTheDispatchersArgumentText) {
    auto read = [](nlohmann::json payload) {
        // An empty set of services is enough, as reading an argument uses the call alone.
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        kestrafin::CommandCall call(std::make_shared<const kestrafin::AppServices>(),
                                    kestrafin::testing::make_call("ports_set_machines", std::move(payload), sink));
        return machines::read_net_machines_arg(call);
    };
    // In nlohmann's braces a list of pairs that start with a string becomes an object, while
    // {"p2p:a", "Box"} holds two plain strings and becomes an array. So this sends one machine in
    // each of the two accepted forms.
    auto ok = read({{"machines", {{{"host_id", "local"}, {"name", "This machine"}}, {"p2p:a", "Box"}}}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (std::vector<machines::NetMachine>{{"local", "This machine"}, {"p2p:a", "Box"}}));
    auto bad = read({{"machines", {{{"hostId", "a"}, {"name", "b"}}}}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().value, "invalid args `machines` for command `ports_set_machines`: missing field `host_id`");
}

TEST_F(Commands, ReadNetMachinesArgRefusesAKeyTheBodyRepeats) {
    // The page's body as text: the parsed payload alone keeps only the later value.
    auto read = [](std::string text) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        auto call = kestrafin::testing::make_call("ports_set_machines", nlohmann::json::parse(text), sink);
        // The parsed payload has already lost the first of two equal keys, so the raw text must go
        // along for the repeat to be noticed.
        call.text = text;
        return machines::read_net_machines_arg(kestrafin::CommandCall(std::make_shared<const kestrafin::AppServices>(),
                                                                      std::move(call)));
    };
    const std::string prefix = "invalid args `machines` for command `ports_set_machines`: ";
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    // Repeats are refused at any depth inside the argument, even in a member that is otherwise
    // ignored, such as "extra". In the last case the first "machines" has a repeat of its own, but
    // the later one replaces it whole, so it is not looked at.
    const Case cases[] = {
        {R"({"machines": [{"host_id": "a", "host_id": "b", "name": "x"}]})", prefix + "duplicate field `host_id`"},
        {R"({"machines": [{"host_id": "a", "name": "x", "name": "y"}]})", prefix + "duplicate field `name`"},
        {R"({"machines": [{"host_id": "a", "name": "x", "extra": {"k": 1, "k": 2}}]})", prefix + "duplicate field `k`"},
        // Another argument's repeats are not this one's; the top level keeps the later value.
        {R"({"other": {"k": 1, "k": 2}, "machines": [{"host_id": "a", "name": "x"}]})", std::nullopt},
        {R"({"machines": [{"host_id": "a", "host_id": "b", "name": "x"}], "machines": [["a", "x"]]})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read(c.text);
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error().value, *c.error) << c.text;
        } else {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().value.dump();
            EXPECT_EQ(*got, (std::vector<machines::NetMachine>{{"a", "x"}})) << c.text;
        }
    }
    // A free JSON value keeps the later value, as before.
    auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
    const std::string text = R"({"value": {"k": 1, "k": 2}})";
    auto call = kestrafin::testing::make_call("ports_set_machines", nlohmann::json::parse(text), sink);
    call.text = text;
    kestrafin::CommandCall free(std::make_shared<const kestrafin::AppServices>(), std::move(call));
    // Asking for a plain JSON value doesn't go through the strict reader, so 2 replaces 1 without
    // an error.
    auto value = free.arg<nlohmann::json>("value");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->dump(), R"({"k":2})");
}

TEST_F(Commands, HostForgetEndsTheConnectionAndEmptiesBothStores) {
    const std::string id = "p2p:" + key_a;
    // Opened on the same data directory the command uses, so the test sees what the command wrote.
    pairings::PairingStore pairings = pairings::PairingStore::in_data_dir();
    ssh_hosts::SshHostStore ssh = ssh_hosts::SshHostStore::in_data_dir();
    ASSERT_TRUE(pairings.save(id, pairing_of(key_a)).has_value());
    ASSERT_TRUE(ssh.save(id, ssh_hosts::SshHost{"box", "/srv/gw"}).has_value());
    run(gateway->connect(id, gateway::LocalTarget{}, std::make_shared<NullSink>()));
    // One actor serves "local", which the fixture already connected, and one the new id. The
    // connection comes up in the background, hence the wait; forgetting it earlier might not test
    // a live connection.
    ASSERT_TRUE(eventually([&] { return daemons->actors() == 2; }));

    EXPECT_EQ(json_body(call(CommandId::host_forget, {{"hostId", id}})), "null");
    EXPECT_EQ(run(gateway->target(id)), std::nullopt);
    // A request after the forget must fail at once as not connected, which shows that the
    // connection was not set up again behind the caller's back.
    auto request = run(gateway->request(id, "system.status", nlohmann::json::object()));
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().kind(), gateway::GatewayError::Kind::not_connected);
    EXPECT_EQ(pairings.get(id), std::nullopt);
    EXPECT_EQ(ssh.get(id), std::nullopt);
    // The other machine stays.
    EXPECT_TRUE(run(gateway->target("local")).has_value());

    // Unknown everywhere: still null; this machine's own daemon cannot be forgotten.
    EXPECT_EQ(json_body(call(CommandId::host_forget, {{"hostId", "p2p:nothing"}})), "null");
    // Refused before anything is touched: the target is still there afterwards.
    EXPECT_EQ(rejection_text(call(CommandId::host_forget, {{"hostId", "local"}})),
              "this machine's own gateway can't be removed");
    EXPECT_TRUE(run(gateway->target("local")).has_value());
}

TEST_F(Commands, HostForgetStopsAtAStoreThatCannotBeWritten) {
    const std::string id = "p2p:" + key_a;
    ssh_hosts::SshHostStore ssh = ssh_hosts::SshHostStore::in_data_dir();
    ASSERT_TRUE(ssh.save(id, ssh_hosts::SshHost{"box", "/srv/gw"}).has_value());
    // A directory where the file belongs makes writing the pairings fail, while the SSH hosts,
    // kept in their own file, could still be written.
    std::filesystem::create_directory(data / "pairings.json");
    EXPECT_EQ(rejection_text(call(CommandId::host_forget, {{"hostId", id}})), "saving the pairing: Is a directory");
    // The pairing is removed first and the SSH host after it, so a failure in the first step
    // leaves the second store as it was.
    EXPECT_TRUE(ssh.get(id).has_value());
}

TEST_F(Commands, PairingSaveStoresThenRegistersTheEndpoint) {
    make_account();
    const std::string id = "p2p:" + key_a;
    // A pairing without a token can be read but is refused here, although the book itself hands
    // out such strings for account machines.
    EXPECT_EQ(rejection_text(call(CommandId::pairing_save, {{"hostId", id}, {"pairing", pairing_of(key_a, std::nullopt)}})),
              "that pairing string has no token; copy the whole string `gw p2p` prints");
    // The id inside the string must be the host it is saved for. Otherwise a string pasted for the
    // wrong machine would make key_b's entry lead to key_a.
    EXPECT_EQ(rejection_text(call(CommandId::pairing_save, {{"hostId", "p2p:" + key_b}, {"pairing", pairing_of(key_a)}})),
              "that pairing string is for " + id + ", not p2p:" + key_b);
    // Both checks come before any effect: nothing was sent to the site and the store's file was
    // not even created.
    EXPECT_EQ(site->count(Route::endpoints_post), 0u);
    EXPECT_FALSE(std::filesystem::exists(data / "pairings.json"));

    // Blanks around a pasted string are trimmed, and the next check shows that the trimmed text is
    // what gets stored.
    EXPECT_EQ(json_body(call(CommandId::pairing_save, {{"hostId", id}, {"pairing", " " + pairing_of(key_a) + "\n"}})),
              "null");
    EXPECT_EQ(pairings::PairingStore::in_data_dir().get(id), pairing_of(key_a));
    auto posts = site->requests(Route::endpoints_post);
    ASSERT_EQ(posts.size(), 1u);
    // The request body is searched for the key and the quoted word "gateway" rather than compared
    // whole, so its other fields may change freely.
    EXPECT_NE(posts[0].body.find(key_a), std::string::npos);
    EXPECT_NE(posts[0].body.find("\"gateway\""), std::string::npos);
}

TEST_F(Commands, PairingSaveReadsItsArgumentsByTheirKeys) {
    make_account();
    // Keys are matched exactly, so "host_id" doesn't stand in for "hostId". The pairing "x" is no
    // valid string either, but the missing key is reported before the content is looked at.
    EXPECT_EQ(rejection_text(call(CommandId::pairing_save, {{"host_id", "p2p:x"}, {"pairing", "x"}})),
              "invalid args `hostId` for command `pairing_save`: command pairing_save missing required key hostId");
    EXPECT_EQ(rejection_text(call(CommandId::pairing_save, {{"hostId", "p2p:x"}})),
              "invalid args `pairing` for command `pairing_save`: command pairing_save missing required key pairing");
}

} // namespace
