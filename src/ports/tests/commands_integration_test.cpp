// The ports commands as the dispatcher runs them: argument keys and readers (the tag's
// object and array forms, a strict boolean "fallback"), replies as the page receives them,
// failures as {"busy", "message"} objects, and a forward to a machine over SSH made from
// the saved pairing and SSH host through `ports_set_machines`.
#include "ports/commands.hpp"

#include "support.hpp"

#include <dispatch/testing/fakes.hpp>
#include <pairings/pairing_store.hpp>
#include <ssh_hosts/ssh_host_store.hpp>

#include <fmt/format.h>

namespace {

using namespace ports_test;
using kestrafin::CommandId;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

// Gives nothing for a successful reply or a plain text rejection, so a comparison with an expected
// object fails on those. nlohmann::json sorts its keys, which puts "busy" before "message" in the
// expected texts.
std::optional<std::string> rejection_json(const kestrafin::Reply& reply) {
    if (const auto* r = std::get_if<kestrafin::Rejection>(&reply); r && r->value.is_object()) return r->value.dump();
    return std::nullopt;
}

// Each test gets a new fixture, and with it an empty registry, a PortForwards without a forwarder
// and its own data directory.
class Commands : public ::testing::Test {
protected:
    // The data directory is set before any command runs, so what a test saves and what the
    // commands read back lie in the same temporary place.
    void SetUp() override {
        ::setenv("GW_CLIENT_DATA_DIR", data.path().c_str(), 1);
        ASSERT_TRUE(ports::register_commands(registry).has_value());
        // Each handler first asks the call for this state; unmanaged, it would end there with an
        // error and never reach its arguments.
        states->manage(state);
    }
    // Forwards that a test left open are closed while the fixture's members still exist, since
    // those are destroyed only after TearDown.
    void TearDown() override {
        state->close_all();
        ::unsetenv("GW_CLIENT_DATA_DIR");
    }

    // Runs the registered body with a recording sink and blocks until the reply arrives, so tests
    // read as plain sequential calls.
    kestrafin::Reply call(CommandId id, nlohmann::json payload = nlohmann::json::object()) {
        const kestrafin::AsyncBody* body = registry.async_body(id);
        EXPECT_NE(body, nullptr);
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        std::string name(kestrafin::command_spec(id).name);
        auto app = std::make_shared<const kestrafin::AppServices>(kestrafin::AppServices{events, states});
        kestrafin::run_async_body(app, kestrafin::testing::make_call(name, std::move(payload), sink), *body);
        auto reply = sink->wait(15s);
        EXPECT_TRUE(reply.has_value());
        // A timeout becomes a text rejection: the test has already failed above, and the caller's
        // comparison fails too instead of reading an empty optional.
        return reply ? *reply : kestrafin::Reply{kestrafin::Rejection{nlohmann::json("no reply")}};
    }

    // Members are destroyed in reverse order, so the directory, declared first, goes last.
    test_support::TempDir data;
    kestrafin::CommandRegistry registry;
    std::shared_ptr<kestrafin::testing::MapStates> states = std::make_shared<kestrafin::testing::MapStates>();
    std::shared_ptr<kestrafin::testing::RecordingEvents> events = std::make_shared<kestrafin::testing::RecordingEvents>();
    // The same object that the commands get through `states`, so a test can look at it directly
    // and compare with the replies.
    std::shared_ptr<ports::PortForwards> state = std::make_shared<ports::PortForwards>();
};

// No forward exists here, and tagging an unknown id is answered with null, so the outcome depends
// only on how the tag is read.
TEST_F(Commands, TheTagIsReadInObjectOrArrayFormAndRefusedAsTheTagArgument) {
    auto tag_error = [](std::string detail) { return "invalid args `tag` for command `ports_tag`: " + detail; };
    struct Case {
        nlohmann::json tag;
        std::optional<std::string> error;  // none: accepted
    };
    // In the object form unknown keys are ignored, `session_id` and `pid` may be null or absent,
    // and key case matters. The array form needs exactly three elements, nulls included.
    // 3000000000 is an integer but above the i32 maximum of 2147483647, so it is an invalid value
    // and not an invalid type.
    const Case cases[] = {
        {{{"origin", "page"}, {"extra", 1}}, std::nullopt},
        {{{"origin", "page"}, {"session_id", nullptr}, {"pid", nullptr}}, std::nullopt},
        {{{"origin", "page"}, {"session_id", "s"}, {"pid", -7}}, std::nullopt},
        {nlohmann::json::array({"page", nullptr, nullptr}), std::nullopt},
        {nlohmann::json::array({"page", "s", 12}), std::nullopt},
        {{{"session_id", "s"}}, tag_error("missing field `origin`")},
        {{{"Origin", "page"}}, tag_error("missing field `origin`")},
        {{{"origin", 5}}, tag_error("invalid type: integer `5`, expected a string")},
        {{{"origin", "p"}, {"pid", 3000000000LL}}, tag_error("invalid value: integer `3000000000`, expected i32")},
        {{{"origin", "p"}, {"pid", "1"}}, tag_error("invalid type: string \"1\", expected i32")},
        {{{"origin", "p"}, {"session_id", 1}}, tag_error("invalid type: integer `1`, expected a string")},
        {nlohmann::json::array({"page"}), tag_error("invalid length 1, expected struct ForwardTag with 3 elements")},
        {nlohmann::json::array({"page", nullptr}), tag_error("invalid length 2, expected struct ForwardTag with 3 elements")},
        {nlohmann::json::array({"p", nullptr, nullptr, 1}), tag_error("invalid length 4, expected fewer elements in array")},
        {"page", tag_error("invalid type: string \"page\", expected struct ForwardTag")},
        {nullptr, tag_error("invalid type: null, expected struct ForwardTag")},
    };
    for (const auto& c : cases) {
        auto reply = call(CommandId::ports_tag, {{"id", "f1"}, {"tag", c.tag}});
        if (c.error) {
            EXPECT_EQ(rejection_text(reply), c.error) << c.tag.dump();
        } else {
            EXPECT_EQ(json_body(reply), "null") << c.tag.dump();
        }
    }
    // The command's null reply doesn't show what was stored, so the array is also read directly:
    // its positions stand for origin, session_id and pid in that order.
    auto read = core::json::read<ports::ForwardTag>(nlohmann::json::array({"page", "s", 12}));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (ports::ForwardTag{"page", "s", 12}));
}

// Covers the answers a page can get before it has opened anything. The order counts: the second
// open below is the first call that makes a forwarder.
TEST_F(Commands, RepliesBeforeAnyForwarder) {
    // Without a forwarder the listing is a default PortsList, hence revision 0.
    EXPECT_EQ(json_body(call(CommandId::ports_list)), R"({"rev":0,"forwards":[]})");
    // Null reads like a missing key, so this doesn't wait either.
    EXPECT_EQ(json_body(call(CommandId::ports_list, {{"since", nullptr}, {"waitMs", nullptr}})), R"({"rev":0,"forwards":[]})");
    EXPECT_EQ(json_body(call(CommandId::ports_holders, {{"localPorts", nlohmann::json::array()}})), "[]");
    EXPECT_EQ(json_body(call(CommandId::ports_close, {{"id", "f9"}})), "null");
    EXPECT_EQ(json_body(call(CommandId::ports_set_machines, {{"machines", nlohmann::json::array()}})), "null");
    const nlohmann::json tag = {{"origin", "page"}};
    // Port 0 is turned down before the machine is looked up, so the unknown "m" doesn't show in
    // the message.
    EXPECT_EQ(rejection_json(call(CommandId::ports_open, {{"hostId", "m"}, {"remote", 80}, {"local", 0}, {"fallback", true},
                                                          {"tag", tag}})),
              R"({"busy":false,"message":"localhost:0 can't be forwarded; choose a port from 1 to 65535"})");
    // Needs a real port to get past the check for 0. An unlisted machine isn't refused by Forwards
    // itself; the call goes on to the forwarder, whose message this is.
    EXPECT_EQ(rejection_json(call(CommandId::ports_open, {{"hostId", "m"}, {"remote", 80}, {"local", free_port()},
                                                          {"fallback", false}, {"tag", tag}})),
              R"({"busy":false,"message":"no paired machine m"})");
    // The own pid is refused before the port is looked at, so nothing has to listen on 3000.
    const auto own = static_cast<std::int32_t>(::getpid());
    EXPECT_EQ(rejection_json(call(CommandId::ports_claim, {{"port", 3000}, {"pid", own}})),
              fmt::format(R"({{"busy":false,"message":"pid {} can't be stopped from here"}})", own));
}

// Values aren't converted to fit: the text "true" is no boolean and 1.5 is no pid.
TEST_F(Commands, ArgumentsAreStrict) {
    const nlohmann::json tag = {{"origin", "page"}};
    struct Case {
        CommandId id;
        nlohmann::json payload;
        std::string error;
    };
    // Each payload has one fault, so the expected text names exactly that argument. 70000 is above
    // the u16 maximum of 65535, and a -1 inside the port list fails the whole list.
    const Case cases[] = {
        {CommandId::ports_open,
         {{"hostId", "m"}, {"remote", 80}, {"local", 8080}, {"fallback", "true"}, {"tag", tag}},
         "invalid args `fallback` for command `ports_open`: invalid type: string \"true\", expected a boolean"},
        {CommandId::ports_open,
         {{"hostId", "m"}, {"remote", 70000}, {"local", 8080}, {"fallback", true}, {"tag", tag}},
         "invalid args `remote` for command `ports_open`: invalid value: integer `70000`, expected u16"},
        {CommandId::ports_open,
         {{"hostId", "m"}, {"remote", 80}, {"local", 8080}, {"fallback", true}},
         "invalid args `tag` for command `ports_open`: command ports_open missing required key tag"},
        {CommandId::ports_list, {{"waitMs", -1}},
         "invalid args `waitMs` for command `ports_list`: invalid value: integer `-1`, expected u32"},
        {CommandId::ports_holders, {{"localPorts", {80, -1}}},
         "invalid args `localPorts` for command `ports_holders`: invalid value: integer `-1`, expected u16"},
        {CommandId::ports_claim, {{"port", 80}, {"pid", 1.5}},
         "invalid args `pid` for command `ports_claim`: invalid type: floating point `1.5`, expected i32"},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection_text(call(c.id, c.payload)), c.error) << c.payload.dump();
    // None of the bad opens got as far as Forwards::open, which would have made the forwarder.
    EXPECT_FALSE(state->forwarder_started());
}

// Goes the whole way: saved pairing and SSH host, machine list, fallback port, bytes through the
// tunnel, listing, new tag and close.
TEST_F(Commands, AFallbackForwardToAMachineOverSshCarriesBytes) {
    FakeSsh ssh;
    forward_test::Server echo(forward_test::Server::echo());
    // The pairing and the SSH host are saved under the same id that the page sends below, because
    // the page gives only ids and names and the rest is looked up by id.
    const std::string id = "p2p:" + forward_test::k_key_hex;
    ASSERT_TRUE(pairings::PairingStore::in_data_dir().save(id, forward_test::pairing_text()));
    ASSERT_TRUE(ssh_hosts::SshHostStore::in_data_dir().save(id, gw_net::ssh::SshHost{"box", ssh.data_dir()}));
    // "other" is listed but has nothing saved for it, which is what the refused open further down
    // relies on.
    EXPECT_EQ(json_body(call(CommandId::ports_set_machines,
                             {{"machines", {{{"host_id", id}, {"name", "Box"}}, {{"host_id", "other"}, {"name", "No"}}}}})),
              "null");

    forward_test::Holder taken("127.0.0.1", 0);
    // Stays held to the end of the test, so its port is taken for both opens that ask for it: the
    // one with fallback has to move on, the one without has to fail.
    HeldRange one(1);
    ASSERT_TRUE(one.ok());
    auto opened = call(CommandId::ports_open, {{"hostId", id},
                                               {"remote", echo.port()},
                                               {"local", one.base()},
                                               {"fallback", true},
                                               {"tag", {{"origin", "page"}, {"pid", 7}}}});
    // The fallback scans past the held port; the next one was free when the range was
    // taken, but a neighbour test may have bound it since, and then it scans on.
    const auto opened_body = json_body(opened);
    // Stops the test here if the open was rejected, since there would be no body to parse.
    ASSERT_TRUE(opened_body);
    const auto opened_json = nlohmann::json::parse(*opened_body);
    const auto local = opened_json.at("local").get<std::uint16_t>();
    EXPECT_GT(local, one.base());
    EXPECT_EQ(json_body(opened), fmt::format(R"({{"id":"f1","local":{},"rev":2}})", local));
    // This asks for the held port as well, yet the answer is about the missing pairing and not "in
    // use", so the machine is checked before the port.
    EXPECT_EQ(rejection_json(call(CommandId::ports_open, {{"hostId", "other"}, {"remote", 80}, {"local", one.base()},
                                                          {"fallback", false}, {"tag", {{"origin", "page"}}}})),
              R"({"busy":false,"message":"no paired machine other"})");
    // The same port that fallback stepped past is an error without it, and the only one here with
    // "busy" true.
    EXPECT_EQ(rejection_json(call(CommandId::ports_open, {{"hostId", id}, {"remote", 80}, {"local", one.base()},
                                                          {"fallback", false}, {"tag", {{"origin", "page"}}}})),
              fmt::format(R"({{"busy":true,"message":"localhost:{} is in use"}})", one.base()));

    forward_test::Client client(local);
    ASSERT_TRUE(client.connected());
    client.send("ping");
    EXPECT_EQ(client.read_n(4), "ping");
    // The client can have its four bytes before the counters are updated, so this polls. The
    // revision is expected at 3, up from 2 at opening: the two refused opens in between didn't
    // move it.
    ASSERT_TRUE(forward_test::eventually([&] {
        return state->forwards().list().forwards.at(0).bytes_down == 4 && state->forwards().list().rev == 3;
    }));
    // Revision 3 is already past `since` 2, so the listing is due at once; `call` gives up after
    // 15 s, well before the 25000 ms asked for. "ping" and its echo make 4 bytes each way, and the
    // client is still connected, hence one connection.
    EXPECT_EQ(json_body(call(CommandId::ports_list, {{"since", 2}, {"waitMs", 25000}})),
              fmt::format(R"({{"rev":3,"forwards":[{{"id":"f1","host_id":"{}","remote":{},"local":{},"connections":1,)"
                          R"("bytes_up":4,"bytes_down":4,"last_error":null,)"
                          R"("tag":{{"origin":"page","session_id":null,"pid":7}}}}]}})",
                          id, echo.port(), local));
    // The tag is sent in array form this time and replaces the old one as a whole: pid 7 is gone,
    // not kept.
    EXPECT_EQ(json_body(call(CommandId::ports_tag, {{"id", "f1"}, {"tag", {"agent", "s", nullptr}}})), "null");
    EXPECT_EQ(state->forwards().list().forwards.at(0).tag, (ports::ForwardTag{"agent", "s", std::nullopt}));
    EXPECT_EQ(json_body(call(CommandId::ports_close, {{"id", "f1"}})), "null");
    // Closing ends the connection too, which may move the revision once more.
    auto after = nlohmann::json::parse(json_body(call(CommandId::ports_list)).value_or("null"));
    // The forward leaves the listing although its client hasn't hung up.
    EXPECT_EQ(after["forwards"], nlohmann::json::array());
    EXPECT_GE(after["rev"].get<std::uint64_t>(), 4u);
}

// The listener has to be a separate process, because ports_holders leaves out this program's own.
TEST_F(Commands, HoldersAreListedAsRecords) {
    HolderProcess holder({"127.0.0.1", "0"});
    ASSERT_TRUE(holder.ready());
    auto reply = json_body(call(CommandId::ports_holders, {{"localPorts", {holder.port()}}}));
    // The command line is read from the same source the handler uses, so the test doesn't depend
    // on where the helper program lies.
    auto info = gw_sys::linux::ports::proc_info(holder.pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(reply, fmt::format(R"([{{"port":{},"pid":{},"process":"port-holder","command":"{}"}}])", holder.port(),
                                 holder.pid(), info->command));
    // The helper doesn't listen on the next port, so the claim succeeds without a signal, even if
    // some other process has that port. The check below that it is still alive proves this.
    EXPECT_EQ(json_body(call(CommandId::ports_claim, {{"port", holder.port() + 1}, {"pid", holder.pid()}})), "null");
    EXPECT_TRUE(holder.alive());
}

} // namespace
