// A JOBS slot of one case's own: the process-wide slot is set once per process, by
// whichever case comes first, so a case that needs to see what lands in it (or that it is
// still empty) empties it for its run and puts back what it held when it ends.
#pragma once

#include "history_index/jobs.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace history_index::testing {

class OwnJobsSlot {
public:
    // Empty while the case runs; with `fresh`, set to a channel whose receiver the case holds.
    explicit OwnJobsSlot(bool fresh = false) {
        std::lock_guard lock(detail::jobs_slot().mutex);
        m_saved = std::exchange(detail::jobs_slot().sender, std::nullopt);
        if (fresh) {
            auto [tx, rx] = job_channel();
            detail::jobs_slot().sender.emplace(std::move(tx));
            m_rx.emplace(std::move(rx));
        }
    }
    ~OwnJobsSlot() {
        std::lock_guard lock(detail::jobs_slot().mutex);
        detail::jobs_slot().sender = std::move(m_saved);
    }
    OwnJobsSlot(const OwnJobsSlot&) = delete;
    OwnJobsSlot& operator=(const OwnJobsSlot&) = delete;

    // The receiver of a fresh slot.
    JobReceiver& receiver() { return *m_rx; }

private:
    std::optional<JobSender> m_saved;
    std::optional<JobReceiver> m_rx;
};

} // namespace history_index::testing
