// The fake-gw executable, for tests in which another program spawns the daemon:
//   fake-gw --version
//   fake-gw serve [--data-dir D] [--script FILE] [--record FILE]
//   fake-gw pipe --data-dir D [--script FILE] [--record FILE]
// The data directory defaults to GW_DATA_DIR; the script and the recording file may come
// from FAKE_GW_SCRIPT and FAKE_GW_RECORD instead of the options.
#include "fake_gw/fake_gw.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

int usage() {
    std::fprintf(stderr, "usage: fake-gw --version | serve [--data-dir D] | pipe --data-dir D "
                         "[--script FILE] [--record FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string mode;
    std::optional<std::string> data_dir, script_path, record_path;
    if (const char* d = env("GW_DATA_DIR")) data_dir = d;
    if (const char* s = env("FAKE_GW_SCRIPT")) script_path = s;
    if (const char* r = env("FAKE_GW_RECORD")) record_path = r;
    for (std::size_t i = 0; i < args.size(); ++i) {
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
        } else if (mode.empty() && (a == "serve" || a == "pipe")) {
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
    if (mode == "version") {
        std::printf("gw %s\n", script.version.value_or("unknown").c_str());
        return 0;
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
