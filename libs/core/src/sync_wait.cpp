// Texts of the async primitives' failures.
#include "core/sync_wait.hpp"

namespace core {

std::string_view message(WaitError error) {
    switch (error) {
    case WaitError::cancelled:
        return "the wait was cancelled";
    case WaitError::closed:
        return "channel closed";
    case WaitError::full:
        return "channel full";
    case WaitError::empty:
        return "channel empty";
    }
    // Reached only by a value outside the enumerators, since each case above returns; it keeps the
    // function from ending without a result.
    return "channel closed";
}

} // namespace core
