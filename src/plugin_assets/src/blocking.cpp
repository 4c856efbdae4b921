// The failure text of a blocking task that did not complete.
#include "plugin_assets/blocking.hpp"

namespace plugin_assets {

std::string blocking_failure_text(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("the blocking task failed: ") + e.what();
    } catch (...) {
    }
    return "the blocking task failed";
}

} // namespace plugin_assets
