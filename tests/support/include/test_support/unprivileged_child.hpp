// Runs a piece of a test in a forked child, optionally after dropping to the "nobody"
// user, so that permission failures can be provoked even when the suite runs as root.
#pragma once

#include "test_support/forked.hpp"

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace test_support {

inline constexpr uid_t k_nobody = 65534;

enum class ChildUser { same, nobody };

// Runs `body` in a child process and returns the text it returned. With ChildUser::nobody
// a root parent's child switches to uid/gid 65534 first (a non-root parent is already
// unprivileged and stays as it is). Throws if the child cannot be run or dies.
inline std::string run_in_child(ChildUser user, const std::function<std::string()>& body) {
    auto done = run_forked([&](std::string& out) {
        if (user == ChildUser::nobody && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(k_nobody) != 0 || ::setuid(k_nobody) != 0)) {
            out = "cannot drop privileges";
            return 3;
        }
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
            return 2;
        }
        return 0;
    });
    if (!WIFEXITED(done.status) || WEXITSTATUS(done.status) != 0) throw std::runtime_error("child failed: " + done.text);
    return done.text;
}

} // namespace test_support
