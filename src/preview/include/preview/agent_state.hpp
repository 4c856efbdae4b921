// AgentState: the managed state of the browser agent, created empty at start-up and
// shared for the whole run. One plain lock guards its four tables; it is held only while
// a table is looked at or changed, never across a wait for a lane, an operation, a page
// or an event. Nothing of it is stored on disk.
#pragma once

#include "core/handoff_mutex.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace preview::agent {

// The request lane of one chat session: a lock handed on in the order of arrival, and
// the number of admitted requests that have not ended yet (the holder included), which
// the state's lock guards. A lane is in `lanes` while that number is above zero.
struct Lane {
    core::HandOffMutex lock;
    std::size_t count = 0;
};

class AgentState {
public:
    std::mutex mutex;
    // Machine id -> the chat session the page has in front on that machine, or none.
    std::map<std::string, std::optional<std::string>, std::less<>> focus;
    // Chat session id -> its request lane.
    std::map<std::string, std::shared_ptr<Lane>, std::less<>> lanes;
    // Chat sessions in which the user has taken the browser back.
    std::set<std::string, std::less<>> stopped;
    // Chat sessions whose preview page the agent has opened at least once; only grows.
    std::set<std::string, std::less<>> opened;
};

} // namespace preview::agent
