// Second launch across processes on a private session bus: the second process hands its
// command line to the first and exits 0; the first brings "main" forward and receives the
// link as a "deep-link" event. Without a bus both run alone.
#include "fake_session_bus/session_bus.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using fake_session_bus::Child;
using fake_session_bus::PrivateBus;
using Env = std::map<std::string, std::optional<std::string>>;

const char* const k_probe = KF_SINGLE_INSTANCE_PROBE;

Env bus_env(const PrivateBus& bus, const std::string& id) {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"KF_PROBE_IDENTIFIER", id}};
}

// Reads lines until one equals `wanted`; false when the output ends first.
bool read_until(Child& child, const std::string& wanted, std::vector<std::string>* seen = nullptr) {
    while (auto line = child.read_line()) {
        if (seen) seen->push_back(*line);
        if (*line == wanted) return true;
    }
    return false;
}

TEST(SecondLaunch, HandsTheLinkToTheRunningInstanceAndExitsZero) {
    PrivateBus bus;
    Child first({k_probe}, bus_env(bus, "dev.kestrafin.second-launch"));
    ASSERT_EQ(first.read_line(), "primary");
    ASSERT_EQ(first.read_line(), "ready");

    Child second({k_probe, "kestrafin://plugin/acme.tool/open?x=1"}, bus_env(bus, "dev.kestrafin.second-launch"));
    EXPECT_EQ(second.read_line(), "handed over");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second.read_line(), std::nullopt) << "the second process started nothing after the hand-over";

    std::vector<std::string> lines;
    for (int i = 0; i < 5; ++i) {
        auto line = first.read_line();
        ASSERT_TRUE(line.has_value());
        lines.push_back(*line);
    }
    // The event comes from the service's thread; the page's take (posted by the event) and
    // the window requests run on the main thread, the hand-over first.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "event deep-link null"), lines.end());
    std::vector<std::string> main_thread;
    for (auto& l : lines)
        if (l != "event deep-link null") main_thread.push_back(l);
    ASSERT_EQ(main_thread.size(), 4u);
    EXPECT_TRUE(main_thread[0].starts_with("take [{")) << main_thread[0];
    EXPECT_NE(main_thread[0].find(R"("pluginId":"acme.tool","path":"open","segments":["open"],"query":{"x":"1"})"),
              std::string::npos)
        << main_thread[0];
    EXPECT_EQ(main_thread[1], "window unminimize main");
    EXPECT_EQ(main_thread[2], "window show main");
    EXPECT_EQ(main_thread[3], "window focus main");

    first.close_stdin();
    EXPECT_TRUE(read_until(first, "released"));
    EXPECT_EQ(first.wait(), 0);
}

TEST(SecondLaunch, OtherArgumentsOnlyBringTheWindowForward) {
    PrivateBus bus;
    Child first({k_probe}, bus_env(bus, "dev.kestrafin.no-link"));
    ASSERT_EQ(first.read_line(), "primary");
    ASSERT_EQ(first.read_line(), "ready");
    for (std::vector<std::string> argv : {std::vector<std::string>{k_probe, "https://example.com/"},
                                          std::vector<std::string>{k_probe, "kestrafin://plugin/a.b", "extra"}}) {
        Child second(argv, bus_env(bus, "dev.kestrafin.no-link"));
        EXPECT_EQ(second.wait(), 0);
        EXPECT_EQ(first.read_line(), "window unminimize main");
        EXPECT_EQ(first.read_line(), "window show main");
        EXPECT_EQ(first.read_line(), "window focus main");
    }
    first.close_stdin();
    EXPECT_EQ(first.read_line(), "released");
}

// D-Bus strings must be UTF-8: a second launch from a folder named in Latin-1, with an
// argument in Latin-1, still hands over (with the bad bytes replaced) and exits 0.
TEST(SecondLaunch, AFolderAndAnArgumentThatAreNotUtf8StillRaiseTheFirstWindow) {
    PrivateBus bus;
    Child first({k_probe}, bus_env(bus, "dev.kestrafin.latin1"));
    ASSERT_EQ(first.read_line(), "primary");
    ASSERT_EQ(first.read_line(), "ready");
    test_support::TempDir dir;
    const std::filesystem::path folder = dir / "caf\xe9";
    std::filesystem::create_directory(folder);
    Child second({k_probe, "r\xe9sum\xe9.txt"}, bus_env(bus, "dev.kestrafin.latin1"), folder);
    EXPECT_EQ(second.read_line(), "handed over");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(first.read_line(), "window unminimize main");
    EXPECT_EQ(first.read_line(), "window show main");
    EXPECT_EQ(first.read_line(), "window focus main");
    first.close_stdin();
    EXPECT_TRUE(read_until(first, "released"));
}

TEST(SecondLaunch, NameIsReleasedAtExit) {
    PrivateBus bus;
    {
        Child first({k_probe}, bus_env(bus, "dev.kestrafin.release"));
        ASSERT_EQ(first.read_line(), "primary");
        first.close_stdin();
        EXPECT_TRUE(read_until(first, "released"));
        EXPECT_EQ(first.wait(), 0);
    }
    Child next({k_probe}, bus_env(bus, "dev.kestrafin.release"));
    EXPECT_EQ(next.read_line(), "primary");
}

TEST(SecondLaunch, WithoutABusEachLaunchRunsAlone) {
    test_support::TempDir runtime;
    Env env{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.path().string()}};
    Child first({k_probe}, env);
    Child second({k_probe, "kestrafin://plugin/a.b"}, env);
    EXPECT_EQ(first.read_line(), "alone");
    EXPECT_EQ(second.read_line(), "alone");
    EXPECT_EQ(second.read_line(), "event deep-link null") << "the launch link is its own";
}

} // namespace
