// The four commands through the dispatcher: with updates off they answer the off report,
// false and null and touch nothing; with updates on, status is answered on the spot and
// failures are bare strings.
#include "web_update/commands.hpp"

#include "web_update/web_updates.hpp"

#include "test_support/temp_dir.hpp"

#include <dispatch/testing/fakes.hpp>

#include <gtest/gtest.h>

namespace web_update {
namespace {

using kestrafin::testing::json_body;
using kestrafin::testing::make_call;
using kestrafin::testing::RecordingSink;
using kestrafin::testing::rejection_text;

// A test calls start once and then call as often as it needs, since call dereferences the
// dispatcher that start puts in place. What start is given decides the behaviour under test:
// switched-off updates, a real Inner, or a null pointer for no state.
class Commands : public ::testing::Test {
protected:
    void start(std::shared_ptr<WebUpdates> updates) {
        kestrafin::CommandRegistry registry;
        // The fatal assertion compiles here because start returns void. The helper call returns a
        // Reply and so has to make do with EXPECT.
        ASSERT_TRUE(register_commands(registry));
        auto states = std::make_shared<kestrafin::testing::MapStates>();
        // A null pointer is not registered, so the states stay without a WebUpdates and the
        // dispatcher has to report the missing state itself.
        if (updates) states->manage(std::move(updates));
        m_dispatcher.emplace(kestrafin::AppServices{std::make_shared<kestrafin::testing::RecordingEvents>(), states},
                             std::move(registry));
    }

    kestrafin::Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                          bool on_the_spot = false) {
        auto sink = std::make_shared<RecordingSink>();
        EXPECT_TRUE(kestrafin::command_dispatch(*m_dispatcher, make_call(name, std::move(args), sink)));
        // The count is read before wait, so the reply must already be in the sink when
        // command_dispatch returns. A reply that came later from another thread would fail here.
        if (on_the_spot) {
            EXPECT_EQ(sink->count(), 1u);
        }
        auto reply = sink->wait();
        EXPECT_TRUE(reply) << name;
        return reply ? *reply : kestrafin::Reply{};
    }

    std::optional<kestrafin::Dispatcher> m_dispatcher;
};

TEST_F(Commands, UpdatesOffAnswerWithoutAnyWork) {
    // empty() is still a managed state, so the commands find it and answer, unlike the null
    // pointer of the last test.
    start(WebUpdates::empty());
    // The replies are compared as text, which fixes the key order and requires an explicit null
    // for a missing value.
    const std::string off = R"({"enabled":false,"version":null,"ready":null,"store":null})";
    EXPECT_EQ(json_body(call("web_update_status", {}, true)), off);
    EXPECT_EQ(json_body(call("web_update_check")), off);
    EXPECT_EQ(json_body(call("web_update_check", {{"manual", true}})), off);
    EXPECT_EQ(json_body(call("web_update_apply")), "false");
    EXPECT_EQ(json_body(call("web_update_booted")), "null");
}

TEST_F(Commands, UpdatesOnReportTheRunningBundleAndFailWithBareText) {
    test_support::TempDir dir;
    Remote remote;
    // Building the client fails, so no request can go out, and the check has to carry this text
    // unchanged to the caller. The admits callback accepts whatever it is given, which leaves the
    // client as the cause of the failure.
    remote.client = [] {
        return std::expected<http::clients::Shared, gw_http::Error>(
            std::unexpected(gw_http::Error{gw_http::Error::Kind::builder, "the client could not be built"}));
    };
    remote.admits = [](const auto&, bool) { return true; };
    auto inner = std::make_shared<Inner>(dir.path() / "store", Stamp{"0.1.10", 1870, "fp"}, "key", std::move(remote));
    start(WebUpdates::with(inner));
    EXPECT_EQ(json_body(call("web_update_status", {}, true)),
              R"({"enabled":true,"version":"0.1.10","ready":null,"store":null})");
    // A null `manual` is accepted and the command gets as far as the client, while the string
    // "yes" on the next line is refused as an argument.
    EXPECT_EQ(rejection_text(call("web_update_check", {{"manual", nullptr}})), "the client could not be built");
    EXPECT_TRUE(rejection_text(call("web_update_check", {{"manual", "yes"}}))->starts_with("invalid args `manual`"));
    EXPECT_EQ(json_body(call("web_update_apply")), "false");
    EXPECT_EQ(json_body(call("web_update_booted")), "null");
    // Neither the failed check nor apply and booted with nothing ready may write the state file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "store" / "state.json"));
}

TEST_F(Commands, AMissingStateIsNamedUpdates) {
    start(nullptr);
    for (const char* name : {"web_update_status", "web_update_check", "web_update_apply", "web_update_booted"})
        EXPECT_EQ(rejection_text(call(name)),
                  std::string("state not managed for field `updates` on command `") + name +
                      "`. You must call `.manage()` before using this command");
}

} // namespace
} // namespace web_update
