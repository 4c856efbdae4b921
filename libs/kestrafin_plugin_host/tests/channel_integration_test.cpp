// The channel against an in-process plugin end over two pipes: every byte the host
// writes is checked, and the plugin's side writes whatever a plugin might.
#include "kestrafin_plugin_host/channel.hpp"

#include "plugin_end.hpp"

#include "core/log.hpp"
#include "core/select.hpp"

#include <test_support/asio.hpp>
#include <asio/associated_executor.hpp>
#include <asio/steady_timer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace plugin_test;
using kestrafin_plugin_host::Answer;
using kestrafin_plugin_host::Channel;
using kestrafin_plugin_host::Closed;
using kestrafin_plugin_host::PluginCallError;
using kestrafin_plugin_host::PluginCallErrorCode;
using kestrafin_plugin_host::Reply;
using Code = PluginCallErrorCode;
namespace channel = kestrafin_plugin_host::channel;

// Runs one channel per test between a RecordingPeer, which stands for the host's side, and `end`,
// which plays the plugin: end.frame() takes what the host wrote and end.write() is the plugin's
// stdout. Calls run on the runtime and hand back futures, so the test thread is free to answer
// them before it waits for their results.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    // Every task of the channel has ended before the next test (or the program's exit).
    void TearDown() override {
        // The order matters: the fixture's sender goes first, then the closed output ends the
        // reader, and only then are handlers still waiting aborted. A use count of 1 means that no
        // task holds the peer any more.
        channel.reset();
        end.close_output();
        // The result is discarded, since a test may already have taken it through closed_result().
        if (reader) (void)core::runtime::block_on(reader->receive());
        peer->calls().abort_all();
        EXPECT_TRUE(eventually_holds([&] { return peer.use_count() == 1; }));
    }

    void start() {
        // Moves the host's two pipe ends out of `end`, so this can run only once for each fixture.
        auto started = Channel::start(peer, std::move(*end.host_reader), std::move(*end.host_writer));
        channel = started.channel;
        reader.emplace(std::move(started.reader));
    }

    // Keeps both layers of the result: the outer error when the channel could not get an answer,
    // the inner Answer for what the plugin said. Use it where a test must tell the two apart.
    std::future<Reply> call(std::string method, Json params, std::optional<Json> meta = std::nullopt,
                            std::chrono::nanoseconds timeout = 10s) {
        return test_support::spawn_future(core::runtime::executor(),
                              channel->request_meta(std::move(method), std::move(params), std::move(meta), timeout));
    }
    // The same call with both layers folded into one Answer, so a timeout and a plugin's error
    // arrive in the same place.
    std::future<Answer> plain(std::string method, Json params, std::chrono::nanoseconds timeout = 10s) {
        return test_support::spawn_future(core::runtime::executor(), channel->request(std::move(method), std::move(params), timeout));
    }
    // A call that its caller gives up after `after`.
    std::future<void> abandoned(std::string method, std::chrono::milliseconds after) {
        // Races the call against a timer. The call's own limit is 10 s, so a cancel that appears
        // after the shorter wait comes from losing the race and not from a deadline.
        auto self = channel;
        // These lambdas take parameters and capture nothing: a coroutine copies its parameters
        // into its frame, whereas captures live in the lambda object, which is gone once this
        // function returns and the coroutine still runs.
        auto run = [](std::shared_ptr<Channel> ch, std::string m, std::chrono::milliseconds wait) -> asio::awaitable<void> {
            std::vector<asio::awaitable<std::optional<int>>> branches;
            auto req = [](std::shared_ptr<Channel> c, std::string m) -> asio::awaitable<std::optional<int>> {
                (void)co_await c->request(m, Json::object(), 10s);
                co_return 0;
            };
            auto timer = [](std::chrono::milliseconds w) -> asio::awaitable<std::optional<int>> {
                auto executor = co_await asio::this_coro::executor;
                asio::steady_timer t(executor, w);
                co_await t.async_wait(asio::use_awaitable);
                co_return 1;
            };
            branches.push_back(req(ch, m));
            branches.push_back(timer(wait));
            (void)co_await core::select(std::move(branches));
        };
        return test_support::spawn_future(core::runtime::executor(), run(self, std::move(method), after));
    }
    // Blocks until the channel has ended and sent its reason. An ended sender without a result
    // throws, which fails the test instead of passing off a default value.
    Closed closed_result() {
        auto got = core::runtime::block_on(reader->receive());
        if (!got) throw std::runtime_error("reader ended without a result");
        return *got;
    }

    // Declared first and therefore destroyed last, so it still captures while the members below
    // are torn down.
    core::log::Capture log;
    PluginEnd end;
    std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>();
    std::shared_ptr<Channel> channel;
    // Optional because the receiver exists only once start() has run.
    std::optional<core::OneshotReceiver<Closed>> reader;
};

} // namespace

namespace gw_protocol {
// Readable failures of the comparisons below (found through the error's namespace).
using kestrafin_plugin_host::Answer;
using kestrafin_plugin_host::Reply;
void PrintTo(const Answer& a, std::ostream* os) {
    if (a) *os << "answer " << a->dump();
    else *os << "error " << gw_protocol::name(a.error().kind) << " " << a.error().retryable << " " << a.error().message;
}
// Hands the inner layer to the overload above, so a failure message shows which of the two layers
// held the error.
void PrintTo(const Reply& r, std::ostream* os) {
    if (r) PrintTo(*r, os);
    else *os << "outer error " << gw_protocol::name(r.error().kind) << " " << r.error().retryable << " " << r.error().message;
}
} // namespace gw_protocol

namespace {

PluginCallError err(Code kind, bool retryable, std::string message) {
    return PluginCallError::make(kind, retryable, std::move(message));
}

TEST_F(ChannelTest, WritesSortedCompactRequestsWithIdsFromOne) {
    auto first = call("initialize", Json{{"b", 1}, {"a", 2}});
    EXPECT_EQ(end.frame(), R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"a":2,"b":1}})");
    auto second = call("initialize", Json{{"b", 1}, {"a", 2}}, Json{{"x", true}});
    EXPECT_EQ(end.frame(), R"({"id":2,"jsonrpc":"2.0","meta":{"x":true},"method":"initialize","params":{"a":2,"b":1}})");
    // The answers come in reverse order, with their members shuffled and one without "jsonrpc":
    // the id alone decides which call gets which.
    end.write(R"({"result":{"ok":1},"id":2,"jsonrpc":"2.0"})" "\n");
    end.write(R"({"id":1,"result":null})" "\n");
    EXPECT_EQ(second.get(), Reply(Answer(Json{{"ok", 1}})));
    // A null result is a successful answer that holds null, not a missing one.
    EXPECT_EQ(first.get(), Reply(Answer(Json())));
    EXPECT_TRUE(peer->attached.has_value());
}

TEST_F(ChannelTest, WritesAFrameOfExactlyTheLimitAndRefusesOneMoreSpendingItsId) {
    // {"id":1,"jsonrpc":"2.0","method":"m","params":"<n bytes>"}
    const std::size_t fixed = std::string(R"({"id":1,"jsonrpc":"2.0","method":"m","params":""})").size();
    auto at_limit = call("m", std::string(kestrafin_plugin_host::channel::k_frame_limit - fixed, 'x'));
    auto written = end.frame();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), 1'048'576u);
    // The id is now 2, still one digit, so this frame is exactly one byte over. It is refused
    // without anything being written, yet the next call gets id 3.
    auto over = call("m", std::string(kestrafin_plugin_host::channel::k_frame_limit - fixed + 1, 'x')).get();
    EXPECT_EQ(over, Reply(std::unexpected(err(Code::InvalidArgument, false, "m: request exceeds the 1048576-byte frame limit"))));
    EXPECT_TRUE(end.quiet());
    auto next = call("n", nullptr);
    EXPECT_EQ(end.frame(), R"({"id":3,"jsonrpc":"2.0","method":"n","params":null})");
    // Both lines arrive in one write, so the reader has to split them itself.
    end.write(R"({"id":3,"result":3})" "\n" R"({"id":1,"result":1})" "\n");
    EXPECT_EQ(next.get(), Reply(Answer(Json(3))));
    EXPECT_EQ(at_limit.get(), Reply(Answer(Json(1))));
}

TEST_F(ChannelTest, ReadsCrlfLinesAndALastLineWithoutLineFeedThenEndsWithEof) {
    auto a = call("a", nullptr);
    // Reading each frame before starting the next call pins ids 1, 2 and 3 to a, b and c.
    ASSERT_TRUE(end.frame());
    auto b = call("b", nullptr);
    ASSERT_TRUE(end.frame());
    auto c = call("c", nullptr);
    ASSERT_TRUE(end.frame());
    end.write("{\"id\":1,\"result\":\"crlf\"}\r\n");
    EXPECT_EQ(a.get(), Reply(Answer(Json("crlf"))));
    // Without a line feed the line is complete only once the output closes. It is still read
    // first, so b gets its result while c, left unanswered, fails.
    end.write("{\"id\":2,\"result\":\"last\"}");
    end.close_output();
    EXPECT_EQ(b.get(), Reply(Answer(Json("last"))));
    EXPECT_EQ(c.get(), Reply(std::unexpected(err(Code::PluginFailed, true, "the plugin process stopped"))));
    EXPECT_EQ(closed_result(), Closed::eof());
    // The wording differs with the time of the call: "stopped" for one that was waiting when the
    // channel ended, "is not running" for one made afterwards.
    EXPECT_EQ(call("d", nullptr).get(), Reply(std::unexpected(err(Code::PluginFailed, true, "the plugin process is not running"))));
    EXPECT_TRUE(end.quiet());
}

TEST_F(ChannelTest, EndsInOrderClosedFailAllDetachThenClosed) {
    auto waiting = call("a", nullptr);
    ASSERT_TRUE(end.frame());
    // Each flag starts at the opposite of the value expected below, so the test also fails if the
    // hook never runs.
    bool closed_at_detach = false;
    bool pending_at_detach = true;
    bool reader_done_at_detach = true;
    // Runs in the middle of the ending and records what holds at that moment: the channel already
    // closed, its waiting calls already failed, its result not yet sent.
    peer->on_detach = [&] {
        closed_at_detach = channel->closed();
        pending_at_detach = channel->has_pending();
        reader_done_at_detach = reader->try_receive().has_value();
    };
    end.close_output();
    // Waiting for the result first makes the flags ready to read, because detach comes before it.
    EXPECT_EQ(closed_result(), Closed::eof());
    EXPECT_EQ(peer->detached, 1);
    EXPECT_TRUE(closed_at_detach);
    EXPECT_FALSE(pending_at_detach);
    EXPECT_FALSE(reader_done_at_detach);
    EXPECT_EQ(waiting.get(), Reply(std::unexpected(err(Code::PluginFailed, true, "the plugin process stopped"))));
}

TEST_F(ChannelTest, TimesOutWithShortestSecondsThenCancelsOnceAndDropsALateAnswer) {
    auto late = plain("slow", nullptr, 250ms);
    ASSERT_TRUE(end.frame());
    // The limit is shown in seconds without needless digits: 250 ms reads "0.25" and 1 s reads
    // "1", not "1.0".
    EXPECT_EQ(late.get(), Answer(std::unexpected(err(Code::DeadlineExceeded, true, "slow did not answer within 0.25 s"))));
    EXPECT_EQ(end.frame(), R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":1}})");
    // Call 1 is no longer waiting, so its late answer is dropped and does not disturb call 2.
    end.write(R"({"id":1,"result":1})" "\n");
    auto whole = plain("whole", nullptr, 1s);
    ASSERT_TRUE(end.frame());
    EXPECT_EQ(whole.get(), Answer(std::unexpected(err(Code::DeadlineExceeded, true, "whole did not answer within 1 s"))));
    EXPECT_EQ(end.frame(), R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":2}})");
    EXPECT_TRUE(end.quiet());
}

TEST_F(ChannelTest, DropsAnswersWhoseIdIsNotAPlainUnsignedInteger) {
    auto waiting = plain("m", nullptr, 500ms);
    ASSERT_TRUE(end.frame());
    // Call 1 is waiting, and the first three ids only resemble a usable one: a string, a fraction
    // and a negative number. Id 99 is well formed but belongs to no call, and the last line has
    // neither id nor method.
    end.write(R"({"id":"1","result":1})" "\n" R"({"id":1.0,"result":1})" "\n" R"({"id":-1,"result":1})" "\n"
              R"({"id":99,"result":1})" "\n" R"({"jsonrpc":"2.0"})" "\n");
    // Had one of those lines been accepted, the call would have returned 1 instead of running into
    // its deadline.
    EXPECT_EQ(waiting.get(), Answer(std::unexpected(err(Code::DeadlineExceeded, true, "m did not answer within 0.5 s"))));
    EXPECT_EQ(end.frame(), R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":1}})");
    EXPECT_TRUE(peer->notifications_seen().empty());
}

TEST_F(ChannelTest, AnyErrorMemberMakesAnErrorAnswer) {
    auto both = plain("a", nullptr);
    ASSERT_TRUE(end.frame());
    auto named = plain("b", nullptr);
    ASSERT_TRUE(end.frame());
    // The error member counts even when it is null and a result stands beside it. As it carries no
    // details, the defaults apply: PluginFailed, retryable, "plugin error".
    end.write(R"({"id":1,"result":5,"error":null})" "\n");
    // The name in data.code picks the kind; the number -32000 does not.
    end.write(R"({"id":2,"error":{"code":-32000,"message":"gone","data":{"code":"NotFound","retryable":true}}})" "\n");
    EXPECT_EQ(both.get(), Answer(std::unexpected(err(Code::PluginFailed, true, "plugin error"))));
    EXPECT_EQ(named.get(), Answer(std::unexpected(err(Code::NotFound, false, "gone"))));
}

TEST_F(ChannelTest, LoneSurrogateEscapesReadAsReplacementCharacters) {
    // U+FFFD in UTF-8, the character that takes the place of each half without a partner.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string result;  // the JSON text of the answer's result
        Json expected;
    };
    const std::vector<Case> cases = {
        {R"("cut \ud83d")", Json("cut " + fffd)},
        {R"("\udc00 alone")", Json(fffd + " alone")},
        {R"("\ud800\u0041")", Json(fffd + "A")},
        {R"("\ud800\ud800\ude00")", Json(fffd + "\xF0\x90\x88\x80")},
        {R"({"\udbff":["\uDFFF","\ud83d\ude00"]})", Json{{fffd, Json::array({fffd, "\xF0\x9F\x98\x80"})}}},
        // An escaped backslash before "ud800" is no escape at all.
        {R"("\\ud800 \ud800")", Json("\\ud800 " + fffd)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        auto answered = plain("m", nullptr);
        auto sent = end.frame();
        ASSERT_TRUE(sent);
        // All cases share one channel, so the id goes up with each and is read back from the
        // frame.
        auto id = Json::parse(*sent)["id"].get<std::uint64_t>();
        end.write(R"({"id":)" + std::to_string(id) + R"(,"result":)" + c.result + "}\n");
        EXPECT_EQ(answered.get(), Answer(c.expected));
    }
    // Returns nullopt when there is nothing to mend: the pair is whole and the other backslashes
    // are ordinary escapes.
    EXPECT_EQ(channel::mend_lone_surrogates(R"({"a":"\ud83d\ude00 \n \\"})"), std::nullopt);
}

TEST_F(ChannelTest, AnAbandonedCallIsCancelledButNotOnceAnswered) {
    auto gone = abandoned("gone", 100ms);
    EXPECT_EQ(end.frame(), R"({"id":1,"jsonrpc":"2.0","method":"gone","params":{}})");
    // Once this returns the caller has given up, so the next frame has to be the cancel.
    gone.get();
    EXPECT_EQ(end.frame(), R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":1}})");

    auto answered = plain("kept", nullptr);
    ASSERT_TRUE(end.frame());
    end.write(R"({"id":2,"result":true})" "\n");
    EXPECT_EQ(answered.get(), Answer(Json(true)));
    // An answered call is no longer waiting, so the end of its caller sends no cancel.
    EXPECT_TRUE(end.quiet());
}

TEST_F(ChannelTest, CancelAllSendsCancelsAndFailsEveryWaitingCall) {
    auto a = call("a", nullptr);
    ASSERT_TRUE(end.frame());
    auto b = call("b", nullptr);
    ASSERT_TRUE(end.frame());
    auto stop = err(Code::Cancelled, false, "stopping");
    ASSERT_TRUE(eventually_holds([&] { return channel->has_pending(); }));
    // Called from the test thread, not from the runtime. The queue has room here, so both cancels
    // are written.
    channel->cancel_all(stop);
    EXPECT_EQ(a.get(), Reply(std::unexpected(stop)));
    EXPECT_EQ(b.get(), Reply(std::unexpected(stop)));
    EXPECT_EQ(end.frame(), R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":1}})");
    EXPECT_EQ(end.frame(), R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":2}})");
    EXPECT_FALSE(channel->has_pending());
}

TEST_F(ChannelTest, ServesPluginRequestsAndTellsNotificationsApart) {
    // Zero is a real id and gets an answer, unlike the null id of the next frame, which makes that
    // one a notification.
    end.write(R"({"jsonrpc":"2.0","id":0,"method":"echo","params":{"b":[1],"a":"x"}})" "\n");
    EXPECT_EQ(end.frame(), R"({"id":0,"jsonrpc":"2.0","result":{"a":"x","b":[1]}})");
    end.write(R"({"jsonrpc":"2.0","id":null,"method":"ping","params":1})" "\n");
    end.write(R"({"method":"noid"})" "\n");
    ASSERT_TRUE(eventually_holds([&] { return peer->notifications_seen().size() == 2; }));
    EXPECT_EQ(peer->notifications_seen()[0].first, "ping");
    // The peer is handed the whole frame of a notification, not only its params.
    EXPECT_EQ(peer->notifications_seen()[0].second, Json::parse(R"({"jsonrpc":"2.0","id":null,"method":"ping","params":1})"));
    EXPECT_EQ(peer->notifications_seen()[1].first, "noid");
    peer->handler = [](std::string, Json, std::string) -> asio::awaitable<Answer> {
        co_return std::unexpected(PluginCallError::make(Code::NotFound, true, "no such thing"));
    };
    // Served although it has no "jsonrpc" member; the missing params reach the handler as null,
    // and the string id is returned as a string.
    end.write(R"({"id":"s","method":"find"})" "\n");
    EXPECT_EQ(end.frame(),
              R"({"error":{"code":-32001,"data":{"code":"NotFound","retryable":true},"message":"no such thing"},"id":"s","jsonrpc":"2.0"})");
    ASSERT_EQ(peer->requests_seen().size(), 2u);
    EXPECT_EQ(peer->requests_seen()[1].params, Json());
}

TEST(ChannelRepeatedKeys, OnlyTheTopKeysOfTheLastParamsObjectCount) {
    struct Row {
        std::string_view frame;
        std::vector<std::string> repeated;
    };
    const std::vector<Row> rows = {
        {R"({"id":1,"method":"m","params":{"a":1,"a":2}})", {"a"}},
        {R"({"params":{"a":1,"b":2,"b":3,"a":4,"a":5,"c":6}})", {"b", "a"}},
        {R"({"params":{"a":1,"\u0061":2}})", {"a"}},
        {R"({"params":{"a":1,"b":2}})", {}},
        // Repeats deeper down, or outside the params, are not the params' own.
        {R"({"params":{"a":{"x":1,"x":2},"b":[{"y":1,"y":2}]}})", {}},
        {R"({"id":1,"id":2,"method":"m","params":{"a":1}})", {}},
        {R"({"params":[{"a":1,"a":2}]})", {}},
        // Of params given twice, the last is read.
        {R"({"params":{"a":1,"a":2},"params":{"b":1}})", {}},
        {R"({"params":{"b":1},"params":{"a":1,"a":2}})", {"a"}},
        {R"({"params":{"a":1,"a":2},"params":null})", {}},
        // Text that does not read names nothing.
        {R"({"params":{"a":1,"a":2})", {}},
        {R"({"params":{"a":1,"a":2}} x)", {}},
        {R"([{"params":{"a":1,"a":2}}])", {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(kestrafin_plugin_host::channel::repeated_params_keys(row.frame), row.repeated) << row.frame;
}

TEST_F(ChannelTest, ARepeatedParamsKeyIsNamedToThePeerAndOtherwiseTheLastValueWins) {
    // A peer that takes no note of repeats is served the last value, as before.
    end.write(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"a":1,"a":2,"b":{"c":1,"c":3}}})" "\n");
    EXPECT_EQ(end.frame(), R"({"id":1,"jsonrpc":"2.0","result":{"a":2,"b":{"c":3}}})");
    peer->names_repeats = true;
    // The names come in the order in which the repeats appear, k before j, while the params are
    // written back with sorted keys.
    end.write(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":{"k":"x","j":0,"k":"y","j":1}})" "\n");
    EXPECT_EQ(end.frame(), R"({"id":2,"jsonrpc":"2.0","result":{"params":{"j":1,"k":"y"},"repeated":["k","j"]}})");
    // Frames without repeats in their params reach the ordinary handler, and repeats
    // elsewhere in a frame keep the last value.
    end.write(R"({"jsonrpc":"2.0","id":3,"method":"echo","method":"last","params":{"v":{"w":1,"w":2}}})" "\n");
    EXPECT_EQ(end.frame(), R"({"id":3,"jsonrpc":"2.0","result":{"v":{"w":2}}})");
    end.write(R"({"jsonrpc":"2.0","method":"note","params":{"a":1,"a":2}})" "\n");
    ASSERT_TRUE(eventually_holds([&] { return peer->notifications_seen().size() == 1; }));
    EXPECT_EQ(peer->notifications_seen()[0].second["params"], (Json{{"a", 2}}));
    auto seen = peer->requests_seen();
    // Three and not four, since the "note" frame had no id and was counted as a notification.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "echo");
    EXPECT_TRUE(seen[0].repeated.empty());
    EXPECT_EQ(seen[1].repeated, (std::vector<std::string>{"k", "j"}));
    EXPECT_EQ(seen[2].method, "last");
    EXPECT_TRUE(seen[2].repeated.empty());
    // An answer to a host request that repeats a key is read with its last value.
    auto answered = plain("ask", Json::object());
    ASSERT_TRUE(end.frame());
    end.write(R"({"jsonrpc":"2.0","id":1,"result":1,"result":2})" "\n");
    EXPECT_EQ(answered.get(), Answer(Json(2)));
}

TEST_F(ChannelTest, ReadsTheInvocationOnlyAtProtocolTwo) {
    end.write(R"({"id":1,"method":"a","meta":{"invocation":"inv-1"}})" "\n");
    ASSERT_TRUE(end.frame());
    // Raised only after the first answer is out, so that request was certainly read at the lower
    // level.
    peer->level = 2;
    end.write(R"({"id":2,"method":"a","meta":{"invocation":"inv-2","x":1}})" "\n");
    ASSERT_TRUE(end.frame());
    // An invocation that is not a string counts as none, and so does a meta that is not an object
    // in the next frame. The requests are served all the same.
    end.write(R"({"id":3,"method":"a","meta":{"invocation":7}})" "\n");
    ASSERT_TRUE(end.frame());
    end.write(R"({"id":4,"method":"a","meta":"inv-4"})" "\n");
    ASSERT_TRUE(end.frame());
    auto seen = peer->requests_seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].invocation, "");
    EXPECT_EQ(seen[1].invocation, "inv-2");
    EXPECT_EQ(seen[2].invocation, "");
    EXPECT_EQ(seen[3].invocation, "");
}

// A handler that waits until the test lets it go (or it is cancelled).
struct Gate {
    // Shared, because handlers that are still waiting may outlive the Gate that made them.
    std::shared_ptr<core::Notify> open = std::make_shared<core::Notify>();
    // Every handler made here waits on the same Notify and then answers with its own params, so a
    // request without params ends in a null result.
    RecordingPeer::Handler handler() const {
        auto gate = open;
        return [gate](std::string, Json params, std::string) -> asio::awaitable<Answer> {
            (void)co_await gate->notified();
            co_return params;
        };
    }
};

TEST_F(ChannelTest, CancelAbortsTheRequestWithThatIdTextOnly) {
    Gate gate;
    peer->handler = gate.handler();
    // The number 7 and the string "7" are different ids, so both requests are in flight together.
    end.write(R"({"id":7,"method":"wait"})" "\n" R"({"id":"7","method":"wait"})" "\n");
    ASSERT_TRUE(eventually_holds([&] { return peer->calls().size() == 2; }));
    end.write(R"({"method":"$/cancel","params":{"id":7}})" "\n");
    EXPECT_EQ(end.frame(),
              R"({"error":{"code":-32062,"data":{"code":"Cancelled","retryable":false},"message":"cancelled"},"id":7,"jsonrpc":"2.0"})");
    // A cancel for a request that has ended, one without an id and one without params change
    // nothing and get no answer.
    end.write(R"({"method":"$/cancel","params":{"id":7}})" "\n" R"({"method":"$/cancel","params":{}})" "\n"
              R"({"method":"$/cancel"})" "\n");
    EXPECT_TRUE(end.quiet());
    EXPECT_EQ(peer->calls().size(), 1u);
    gate.open->notify_waiters();
    EXPECT_EQ(end.frame(), R"({"id":"7","jsonrpc":"2.0","result":null})");
    EXPECT_TRUE(eventually_holds([&] { return peer->calls().size() == 0; }));
}

TEST_F(ChannelTest, AbortAllAnswersEveryServedRequestCancelled) {
    Gate gate;
    peer->handler = gate.handler();
    end.write(R"({"id":1,"method":"wait"})" "\n" R"({"id":2,"method":"wait"})" "\n");
    ASSERT_TRUE(eventually_holds([&] { return peer->calls().size() == 2; }));
    peer->calls().abort_all();
    // The two answers may come in either order, so only their error code is checked.
    std::vector<Json> answers{end.json(), end.json()};
    for (const auto& a : answers) EXPECT_EQ(a["error"]["data"]["code"], "Cancelled");
    EXPECT_EQ(peer->calls().size(), 0u);
}

TEST_F(ChannelTest, RefusesTheSixtyFifthRequestAndADuplicateEvenWhenFull) {
    Gate gate;
    peer->handler = gate.handler();
    // Fills the table of served requests exactly; none of them finishes, because the gate stays
    // shut.
    for (int i = 1; i <= 64; ++i) end.send(Json{{"id", i}, {"method", "wait"}});
    ASSERT_TRUE(eventually_holds([&] { return peer->calls().size() == 64; }));
    end.send(Json{{"id", 65}, {"method", "wait"}});
    EXPECT_EQ(end.frame(),
              R"({"error":{"code":-32067,"data":{"code":"RateLimited","retryable":true},"message":"at most 64 host calls in flight"},"id":65,"jsonrpc":"2.0"})");
    // The check for duplicates comes before the one for room: otherwise this frame would be told
    // RateLimited, which invites a retry that could never succeed while id 3 is running.
    end.send(Json{{"id", 3}, {"method", "wait"}});
    EXPECT_EQ(end.frame(),
              R"({"error":{"code":-32602,"data":{"code":"InvalidArgument","retryable":false},"message":"request id 3 is already in flight"},"id":3,"jsonrpc":"2.0"})");
    // A cancelled request gives up its place: the count falls to 63, and id 66 is accepted as the
    // 64th with no refusal written.
    end.write(R"({"method":"$/cancel","params":{"id":64}})" "\n");
    EXPECT_EQ(end.json()["id"], 64);
    end.send(Json{{"id", 66}, {"method", "wait"}});
    ASSERT_TRUE(eventually_holds([&] { return peer->calls().size() == 64; }));
    EXPECT_TRUE(end.quiet());
    peer->calls().abort_all();
}

TEST_F(ChannelTest, AnswersGoBeforeQueuedRequests) {
    // A frame larger than the pipe holds keeps the writer busy while the rest queues.
    auto big = call("big", std::string(300'000, 'x'));
    // Bytes waiting to be read prove that the writer has taken the big frame and is not still
    // idle.
    ASSERT_FALSE(end.quiet(5s));  // the writer is on the big frame
    auto queued = call("queued", nullptr);
    end.write(R"({"id":"p","method":"echo","params":1})" "\n");
    ASSERT_TRUE(eventually_holds([&] { return peer->requests_seen().size() == 1; }));
    // Nothing visible tells when the request and the answer have reached their queues, so this
    // gives them time before the pipe is drained.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(end.json()["method"], "big");
    // The request was queued first, yet the answer overtakes it. The big frame, already begun, is
    // finished before either.
    EXPECT_EQ(end.frame(), R"({"id":"p","jsonrpc":"2.0","result":1})");
    EXPECT_EQ(end.frame(), R"({"id":2,"jsonrpc":"2.0","method":"queued","params":null})");
}

TEST_F(ChannelTest, ACancelMeetingAFullQueueWaitsOnTheRuntimeAndIsDroppedOffIt) {
    auto big = call("big", std::string(300'000, 'x'));
    ASSERT_FALSE(end.quiet(5s));  // the writer is on the big frame; the queue fills behind it
    std::vector<std::future<Reply>> fill;
    for (std::size_t i = 0; i < kestrafin_plugin_host::channel::k_ordered_capacity; ++i) fill.push_back(call("f", nullptr));
    std::this_thread::sleep_for(300ms);
    // This thread is outside the runtime and so cannot wait for room in the full queue.
    channel->send_cancel(1000);  // off the runtime: dropped with a warning
    auto dropped = log.find("dropped a control frame off the runtime");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, core::log::Level::warn);
    EXPECT_EQ(dropped[0].field("plugin"), "acme.test");
    auto on_runtime = [](std::shared_ptr<Channel> c) -> asio::awaitable<void> {
        c->send_cancel(2000);
        co_return;
    };
    // Returns although nothing has been read and the queue is still full, so send_cancel does not
    // block its caller; the frame waits on its own until there is room.
    test_support::spawn_future(core::runtime::executor(), on_runtime(channel)).get();

    std::vector<std::string> frames;
    // The big frame, 256 calls that fill the queue and the cancel for 2000 make 258.
    for (std::size_t i = 0; i < 258; ++i) {
        auto f = end.frame();
        ASSERT_TRUE(f) << i;
        frames.push_back(*f);
    }
    EXPECT_EQ(frames.back(), R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":2000}})");
    // The calls use ids 1 to 257, so "1000" could only come from the dropped cancel.
    for (const auto& f : frames) EXPECT_EQ(f.find("1000"), std::string::npos);
    EXPECT_TRUE(end.quiet());
}

TEST_F(ChannelTest, AnswersATooLargeResultWithAnError) {
    peer->handler = [](std::string, Json, std::string) -> asio::awaitable<Answer> {
        // The text alone is as long as a frame may be, so the envelope around it takes the frame
        // over the limit. The plugin gets an error under the same id and is not left waiting.
        co_return Json(std::string(kestrafin_plugin_host::channel::k_frame_limit, 'y'));
    };
    end.write(R"({"id":1,"method":"huge"})" "\n");
    EXPECT_EQ(end.frame(),
              R"({"error":{"code":-32602,"data":{"code":"InvalidArgument","retryable":false},"message":"the result exceeds the frame limit"},"id":1,"jsonrpc":"2.0"})");
}

TEST_F(ChannelTest, LogsPluginMessagesAtTheirLevels) {
    struct Case {
        const char* params;
        core::log::Level level;
        const char* message;
    };
    // Level names match only in lower case. "WARN", "trace", a number and a missing level all fall
    // back to info, and a message that is not a string is logged as empty text.
    const Case cases[] = {
        {R"({"level":"warn","message":"w"})", core::log::Level::warn, "w"},
        {R"({"level":"WARN","message":"W"})", core::log::Level::info, "W"},
        {R"({"level":"trace","message":"t"})", core::log::Level::info, "t"},
        {R"({"level":"error","message":"e"})", core::log::Level::error, "e"},
        {R"({"level":"debug","message":"d"})", core::log::Level::debug, "d"},
        {R"({"message":"none"})", core::log::Level::info, "none"},
        {R"({"level":5,"message":"odd"})", core::log::Level::info, "odd"},
        {R"({"level":"warn","message":7})", core::log::Level::warn, ""},
    };
    for (const auto& c : cases) end.write(std::string(R"({"method":"log","params":)") + c.params + "}\n");
    // A second method name that logs in the same way. Frames are read in order, so once this one
    // shows up, those before it have been handled.
    end.write(R"({"method":"log.write","params":{"level":"error","message":"via write"}})" "\n");
    ASSERT_TRUE(eventually_holds([&] { return !log.find("via write").empty(); }));
    for (const auto& c : cases) {
        auto found = log.find(c.message);
        ASSERT_FALSE(found.empty()) << c.params;
        EXPECT_EQ(found.back().level, c.level) << c.params;
        EXPECT_EQ(found.back().target, "kestrafin_plugin_host::channel");
        EXPECT_EQ(found.back().field("plugin"), "acme.test");
    }
    // The channel handles log frames itself and does not pass them on as notifications.
    EXPECT_TRUE(peer->notifications_seen().empty());
}

TEST_F(ChannelTest, LogMessagesAreRedactedWholeThenCut) {
    // The secret straddles the cut at 2,000 characters: cutting first would leave its
    // first half in clear, where the redactor no longer sees it.
    peer->redact = [](std::string text) {
        for (auto at = text.find("SECRETVALUE"); at != std::string::npos; at = text.find("SECRETVALUE"))
            text.replace(at, 11, "[redacted]");
        return text;
    };
    // The secret covers characters 1,995 to 2,005. Redaction comes first and puts "[redacted]" at
    // 1,995, so the cut at 2,000 leaves its first five characters, "[reda".
    std::string message = std::string(1995, 'a') + "SECRETVALUE" + std::string(994, 'b');
    end.send(Json{{"method", "log"}, {"params", {{"message", message}}}});
    std::string expected = std::string(1995, 'a') + std::string("[redacted]").substr(0, 5);
    ASSERT_TRUE(eventually_holds([&] { return !log.find(expected).empty(); }));
    auto shown = log.find(expected).back().message;
    EXPECT_EQ(shown.find("SECRE"), std::string::npos);

    // 3,000 characters are logged as their first 2,000; two-byte characters are counted as
    // characters, not bytes.
    end.send(Json{{"method", "log"}, {"params", {{"message", std::string(3000, 'c')}}}});
    EXPECT_TRUE(eventually_holds([&] { return !log.find(std::string(2000, 'c')).empty(); }));
    std::string wide;
    // Each of these takes two bytes in UTF-8: 2,001 characters are 4,002 bytes, and the first
    // 2,000 end at byte 4,000. Counting bytes would have cut the text in half.
    for (int i = 0; i < 2001; ++i) wide += "é";
    end.send(Json{{"method", "log"}, {"params", {{"message", wide}}}});
    EXPECT_TRUE(eventually_holds([&] { return !log.find(wide.substr(0, 4000)).empty(); }));
    for (const auto& record : log.records()) EXPECT_NE(record.message, std::string(3000, 'c'));
}

TEST_F(ChannelTest, SkipsNonProtocolAndNonUtf8Lines) {
    auto waiting = call("m", nullptr);
    ASSERT_TRUE(end.frame());
    // The empty line, the array, the bare number and the plain text are the four lines ignored
    // below. The bytes 0xff 0xfe are not UTF-8 and get their own warning, and the answer that
    // follows is still read.
    end.write("\n[1,2]\n42\nnot json\n\xff\xfe\n{\"id\":1,\"result\":\"after\"}\n");
    EXPECT_EQ(waiting.get(), Reply(Answer(Json("after"))));
    EXPECT_EQ(log.find("ignoring a non-protocol line on the plugin's stdout").size(), 4u);
    auto warned = log.find("plugin sent a non-UTF-8 line");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, core::log::Level::warn);
}

TEST_F(ChannelTest, ALineOfTheLimitWithCarriageReturnIsReadAndOneOverEndsTheChannel) {
    auto waiting = call("m", nullptr);
    ASSERT_TRUE(end.frame());
    // {"id":1,"result":"<pad>"} of exactly 1,048,576 bytes, then "\r\n".
    const std::size_t fixed = std::string(R"({"id":1,"result":""})").size();
    // With its "\r" the line is one byte over the limit, so it passes only because the carriage
    // return is not counted.
    std::string pad(kestrafin_plugin_host::channel::k_frame_limit - fixed, 'p');
    end.write(R"({"id":1,"result":")" + pad + "\"}\r\n");
    auto reply = waiting.get();
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->get<std::string>().size(), pad.size());

    auto second = call("n", nullptr);
    ASSERT_TRUE(end.frame());
    // The write needs its own thread: a megabyte does not fit in the pipe, and the channel stops
    // reading partway. The write may then fail, which is expected here and ignored.
    std::thread writer([&] {
        try {
            end.write(std::string(kestrafin_plugin_host::channel::k_frame_limit + 1, ' ') + "\n");
            end.write(R"({"id":2,"result":1})" "\n");
        } catch (...) {
        }
    });
    EXPECT_EQ(closed_result(), Closed::too_large());
    writer.join();
    // The answer to call 2 stands behind the oversized line and is never read, so the call fails
    // with the channel.
    EXPECT_EQ(second.get(), Reply(std::unexpected(err(Code::PluginFailed, true, "the plugin process stopped"))));
    EXPECT_EQ(log.find("plugin sent a frame over 1048576 bytes").size(), 1u);
}

// A plugin output whose reads fail with an I/O error after the bytes it holds.
struct FailingStream {
    using executor_type = asio::any_io_executor;
    asio::any_io_executor executor;
    std::string bytes;
    executor_type get_executor() { return executor; }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        // Accepts whatever completion token the reader passes, as Asio's own streams do. The
        // operation points back at this object, which has to stay alive until it completes.
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                // Copies what fits and drops it from the front, so a small buffer takes the rest
                // on later reads. Once nothing is left, n is 0 and the read fails with EIO.
                std::size_t n = asio::buffer_copy(buffers, asio::buffer(bytes));
                bytes.erase(0, n);
                std::error_code ec = n ? std::error_code() : std::error_code(EIO, std::system_category());
                // Completed where the handler belongs, as a real stream's read is.
                auto hex = asio::get_associated_executor(handler, executor);
                // Posted rather than called directly, so the handler never runs inside the call
                // that started the read.
                asio::post(hex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token);
    }
};

TEST(ChannelReadError, EndsWithTheErrorsText) {
    auto peer = std::make_shared<RecordingPeer>();
    PluginEnd end;
    auto started = Channel::start(peer, FailingStream{core::runtime::executor(), R"({"method":"first"})" "\n"},
                                  std::move(*end.host_writer));
    auto closed = core::runtime::block_on(started.reader.receive());
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, Closed::read_error("Input/output error (os error 5)"));
    // The complete line received before the error was still delivered.
    ASSERT_EQ(peer->notifications_seen().size(), 1u);
    EXPECT_EQ(peer->detached, 1);
    // The test and the peer each hold a sender; the plugin's input closes only after both are
    // gone.
    started.channel.reset();
    peer->attached.reset();
    EXPECT_TRUE(end.input_closed());
    EXPECT_TRUE(eventually_holds([&] { return peer.use_count() == 1; }));
}

TEST_F(ChannelTest, AFailedWriteClosesTheQueues) {
    end.close_input();
    // The failed write does not fail this call. It stays pending until the plugin's output closes,
    // when it gets the "stopped" error below.
    auto first = call("a", nullptr);
    ASSERT_TRUE(eventually_holds([&] { return channel->has_pending(); }));
    // The first frame meets the closed pipe; the writer ends, and later calls find the
    // queue closed.
    ASSERT_TRUE(eventually_holds([&] {
        auto r = call("b", nullptr, std::nullopt, 100ms).get();
        return r == Reply(std::unexpected(err(Code::PluginFailed, true, "the plugin process is not running")));
    }));
    end.close_output();
    EXPECT_EQ(closed_result(), Closed::eof());
    EXPECT_EQ(first.get(), Reply(std::unexpected(err(Code::PluginFailed, true, "the plugin process stopped"))));
}

TEST_F(ChannelTest, ClosesThePluginInputWhenTheLastSenderGoes) {
    end.close_output();
    // The end of the plugin's output does not by itself close its input.
    EXPECT_EQ(closed_result(), Closed::eof());
    channel.reset();
    EXPECT_FALSE(end.input_closed(300ms));  // the peer still holds its sender
    peer->attached.reset();
    EXPECT_TRUE(end.input_closed());
}

} // namespace
