// Where the program keeps its own files: GW_CLIENT_DATA_DIR, else the user's data
// directory, else the current directory.
#include "hosts/data_dir.hpp"

#include "test_support/unprivileged_child.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using test_support::ChildUser;
using test_support::run_in_child;

// Tests of hosts::client_data_dir() that set the three variables it consults and compare the path
// it returns as a string. The calls run inside a run_in_child callback, which changes the
// environment or user id there and hands a string back, so the expectations are checked in the
// parent. The first two tests cover the precedence of the variables and a change between two
// calls; the last two cover a missing HOME, with and without an account entry to fall back on.
struct Case {
    const char* name;
    std::optional<std::string> client_dir;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
};

// An empty optional removes the variable, while an optional holding "" sets it to the empty
// string; the table needs both, since client_data_dir() reaches its next choice by a different
// check in each case.
void apply(const char* var, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(var, value->c_str(), 1);
    } else {
        ::unsetenv(var);
    }
}

TEST(ClientDataDir, ResolvesFromTheEnvironmentOnEveryCall) {
    const Case cases[] = {
        {"explicit", "/srv/kf", "/xdg", "/home/u", "/srv/kf"},
        {"explicit relative, unchanged", "rel/kf", std::nullopt, "/home/u", "rel/kf"},
        {"empty is ignored", "", std::nullopt, "/home/u", "/home/u/.local/share/kestrafin-client"},
        {"absolute XDG_DATA_HOME", std::nullopt, "/xdg/data", "/home/u", "/xdg/data/kestrafin-client"},
        {"relative XDG_DATA_HOME is ignored", std::nullopt, "data", "/home/u",
         "/home/u/.local/share/kestrafin-client"},
        {"empty XDG_DATA_HOME is ignored", std::nullopt, "", "/home/u", "/home/u/.local/share/kestrafin-client"},
    };
    // Each case in a child so the test's own environment stays as it was.
    for (const auto& c : cases) {
        std::string out = run_in_child(ChildUser::same, [&] {
            apply("GW_CLIENT_DATA_DIR", c.client_dir);
            apply("XDG_DATA_HOME", c.xdg);
            apply("HOME", c.home);
            return hosts::client_data_dir().string();
        });
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(ClientDataDir, FollowsAChangeOfTheVariableDuringTheRun) {
    std::string out = run_in_child(ChildUser::same, [] {
        ::setenv("GW_CLIENT_DATA_DIR", "/one", 1);
        std::string first = hosts::client_data_dir().string();
        ::setenv("GW_CLIENT_DATA_DIR", "/two", 1);
        // The first path was already copied into a string, so a result cached by the first call
        // would show up here as "/one|/one".
        return first + "|" + hosts::client_data_dir().string();
    });
    EXPECT_EQ(out, "/one|/two");
}

TEST(ClientDataDir, UsesTheAccountDatabaseWithoutHome) {
    std::string out = run_in_child(ChildUser::nobody, [] {
        ::unsetenv("GW_CLIENT_DATA_DIR");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        return hosts::client_data_dir().string();
    });
    // The exact home is known only when the test starts as root; otherwise only the part that
    // client_data_dir() appends to the home is compared.
    if (::geteuid() == 0) {
        EXPECT_EQ(out, "/nonexistent/.local/share/kestrafin-client");
    } else {
        EXPECT_TRUE(out.ends_with("/.local/share/kestrafin-client")) << out;
    }
}

TEST(ClientDataDir, FallsBackToTheCurrentDirectoryWithoutAnyHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without an account entry";
    std::string out = run_in_child(ChildUser::same, [] {
        // The group has to change first, because after setuid gives up root the process may no
        // longer change its group. A failure comes back as text that cannot equal the expected
        // path, so it fails the test.
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) return std::string("setuid failed");
        ::unsetenv("GW_CLIENT_DATA_DIR");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        return hosts::client_data_dir().string();
    });
    EXPECT_EQ(out, "./kestrafin-client");
}

} // namespace
