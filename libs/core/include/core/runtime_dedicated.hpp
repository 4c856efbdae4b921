// Contexts with a thread of their own, next to the process-wide runtime (see runtime.hpp)
// and ended with it (see runtime_shutdown.hpp).
#pragma once

#include <asio/io_context.hpp>

#include <memory>

namespace core::runtime {

// An io_context run by one thread of its own, for I/O that cannot afford a hand-off between
// the workers at every step (a socket read in bursts, its timers and the strand that
// handles both, all on one thread). The thread runs while a copy of the returned pointer
// exists or work is left on the context, and `shutdown` stops and joins it with the
// workers. Whatever is bound to the context (I/O objects, strands, posts) must keep a copy
// while it may still be used.
std::shared_ptr<asio::io_context> dedicated_context();

} // namespace core::runtime
