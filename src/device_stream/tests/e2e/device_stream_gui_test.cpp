// Device streams and the Slack token move end to end: the real program under Xvfb with
// fake-gw as this computer's daemon; through the driver the page opens a stream with an
// "onFrame" channel, sends a frame as raw bytes with the "device-stream" header, hears the
// daemon's echo and then its end frame; another page's registration closes a second
// stream without an end message; slack_move_to_gateway moves "slack.json"'s tokens.
#include "dispatch/testing/fakes.hpp"
#include "e2e/program.hpp"

#include "fake_gw/fake_gw.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using kestrafin::testing::frame;

// Polls the channel of the command numbered seq until it holds at least n messages. After 10 s it
// returns what there is, so callers check the size before they index.
std::vector<json> wait_messages(e2e::Program& program, std::uint64_t seq, std::size_t n) {
    std::vector<json> got;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        got = program.channel_messages(seq);
        if (got.size() >= n) break;
        std::this_thread::sleep_for(50ms);
    }
    return got;
}

TEST(DeviceStreamGui, FramesBothWaysEndMessagesAndTheSlackMove) {
    // The process id keeps runs going on at the same time apart, and the removal clears what an
    // earlier process with the same id left behind.
    const fs::path dir = fs::temp_directory_path() / ("kf-device-stream-gui-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "client");
    fake_gw::Script script;
    auto echo = fake_gw::Rule::raw_stream("device.stream", R"({"rate":9,"mode":"x"})");
    // With the echo on, one sent frame tests both directions: it comes back on the page's channel
    // only if it reached the daemon whole.
    echo.echo = true;
    script.rules.push_back(echo);
    script.rules.push_back(fake_gw::Rule::answer("plugin.connections.setKey", "{}"));
    // The rules are passed in at the start, so they are in place before the program connects.
    auto gw = fake_gw::FakeGw::start(dir / "gw", script);
    ASSERT_TRUE(gw.has_value()) << (gw ? "" : gw.error());

    e2e::Options options;
    options.probe = true;
    // The program is pointed at the directory the fake daemon was started in, which is how "local"
    // leads to it.
    options.env["GW_DATA_DIR"] = (dir / "gw").string();
    options.env["GW_CLIENT_DATA_DIR"] = (dir / "client").string();
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

    // p1 registers before it opens streams, so that p2's registration further down is the one that
    // replaces it.
    auto registered = program->run({{"cmd", "gw_events_register"}, {"args", {{"page", "p1"}}}, {"channel", "channel"}});
    ASSERT_TRUE(registered && registered->ok) << (registered ? registered->error.dump() : registered.error());
    auto connected = program->call("host_connect", {{"hostId", "local"}});
    ASSERT_TRUE(connected && connected->ok);

    // Read just before the open, because it is the number that command will get and the key to its
    // channel's messages; a command run in between would shift it.
    const auto first_seq = program->next_seq();
    auto opened = program->run({{"cmd", "device_stream_open"},
                                {"args", {{"hostId", "local"}, {"params", {{"device", "d1"}}}, {"page", "p1"}}},
                                {"channel", "onFrame"}});
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->ok) << opened->error << "\n" << program->output();
    ASSERT_TRUE(opened->value.is_object());
    const auto id = opened->value["id"].get<std::uint64_t>();
    // Compared as parsed JSON, so key order doesn't matter here.
    EXPECT_EQ(opened->value["config"], json::parse(R"({"mode":"x","rate":9})"));
    // The connection found here is used later to push the end frame and to tell the first stream
    // from the second.
    auto line = (*gw)->wait_for_method("device.stream");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(json::parse(line->line)["params"], json::parse(R"({"device":"d1"})"));

    // Seven bytes: 2, then the length 0 0 0 2, then 104 and 105 for "hi".
    const std::string sent = frame(2, "hi");
    auto queued = program->run({{"cmd", "device_stream_send"},
                                {"bytes", std::vector<int>(sent.begin(), sent.end())},
                                {"headers", {{"device-stream", std::to_string(id)}}}});
    ASSERT_TRUE(queued) << queued.error();
    ASSERT_TRUE(queued->ok) << queued->error;
    EXPECT_TRUE(queued->value.is_null());
    // The daemon echoes what it got, then ends the stream.
    ASSERT_EQ((*gw)->wait_for_bytes(line->conn, sent.size()), sent);
    // The echo must have arrived before the end frame is pushed, or the end could overtake it and
    // the stream would close with one message fewer.
    ASSERT_EQ(wait_messages(*program, first_seq, 1).size(), 1u);
    (*gw)->push_bytes(line->conn, frame(4, R"({"reason":"unplugged"})"));
    auto messages = wait_messages(*program, first_seq, 2);
    ASSERT_EQ(messages.size(), 2u);
    // The length bytes are gone: the page gets the type 2 followed by "hi".
    EXPECT_EQ(messages[0], json::parse(R"({"bytes":[2,104,105]})"));
    EXPECT_EQ(messages[1].dump(), R"({"reason":"unplugged","type":"end"})");

    // A second stream of p1, closed by p2's registration: silence on its channel.
    const auto second_seq = program->next_seq();
    // Null params are accepted too. The stream has the same page as the first, whose end used up
    // no id, so this one gets the next number.
    auto second = program->run({{"cmd", "device_stream_open"},
                                {"args", {{"hostId", "local"}, {"params", nullptr}, {"page", "p1"}}},
                                {"channel", "onFrame"}});
    ASSERT_TRUE(second && second->ok) << (second ? second->error.dump() : second.error());
    EXPECT_EQ(second->value["id"], id + 1);
    std::optional<fake_gw::Received> second_line;
    // The first stream's request is still in the daemon's record, so it is skipped by its
    // connection; each stream has one of its own. The match is copied out for the wait on its end
    // below.
    ASSERT_TRUE((*gw)->wait_for([&](const fake_gw::Received& r) {
        if (r.method() != "device.stream" || r.conn == line->conn) return false;
        second_line = r;
        return true;
    }));
    auto p2 = program->run({{"cmd", "gw_events_register"}, {"args", {{"page", "p2"}}}, {"channel", "channel"}});
    ASSERT_TRUE(p2 && p2->ok);
    // Releasing the stream closes its connection as well, which the daemon sees as the end.
    EXPECT_TRUE((*gw)->wait_for_end(second_line->conn));
    // The empty body has nothing wrong with it, so the refusal shows that the stream itself is
    // gone.
    auto closed = program->run({{"cmd", "device_stream_send"},
                                {"bytes", std::vector<int>{}},
                                {"headers", {{"device-stream", std::to_string(id + 1)}}}});
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->error, "device stream closed");
    // Checked after the daemon saw the connection end and a later command was answered, so an end
    // message had time to arrive.
    EXPECT_TRUE(program->channel_messages(second_seq).empty());

    // slack.json in the program's data directory goes to the daemon, then away.
    std::ofstream(dir / "client" / "slack.json") << R"({"user":{"token":"xoxp-1"},"bot":["xoxb-2"]})";
    // The temporary stream closed the file at the end of its statement, so the command finds the
    // JSON complete. The user token sits in an object and the bot token in a list, two shapes the
    // move has to read.
    auto moved = program->call("slack_move_to_gateway", {{"hostId", "local"}});
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_TRUE(moved->ok) << moved->error;
    EXPECT_EQ(moved->value, json::parse(R"({"moved":true})"));
    std::vector<std::string> keys;
    for (const auto& r : (*gw)->received())
        if (r.method() == "plugin.connections.setKey") keys.push_back(json::parse(r.line)["params"]["connection"]);
    // One request per token, user first; the connection names tell the two apart.
    EXPECT_EQ(keys, (std::vector<std::string>{"kestrafin.slack.user", "kestrafin.slack.bot"}));
    EXPECT_FALSE(fs::exists(dir / "client" / "slack.json"));
    // "xox" begins both tokens, so this one search shows that neither was printed by the program.
    EXPECT_EQ(program->output().find("xox"), std::string::npos);
    fs::remove_all(dir);
}

} // namespace
