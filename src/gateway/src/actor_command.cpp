// Subscription table helpers.
#include "gateway/actor_command.hpp"

namespace gateway {

// Erases entries bound to a different page; entries without a page stay.
void keep_only_page(AttachTable& table, const std::string& page) {
    std::erase_if(table, [&](const auto& entry) { return entry.second.page && *entry.second.page != page; });
}

} // namespace gateway
