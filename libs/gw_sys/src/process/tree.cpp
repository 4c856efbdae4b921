// Group signals for children that lead their own process group.
#include "gw_sys/unix/process.hpp"

#include <signal.h>

#include <limits>
#include <utility>

namespace gw_sys::unix::process {

gw_process::Command& new_session(gw_process::Command& command) { return command.new_session(true); }

std::expected<Tree, TreeError> Tree::adopt(const gw_process::Child& child) {
    auto pid = child.id();
    if (!pid) return std::unexpected(TreeError{"the process exited before it could be adopted"});
    if (*pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(TreeError{"pid out of range"});
    return Tree(static_cast<std::int32_t>(*pid), child.reap_hold());
}

// The moved-from tree keeps no group: its id could be reused by another process once the
// new owner lets the child go, and a group id of 0 would mean the caller's own group.
Tree::Tree(Tree&& other) noexcept
    : m_group_id(std::exchange(other.m_group_id, 0)),
      m_killed(other.m_killed.exchange(true)),
      m_hold(std::move(other.m_hold)) {}

void Tree::terminate() const {
    if (m_group_id > 0) ::kill(-m_group_id, SIGTERM);
}

bool Tree::kill() const {
    if (m_group_id <= 0 || m_killed.exchange(true)) return false;
    ::kill(-m_group_id, SIGKILL);
    return true;
}

void kill_tree(std::int32_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
}

} // namespace gw_sys::unix::process
