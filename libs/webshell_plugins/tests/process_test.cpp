// Restart: the executable starts again only when asked, once, with the original command
// line; and a real process that restarts itself is followed by a new one while it ends.
#include "webshell_plugins/process.hpp"
#include "webshell_plugins/updater.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using webshell::plugins::process::Restart;

// Checks restarting at two levels, along with the updater plugin's refusals and settings. A fake
// spawner records path and command line, so `Restart`'s rules on requests and single starts are
// tested without creating a process. The integration test then runs a separate probe program that
// restarts itself and writes to a log; the test reads the log to match the old and new process by
// pid.
class FakeSpawner final : public webshell::plugins::process::Spawner {
public:
    std::vector<std::pair<std::string, std::vector<std::string>>> spawned;
    std::optional<std::string> fail;
    std::expected<pid_t, std::string> spawn(const std::string& path, const std::vector<std::string>& argv) override {
        // Recorded before the failure check, so a test can also see what a failed start was given.
        spawned.emplace_back(path, argv);
        if (fail) return std::unexpected(*fail);
        // Non-zero, to tell a start from the 0 that `finish()` returns when nothing starts.
        return 4242;
    }
};

TEST(ProcessRestart, NothingStartsWithoutARequest) {
    auto spawner = std::make_shared<FakeSpawner>();
    Restart restart(spawner, "/opt/kf/kestrafin", {"kestrafin", "kestrafin://plugin/a"});
    EXPECT_EQ(restart.finish().value(), 0);
    EXPECT_TRUE(spawner->spawned.empty());
}

TEST(ProcessRestart, StartsOnceWithTheOriginalCommandLine) {
    auto spawner = std::make_shared<FakeSpawner>();
    Restart restart(spawner, "/opt/kf/kestrafin", {"kestrafin", "kestrafin://plugin/a"});
    restart.request();
    EXPECT_TRUE(restart.requested());
    EXPECT_EQ(restart.finish().value(), 4242);
    // The request is still set, but the second call finds the start already used and returns 0
    // without spawning.
    EXPECT_EQ(restart.finish().value(), 0);
    ASSERT_EQ(spawner->spawned.size(), 1u);
    EXPECT_EQ(spawner->spawned[0].first, "/opt/kf/kestrafin");
    EXPECT_EQ(spawner->spawned[0].second, (std::vector<std::string>{"kestrafin", "kestrafin://plugin/a"}));
}

TEST(ProcessRestart, ReportsASpawnFailure) {
    auto spawner = std::make_shared<FakeSpawner>();
    spawner->fail = "cannot start /opt/kf/kestrafin: No such file or directory";
    Restart restart(spawner, "/opt/kf/kestrafin", {});
    restart.request();
    EXPECT_EQ(restart.finish().error(), "cannot start /opt/kf/kestrafin: No such file or directory");
    // The empty command line became the executable alone.
    EXPECT_EQ(spawner->spawned.at(0).second, std::vector<std::string>{"/opt/kf/kestrafin"});
}

TEST(ProcessRestart, PosixSpawnerReportsAMissingProgram) {
    webshell::plugins::process::PosixSpawner spawner;
    auto pid = spawner.spawn("/nonexistent/kf-program", {"kf-program"});
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error(), "cannot start /nonexistent/kf-program: No such file or directory");
}

TEST(ProcessArguments, ReadsThisProcessCommandLine) {
    auto args = webshell::plugins::process::current_arguments();
    ASSERT_FALSE(args.empty());
    auto exe = webshell::plugins::process::current_executable();
    ASSERT_TRUE(exe.has_value());
    // Only the file name is compared, so the build directory does not matter.
    EXPECT_EQ(std::filesystem::path(*exe).filename(), KF_TEST_PROGRAM_NAME);
}

// A file that does not exist yet gives an empty list, which lets the caller poll before the first
// write.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(ProcessRestartIntegration, NewProcessStartsAndTheOldOneEnds) {
    auto dir = std::filesystem::temp_directory_path() / ("kf-restart-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto log = dir / "starts.log";
    pid_t first = ::fork();
    ASSERT_GE(first, 0);
    // The child replaces itself with the probe; `_exit(127)` is reached if exec fails, and skips
    // the exit handlers and buffers copied by the fork.
    if (first == 0) {
        ::execl(KF_RESTART_PROBE, KF_RESTART_PROBE, log.c_str(), "1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // Just the first process is a child of this one; the restarted one is the probe's child and
    // cannot be waited for here, hence the polling below.
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status));
    // 0 means the probe got through the restart; its early returns give 2 to 5, a failed exec 127.
    EXPECT_EQ(WEXITSTATUS(status), 0);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
        lines = lines_of(log);
        // Two `start` lines and one `restart` line are expected; the deadline bounds the wait when
        // the new process does not come up.
        if (lines.size() >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // "start <pid> <count>" of each process and "restart <new pid>" of the first; the
    // new process may write before the old one does.
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::pair<long, std::string>> starts;
    long restarted = 0;
    for (const auto& line : lines) {
        std::istringstream in(line);
        std::string word, count;
        long pid = 0;
        in >> word >> pid;
        if (word == "start") {
            in >> count;
            starts.emplace_back(pid, count);
        } else if (word == "restart") {
            restarted = pid;
        }
    }
    ASSERT_EQ(starts.size(), 2u);
    // The order of the lines is open, so the pid decides: with `start 101 0`, `start 100 1` and
    // `first` = 100, `starts[0]` is the new process and `starts[1]` the old.
    auto old_start = starts[0].first == first ? starts[0] : starts[1];
    auto new_start = starts[0].first == first ? starts[1] : starts[0];
    EXPECT_EQ(old_start, std::make_pair(static_cast<long>(first), std::string("1")));
    EXPECT_EQ(new_start.second, "0");
    EXPECT_EQ(new_start.first, restarted);
    EXPECT_NE(new_start.first, static_cast<long>(first));
    std::filesystem::remove_all(dir);
}

TEST(UpdaterPlugin, CommandsRefuseAndSettingsAreRead) {
    auto plugin = webshell::plugins::updater::plugin();
    ASSERT_TRUE(plugin.has_value());
    for (auto name : webshell::plugins::updater::command_names) EXPECT_EQ(plugin->commands().count(name), 1u) << name;
    EXPECT_EQ(webshell::plugins::updater::unavailable_text("check"),
              "updates of the program itself are not available in this build (updater `check`)");
    auto settings = webshell::plugins::updater::read_settings(
        nlohmann::json::parse(R"({"endpoints": ["https://dl.example/app/latest.json"], "pubkey": "abc"})"));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->endpoints, std::vector<std::string>{"https://dl.example/app/latest.json"});
    EXPECT_EQ(settings->pubkey, "abc");
    EXPECT_EQ(webshell::plugins::updater::read_settings(nlohmann::json::parse(R"({"endpoints": ["http://x"]})")).error(),
              "updater settings: every endpoint must be an https URL");
}

} // namespace
