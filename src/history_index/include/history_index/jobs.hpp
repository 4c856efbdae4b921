// The index writer's job queue: the four kinds of work that other parts of the program
// hand to the thread "history-index", the unbounded channel that carries them, and the
// process-wide slot `JOBS` holding its sending end. Queueing never blocks and never
// reports failure; until the writer thread exists every job is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace history_index {

// One unit of work for the writer thread, of one of four kinds.
struct Job {
    // Re-index one chat from its local copy, or remove it when the copy is gone.
    struct Changed {
        std::string host_id;
        std::string session_id;
        bool operator==(const Changed&) const = default;
    };
    // Remove one chat and its texts.
    struct Forgotten {
        std::string host_id;
        std::string session_id;
        bool operator==(const Forgotten&) const = default;
    };
    // Empty the index.
    struct Clear {
        bool operator==(const Clear&) const = default;
    };
    // Bring every chat up to date with the copies on disk.
    struct Catchup {
        bool operator==(const Catchup&) const = default;
    };

    Job(Changed job) : kind(std::move(job)) {}
    Job(Forgotten job) : kind(std::move(job)) {}
    Job(Clear job) : kind(job) {}
    Job(Catchup job) : kind(job) {}
    bool operator==(const Job&) const = default;

    std::variant<Changed, Forgotten, Clear, Catchup> kind;
};

namespace detail {
struct Channel;
}

// The sending end: copies share one channel. Sending to a channel whose receiver is gone
// drops the job.
class JobSender {
public:
    explicit JobSender(std::shared_ptr<detail::Channel> channel);
    JobSender(const JobSender& other);
    JobSender& operator=(const JobSender& other);
    JobSender(JobSender&& other) noexcept = default;
    JobSender& operator=(JobSender&& other) noexcept;
    ~JobSender();
    // False when the job was dropped because nobody receives any more.
    bool send(Job job) const;

private:
    void release();
    std::shared_ptr<detail::Channel> m_channel;
};

// The receiving end, owned by one thread. Dropping it makes later sends drop their jobs.
class JobReceiver {
public:
    explicit JobReceiver(std::shared_ptr<detail::Channel> channel) : m_channel(std::move(channel)) {}
    JobReceiver(JobReceiver&&) noexcept = default;
    JobReceiver& operator=(JobReceiver&&) noexcept = default;
    JobReceiver(const JobReceiver&) = delete;
    JobReceiver& operator=(const JobReceiver&) = delete;
    ~JobReceiver();
    // The next job in queueing order, waiting as long as it takes; none once every
    // sending end is gone and the queue is empty.
    std::optional<Job> recv();
    // The next job if one is waiting, without blocking.
    std::optional<Job> try_recv();

private:
    std::shared_ptr<detail::Channel> m_channel;
};

// A new unbounded, multi-producer, single-consumer channel.
std::pair<JobSender, JobReceiver> job_channel();

// `JOBS`: puts the sending end into the process-wide slot. Set once: false (and the
// sender dropped) when it holds one already.
bool install_sender(JobSender sender);

namespace detail {
// The slot behind `JOBS`. Only the functions here touch it; its declaration is here so
// that the tests of the writer can give each case a slot of its own.
struct JobsSlot {
    std::mutex mutex;
    std::optional<JobSender> sender;
};
JobsSlot& jobs_slot();
} // namespace detail
// Whether the slot has been set.
bool sender_installed();

// Queues a job for the writer thread; dropped silently when the slot was never set or the
// writer has ended. Any thread, never blocks.
void send(Job job);
void chat_changed(std::string_view host_id, std::string_view session_id);
void chat_forgotten(std::string_view host_id, std::string_view session_id);

} // namespace history_index
