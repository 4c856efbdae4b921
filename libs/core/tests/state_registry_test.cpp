// Contract of the managed-state registry: one value per type, refusal of a second one,
// lookups of missing types with the dispatcher's text.
#include "core/state_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A plain copyable state, which the tests hand over by value as well as through a shared_ptr.
struct Account {
    std::string name;
};
struct Gateway {
    std::mutex mutex;  // states are often neither copyable nor movable
    int machines = 0;
};

TEST(StateRegistry, EachTypeHasItsOwnSharedInstance) {
    core::StateRegistry registry;
    ASSERT_TRUE(registry.manage(Account{"first"}));
    auto gateway = std::make_shared<Gateway>();
    // A shared_ptr is registered under the type it points to, not under the pointer type, so the
    // lookup below asks for Gateway.
    ASSERT_TRUE(registry.manage(gateway));
    EXPECT_EQ(registry.try_get<Account>()->name, "first");
    EXPECT_EQ(registry.try_get<Gateway>(), gateway);
    // Changes the object through the registry and reads it through the test's own pointer; both
    // must reach the same instance.
    registry.try_get<Gateway>()->machines = 3;
    EXPECT_EQ(gateway->machines, 3);
    EXPECT_EQ(registry.try_get<Account>(), registry.try_get<Account>());
}

TEST(StateRegistry, RefusesASecondValueOfTheSameTypeAndKeepsTheFirst) {
    core::StateRegistry registry;
    ASSERT_TRUE(registry.manage(Account{"first"}));
    EXPECT_FALSE(registry.manage(Account{"second"}));
    // The form of the argument makes no difference: a shared_ptr<Account> competes for the same
    // place as an Account given by value.
    EXPECT_FALSE(registry.manage(std::make_shared<Account>(Account{"third"})));
    EXPECT_EQ(registry.try_get<Account>()->name, "first");
}

TEST(StateRegistry, LookupOfAMissingTypeFailsWithTheCommandsText) {
    core::StateRegistry registry;
    ASSERT_TRUE(registry.manage(Account{"a"}));
    // An absent type is a null pointer from try_get, but an error with a text from get.
    EXPECT_EQ(registry.try_get<Gateway>(), nullptr);
    EXPECT_FALSE(registry.is_managed<Gateway>());
    auto missing = registry.get<Gateway>("manager", "gw_request");
    ASSERT_FALSE(missing.has_value());
    // The two names passed to get are put into the message, the field first and then the command;
    // the wording is compared exactly, so any change to it shows up here.
    EXPECT_EQ(missing.error().text(),
              "state not managed for field `manager` on command `gw_request`. You must call `.manage()` before "
              "using this command");
    auto present = registry.get<Account>("manager", "account_status");
    ASSERT_TRUE(present.has_value());
    // The result is an expected that holds a pointer, hence the two steps to reach the value.
    EXPECT_EQ((*present)->name, "a");
}

TEST(StateRegistry, ConcurrentRegistrationsOfOneTypeLetExactlyOneIn) {
    core::StateRegistry registry;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // `i` is copied because the loop changes it while the threads run; the registry and the
        // counter are shared by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, i] {
            if (registry.manage(Account{std::to_string(i)})) ++accepted;
            (void)registry.try_get<Account>();
        });
    }
    // After the joins every attempt has finished, so the count is final: one of the eight got in
    // and seven were refused.
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_TRUE(registry.is_managed<Account>());
}

} // namespace
