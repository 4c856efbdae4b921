// AgentState: the managed state of the browser agent; start-up creates it empty, with
// no agent sessions.
#pragma once

namespace preview::agent {

class AgentState {};

} // namespace preview::agent
