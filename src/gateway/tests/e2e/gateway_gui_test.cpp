// The first road end to end: the real program under Xvfb with GW_DATA_DIR where fake-gw
// serves; through the driver the page registers its event channel, connects this
// computer's daemon and sends it a request, and the daemon's result comes back; the
// connection's "gateway.compat" and "gateway.connected" reach the channel in batches.
#include "e2e/program.hpp"

#include "fake_gw/fake_gw.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(GatewayGui, ThePageReachesTheLocalDaemonAndGetsItsEvents) {
    const fs::path dir = fs::temp_directory_path() / ("kf-gateway-gui-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fake_gw::Script script;
    script.rules.push_back(fake_gw::Rule::answer("fs.list", R"({"entries":[{"name":"notes.txt","size":12}]})"));
    auto gw = fake_gw::FakeGw::start(dir / "gw", script);
    ASSERT_TRUE(gw.has_value()) << (gw ? "" : gw.error());

    e2e::Options options;
    options.probe = true;
    options.env["GW_DATA_DIR"] = (dir / "gw").string();
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

    const auto channel_seq = program->next_seq();
    auto registered = program->run({{"cmd", "gw_events_register"}, {"args", {{"page", "e2e-page"}}}, {"channel", "channel"}});
    ASSERT_TRUE(registered) << registered.error();
    ASSERT_TRUE(registered->ok) << registered->error << "\n" << program->output();
    EXPECT_TRUE(registered->value.is_null());

    auto connected = program->call("host_connect", {{"hostId", "local"}});
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_TRUE(connected->ok) << connected->error;
    EXPECT_EQ(connected->value, (dir / "gw" / "gw.sock").string());

    auto listed = program->call("gw_request", {{"hostId", "local"}, {"method", "fs.list"}, {"params", json::object()}});
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(listed->ok) << listed->error;
    EXPECT_EQ(listed->value, json::parse(R"({"entries":[{"name":"notes.txt","size":12}]})"));
    auto line = (*gw)->wait_for_method("fs.list");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(json::parse(line->line)["params"], json::object());

    // The connection's announcements arrive as JSON arrays of events, in order.
    std::vector<std::string> methods;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        methods.clear();
        for (const auto& message : program->channel_messages(channel_seq)) {
            ASSERT_TRUE(message.is_array()) << message;
            for (const auto& event : message) {
                EXPECT_EQ(event["host_id"], "local");
                methods.push_back(event["method"]);
            }
        }
        if (methods.size() >= 2) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(methods.size(), 2u);
    EXPECT_EQ(methods[0], "gateway.compat");
    EXPECT_EQ(methods[1], "gateway.connected");

    // Failures reach the page in their JSON forms.
    auto elsewhere = program->call("host_connect", {{"hostId", "elsewhere"}});
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(elsewhere->ok);
    EXPECT_EQ(elsewhere->error,
              (json{{"message", "unknown host `elsewhere` — only this machine connects here; other machines connect by "
                                "pairing string"},
                    {"needs_interactive", false}}));
    auto unknown = program->call("gw_request", {{"hostId", "p2p:none"}, {"method", "fs.list"}, {"params", nullptr}});
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ok);
    EXPECT_EQ(unknown->error, (json{{"host_id", "p2p:none"}, {"type", "not_connected"}}));
    fs::remove_all(dir);
}

} // namespace
