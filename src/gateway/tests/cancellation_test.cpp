// Page request cancellation: cancels before and after the request began, the 60 s and
// 1024-entry limits of early cancels, page registrations, reused keys.
#include "gateway/cancellation.hpp"

#include "gateway_fakes.hpp"

#include "core/runtime.hpp"
#include "core/select.hpp"

#include <test_support/asio.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using gateway::CancellationRegistry;
using gateway::RequestKey;
using gateway_test::FakeClock;

// Each test gets its own registry driven by a fake clock, so expiry is reached by advancing time
// and not by waiting.
class Cancellation : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Must stay declared after the clock: members are initialised in declaration order, and the
    // registry is created from it.
    std::shared_ptr<CancellationRegistry> registry = CancellationRegistry::create(clock, 60s);
};

TEST_F(Cancellation, CancelBeforeTheRequestBeginsStartsItCancelled) {
    registry->cancel({"m", "p", "r1"});
    EXPECT_EQ(registry->early_count(), 1u);
    auto lease = registry->begin("m", "p", "r1");
    EXPECT_TRUE(lease.is_cancelled());
    // Beginning the request used up the remembered cancel, so the count drops from 1 to 0.
    EXPECT_EQ(registry->early_count(), 0u);
    // Every part of the key counts.
    registry->cancel({"m", "p", "r2"});
    auto other_page = registry->begin("m", "q", "r2");
    auto other_host = registry->begin("n", "p", "r2");
    EXPECT_FALSE(other_page.is_cancelled());
    EXPECT_FALSE(other_host.is_cancelled());
    // Each near miss differs from the cancelled key in one part, so neither consumed the entry for
    // r2.
    EXPECT_EQ(registry->early_count(), 1u);
}

TEST_F(Cancellation, CancelWhileRunningWakesTheWaiterAndTheLeaveRemovesTheEntry) {
    auto lease = std::make_unique<gateway::Lease>(registry->begin("m", "p", "r"));
    auto strand = core::runtime::executor();
    auto waiting = test_support::spawn_future(strand, lease->cancelled());
    // Shows that the wait really suspends; without this, a wait that returned at once would also
    // pass.
    EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
    registry->cancel({"m", "p", "r"});
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(registry->early_count(), 0u);
    // Already cancelled: returns at once.
    EXPECT_TRUE(core::runtime::block_on(lease->cancelled()));
    // A cancel leaves the running entry in place; it goes when the lease is destroyed.
    EXPECT_EQ(registry->lease_count(), 1u);
    lease.reset();
    EXPECT_EQ(registry->lease_count(), 0u);
    // A cancel after the request ended is remembered as an early one.
    registry->cancel({"m", "p", "r"});
    EXPECT_EQ(registry->early_count(), 1u);
}

TEST_F(Cancellation, EarlyCancelsExpireAfter60SecondsAtTheNextRecordedCancel) {
    registry->cancel({"m", "p", "old"});
    clock->advance(59s);
    registry->cancel({"m", "p", "younger"});
    EXPECT_EQ(registry->early_count(), 2u);
    // Not yet forgotten: nothing was recorded since it turned 60 s old.
    clock->advance(1s);
    {
        // The entry is now exactly 60 s old but still takes effect, since begin does not check its
        // age. This also consumes it.
        auto still = registry->begin("m", "p", "old");
        EXPECT_TRUE(still.is_cancelled());
    }
    // Recorded afresh, because the block above used up the first one and ended its lease.
    registry->cancel({"m", "p", "old"});
    clock->advance(60s);
    registry->cancel({"m", "p", "new"});
    // At this point "old" is 60 s old and "younger" 61 s; recording "new" dropped both, so an age
    // of exactly 60 s counts as expired.
    EXPECT_EQ(registry->early_count(), 1u);
    auto lease = registry->begin("m", "p", "old");
    EXPECT_FALSE(lease.is_cancelled());
}

TEST_F(Cancellation, AtMost1024EarlyCancelsAndTheOldestGoesFirst) {
    // The inclusive bound records 1025 cancels, r0 to r1024, one over the limit. They span about
    // one second, so only the limit can drop one, not the expiry.
    for (int i = 0; i <= 1024; ++i) {
        registry->cancel({"m", "p", "r" + std::to_string(i)});
        clock->advance(1ms);
    }
    EXPECT_EQ(registry->early_count(), 1024u);
    auto oldest = registry->begin("m", "p", "r0");
    auto next = registry->begin("m", "p", "r1");
    EXPECT_FALSE(oldest.is_cancelled());
    EXPECT_TRUE(next.is_cancelled());
}

TEST_F(Cancellation, RegisteringAPageCancelsOtherPagesRequestsAndLaterOnesOfThem) {
    auto a1 = registry->begin("m", "A", "1");
    auto b1 = registry->begin("m", "B", "1");
    registry->release_other_pages("B");
    EXPECT_TRUE(a1.is_cancelled());
    EXPECT_FALSE(b1.is_cancelled());
    EXPECT_EQ(registry->current_page(), std::optional<std::string>("B"));
    auto a2 = registry->begin("m", "A", "2");
    // The registration outlasts the call: a request of page A begun later starts cancelled without
    // a cancel of its own.
    EXPECT_TRUE(a2.is_cancelled());
    auto b2 = registry->begin("m", "B", "2");
    // Registering the current page again must spare its own running requests.
    registry->release_other_pages("B");
    EXPECT_FALSE(b1.is_cancelled());
    EXPECT_FALSE(b2.is_cancelled());
}

TEST_F(Cancellation, ReusedKeyReachesOnlyTheLaterRequest) {
    auto first = std::make_unique<gateway::Lease>(registry->begin("m", "p", "r"));
    auto second = registry->begin("m", "p", "r");
    registry->cancel({"m", "p", "r"});
    EXPECT_FALSE(first->is_cancelled());
    EXPECT_TRUE(second.is_cancelled());
    first.reset();
    // Both leases share a key, so the earlier one's end must not remove the entry of the later
    // one.
    EXPECT_EQ(registry->lease_count(), 1u);
}

} // namespace
