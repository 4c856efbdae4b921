// plugin_assets::blocking: the closure's value or error text, and the failure's text when
// the closure does not complete.
#include "plugin_assets/blocking.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using Result = std::expected<int, std::string>;

asio::awaitable<Result> run(std::function<Result()> job) { co_return co_await plugin_assets::blocking(std::move(job)); }

TEST(Blocking, GivesTheClosuresResultFromAnotherThread) {
    // The calling thread's id is captured so the job can compare it with its own; running on the
    // caller would give an error instead of 7 and fail the comparison.
    const auto caller = std::this_thread::get_id();
    EXPECT_EQ(core::runtime::block_on(run([caller]() -> Result {
                  if (std::this_thread::get_id() == caller) return std::unexpected(std::string("ran on the caller"));
                  return 7;
              })),
              Result(7));
    // An error the job returns comes back word for word, with no prefix added.
    EXPECT_EQ(core::runtime::block_on(run([]() -> Result { return std::unexpected(std::string("store text")); })),
              Result(std::unexpected(std::string("store text"))));
}

TEST(Blocking, AClosureThatThrowsGivesTheFailuresText) {
    EXPECT_EQ(core::runtime::block_on(run([]() -> Result { throw std::runtime_error("boom"); })),
              Result(std::unexpected(std::string("the blocking task failed: boom"))));
    // An int carries no what() text, so the message ends without the colon and detail that the
    // runtime_error gets above.
    EXPECT_EQ(core::runtime::block_on(run([]() -> Result { throw 5; })),
              Result(std::unexpected(std::string("the blocking task failed"))));
}

} // namespace
