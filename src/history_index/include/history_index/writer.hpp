// The index writer thread "history-index": the only writer of the index. `start` makes the
// job channel and the thread (once per process); `writer` is the thread's loop, which
// opens the database, runs one job at a time and rebuilds a damaged database; `run` is one
// job; `catchup` brings every chat up to date with the copies on disk, running jobs that
// arrive meanwhile between two chats.
#pragma once

#include "history_index/jobs.hpp"
#include "history_index/sqlite.hpp"
#include "history_index/timing.hpp"

#include <functional>

namespace history_index {

// Creates the channel, puts its sender into JOBS, starts the thread and queues Job::Catchup.
// A second call does nothing.
void start();

// What the loop calls to run a job; tests put a seam here.
using RunJob = std::function<IndexResult<void>(Connection&, Job, JobReceiver&)>;

// The thread body: returns when it gives up on opening the index or every sender is gone.
void writer(JobReceiver receiver, RunJob run_job = {});

[[nodiscard]] IndexResult<void> run(Connection& db, Job job, JobReceiver& receiver, const Timing& timing = {});
[[nodiscard]] IndexResult<void> catchup(Connection& db, JobReceiver& receiver, const Timing& timing = {});

} // namespace history_index
