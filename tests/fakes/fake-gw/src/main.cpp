// The fake-gw executable, for tests in which another program spawns the daemon:
//   fake-gw --version
//   fake-gw serve [--data-dir D] [--script FILE] [--record FILE]
//   fake-gw pipe --data-dir D [--script FILE] [--record FILE]
//   fake-gw self-update [any arguments]
//   fake-gw p2p --enable [--relay-url URL] [--data-dir D]
//   fake-gw service install
// The data directory defaults to GW_DATA_DIR; the script and the recording file may come
// from FAKE_GW_SCRIPT and FAKE_GW_RECORD instead of the options. When FAKE_GW_INVOCATIONS
// names a file, every run first appends its arguments to it as one JSON array line.
//
// Built twice. `fake-gw` runs the pipe mode and --version itself and links no peer-to-peer
// code, so that the process an ssh route starts for each connection comes up fast; for
// every other mode it runs `fake-gw-full` (FAKE_GW_FULL_EXE) in its place, with the same
// arguments, environment and process id.
#include "fake_gw/fake_gw.hpp"

#include "core/json_write.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

int usage() {
    std::fprintf(stderr, "usage: fake-gw --version | serve [--data-dir D] | pipe --data-dir D | self-update ... | "
                         "p2p --enable [--relay-url URL] [--data-dir D] | service install [--script FILE] [--record FILE]\n");
    return 2;
}

void record_invocation(const std::vector<std::string>& args) {
    const char* file = env("FAKE_GW_INVOCATIONS");
    if (!file) return;
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << core::json::write_compact(nlohmann::json(args)).value_or("[]") << "\n";
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

int version(const fake_gw::Script& script) {
    const fake_gw::VersionRun& run = script.version_run;
    if (run.delay.count() > 0) std::this_thread::sleep_for(run.delay);
    write_all(1, std::string(run.fill_bytes, 'x'));
    write_all(1, run.out.value_or("gw " + script.version.value_or("unknown") + "\n"));
    write_all(2, run.err);
    return run.exit_code;
}

// Sleeps up to `total`, ending early once `path` is gone (the test's directory removed).
void serve_while_present(const std::filesystem::path& path, std::chrono::milliseconds total) {
    auto until = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) return;
    }
}

// Leaves a daemon serving the data directory for `serve`, in a session of its own. With
// `wait_bound` this returns once its socket is bound; otherwise at once, and the daemon
// binds only after `late`.
bool leave_daemon(const std::string& data_dir, const fake_gw::Script& script, std::chrono::milliseconds serve,
                  bool wait_bound = true, std::chrono::milliseconds late = std::chrono::milliseconds(0)) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(ready[0]);
        ::setsid();
        // A grandchild serves, so that the daemon is nobody's child to wait for.
        if (::fork() != 0) ::_exit(0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (!wait_bound) {
            ::close(ready[1]);
            std::this_thread::sleep_for(late);
        }
        auto gw = fake_gw::FakeGw::start(data_dir, script);
        if (wait_bound) {
            write_all(ready[1], gw ? "1" : "0");
            ::close(ready[1]);
        }
        if (gw) serve_while_present(std::filesystem::path(data_dir) / "gw.sock", serve);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::waitpid(pid, nullptr, 0);
    if (!wait_bound) {
        ::close(ready[0]);
        return true;
    }
    char c = '0';
    ssize_t n = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    return n == 1 && c == '1';
}

std::string base64url(std::string_view bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
    }
    return out;
}

int p2p_enable(const fake_gw::Script& script, const std::optional<std::string>& relay_url) {
    const fake_gw::P2pRun& run = script.p2p;
    for (const auto& line : run.err_lines) write_all(2, line + "\n");
    if (run.out) {
        write_all(1, *run.out);
    } else {
        nlohmann::ordered_json payload;
        payload["id"] = run.endpoint_id;
        payload["relays"] = relay_url ? std::vector<std::string>{*relay_url} : run.relays;
        if (run.token) payload["token"] = *run.token;
        write_all(1, "peer-to-peer enabled; pair with:\n");
        write_all(1, "kestrafinp2p1:" + base64url(payload.dump()) + "\n");
    }
    return run.exit_code;
}

int service_install(const fake_gw::Script& script, const std::optional<std::string>& data_dir) {
    const fake_gw::ServiceRun& run = script.service;
    for (const auto& line : run.err_lines) write_all(2, line + "\n");
    if (run.exit_code != 0) return run.exit_code;
    if (run.mode == fake_gw::ServiceRun::Mode::none) return 0;
    if (!data_dir) {
        write_all(2, "fake-gw: service install needs GW_DATA_DIR\n");
        return 2;
    }
    const bool late = run.mode == fake_gw::ServiceRun::Mode::late;
    if (!leave_daemon(*data_dir, script, run.serve, !late, run.late)) {
        write_all(2, "fake-gw: could not start the service\n");
        return 1;
    }
    return 0;
}

// The daemon's own pipe: standard input and output relayed to "gw.sock" until the socket
// closes, or until the daemon is quiet for 200 ms after the input ended; exit 1 when
// nothing accepts there.
int relay_pipe(const std::string& data_dir) {
    const std::string path = (std::filesystem::path(data_dir) / "gw.sock").string();
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock < 0 || path.size() >= sizeof addr.sun_path) return 1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        write_all(2, "fake-gw: nothing accepts connections on " + path + "\n");
        return 1;
    }
    bool input_open = true;
    char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {0, POLLIN, 0}};
        // Once its input has ended, the pipe passes on what the daemon still sends and
        // ends when the daemon goes quiet.
        int n = ::poll(fds, input_open ? 2 : 1, input_open ? -1 : 200);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (n == 0) return 0;
        if (fds[0].revents) {
            ssize_t got = ::read(sock, buffer, sizeof buffer);
            if (got <= 0) return 0;
            write_all(1, std::string_view(buffer, static_cast<std::size_t>(got)));
        }
        if (input_open && fds[1].revents) {
            ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got <= 0) {
                input_open = false;
                ::shutdown(sock, SHUT_WR);
            } else {
                write_all(sock, std::string_view(buffer, static_cast<std::size_t>(got)));
            }
        }
    }
}

int self_update(const fake_gw::Script& script, const std::optional<std::string>& data_dir) {
    const fake_gw::SelfUpdateRun& run = script.self_update;
    for (std::size_t i = 1; i <= run.numbered; ++i)
        write_all(1, "self-update line " + std::to_string(i) + run.line_end);
    for (const auto& line : run.lines) write_all(1, line + run.line_end);
    for (const auto& line : run.err_lines) write_all(2, line + run.line_end);
    write_all(1, run.raw);
    if (run.serve) {
        if (!data_dir || !leave_daemon(*data_dir, script, *run.serve)) {
            write_all(2, "fake-gw: could not leave a daemon serving\n");
            return 1;
        }
    }
    if (run.delay.count() > 0) std::this_thread::sleep_for(run.delay);
    if (run.signal) {
        std::signal(*run.signal, SIG_DFL);
        std::raise(*run.signal);
    }
    return run.exit_code;
}

#ifdef FAKE_GW_FULL_EXE
// The modes that need no more than the line protocol: the first word that is not an
// option's value is "pipe", or "--version" comes before any mode. Anything else, malformed
// arguments included, is left to the full build, which answers it as it always has.
bool runs_here(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--version") return true;
        if (a == "--data-dir" || a == "--script" || a == "--record") {
            ++i;
            continue;
        }
        return a == "pipe";
    }
    return false;
}
#endif

} // namespace

int main(int argc, char** argv) {
#ifdef FAKE_GW_FULL_EXE
    if (!runs_here(argc, argv)) {
        ::execv(FAKE_GW_FULL_EXE, argv);
        std::fprintf(stderr, "fake-gw: cannot run %s: %s\n", FAKE_GW_FULL_EXE, std::strerror(errno));
        return 127;
    }
#endif
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    record_invocation(args);
    std::string mode;
    std::optional<std::string> data_dir, script_path, record_path, relay_url;
    bool enable = false;
    if (const char* d = env("GW_DATA_DIR")) data_dir = d;
    if (const char* s = env("FAKE_GW_SCRIPT")) script_path = s;
    if (const char* r = env("FAKE_GW_RECORD")) record_path = r;
    for (std::size_t i = 0; i < args.size() && mode != "self-update"; ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "--version") {
            mode = "version";
        } else if (a == "--data-dir") {
            data_dir = value();
            if (!data_dir) return usage();
        } else if (a == "--script") {
            script_path = value();
            if (!script_path) return usage();
        } else if (a == "--record") {
            record_path = value();
            if (!record_path) return usage();
        } else if (mode == "p2p" && a == "--enable") {
            enable = true;
        } else if (mode == "p2p" && a == "--relay-url") {
            relay_url = value();
            if (!relay_url) return usage();
        } else if (mode.empty() && (a == "serve" || a == "pipe" || a == "self-update" || a == "p2p")) {
            // The daemon's own self-update options follow and are not ours to read.
            mode = a;
        } else if (mode.empty() && a == "service" && i + 1 < args.size() && args[i + 1] == "install") {
            mode = "service";
            ++i;
        } else {
            return usage();
        }
    }
    fake_gw::Script script;
    if (script_path) {
        auto loaded = fake_gw::Script::load(*script_path);
        if (!loaded) {
            std::fprintf(stderr, "fake-gw: %s\n", loaded.error().c_str());
            return 2;
        }
        script = std::move(*loaded);
    }
    if (mode == "version") return version(script);
    if (mode == "p2p") {
        if (!enable) return usage();
        // A script that sets "p2p", or no data directory, prints the scripted pairing;
        // otherwise a real key and token are kept in the data directory.
        if (script.p2p.scripted || !data_dir) return p2p_enable(script, relay_url);
        auto pairing = fake_gw::enable_p2p(*data_dir, relay_url);
        if (!pairing) {
            std::fprintf(stderr, "fake-gw: %s\n", pairing.error().c_str());
            return 1;
        }
        std::printf("peer to peer enabled\n%s\n", pairing->c_str());
        return 0;
    }
    if (mode == "self-update") return self_update(script, data_dir);
    if (mode == "service") return service_install(script, data_dir);
    if (mode == "pipe" && script.pipe_relays) {
        if (!data_dir) return usage();
        return relay_pipe(*data_dir);
    }
    auto recording = std::make_shared<fake_gw::Recording>(
        record_path ? std::optional<std::filesystem::path>(*record_path) : std::nullopt);
    if (mode == "pipe") {
        if (!data_dir) return usage();
        return fake_gw::serve_pipe(0, 1, std::move(script), recording);
    }
    if (mode == "serve") {
        if (!data_dir) return usage();
        return fake_gw::serve_socket(*data_dir, std::move(script), recording);
    }
    return usage();
}
