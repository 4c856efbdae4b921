// The program a user runs carries none of the test seams: started with every seam's
// variable set, no script runs in its page, its page runs no end-to-end driver, web
// updates stay off (no update check reaches the host) and the crash-report endpoint of
// the environment is not taken (start-up leaves telemetry.json alone and nothing reaches
// the collector). The test program, started alike, acts on each of them.
#include "e2e/program.hpp"

#include <fake_http/fake_http.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The least time the program a user runs is given to act on a seam; the test program acts
// within a few polls of 10 to 20 ms once its page has loaded.
constexpr auto k_grace = 5s;

struct Seams {
    std::unique_ptr<fake_http::Server> web_host = fake_http::Server::http(
        [](const fake_http::Request&) { return fake_http::Response::text("not found", 404); });
    std::unique_ptr<fake_http::Server> collector =
        fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::json("{}"); });
    test_support::TempDir dir;

    fs::path data() const { return dir.path() / "data"; }
    fs::path store() const { return dir.path() / "store"; }

    // Every seam's variable; the script directory comes from e2e::Program, the performance
    // probe (whose directory the driver reads) from Options::probe.
    e2e::Options options(bool user_program) const {
        e2e::Options options;
        options.user_program = user_program;
        options.probe = true;
        options.env = {{"GW_CLIENT_DATA_DIR", data().string()},
                       {"KF_TEST_WEB_UPDATE_STORE", store().string()},
                       {"KF_TEST_WEB_UPDATE_BASE", web_host->base_url() + "/app/web"},
                       {"KF_TEST_WEB_UPDATE_PUBKEY", "untrusted comment: any key\nRWQAAAAAAAAAAAAA"},
                       {"KF_TEST_CRASH_REPORT_ENDPOINT", collector->base_url() + "/api/events"},
                       {"KF_TEST_ANALYTICS_KEY", "key-1"},
                       {"KF_TEST_ANALYTICS_HOST", "https://usage.example"},
                       {"KF_TEST_HISTORY_PERIOD_MS", "50"}};
        return options;
    }
};

// The test program first: it acts on each seam, and the time it takes from its start to
// the first script's answer is how long this machine takes now to load the page, which
// the program a user runs is then given three times over (at least k_grace) to act.
TEST(UserProgram, ActsOnNoTestSeamWhereTheTestProgramActsOnEach) {
    std::chrono::steady_clock::duration page_load{};
    {
        Seams seams;
        const auto started = std::chrono::steady_clock::now();
        auto program = e2e::Program::start(seams.options(false));
        ASSERT_TRUE(program) << program.error();
        page_load = std::chrono::steady_clock::now() - started;

        auto script = program->eval("return 1;", k_grace);
        ASSERT_TRUE(script) << script.error();
        EXPECT_EQ(*script, 1);
        // With a crash-report endpoint, start-up reads (and here creates) the file.
        EXPECT_TRUE(fs::exists(seams.data() / "telemetry.json"));
        auto status = program->call("telemetry_status");
        ASSERT_TRUE(status && status->ok) << (status ? status->error.dump() : status.error());
        EXPECT_EQ(status->value["crash_reports_available"], true);
        EXPECT_EQ(status->value["usage_config"], nlohmann::json({{"key", "key-1"}, {"host", "https://usage.example"}}));
        auto reported = program->call("telemetry_report_error", {{"name", "E"}, {"message", "m"}, {"handled", true}});
        ASSERT_TRUE(reported && reported->ok);
        for (auto until = std::chrono::steady_clock::now() + 10s;
             seams.collector->request_count() == 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(seams.collector->request_count(), 1u);
        auto check = program->run({{"cmd", "web_update_check"}, {"args", {{"manual", true}}}});
        ASSERT_TRUE(check) << check.error();
        EXPECT_GT(seams.web_host->request_count(), 0u);
    }

    Seams seams;
    auto program = e2e::Program::start(seams.options(true));
    ASSERT_TRUE(program) << program.error();
    const auto grace = std::max<std::chrono::steady_clock::duration>(k_grace, 3 * page_load);
    auto script = program->eval("return 1;", std::chrono::duration_cast<std::chrono::milliseconds>(grace));
    EXPECT_FALSE(script) << "a script ran: " << script->dump();
    auto check = program->run({{"cmd", "web_update_check"}, {"args", {{"manual", true}}}}, k_grace);
    EXPECT_FALSE(check) << "the page's driver ran a command";
    EXPECT_EQ(program->output().find("test script runner"), std::string::npos) << program->output();

    EXPECT_EQ(seams.web_host->request_count(), 0u);
    EXPECT_FALSE(fs::exists(seams.store()));
    EXPECT_EQ(seams.collector->request_count(), 0u);
    EXPECT_FALSE(fs::exists(seams.data() / "telemetry.json"));
    EXPECT_FALSE(program->wait_exit(0ms)) << program->output();
}

} // namespace
