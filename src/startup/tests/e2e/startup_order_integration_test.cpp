// Start-up order in the real program: the managed states are registered before the
// application is built, so what their constructors do (the account reads account.json and
// the backend configuration, and logs both) happens even when building the application
// then fails, as it does without a display.
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs the program with `extra` added to an environment without any display or session
// bus, and collects what it writes to standard output and standard error.
Outcome run_program(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=",
                                 "KESTRAFIN_SITE_ORIGIN=", "KESTRAFIN_RELAY_URL=", "KESTRAFIN_LOG="})
            if (entry.starts_with(drop)) entry.clear();
        if (!entry.empty()) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = KF_PROGRAM_PATH;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Outcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) outcome.output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST(StartupOrder, ManagedStatesComeBeforeTheApplicationIsBuilt) {
    test_support::TempDir root;
    std::filesystem::create_directories(root / "data");
    auto account = root.write("data/account.json",
                              R"({"token":"t","user":{"id":"u1","name":"Ada","email":"ada@example.com","email_verified":true}})");
    ASSERT_EQ(::chmod(account.c_str(), 0600), 0);
    auto outcome = run_program({"HOME=" + root.path().string(), "GW_CLIENT_DATA_DIR=" + (root / "data").string(),
                                "XDG_RUNTIME_DIR=" + root.path().string(), "NO_COLOR=1"});
    EXPECT_EQ(outcome.status, 101) << outcome.output;
    auto build_failed = outcome.output.find("error while building the application");
    ASSERT_NE(build_failed, std::string::npos) << outcome.output;
    for (const char* line : {"backend: backend site=", "account: signed in from account.json"}) {
        auto at = outcome.output.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << outcome.output;
        EXPECT_LT(at, build_failed) << line << "\n" << outcome.output;
    }
}

} // namespace
