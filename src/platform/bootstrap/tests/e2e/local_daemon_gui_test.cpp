// The local daemon's start-up in the real program: with nothing serving this computer's
// daemon socket and a gw beside the program whose self-update writes thirty lines and
// fails, the failure reaches the page and the record keeps the last twenty lines.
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
    options.sidecar = nlohmann::json{{"version", "0.4.2"}, {"self_update", {{"numbered", 30}, {"exit_code", 1}}}};
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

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

    // The gw beside the program was asked for its version and run once to install.
    auto runs = program->sidecar()->invocations();
    EXPECT_NE(std::find(runs.begin(), runs.end(),
                        std::vector<std::string>{"self-update", "--from-self", "--when-idle"}),
              runs.end());
}

} // namespace
