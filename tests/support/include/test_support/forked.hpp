// A piece of a test run in a forked child process, with the text it hands back to the
// parent through a pipe: the one mechanism behind the children that drop privileges and
// the ones that are stopped after a time limit.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

namespace test_support {

struct Forked {
    int status = 0;    // as waitpid gives it
    std::string text;  // what the child handed back
};

// Forks; the child runs `child`, which fills the text to hand back and returns the exit
// code, and ends there. The parent reads the text until the child closes the pipe and waits
// for it. Throws if the child cannot be started.
inline Forked run_forked(const std::function<int(std::string& out)>& child) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        const int code = child(out);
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
    Forked done;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done.text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    while (::waitpid(pid, &done.status, 0) < 0 && errno == EINTR) {
    }
    return done;
}

} // namespace test_support
