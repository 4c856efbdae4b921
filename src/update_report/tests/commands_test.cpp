// `last_gateway_update_failure` through the dispatcher: null before any failure, then a
// copy of the newest record with its keys in sorted order.
#include "update_report/commands.hpp"

#include "update_report/last_update_failure.hpp"

#include <dispatch/testing/fakes.hpp>

#include <gtest/gtest.h>

namespace update_report {
namespace {

using kestrafin::testing::json_body;
using kestrafin::testing::make_call;
using kestrafin::testing::RecordingSink;

// Runs the command through a dispatcher built over fake services. The fixture keeps the failure
// handle it put among the managed states, so a test writes through m_failure and reads the reply
// text through call().
class FailureCommand : public ::testing::Test {
protected:
    FailureCommand() {
        kestrafin::CommandRegistry registry;
        EXPECT_TRUE(register_commands(registry));
        auto states = std::make_shared<kestrafin::testing::MapStates>();
        m_failure = states->manage(std::make_shared<LastUpdateFailure>());
        // The registry is moved in here, so the command has to be registered before this point.
        m_dispatcher.emplace(kestrafin::AppServices{std::make_shared<kestrafin::testing::RecordingEvents>(), states},
                             std::move(registry));
    }

    std::optional<std::string> call() {
        auto sink = std::make_shared<RecordingSink>();
        EXPECT_TRUE(kestrafin::command_dispatch(*m_dispatcher, make_call("last_gateway_update_failure",
                                                                         nlohmann::json::object(), sink)));
        EXPECT_EQ(sink->count(), 1u);  // answered on the spot
        // The sink is asked for its reply only once one has been counted; otherwise call returns
        // nullopt, which differs from the text "null".
        return sink->count() ? json_body(*sink->wait()) : std::nullopt;
    }

    std::shared_ptr<LastUpdateFailure> m_failure;
    // Optional because it is emplaced in the constructor body, after the registry and the states
    // are filled.
    std::optional<kestrafin::Dispatcher> m_dispatcher;
};

TEST_F(FailureCommand, NullUntilAFailureThenOnlyTheNewestRecord) {
    EXPECT_EQ(call(), "null");
    // stale_key occurs only in this first record, so its absence from the later reply shows that
    // set replaces and does not merge.
    m_failure->set(nlohmann::json{{"trigger", "provision"}, {"exit_code", nullptr}, {"log_tail", {"a"}},
                                  {"stale_key", true}});
    nlohmann::json second{{"trigger", "upgrade"},   {"log_tail", {"x", "y"}}, {"log_path", "/d/logs/self-update.log"},
                          {"exit_code", 1},         {"command", "gw self-update --from-self --when-idle"},
                          {"at_ms", 1765000000000}};
    m_failure->set(second);
    // The keys were written in another order; nlohmann::json keeps object keys sorted, so the text
    // runs from at_ms to trigger.
    EXPECT_EQ(call(), R"({"at_ms":1765000000000,"command":"gw self-update --from-self --when-idle","exit_code":1,)"
                      R"("log_path":"/d/logs/self-update.log","log_tail":["x","y"],"trigger":"upgrade"})");
    // The reply is a copy: asking twice gives the same record.
    EXPECT_EQ(call(), call());
}

} // namespace
} // namespace update_report
