// Process entry: the process-level set-up that must happen before anything else, then run.
#include "kestrafin/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Reopens any closed standard descriptor on /dev/null so that later files never land on
// 0, 1 or 2 by accident.
void reopen_closed_std_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    reopen_closed_std_fds();
    try {
        kestrafin::run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrafin: fatal: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kestrafin: fatal: unknown exception\n");
    }
    std::fflush(stderr);
    std::_Exit(101);
}
