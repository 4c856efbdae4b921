// The job channel (a mutex-guarded queue with a condition variable) and the `JOBS` slot.
#include "history_index/jobs.hpp"

namespace history_index {

namespace detail {
// Carries jobs from any number of sender threads to one receiver, first in, first out, with all
// channel state guarded by its mutex. Each JobSender holding the channel counts in senders, which
// tells recv when no more jobs can come; receiver_alive tells send when nobody will take them. One
// sender sits in the process-wide slot, and chat_changed and chat_forgotten queue through it.
struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
} // namespace detail

JobSender::JobSender(std::shared_ptr<detail::Channel> channel) : m_channel(std::move(channel)) {
    std::lock_guard lock(m_channel->mutex);
    ++m_channel->senders;
}

JobSender::JobSender(const JobSender& other) : m_channel(other.m_channel) {
    if (!m_channel) return;
    std::lock_guard lock(m_channel->mutex);
    ++m_channel->senders;
}

JobSender& JobSender::operator=(const JobSender& other) {
    if (this == &other) return *this;
    JobSender copy(other);
    return *this = std::move(copy);
}

// The old channel is released first, so its count drops. The moved-from sender holds no channel,
// and its destructor then leaves the count alone.
JobSender& JobSender::operator=(JobSender&& other) noexcept {
    if (this == &other) return *this;
    release();
    m_channel = std::move(other.m_channel);
    return *this;
}

JobSender::~JobSender() { release(); }

// The receiver must be woken here: if this was the last sender, recv would otherwise wait for
// good.
void JobSender::release() {
    if (!m_channel) return;
    {
        std::lock_guard lock(m_channel->mutex);
        --m_channel->senders;
    }
    m_channel->ready.notify_all();
    m_channel.reset();
}

bool JobSender::send(Job job) const {
    if (!m_channel) return false;
    {
        std::lock_guard lock(m_channel->mutex);
        if (!m_channel->receiver_alive) return false;
        m_channel->queue.push_back(std::move(job));
    }
    m_channel->ready.notify_one();
    return true;
}

JobReceiver::~JobReceiver() {
    if (!m_channel) return;
    std::lock_guard lock(m_channel->mutex);
    m_channel->receiver_alive = false;
    m_channel->queue.clear();
}

// Jobs still queued are handed out even after the last sender has gone; none is returned only once
// the queue is empty too.
std::optional<Job> JobReceiver::recv() {
    std::unique_lock lock(m_channel->mutex);
    m_channel->ready.wait(lock, [&] { return !m_channel->queue.empty() || m_channel->senders == 0; });
    if (m_channel->queue.empty()) return std::nullopt;
    Job job = std::move(m_channel->queue.front());
    m_channel->queue.pop_front();
    return job;
}

// An empty result doesn't tell an idle channel from a closed one.
std::optional<Job> JobReceiver::try_recv() {
    std::lock_guard lock(m_channel->mutex);
    if (m_channel->queue.empty()) return std::nullopt;
    Job job = std::move(m_channel->queue.front());
    m_channel->queue.pop_front();
    return job;
}

// The sender is counted on construction, so the receiver never starts out seeing zero senders and
// taking the channel for closed.
std::pair<JobSender, JobReceiver> job_channel() {
    auto channel = std::make_shared<detail::Channel>();
    return {JobSender(channel), JobReceiver(channel)};
}

// Never destroyed: senders may queue from threads that outlive static destruction.
detail::JobsSlot& detail::jobs_slot() {
    static JobsSlot* slot = new JobsSlot();
    return *slot;
}

namespace {

detail::JobsSlot& JOBS() { return detail::jobs_slot(); }

} // namespace

bool install_sender(JobSender sender) {
    std::lock_guard lock(JOBS().mutex);
    if (JOBS().sender) return false;
    JOBS().sender.emplace(std::move(sender));
    return true;
}

bool sender_installed() {
    std::lock_guard lock(JOBS().mutex);
    return JOBS().sender.has_value();
}

// A job sent before a sender is installed is dropped. The slot's mutex is held while the channel's
// is taken, so code holding the channel's mutex must not reach for the slot.
void send(Job job) {
    std::lock_guard lock(JOBS().mutex);
    if (!JOBS().sender) return;
    (void)JOBS().sender->send(std::move(job));
}

void chat_changed(std::string_view host_id, std::string_view session_id) {
    send(Job::Changed{std::string(host_id), std::string(session_id)});
}

void chat_forgotten(std::string_view host_id, std::string_view session_id) {
    send(Job::Forgotten{std::string(host_id), std::string(session_id)});
}

} // namespace history_index
