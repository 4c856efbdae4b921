// A program that listens where it is told and says so, then waits to be stopped.
//
//   port-holder [--ignore-term] <address> <port> [<address> <port> ...]
//
// Each address is an IPv4 or IPv6 literal (IPv6 sockets are IPv6 only); port 0 lets the
// system choose. Once every socket listens it prints "ready" and the bound ports, one
// line, then waits: SIGTERM ends it unless --ignore-term was given (SIGKILL always does).
// A bind failure prints "failed <address> <port> <errno>" and exits with status 2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--ignore-term") == 0) {
        ::signal(SIGTERM, SIG_IGN);
        ++i;
    }
    std::vector<int> ports;
    for (; i + 1 < argc; i += 2) {
        const char* address = argv[i];
        const int port = std::atoi(argv[i + 1]);
        sockaddr_storage s{};
        socklen_t len = 0;
        int fd = -1;
        if (std::strchr(address, ':')) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<std::uint16_t>(port));
            if (::inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return 2;
            len = sizeof *a;
            fd = ::socket(AF_INET6, SOCK_STREAM, 0);
            int on = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<std::uint16_t>(port));
            if (::inet_pton(AF_INET, address, &a->sin_addr) != 1) return 2;
            len = sizeof *a;
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
        }
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0 || ::listen(fd, 4) != 0) {
            std::printf("failed %s %d %d\n", address, port, errno);
            std::fflush(stdout);
            return 2;
        }
        len = sizeof s;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        ports.push_back(s.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port));
    }
    std::string line = "ready";
    for (int p : ports) line += " " + std::to_string(p);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
