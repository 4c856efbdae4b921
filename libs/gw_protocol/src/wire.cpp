// The fixed set of cancellable reads, looked up by length first so that a miss costs
// almost nothing and nothing is allocated.
#include "gw_protocol/wire.hpp"

#include <array>

namespace gw_protocol::wire {
namespace {

constexpr std::array<std::string_view, 35> k_reads = {
    "hello",
    "fs.list", "fs.search", "fs.read_image",
    "session.get", "session.list", "session.items", "session.media", "session.events",
    "session.checkouts",
    "agents.list", "harness.usage", "harness.models", "harness.status",
    "review.list", "review.comment_list",
    "collab.tree", "collab.chats", "collab.links", "collab.agents", "collab.settings",
    "worktree.list", "worktree.diff", "worktree.hidden", "worktree.file_diff",
    "worktree.unattached", "workspace.list",
    "usage.summary", "usage.settings",
    "system.status", "capabilities.get",
    "plugin.receipt", "plugin.provider.query", "plugin.provider.resolve", "plugin.runtime.status",
};

constexpr std::size_t k_max_len = [] {
    std::size_t m = 0;
    for (auto n : k_reads) m = n.size() > m ? n.size() : m;
    return m;
}();

} // namespace

bool is_cancellable_read(std::string_view method) noexcept {
    if (method.size() < 5 || method.size() > k_max_len) return false;
    for (auto name : k_reads) {
        if (name.size() == method.size() && name == method) return true;
    }
    return false;
}

} // namespace gw_protocol::wire
