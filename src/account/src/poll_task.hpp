// The control block behind a PollTask: the strand the polling task runs on and the
// cancellation signal bound to it.
#pragma once

#include "account/state.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include <atomic>
#include <memory>

namespace account {

struct PollTask::Control : std::enable_shared_from_this<PollTask::Control> {
    explicit Control(asio::any_io_executor task_strand) : strand(std::move(task_strand)) {}

    // Marks the task stopped and cancels whatever it waits for; a task that wakes checks
    // `aborted` before it changes anything.
    void abort();

    asio::any_io_executor strand;
    asio::cancellation_signal signal;
    std::atomic<bool> aborted{false};
};

} // namespace account
