// The page's gateway commands against a real actor and fake-gw: leased reads cancelled
// early, while they run (with "rpc.cancel" to the daemon) and by a newer page; reads that
// are not leased; registration beside a machine that reads nothing of its full queue,
// and releasing the terminals of other pages; and the page's answers to questions in
// both of their error forms.
#include "gateway/commands.hpp"

#include "gateway_fakes.hpp"

#include "core/runtime.hpp"
#include "device_stream/device_stream_manager.hpp"
#include "dispatch/testing/fakes.hpp"
#include "events/gw_events.hpp"
#include "fake_gw/fake_gw.hpp"
#include "terminal/terminal_manager.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace {

using namespace std::chrono_literals;
using core::runtime::block_on;
using gateway::Answer;
using gateway::GatewayError;
using gateway_test::eventually;
using gateway_test::FakeClock;
using gateway_test::RecordingSink;
using nlohmann::json;

using gateway_test::parse;

// Each test gets a manager connected to one machine, "local", which fake_gw serves from a
// temporary directory. The scripted "session.list" is never answered, so a read of it stays
// running until something cancels it; "fs.write" is answered at once, so it works as a probe that
// the link is alive. Requests started through gw_request are collected, and TearDown checks that
// they have all ended.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        (void)gateway::activity_epoch::epoch();
        ::setenv("GW_DATA_DIR", (dir / "gw").string().c_str(), 1);
        fake_gw::Script script;
        script.rules.push_back(fake_gw::Rule::silent("session.list"));
        script.rules.push_back(fake_gw::Rule::answer("fs.write", R"({"written":3})"));
        // The fake starts in the same directory that GW_DATA_DIR names; LocalTarget{} below
        // carries no path of its own.
        auto started = fake_gw::FakeGw::start(dir / "gw", script);
        ASSERT_TRUE(started.has_value());
        gw = std::move(*started);
        gateway::GatewayManager::Options options;
        // The manager runs on the fake clock, so a test ends a timed wait by advancing the clock
        // instead of waiting in real time.
        options.deps.clock = clock;
        manager = std::make_shared<gateway::GatewayManager>(std::move(options));
        block_on(manager->connect("local", gateway::LocalTarget{}, sink));
        // Tests assume a live link from their first line, so SetUp waits for the event and does
        // not rely on connect having returned.
        ASSERT_TRUE(sink->wait_for("gateway.connected").has_value());
    }
    // Requests may still be waiting on the fake clock, such as the read without a lease that the
    // silent rule leaves open. Moving the clock 400 s on lets them end; the 10 s after it are real
    // time.
    void TearDown() override {
        clock->advance(400s);
        for (auto& f : inflight) EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    }

    // Starts the command on the runtime's executor and returns at once, so a test can cancel or
    // register a page while it runs. The future is shared because a second copy goes into
    // inflight, where TearDown waits on it.
    std::shared_future<Answer> gw_request(std::string method, std::optional<std::string> page,
                                          std::optional<std::string> request_id, std::string host = "local") {
        auto f = test_support::spawn_future(core::runtime::executor(),
                                gateway::gw_request(manager, std::move(host), std::move(method), json::object(),
                                                    std::move(page), std::move(request_id)))
                     .share();
        inflight.push_back(f);
        return f;
    }
    // Returns a copy of the answer, so the same shared future can be waited on again in TearDown.
    static Answer await(const std::shared_future<Answer>& f) {
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }
    // Counts the requests recorded by the daemon so far whose method matches exactly; each
    // comparison adds 0 or 1. It is a snapshot, so a test first waits for something that orders
    // it, or polls with eventually.
    std::size_t received(const std::string& method) {
        std::size_t n = 0;
        for (const auto& r : gw->received()) n += r.method() == method;
        return n;
    }

    // Members are destroyed in reverse order: the futures and the fixture's hold on the manager go
    // first, then the fake daemon, and last the directory it was started in.
    test_support::TempDir dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<fake_gw::FakeGw> gw;
    std::shared_ptr<gateway::GatewayManager> manager;
    std::vector<std::shared_future<Answer>> inflight;
};

// Comparing with this needs the error side of the answer and the same error, so a failure of
// another kind does not pass for a cancellation.
const Answer k_cancelled = std::unexpected(GatewayError::cancelled());

TEST_F(Commands, AnEarlyCancelAnswersTheReadCancelledWithoutReachingTheDaemon) {
    // The cancel comes before the read exists. It is remembered under the page and request id, so
    // the read started next with "p1" and "r1" ends as cancelled.
    gateway::gw_cancel_request(*manager, "local", "r1", "p1");
    EXPECT_EQ(await(gw_request("session.list", "p1", "r1")), k_cancelled);
    // A cancel for a machine that is not there is remembered all the same.
    gateway::gw_cancel_request(*manager, "nowhere", "r1", "p1");
    // "nowhere" was never connected, yet the answer is the remembered cancel and not an error
    // about the machine.
    EXPECT_EQ(await(gw_request("session.list", "p1", "r1", "nowhere")), k_cancelled);
    // The probe goes to the daemon after the cancelled read was answered. Once it has come back, a
    // count of zero for "session.list" means that the read was not sent, not that it is still on
    // its way.
    auto probe = gw_request("fs.write", std::nullopt, std::nullopt);
    EXPECT_EQ(await(probe)->text, R"({"written":3})");
    EXPECT_EQ(received("session.list"), 0u);
}

TEST_F(Commands, ACancelledRunningReadIsCancelledAtTheDaemonWithItsWireId) {
    auto read = gw_request("session.list", "p1", "r2");
    // The cancel has to meet a read that is already at the daemon; without this wait the test
    // could take the early-cancel path instead.
    auto sent = gw->wait_for_method("session.list");
    ASSERT_TRUE(sent.has_value());
    // The wire id is the number in the line the daemon received. The page only knows "r2", so the
    // gateway has to translate one into the other when it cancels.
    const auto wire = parse(sent->line)["id"].get<std::uint64_t>();
    gateway::gw_cancel_request(*manager, "local", "r2", "p1");
    // The silent rule means no answer came from the daemon, so the read was ended by the cancel
    // alone.
    EXPECT_EQ(await(read), k_cancelled);
    auto cancel = gw->wait_for_method("rpc.cancel");
    ASSERT_TRUE(cancel.has_value());
    // Cancelling "r2" must send the number read above as request_id, not the page's text.
    EXPECT_EQ(parse(cancel->line)["params"], (json{{"request_id", wire}}));
    // The daemon's late answer reaches nobody and ends nothing.
    gw->push(1, R"({"id":)" + std::to_string(wire) + R"(,"result":[]})");
    EXPECT_EQ(await(gw_request("fs.write", std::nullopt, std::nullopt))->text, R"({"written":3})");
}

TEST_F(Commands, ReadsOfAnEarlierPageAreCancelledAndOthersAreNotLeased) {
    auto events = std::make_shared<events::GwEvents>([](auto, auto) {});
    terminal::TerminalManager terminals;
    device_stream::DeviceStreamManager streams;
    // A page channel that accepts each message and drops it; this test looks at the reads, not at
    // what the page is sent.
    class Channel final : public events::PageChannel {
    public:
        std::expected<void, std::string> send_json(std::string) override { return {}; }
    };
    auto old_read = gw_request("session.list", "p1", "r3");
    // Makes sure the read of "p1" is running at the daemon before "p2" registers.
    ASSERT_TRUE(gw->wait_for_method("session.list").has_value());
    // Registering makes "p2" the current page. block_on returns when that is done, so the requests
    // below already meet the new page.
    block_on(gateway::gw_events_register(*events, std::make_shared<Channel>(), "p2", *manager, terminals, streams));
    EXPECT_EQ(await(old_read), k_cancelled);
    // Nobody cancelled "r4": it ends because its page is no longer the current one. It also never
    // reaches the daemon, as the count of 2 below covers just "r3" and the read without an id.
    EXPECT_EQ(await(gw_request("session.list", "p1", "r4")), k_cancelled);
    // Not leased: without a request id, or not a cancellable read.
    auto unleased = gw_request("session.list", "p1", std::nullopt);
    EXPECT_TRUE(eventually([&] { return received("session.list") == 2; }));
    // Still open after 50 ms although its page is out of date, because without a request id there
    // is no lease to end. TearDown's clock advance finishes it.
    EXPECT_EQ(unleased.wait_for(50ms), std::future_status::timeout);
    gateway::gw_cancel_request(*manager, "local", "w1", "p1");
    EXPECT_EQ(await(gw_request("fs.write", "p1", "w1"))->text, R"({"written":3})");
    // Requests made in the name of "p1" after the registration do not make it the current page
    // again.
    EXPECT_EQ(manager->current_page(), "p2");
}

TEST_F(Commands, RegistrationNeverWaitsOnAMachineThatReadsNothing) {
    // A machine with no daemon: its actor waits to redial and never reads its queue.
    block_on(manager->connect("dark", gateway::SocketTarget{dir / "none" / "gw.sock"}, sink));
    std::vector<std::shared_future<Answer>> queued;
    // None of these is awaited here, since no daemon is there to answer. They also land in
    // inflight, so TearDown requires all 300 to end once the clock has moved.
    for (int i = 0; i < 300; ++i) queued.push_back(gw_request("fs.write", std::nullopt, std::nullopt, "dark"));
    // Registrations still come back at once, twice over.
    auto events = std::make_shared<events::GwEvents>([](auto, auto) {});
    terminal::TerminalManager terminals;
    device_stream::DeviceStreamManager streams;
    // send_json returns at once, so a registration that is held up here can only be waiting on
    // something other than its page.
    class Channel final : public events::PageChannel {
    public:
        std::expected<void, std::string> send_json(std::string) override { return {}; }
    };
    // The registration runs on the executor and is watched through a future, so one that waits on
    // the full queue shows up as a missed 5 s limit and not inside block_on.
    auto registered = [&](std::string page) {
        return test_support::spawn_future(core::runtime::executor(),
                              gateway::gw_events_register(*events, std::make_shared<Channel>(), std::move(page), *manager,
                                                          terminals, streams));
    };
    std::this_thread::sleep_for(100ms);  // the queue fills
    auto first = registered("p1");
    EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
    // The dark machine has still read nothing, so the second registration meets the same full
    // queue, now with an earlier page to replace.
    auto second = registered("p2");
    EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
    // The live machine got both releases; the second one announces it again.
    EXPECT_TRUE(sink->wait_for("gateway.connected", 2).has_value());
    // The first "gateway.connected" came in SetUp and the second from the registration of "p2". A
    // third would mean that one of the registrations announced the machine once too often.
    EXPECT_FALSE(sink->wait_for("gateway.connected", 3, 100ms).has_value());
}

TEST_F(Commands, RegistrationReleasesTheTerminalsOfOtherPages) {
    // Each attach gets the same attachment_id and session_id, so the test tells the terminals
    // apart by their connections and not by these values.
    gw->add_rule(fake_gw::Rule::raw_stream("pty.attach", R"({"attachment_id":1,"session_id":"s"})"));
    auto terminals = std::make_shared<terminal::TerminalManager>();
    class Output final : public terminal::OutputChannel {
    public:
        bool send_bytes(std::vector<std::uint8_t>) override { return true; }
        bool send_json_text(std::string) override { return true; }
    };
    // Opens a terminal on "local" for the given page and returns its id, or 0 when opening failed.
    // The ASSERT_TRUE on the three ids relies on 0 reading as false.
    auto open = [&](std::optional<std::string> page) {
        terminal::OpenRequest request;
        request.host_id = "local";
        request.cols = 80;
        request.rows = 24;
        request.page = std::move(page);
        auto opened = block_on(terminal::terminal_open(manager, terminals, std::move(request), std::make_shared<Output>()));
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
        return opened ? opened->id : 0;
    };
    // The three opens run one after the other in this order, so links[0] belongs to "p1", links[1]
    // to "p2" and links[2] to the terminal without a page.
    const auto of_p1 = open("p1"), of_p2 = open("p2"), of_none = open(std::nullopt);
    ASSERT_TRUE(of_p1 && of_p2 && of_none);
    // Each terminal dialled a link of its own.
    std::vector<std::uint64_t> links;
    for (const auto& r : gw->received())
        if (r.method() == "pty.attach") links.push_back(r.conn);
    // Must stop the test on a mismatch, because links is indexed below.
    ASSERT_EQ(links.size(), 3u);

    auto events = std::make_shared<events::GwEvents>([](auto, auto) {});
    device_stream::DeviceStreamManager streams;
    class Channel final : public events::PageChannel {
    public:
        std::expected<void, std::string> send_json(std::string) override { return {}; }
    };
    block_on(gateway::gw_events_register(*events, std::make_shared<Channel>(), "p2", *manager, *terminals, streams));
    // Only the terminal of "p1" is gone. The one without a page belongs to no other page and so is
    // kept, like that of "p2".
    EXPECT_EQ(block_on(terminals->ids()), (std::vector<std::uint64_t>{of_p2, of_none}));
    // The release also ends the terminal's link at the daemon; dropping the id from the manager
    // alone would not pass.
    EXPECT_TRUE(gw->wait_for_end(links[0]));
    auto refused = block_on(terminal::send(terminals, of_p1, terminal::Input(std::vector<std::uint8_t>{'x'})));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "terminal closed");
    EXPECT_TRUE(block_on(terminal::send(terminals, of_p2, terminal::Input(std::vector<std::uint8_t>{'y'}))).has_value());
    // One typed byte arrives as six: five bytes in front, then the "y". The explicit length is
    // needed because a string built from the literal alone would stop at its first zero byte.
    EXPECT_EQ(gw->wait_for_bytes(links[1], 6), std::string("\0\0\0\0\1y", 6));

    block_on(terminal::terminal_close(terminals, of_p2));
    block_on(terminal::terminal_close(terminals, of_none));
}

TEST(AnswerRequest, ThePageAnswersWithAResultOrEitherFormOfError) {
    gateway::PageRequests questions;
    // Asks one question and returns its id with the future of its outcome. The callback writes the
    // id into a local by reference, so it has to run before the pair is built. Waiting for size 1
    // makes sure the question is registered before anyone answers it.
    auto ask = [&] {
        std::string id;
        auto pending = questions.start("m", "visual.check", json::object(), [&](gateway::GwEventPayload p) {
            id = RecordingSink::params(p)["request_id"];
        });
        auto f = test_support::spawn_future(core::runtime::executor(), std::move(pending));
        EXPECT_TRUE(eventually([&] { return questions.size() == 1; }));
        return std::pair(id, std::move(f));
    };
    // The page may send a result, an error, both or neither. Neither counts as a null result, an
    // error wins over a result (the last row's json(1) is dropped), and an error without a code
    // gets -32000.
    struct Case {
        std::string name;
        std::optional<json> result;
        std::optional<gateway::PageAnswerError> error;
        gateway::QuestionOutcome outcome;
    } cases[] = {
        {"result", json{{"a", 1}}, std::nullopt, json{{"a", 1}}},
        {"nothing", std::nullopt, std::nullopt, json(nullptr)},
        {"error with code", std::nullopt, gateway::PageAnswerError{-5, "bad"},
         std::unexpected(gateway::RpcFailure{-5, "bad", nullptr})},
        {"error without code", json(1), gateway::PageAnswerError{std::nullopt, "m"},
         std::unexpected(gateway::RpcFailure{-32000, "m", nullptr})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [id, f] = ask();
        // Give the wait a moment to start; an answer before it is kept in the slot anyway.
        EXPECT_TRUE(gateway::gw_answer_request(questions, id, c.result, c.error));
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(f.get(), c.outcome);
        // A question takes one answer: the second for the same id returns false, and json(2) goes
        // nowhere.
        EXPECT_FALSE(gateway::gw_answer_request(questions, id, json(2), std::nullopt));
    }
    EXPECT_FALSE(gateway::gw_answer_request(questions, "unknown", json(2), std::nullopt));
}

// The command's own argument forms, through the dispatcher.
class AnswerCommand : public ::testing::Test {
protected:
    // Sends the arguments through the dispatcher under the command's name, so they are parsed as
    // in a real call. When no reply comes, the test fails and a default Reply keeps the caller
    // going.
    kestrafin::Reply call(const json& args) {
        auto reply = std::make_shared<kestrafin::testing::RecordingSink>();
        dispatcher->dispatch(kestrafin::testing::make_call("gw_answer_request", args, reply));
        auto got = reply->wait();
        EXPECT_TRUE(got.has_value());
        return got ? *got : kestrafin::Reply{};
    }
    // Built anew for each test by a lambda that is called on the spot; the registry is filled by
    // gateway::register_commands before it moves into the dispatcher.
    std::shared_ptr<kestrafin::Dispatcher> dispatcher = [] {
        kestrafin::CommandRegistry registry;
        EXPECT_TRUE(gateway::register_commands(registry).has_value());
        kestrafin::AppServices app{std::make_shared<kestrafin::testing::RecordingEvents>(),
                                   std::make_shared<kestrafin::testing::MapStates>()};
        return std::make_shared<kestrafin::Dispatcher>(std::move(app), std::move(registry));
    }();
};

TEST_F(AnswerCommand, TakesAnObjectOrATwoElementArrayAsTheError) {
    // The command is given no PageRequests of its own, so the questions must be asked on the
    // global one; an id from a local object would be unknown to it.
    auto& questions = gateway::PageRequests::global();
    struct Case {
        std::string name;
        json error;
        gateway::QuestionOutcome outcome;
    } cases[] = {
        {"object", {{"code", -7}, {"message", "x"}}, std::unexpected(gateway::RpcFailure{-7, "x", nullptr})},
        {"object without code", {{"message", "y"}}, std::unexpected(gateway::RpcFailure{-32000, "y", nullptr})},
        {"array", json::array({-9, "z"}), std::unexpected(gateway::RpcFailure{-9, "z", nullptr})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id;
        auto pending = questions.start("m", "visual.check", json::object(),
                                       [&](gateway::GwEventPayload p) { id = RecordingSink::params(p)["request_id"]; });
        auto f = test_support::spawn_future(core::runtime::executor(), std::move(pending));
        // The argument is named "requestId" here, while the event that carried the question calls
        // it "request_id".
        auto reply = call({{"requestId", id}, {"error", c.error}});
        ASSERT_TRUE(std::holds_alternative<kestrafin::JsonBody>(reply));
        EXPECT_EQ(std::get<kestrafin::JsonBody>(reply).text, "true");
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(f.get(), c.outcome);
    }
    // An unknown id is a valid call with the answer "false", not a rejection.
    auto unknown = call({{"requestId", "nope"}, {"result", 1}});
    EXPECT_EQ(std::get<kestrafin::JsonBody>(unknown).text, "false");
    // An object without a message, an array of one element and a bare number are rejected for
    // their form. The id is unknown as well, so a reply of "false" here would mean that the bad
    // form had been let through.
    for (const json& bad : {json{{"code", 1}}, json::array({1}), json(3)}) {
        auto refused = call({{"requestId", "nope"}, {"error", bad}});
        EXPECT_TRUE(std::holds_alternative<kestrafin::Rejection>(refused)) << bad.dump();
    }
}

} // namespace
