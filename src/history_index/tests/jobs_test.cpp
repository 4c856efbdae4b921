// The job channel and the process-wide slot: order, non-blocking sends, jobs dropped
// before the slot is set and after the receiver is gone.
#include "history_index/jobs.hpp"

#include "own_jobs_slot.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace history_index {
namespace {

TEST(JobChannel, DeliversJobsInQueueingOrder) {
    auto [tx, rx] = job_channel();
    EXPECT_TRUE(tx.send(Job::Changed{"m", "s1"}));
    EXPECT_TRUE(tx.send(Job::Clear{}));
    EXPECT_TRUE(tx.send(Job::Forgotten{"m", "s2"}));
    EXPECT_EQ(rx.recv(), Job(Job::Changed{"m", "s1"}));
    EXPECT_EQ(rx.try_recv(), Job(Job::Clear{}));
    EXPECT_EQ(rx.recv(), Job(Job::Forgotten{"m", "s2"}));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(JobChannel, ReceiveWaitsForASenderOnAnotherThread) {
    auto [tx, rx] = job_channel();
    std::thread producer([tx = tx] { (void)tx.send(Job::Catchup{}); });
    EXPECT_EQ(rx.recv(), Job(Job::Catchup{}));
    producer.join();
}

TEST(JobChannel, ReceiveEndsOnceEverySenderIsGone) {
    auto [tx, rx] = job_channel();
    (void)tx.send(Job::Clear{});
    { JobSender gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), Job(Job::Clear{}));
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(JobChannel, SendingAfterTheReceiverIsGoneDropsTheJob) {
    auto [tx, rx] = job_channel();
    { JobReceiver gone = std::move(rx); }
    EXPECT_FALSE(tx.send(Job::Catchup{}));
}

// One test for the whole life of the process-wide slot, which is set once per process
// (here on a slot of the case's own, empty at its start).
TEST(Jobs, AreDroppedBeforeTheSlotIsSetAndAfterTheWriterEnded) {
    testing::OwnJobsSlot own;
    chat_changed("m", "early");  // nobody to take it: nothing happens
    std::optional<JobReceiver> rx;
    {
        auto [tx, receiver] = job_channel();
        ASSERT_TRUE(install_sender(tx));
        rx.emplace(std::move(receiver));
    }
    EXPECT_TRUE(sender_installed());
    auto [other_tx, other_rx] = job_channel();
    EXPECT_FALSE(install_sender(other_tx));

    chat_changed("m", "s");
    chat_forgotten("m", "s");
    send(Job::Clear{});
    EXPECT_EQ(rx->recv(), Job(Job::Changed{"m", "s"}));
    EXPECT_EQ(rx->recv(), Job(Job::Forgotten{"m", "s"}));
    EXPECT_EQ(rx->recv(), Job(Job::Clear{}));
    EXPECT_EQ(rx->try_recv(), std::nullopt);
    EXPECT_EQ(other_rx.try_recv(), std::nullopt);

    rx.reset();  // the writer ended: queueing still returns, the job is dropped
    chat_changed("m", "s");
    send(Job::Catchup{});
}

} // namespace
} // namespace history_index
