// A gui test case that CTest runs gets an X server of its own: with
// KF_TEST_PRIVATE_DISPLAY=1 in its environment (a property of every gui case), the program
// starts Xvfb on a free display number before main and points DISPLAY at it. Cases then
// share no window, focus, pointer or screenshot, so they can run side by side instead of
// one at a time on one display. The server is the process's child, killed by the kernel
// once the process has ended, however it ends (PR_SET_PDEATHSIG): not earlier, from a
// static destructor, since GTK and WebKit may still hold their connection to it then and
// would end the process with an error when the server went away.
// Linked into the gui test programs only; listing the tests starts nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr int k_start_limit_ms = 20'000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "private display: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

bool listing_tests() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return args.find("--gtest_list_tests") != std::string::npos;
}

// The server: its display number to descriptor 3, its own chatter to /dev/null.
[[noreturn]] void run_server(int report_fd, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(1);  // the test ended before the line above
    if (report_fd != 3) {
        if (::dup2(report_fd, 3) < 0) std::_Exit(127);
    } else {
        ::fcntl(3, F_SETFD, 0);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    // -noreset: a server resets when its last client leaves, and a client connecting
    // meanwhile is turned away; a case's helpers open and close connections of their own.
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset",
                          nullptr};
    ::execvp("Xvfb", const_cast<char* const*>(argv));
    std::_Exit(127);
}

void start_private_display() {
    const char* wanted = std::getenv("KF_TEST_PRIVATE_DISPLAY");
    if (!wanted || std::strcmp(wanted, "1") != 0 || listing_tests()) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(std::string("pipe: ") + std::strerror(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) run_server(fds[1], parent);
    ::close(fds[1]);

    // Xvfb writes the display number it took, then a newline, once it accepts clients.
    std::string number;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, k_start_limit_ms);
        if (ready == 0) fail("Xvfb did not start within 20 s");
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail(std::string("poll: ") + std::strerror(errno));
        }
        char c = 0;
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Xvfb ended before it took a display (is the xvfb package installed?)");
        if (c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        fail("Xvfb named no display: \"" + number + "\"");
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    // The server checks no cookie; one of another server's would only mislead clients.
    ::unsetenv("XAUTHORITY");
}

// Before main: the display must be in place before the first test, or any static object,
// opens a connection to one.
const bool s_started = (start_private_display(), true);

} // namespace
