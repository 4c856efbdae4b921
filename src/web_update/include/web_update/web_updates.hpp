// WebUpdates: the web-bundle update state. Start-up manages it in its empty form, which
// holds no update state: the web-bundle update status reads "enabled" false.
#pragma once

#include <memory>

namespace web_update {

class WebUpdates {
public:
    static std::shared_ptr<WebUpdates> empty() { return std::make_shared<WebUpdates>(); }
    // The empty form never updates the web build.
    bool enabled() const { return false; }
};

} // namespace web_update
