// The device stream commands as the dispatcher runs them, against fake-gw on a Unix
// socket: the open's reply, refusals and ids; the send checks in their order; frames both
// ways; the end messages and when none comes; releasing other pages' streams.
#include "device_stream/device_stream_manager.hpp"

#include "gateway_fakes.hpp"

#include "core/runtime.hpp"
#include "dispatch/testing/fakes.hpp"
#include "fake_gw/fake_gw.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using fake_gw::Rule;
using kestrafin::CommandId;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;
using nlohmann::json;
using kestrafin::testing::frame;
using kestrafin::testing::shown;

// Copies the text byte by byte, NULs included, so that a send carries the raw form of the payload
// and not the JSON form that json::array gives.
kestrafin::Bytes bytes(std::string_view s) { return kestrafin::Bytes(s.begin(), s.end()); }

// Two fake daemons stand behind one gateway manager: gws[0] is connected as "m" and gws[1] as "n".
// Tests script a daemon with rules, run commands through the registry, then look at the reply, the
// recorded channel and the bytes the daemon got.
class DeviceStreams : public ::testing::Test {
protected:
    // The daemons start first because connect needs their socket paths, and both managers go into
    // the shared states because that is what each command is given.
    void SetUp() override {
        for (int i = 0; i < 2; ++i) {
            auto started = fake_gw::FakeGw::start(dir / ("gw" + std::to_string(i)));
            ASSERT_TRUE(started.has_value()) << started.error();
            gws[i] = std::move(*started);
        }
        gateway::GatewayManager::Options options;
        options.runner = gateway_test::idle_actor();
        gateway = states->manage(std::make_shared<gateway::GatewayManager>(std::move(options)));
        device_stream::DeviceStreamManager::Options opts;
        // One second keeps the silent-daemon test short and stays well under the 10 s that call()
        // waits, so the timeout comes back as a reply and not as a missing one.
        opts.timing.open = 1s;
        streams = states->manage(std::make_shared<device_stream::DeviceStreamManager>(std::move(opts)));
        ASSERT_TRUE(device_stream::register_commands(registry).has_value());
        for (int i = 0; i < 2; ++i)
            core::runtime::block_on(gateway->connect(i == 0 ? "m" : "n", gateway::SocketTarget{gws[i]->socket_path()},
                                                     std::make_shared<gateway_test::RecordingSink>()));
    }

    // Runs a command's registered body directly and blocks until it replies. With no reply in 10 s
    // the test is marked failed, and a made-up rejection is returned so that the caller can still
    // go on.
    kestrafin::Reply call(CommandId id, kestrafin::Payload payload,
                          std::shared_ptr<kestrafin::testing::RecordingChannels> channels = nullptr,
                          std::optional<std::string> header = std::nullopt) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        auto c = kestrafin::testing::make_call(std::string(kestrafin::command_spec(id).name), json::object(), sink);
        c.payload = std::move(payload);
        c.channels = std::move(channels);
        // An empty string still adds the header, so a test can tell an empty header from one that
        // is absent.
        if (header) c.headers.push_back({"device-stream", *header});
        kestrafin::run_async_body(app(), std::move(c), *registry.async_body(id));
        auto reply = sink->wait(10s);
        EXPECT_TRUE(reply.has_value());
        return reply ? *reply : kestrafin::Reply{kestrafin::Rejection{json("no reply")}};
    }
    // The services object is new for each call but the states inside are the fixture's own, which
    // is how a stream opened by one call is found by the next.
    std::shared_ptr<const kestrafin::AppServices> app() {
        return std::make_shared<const kestrafin::AppServices>(
            kestrafin::AppServices{std::make_shared<kestrafin::testing::RecordingEvents>(), states});
    }

    // What open() leaves for the test: id stays 0 when the open was refused, so the tests check
    // for nonzero before using it and print reply if that fails.
    struct Open {
        std::uint64_t id = 0;
        std::string reply;  // the JSON body, or the rejection's JSON
        std::shared_ptr<kestrafin::testing::RecordingChannels> channels;
    };
    Open open(std::string host = "m", json extra = json::object()) {
        Open out;
        out.channels = std::make_shared<kestrafin::testing::RecordingChannels>();
        // The params are written z first on purpose: the request the daemon gets is expected with
        // its keys sorted, {"a":2,"z":1}.
        json payload{{"hostId", host}, {"params", {{"z", 1}, {"a", 2}}}, {"onFrame", "__CHANNEL__:3"}};
        // Extra keys are added at the top level beside hostId, replacing one of the same name;
        // {"page","p1"} makes the stream belong to p1.
        for (auto& [k, v] : extra.items()) payload[k] = v;
        auto reply = call(CommandId::device_stream_open, payload, out.channels);
        if (auto body = json_body(reply)) {
            out.reply = *body;
            out.id = json::parse(*body)["id"].get<std::uint64_t>();
        } else if (auto* r = std::get_if<kestrafin::Rejection>(&reply)) {
            out.reply = r->value.dump();
        }
        return out;
    }
    // Folds three outcomes into one value: nullopt when the reply is JSON null, meaning the frames
    // were taken; the rejection's text when refused; and any other body or rejection as a string
    // that no expectation matches.
    std::optional<std::string> send(std::optional<std::string> header, kestrafin::Payload body) {
        auto reply = call(CommandId::device_stream_send, std::move(body), nullptr, std::move(header));
        if (auto body = json_body(reply)) return *body == "null" ? std::nullopt : std::optional<std::string>(*body);
        return rejection_text(reply).value_or("not a text");
    }
    std::vector<std::string> messages(const Open& s) {
        std::vector<std::string> out;
        for (auto& [id, m] : s.channels->sent()) out.push_back(shown(m));
        return out;
    }
    // Waits on the last message alone, so a message arriving after the end would keep the
    // condition false. The end is matched by its opening text, which makes the order of its keys,
    // type first, part of what is checked.
    std::vector<std::string> until_ended(const Open& s) {
        s.channels->wait_until([](const auto& sent) {
            if (sent.empty()) return false;
            const auto* last = std::get_if<kestrafin::JsonText>(&sent.back().second);
            return last && last->text.starts_with(R"({"type":"end")");
        });
        return messages(s);
    }
    std::vector<std::uint64_t> ids() { return core::runtime::block_on(streams->ids()); }
    // Polls every 10 ms for state that changes on another thread. The check after the loop counts
    // a condition that came true during the last sleep.
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
    // Expects null whether or not the stream is still there; one test closes the same id twice.
    void close(std::uint64_t id) {
        auto reply = call(CommandId::device_stream_close, json{{"id", id}});
        EXPECT_EQ(json_body(reply), std::optional<std::string>("null"));
    }

    // Declared before the daemons so that it is destroyed after them: their sockets lie inside
    // this directory.
    test_support::TempDir dir;
    std::unique_ptr<fake_gw::FakeGw> gws[2];
    std::shared_ptr<kestrafin::testing::MapStates> states = std::make_shared<kestrafin::testing::MapStates>();
    std::shared_ptr<gateway::GatewayManager> gateway;
    std::shared_ptr<device_stream::DeviceStreamManager> streams;
    kestrafin::CommandRegistry registry;
};

TEST_F(DeviceStreams, OpenSendsTheUpgradeAndRelaysFramesBothWays) {
    // The config's keys are out of order at both levels, and a frame follows directly behind the
    // answer, so bytes that arrive along with the answer must still reach the page.
    gws[0]->add_rule(Rule::raw_stream("device.stream", R"({"zeta":1,"alpha":{"y":2,"b":3}})", frame(7, "hi")));
    auto s = open("m", {{"page", "p1"}});
    ASSERT_NE(s.id, 0u) << s.reply;
    // Compared as text: id comes before config, while the keys within config are sorted.
    EXPECT_EQ(s.reply, R"({"id":)" + std::to_string(s.id) + R"(,"config":{"alpha":{"b":3,"y":2},"zeta":1}})");
    auto line = gws[0]->wait_for_method("device.stream");
    ASSERT_TRUE(line.has_value());
    // A socket link carries no auth line: the request is the connection's first line.
    EXPECT_EQ(line->line, R"({"id":2,"method":"device.stream","params":{"a":2,"z":1}})");
    for (const auto& r : gws[0]->received()) EXPECT_NE(r.method(), "auth");

    ASSERT_TRUE(s.channels->wait_until([](const auto& sent) { return !sent.empty(); }));
    // The page gets the type byte and the payload without the four length bytes: frame(7, "hi") is
    // seven bytes on the socket and three here.
    EXPECT_EQ(messages(s), std::vector<std::string>{"bytes:\x07hi"});

    // Raw bytes and the JSON array form reach the daemon as frames, in order.
    const auto header = std::to_string(s.id);
    EXPECT_EQ(send(header, bytes(frame(2, "ab") + frame(0, ""))), std::nullopt);
    // A leading plus is accepted in the id. The array spells out a frame: type 2, length 0 0 0 1
    // with the high byte first, then 65, which is "A".
    EXPECT_EQ(send("+" + header, json::array({2, 0, 0, 0, 1, 65})), std::nullopt);
    const std::string expected = frame(2, "ab") + frame(0, "") + frame(2, "A");
    // The two sends add up to 7 + 5 + 6 = 18 bytes, and the comparison fails if they are reordered
    // or changed.
    EXPECT_EQ(gws[0]->wait_for_bytes(line->conn, expected.size()), expected);

    gws[0]->push_bytes(line->conn, frame(4, R"({"reason":"device unplugged"})"));
    EXPECT_EQ(until_ended(s).back(), R"({"type":"end","reason":"device unplugged"})");
    // The id may still be listed for a moment after the end message is seen, hence the polling.
    EXPECT_TRUE(eventually([&] { return ids().empty(); }));
    // An empty array is a valid body, so the refusal can come from nothing but the closed stream.
    EXPECT_EQ(send(header, json::array()), std::optional<std::string>("device stream closed"));
}

// The order is header, body form, framing, then whether the stream exists. Cases with two faults
// pin it: "999" with an object body reports the body, and "999" with a lone byte reports the
// framing.
TEST_F(DeviceStreams, SendChecksComeInTheirOrder) {
    gws[0]->add_rule(Rule::raw_stream("device.stream", "null"));
    auto s = open();
    ASSERT_NE(s.id, 0u) << s.reply;
    const auto id = std::to_string(s.id);
    const std::string big = std::string(5, '\0');
    auto sized = [](std::uint32_t n) { return frame(1, std::string(n, 'x')); };
    // A missing reply means the send is accepted. 18446744073709551616 is 2^64, one more than a
    // u64 holds. "Short payload" announces two bytes and brings one. "Payload over the limit" puts
    // a valid frame of 65,536 bytes before one of 65,537, and the whole body is refused.
    struct Case {
        const char* name;
        std::optional<std::string> header;
        kestrafin::Payload body;
        std::optional<std::string> reply;
    } cases[] = {
        {"no header", std::nullopt, json::array(), "missing device stream id"},
        {"empty header", "", json::array(), "missing device stream id"},
        {"minus", "-" + id, json::array(), "missing device stream id"},
        {"leading space", " " + id, json::array(), "missing device stream id"},
        {"trailing space", id + " ", json::array(), "missing device stream id"},
        {"hex", "0x" + id, json::array(), "missing device stream id"},
        {"over u64", "18446744073709551616", json::array(), "missing device stream id"},
        {"control character", id + "\x01", json::array(), "missing device stream id"},
        {"bad header before bad body", "x", json::object(), "missing device stream id"},
        {"object body", id, json::object(), "the frames did not arrive"},
        {"byte 256", id, json::array({256}), "the frames did not arrive"},
        {"byte -1", id, json::array({-1}), "the frames did not arrive"},
        {"fraction", id, json::array({1.5}), "the frames did not arrive"},
        {"string element", id, json::array({"a"}), "the frames did not arrive"},
        {"bad body before closed stream", "999", json::object(), "the frames did not arrive"},
        {"short header", id, json::array({2, 0, 0, 0}), "malformed device stream frames"},
        {"short payload", id, json::array({1, 0, 0, 0, 2, 7}), "malformed device stream frames"},
        {"payload over the limit", id, bytes(sized(65'536) + sized(65'537)), "malformed device stream frames"},
        {"malformed before closed stream", "999", json::array({1}), "malformed device stream frames"},
        {"no such stream", "999", json::array(), "device stream closed"},
        {"empty body", id, kestrafin::Bytes{}, std::nullopt},
        {"largest payload", id, bytes(sized(65'536)), std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one open stream, so the accepted ones at the end also show that a
        // refusal doesn't close it.
        EXPECT_EQ(send(c.header, c.body), c.reply);
    }
    // Only the last case's frame was queued: a refused body queues nothing.
    auto line = gws[0]->wait_for_method("device.stream");
    ASSERT_TRUE(line.has_value());
    // Asks for one byte more than expected, so the wait runs its full second and a stray byte
    // would show. The frame is 5 header bytes plus 65,536 of payload, 65,541 in all.
    EXPECT_EQ(gws[0]->wait_for_bytes(line->conn, 65'541 + 1, 1s).size(), 65'541u);
}

TEST_F(DeviceStreams, EndsOfTheStreamAndTheirMessages) {
    // The "over 8 MiB" header announces 0x00800001, or 8,388,609 bytes, one too many, and no
    // payload follows: the length alone ends the stream. "Close inside a frame" sends 6 of 8
    // bytes, the header and "a", and gives the same reason as a close between frames.
    struct Case {
        const char* name;
        std::string bytes;  // sent behind the answer
        bool close;         // the daemon closes the connection after them
        std::string end;
    } cases[] = {
        {"end with reason", frame(4, R"({"reason":"bye"})"), false, R"({"type":"end","reason":"bye"})"},
        {"end without payload", frame(4, ""), false, R"({"type":"end","reason":"the device stream ended"})"},
        {"reason not a string", frame(4, R"({"reason":5})"), false, R"({"type":"end","reason":"the device stream ended"})"},
        {"over 8 MiB", std::string("\x01\x00\x80\x00\x01", 5), false, R"({"type":"end","reason":"the device stream is corrupt"})"},
        {"close inside a frame", frame(1, "abc").substr(0, 6), true,
         R"x({"type":"end","reason":"connection to the machine was lost (early eof)"})x"},
        {"close between frames", frame(1, "abc"), true,
         R"x({"type":"end","reason":"connection to the machine was lost (early eof)"})x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gws[0]->add_rule(Rule::raw_stream("device.stream", "{}", c.bytes));
        // The daemon keeps the requests of earlier passes, so the search below starts at this
        // count to find this pass's connection.
        const auto before = gws[0]->received().size();
        auto s = open();
        ASSERT_NE(s.id, 0u) << s.reply;
        if (c.close) {
            auto line = gws[0]->wait_for([&](const auto& r) { return r.method() == "device.stream"; });
            std::optional<fake_gw::Received> mine;
            auto all = gws[0]->received();
            for (std::size_t i = before; i < all.size(); ++i)
                if (all[i].method() == "device.stream") mine = all[i];
            ASSERT_TRUE(mine.has_value());
            gws[0]->close(mine->conn);
        }
        auto got = until_ended(s);
        // Looks at the last message because "close between frames" delivers its whole frame before
        // the end.
        EXPECT_EQ(got.back(), c.end);
        EXPECT_TRUE(eventually([&] { return ids().empty(); }));
    }
    // A header announcing exactly 8 MiB is still a frame.
    const std::string payload(device_stream::k_max_daemon_payload, 'q');
    gws[0]->add_rule(Rule::raw_stream("device.stream", "{}", frame(9, payload) + frame(4, "")));
    auto s = open();
    auto got = until_ended(s);
    ASSERT_EQ(got.size(), 2u);
    // The message is the "bytes:" prefix, one type byte and the full payload; the second message
    // is the end.
    EXPECT_EQ(got[0].size(), std::string("bytes:").size() + 1 + payload.size());
}

// Three owners are compared: p1, p2 and none. Closing by id and releasing by page both have to
// stay silent on the channel.
TEST_F(DeviceStreams, ClosedByThePageOrAnotherPagesRegistrationWithoutAnEndMessage) {
    gws[0]->add_rule(Rule::raw_stream("device.stream", "{}"));
    auto mine = open("m", {{"page", "p1"}});
    auto other = open("m", {{"page", "p2"}});
    auto unowned = open("m");
    ASSERT_TRUE(mine.id && other.id && unowned.id);
    close(mine.id);
    close(mine.id);
    core::runtime::block_on(streams->release_other_pages("p1"));
    // Releasing for p1 drops p2's stream and keeps the one opened without a page, which belongs to
    // nobody.
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{unowned.id});
    EXPECT_EQ(send(std::to_string(other.id), json::array()), std::optional<std::string>("device stream closed"));
    // Silence can't be waited for, so this gives a wrongly sent message time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(mine.channels->sent().empty());
    EXPECT_TRUE(other.channels->sent().empty());
    close(unowned.id);
}

TEST_F(DeviceStreams, FailedOpensTakeNoIdAndIdsRunAcrossMachines) {
    // Fails without any daemon involved, since no machine is connected under this name.
    auto first = open("nowhere");
    EXPECT_EQ(json::parse(first.reply)["type"], "not_connected");
    gws[0]->add_rule(Rule::fail("device.stream", -32601, "no devices here"));
    auto refused = open("m");
    const auto refusal = json::parse(refused.reply);
    EXPECT_EQ(refusal["type"], "rpc");
    // The daemon's own error code passes through to the page unchanged.
    EXPECT_EQ(refusal["code"], -32601);
    gws[0]->add_rule(Rule::silent("device.stream"));
    auto silent = open("m");
    EXPECT_EQ(json::parse(silent.reply)["message"], "Timed out reaching the machine.") << silent.reply;

    gws[0]->add_rule(Rule::raw_stream("device.stream", "{}"));
    gws[1]->add_rule(Rule::raw_stream("device.stream", "{}"));
    auto a = open("m");
    auto b = open("n");
    auto c = open("m");
    ASSERT_NE(a.id, 0u) << a.reply;
    // One counter serves both machines: b is opened on "n" between two opens on "m" and still
    // takes the next number.
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(c.id, a.id + 2);
    for (auto id : {a.id, b.id, c.id}) close(id);
}

TEST_F(DeviceStreams, AFullQueueHoldsTheSendUntilRoomOrTheStreamStops) {
    auto rule = Rule::raw_stream("device.stream", "{}");
    // The daemon stops taking bytes off the connection, so what is sent to it backs up.
    rule.stop_reading = true;
    gws[0]->add_rule(rule);
    auto s = open();
    ASSERT_NE(s.id, 0u) << s.reply;
    // Frames big enough to fill the socket's buffers, then the queue.
    std::string body;
    // 200 frames of 65,541 bytes make about 13 MB. Each payload is exactly at the limit, so the
    // body passes the framing check and the send gets as far as queueing.
    for (int i = 0; i < 200; ++i) body += frame(1, std::string(65'536, 'z'));
    auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
    auto c = kestrafin::testing::make_call("device_stream_send", json::object(), sink);
    c.payload = bytes(body);
    c.headers.push_back({"device-stream", std::to_string(s.id)});
    // Started by hand and not through call(), which would block here and leave no chance to close
    // the stream while the send waits.
    kestrafin::run_async_body(app(), std::move(c), *registry.async_body(CommandId::device_stream_send));
    // No reply yet means the send is held, not refused or dropped.
    EXPECT_FALSE(sink->wait(300ms).has_value());
    // Closing has to wake the waiting send, which then answers as a send to a closed stream does.
    close(s.id);
    auto reply = sink->wait(5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(rejection_text(*reply), std::optional<std::string>("device stream closed"));
}

} // namespace
