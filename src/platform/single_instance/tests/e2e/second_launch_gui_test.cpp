// A second launch of the real program on a private session bus hands its link to the
// first instance, whose page then takes it through the real bridge and dispatcher, and
// ends with status 0 without opening a window; without a bus the program runs alone and
// says so.
#include "e2e/program.hpp"
#include "fake_session_bus/session_bus.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The page's deep-link queue, taken until it holds something or the time is up.
nlohmann::json take_links(e2e::Program& program, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        auto taken = program.call("deep_link_take");
        EXPECT_TRUE(taken) << (taken ? "" : taken.error());
        if (!taken) return nlohmann::json();
        EXPECT_TRUE(taken->ok) << taken->error;
        if (!taken->value.empty() || std::chrono::steady_clock::now() > deadline) return taken->value;
        std::this_thread::sleep_for(100ms);
    }
}

// The first instance on a private bus, with the driver for its page.
auto first_instance(const fake_session_bus::PrivateBus& bus) {
    e2e::Options options;
    options.probe = true;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    return e2e::Program::start(options);
}

const std::string k_link = "kestrafin://plugin/acme.tool/open?x=1";

// The second launch ended with status 0 and the first instance's page took its link.
void expect_handed_over(fake_session_bus::Child& second, e2e::Program& first) {
    auto status = second.wait(20s);
    ASSERT_TRUE(status.has_value()) << "the second launch did not end";
    EXPECT_EQ(*status, 0);
    auto links = take_links(first, 10s);
    ASSERT_TRUE(links.is_array()) << links;
    ASSERT_EQ(links.size(), 1u) << links << "\n" << first.output();
    EXPECT_EQ(links[0]["pluginId"], "acme.tool");
    EXPECT_EQ(links[0]["path"], "open");
    EXPECT_EQ(links[0]["query"], nlohmann::json({{"x", "1"}}));
}

TEST(SecondLaunchGui, HandsItsLinkToTheRunningInstanceAndExitsZero) {
    fake_session_bus::PrivateBus bus;
    auto first = first_instance(bus);
    ASSERT_TRUE(first) << first.error();
    fake_session_bus::Child second({KF_PROGRAM_PATH, k_link}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    expect_handed_over(second, *first);
}

// Started from a folder whose name is not UTF-8 (D-Bus strings must be), the second
// launch still hands its link over and ends with status 0.
TEST(SecondLaunchGui, FromAFolderNamedInLatin1ItStillHandsItsLinkOver) {
    fake_session_bus::PrivateBus bus;
    auto first = first_instance(bus);
    ASSERT_TRUE(first) << first.error();
    test_support::TempDir dir;
    const std::filesystem::path folder = dir / "caf\xe9";
    std::filesystem::create_directory(folder);
    fake_session_bus::Child second({KF_PROGRAM_PATH, k_link}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, folder);
    expect_handed_over(second, *first);
}

TEST(SecondLaunchGui, WithoutASessionBusTheInstanceRunsAloneAndSaysSo) {
    e2e::Options options;
    // An empty address is no address, and the program's own runtime directory has no "bus".
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "";
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (program->output().find("no session bus: a second launch won't hand its link to this app") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(program->output().find("no session bus: a second launch won't hand its link to this app"),
              std::string::npos)
        << program->output();
}

} // namespace
