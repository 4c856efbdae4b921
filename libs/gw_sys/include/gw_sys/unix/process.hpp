// Process trees and program lookup: a child that leads its own session and process group
// can be signalled together with every descendant it started, and programs are found
// along a search path the way a shell finds a command.
#pragma once

#include "gw_process/command.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace gw_sys::unix::process {

// Why a child could not be adopted into a Tree (kind "other").
struct TreeError {
    std::string message;
    const std::string& text() const { return message; }
    bool operator==(const TreeError&) const = default;
};

// The new-session step: the child calls setsid before its program runs, so it leads a new
// session and a process group whose id is its process id. Starting fails with the
// system's error if setsid fails.
gw_process::Command& new_session(gw_process::Command& command);

// A started child that leads its own process group, and with it every descendant that
// stayed in the group. It does not own the child's handle; it keeps the child unreaped
// while it lives, so the group id it signals can never belong to someone else. May be
// shared between threads.
class Tree {
public:
    // Fails with "the process exited before it could be adopted" when the handle has
    // already collected the exit status, or "pid out of range".
    [[nodiscard]] static std::expected<Tree, TreeError> adopt(const gw_process::Child& child);

    // The tree moved from signals nothing afterwards (group id 0).
    Tree(Tree&& other) noexcept;
    Tree& operator=(Tree&&) = delete;

    std::int32_t group_id() const { return m_group_id; }
    // SIGTERM to the whole group, on every call.
    void terminate() const;
    // SIGKILL to the whole group, only on the first call; true when this call sent it.
    bool kill() const;

private:
    Tree(std::int32_t group_id, std::shared_ptr<const void> hold) : m_group_id(group_id), m_hold(std::move(hold)) {}
    std::int32_t m_group_id;
    mutable std::atomic<bool> m_killed{false};
    std::shared_ptr<const void> m_hold;
};

// SIGKILL to the process group of `pid`; an id of zero or less does nothing. The outcome
// is not reported (a group that is gone is a silent no-op).
void kill_tree(std::int32_t pid);

// The first executable candidate for `name` along `search_path` (a PATH value split at
// ":", where an empty entry is the current directory), or nothing.
[[nodiscard]] std::optional<std::string> resolve_program(const std::string& name, const std::string& search_path);

} // namespace gw_sys::unix::process
