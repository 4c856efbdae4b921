// The local daemon's start-up in the real program: with nothing serving this computer's
// daemon socket and a gw beside the program whose self-update writes thirty lines and
// fails, the failure reaches the page's gateway-events channel and the record keeps the
// last twenty lines.
#include "e2e/program.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

nlohmann::json numbered(int from, int to) {
    nlohmann::json out = nlohmann::json::array();
    for (int i = from; i <= to; ++i) out.push_back("self-update line " + std::to_string(i));
    return out;
}

TEST(LocalDaemonGui, AFailedProvisioningRunReachesThePageAndItsRecord) {
    test_support::TempDir daemon_dir;
    e2e::Options options;
    options.probe = true;
    options.env["GW_DATA_DIR"] = daemon_dir.path().string();
    // The run takes a few seconds, so that the page has registered its channel before it
    // ends.
    options.sidecar =
        nlohmann::json{{"version", "0.4.2"}, {"self_update", {{"numbered", 30}, {"exit_code", 1}, {"delay_ms", 4000}}}};
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    const auto channel_seq = program->next_seq();
    auto registered = program->run({{"cmd", "gw_events_register"}, {"args", {{"page", "e2e-page"}}}, {"channel", "channel"}});
    ASSERT_TRUE(registered) << registered.error();
    ASSERT_TRUE(registered->ok) << registered->error << "\n" << program->output();
    auto before = program->call("last_gateway_update_failure");
    ASSERT_TRUE(before && before->ok);
    ASSERT_TRUE(before->value.is_null()) << "the run ended before the page registered";

    nlohmann::json record;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        auto reply = program->call("last_gateway_update_failure");
        ASSERT_TRUE(reply) << reply.error() << "\n" << program->output();
        ASSERT_TRUE(reply->ok) << reply->error;
        if (!reply->value.is_null()) {
            record = reply->value;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(record.is_object()) << program->output();
    EXPECT_EQ(record["command"], "gw self-update --from-self --when-idle");
    EXPECT_EQ(record["exit_code"], 1);
    EXPECT_EQ(record["trigger"], "provision");
    EXPECT_EQ(record["log_path"], (daemon_dir.path() / "logs" / "self-update.log").string());
    EXPECT_EQ(record["log_tail"], numbered(11, 30));
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"at_ms", "command", "exit_code", "log_path", "log_tail", "trigger"}));

    // The page's channel got the same record as "gateway.update_failed" of "local".
    std::optional<nlohmann::json> item;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !item && std::chrono::steady_clock::now() < deadline;) {
        for (const auto& message : program->channel_messages(channel_seq)) {
            ASSERT_TRUE(message.is_array()) << message;
            for (const auto& event : message)
                if (event["method"] == "gateway.update_failed") item = event;
        }
        if (!item) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(item) << program->output();
    EXPECT_EQ((*item)["host_id"], "local");
    EXPECT_EQ((*item)["params"], record);

    // The gw beside the program was asked for its version and run once to install.
    auto runs = program->sidecar()->invocations();
    EXPECT_NE(std::find(runs.begin(), runs.end(),
                        std::vector<std::string>{"self-update", "--from-self", "--when-idle"}),
              runs.end());
}

} // namespace
