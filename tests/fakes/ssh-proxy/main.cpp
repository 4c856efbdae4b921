// A stand-in for `gw ssh-proxy --socket <path> <machine id>`: appends its arguments as one
// JSON array line to the file named by FAKE_SSH_PROXY_ARGS (when set), connects to the
// socket, writes the header {"v":1,"host_id":<id>}, reads one reply line, and on
// {"ok":true} splices standard input and output with the socket (its end of input
// half-closes the socket; the socket's end closes standard output). An error reply is
// printed on standard error with status 1.
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const char* record = std::getenv("FAKE_SSH_PROXY_ARGS")) {
        std::ofstream out(record, std::ios::app);
        out << nlohmann::json(args).dump() << "\n";
    }
    if (args.size() != 4 || args[0] != "ssh-proxy" || args[1] != "--socket") {
        std::fprintf(stderr, "usage: gw ssh-proxy --socket <path> <machine id>\n");
        return 2;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, args[2].c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "gw ssh-proxy: cannot connect: %s\n", std::strerror(errno));
        return 1;
    }
    std::string header = nlohmann::json{{"v", 1}, {"host_id", args[3]}}.dump() + "\n";
    if (!write_all(fd, header.data(), header.size())) return 1;
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1) {
        reply += c;
        if (c == '\n') break;
    }
    if (reply != "{\"ok\":true}\n") {
        std::fprintf(stderr, "gw ssh-proxy: %s", reply.empty() ? "no reply\n" : reply.c_str());
        return 1;
    }
    bool in_open = true, sock_open = true;
    char buf[16384];
    while (sock_open) {
        pollfd fds[2] = {{in_open ? 0 : -1, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (in_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) {
                in_open = false;
                ::shutdown(fd, SHUT_WR);
            } else if (!write_all(fd, buf, static_cast<std::size_t>(n))) {
                return 1;
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                sock_open = false;
                ::close(1);
            } else if (!write_all(1, buf, static_cast<std::size_t>(n))) {
                return 1;
            }
        }
    }
    return 0;
}
