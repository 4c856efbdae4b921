// The operations' own rules that need no page: wait's pause length.
#include "preview/agent/operations.hpp"

#include <gtest/gtest.h>

namespace preview::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(AgentWaitPause, MsIsANonNegativeIntegerCappedAtThirtySeconds) {
    struct Case {
        json args;
        std::chrono::milliseconds pause;
    };
    const Case cases[] = {
        {json::object(), 1000ms},
        {json{{"ms", 0}}, 0ms},
        {json{{"ms", 250}}, 250ms},
        {json{{"ms", 30000}}, 30000ms},
        {json{{"ms", 60000}}, 30000ms},
        {json{{"ms", 18446744073709551615u}}, 30000ms},
        {json{{"ms", -5}}, 1000ms},
        {json{{"ms", 2.5}}, 1000ms},
        {json{{"ms", 2.0}}, 1000ms},
        {json{{"ms", "500"}}, 1000ms},
        {json{{"ms", nullptr}}, 1000ms},
    };
    for (const Case& c : cases) EXPECT_EQ(pause_of(c.args), c.pause) << c.args.dump();
}

} // namespace
} // namespace preview::agent
