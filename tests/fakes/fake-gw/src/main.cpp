// The fake-gw executable, for tests in which another program spawns the daemon:
//   fake-gw --version
//   fake-gw serve [--data-dir D] [--script FILE] [--record FILE]
//   fake-gw pipe --data-dir D [--script FILE] [--record FILE]
//   fake-gw self-update [any arguments]
//   fake-gw p2p --enable [--relay-url U] [--data-dir D]
// The data directory defaults to GW_DATA_DIR; the script and the recording file may come
// from FAKE_GW_SCRIPT and FAKE_GW_RECORD instead of the options. When FAKE_GW_INVOCATIONS
// names a file, every run first appends its arguments to it as one JSON array line.
#include "fake_gw/fake_gw.hpp"

#include "core/json_write.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

int usage() {
    std::fprintf(stderr, "usage: fake-gw --version | serve [--data-dir D] | pipe --data-dir D | self-update ... | "
                         "p2p --enable [--relay-url U] [--script FILE] [--record FILE]\n");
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

// Leaves a daemon serving the data directory for `serve`, in a session of its own, and
// returns once its socket is bound.
bool leave_daemon(const std::string& data_dir, const fake_gw::Script& script, std::chrono::milliseconds serve) {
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
        auto gw = fake_gw::FakeGw::start(data_dir, script);
        write_all(ready[1], gw ? "1" : "0");
        ::close(ready[1]);
        if (gw) std::this_thread::sleep_for(serve);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::waitpid(pid, nullptr, 0);
    char c = '0';
    ssize_t n = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    return n == 1 && c == '1';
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

} // namespace

int main(int argc, char** argv) {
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
        if (!data_dir || !enable) return usage();
        auto pairing = fake_gw::enable_p2p(*data_dir, relay_url);
        if (!pairing) {
            std::fprintf(stderr, "fake-gw: %s\n", pairing.error().c_str());
            return 1;
        }
        std::printf("peer to peer enabled\n%s\n", pairing->c_str());
        return 0;
    }
    if (mode == "self-update") return self_update(script, data_dir);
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
