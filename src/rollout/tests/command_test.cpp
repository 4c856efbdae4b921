// `update_rollout_admits` through the dispatcher's synchronous road.
#include "rollout/rollout.hpp"

#include <dispatch/testing/fakes.hpp>

#include <gtest/gtest.h>

namespace {

using namespace kestrafin;

// Sends one payload through the dispatcher's synchronous road and hands back the recorded reply,
// so that the tests can compare the decision's JSON text or search a rejection's text. The payload
// moves into the call, and a sink shared with it records the answer. If no reply arrives, the test
// is marked as failed, but a rejection still comes back, so the caller has a value to inspect.
Reply call(nlohmann::json payload) {
    auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
    run_sync_body(std::make_shared<AppServices>(),
                  kestrafin::testing::make_call("update_rollout_admits", std::move(payload), sink),
                  rollout::update_rollout_admits);
    auto reply = sink->wait();
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : Reply{Rejection{nlohmann::json("no reply")}};
}

TEST(UpdateRolloutAdmits, RepliesWithTheDecision) {
    // No expectation here depends on the bucket this process would draw: the calls by hand skip
    // the comparison, and the others carry values that admit every bucket.
    EXPECT_EQ(kestrafin::testing::json_body(call({{"manual", false}})), "true");
    EXPECT_EQ(kestrafin::testing::json_body(call({{"rollout", nullptr}, {"manual", false}})), "true");
    EXPECT_EQ(kestrafin::testing::json_body(call({{"rollout", 0}, {"manual", true}})), "false");
    EXPECT_EQ(kestrafin::testing::json_body(call({{"rollout", 0.001}, {"manual", true}})), "true");
    EXPECT_EQ(kestrafin::testing::json_body(call({{"rollout", 100}, {"manual", false}})), "true");
    // The string "5" is not a number, so it sets no limit.
    EXPECT_EQ(kestrafin::testing::json_body(call({{"rollout", "5"}, {"manual", false}})), "true");
}

TEST(UpdateRolloutAdmits, ManualMustBeABoolean) {
    auto missing = kestrafin::testing::rejection_text(call({{"rollout", 5}}));
    ASSERT_TRUE(missing.has_value());
    EXPECT_NE(missing->find("manual"), std::string::npos);
    auto wrong = kestrafin::testing::rejection_text(call({{"rollout", 5}, {"manual", "yes"}}));
    ASSERT_TRUE(wrong.has_value());
    EXPECT_NE(wrong->find("manual"), std::string::npos);
}

} // namespace
