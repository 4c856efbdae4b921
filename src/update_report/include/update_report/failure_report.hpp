// FailureReport: the reporter handle the local daemon's start-up is given. It pairs the
// program's one gateway event sink with the shared LastUpdateFailure; copying it copies
// both references. A failed install or update is emitted through the sink and stored in
// the cell.
#pragma once

#include "gateway/event_sink.hpp"
#include "update_report/last_update_failure.hpp"

#include <memory>

namespace update_report {

struct FailureReport {
    std::shared_ptr<gateway::EventSink> sink;
    LastUpdateFailure last;
};

} // namespace update_report
