// Runs a piece of a test in a forked child, optionally after dropping to the "nobody"
// user, so that permission failures can be provoked even when the suite runs as root.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        int code = 0;
        if (user == ChildUser::nobody && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(k_nobody) != 0 || ::setuid(k_nobody) != 0)) {
            out = "cannot drop privileges";
            code = 3;
        } else {
            try {
                out = body();
            } catch (const std::exception& e) {
                out = std::string("exception: ") + e.what();
                code = 2;
            }
        }
        const char* p = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed: " + text);
    return text;
}

} // namespace test_support
