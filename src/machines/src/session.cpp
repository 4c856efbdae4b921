// The one machines session of the process.
#include "machines/session.hpp"

namespace machines::session {

Guarded& SESSION() {
    static Guarded* session = new Guarded();  // lives for the process
    return *session;
}

} // namespace machines::session
