// The "process" plugin: exit, restart, and starting the executable again at exit.
#include "webshell_plugins/process.hpp"

#include "args.hpp"

#include "core/log.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

// Ends the program or starts it again, and reads from `/proc` what a new start needs. Setup stores
// a `Restart` holding the spawner, path and command line; the restart command marks it requested
// and then asks the app to exit. `finish()` does the spawning, once at most, and does nothing if
// no request came before it. The child gets this process's environment and an empty signal mask.
extern char** environ;

namespace webshell::plugins::process {

namespace {
constexpr std::string_view log_target = "webshell::process";
}

std::expected<pid_t, std::string> PosixSpawner::spawn(const std::string& path, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow from `argv`, which outlives the call; the cast is needed because
    // posix_spawn takes `char* const[]` and does not write to the strings.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The new process must not inherit the blocked or ignored signals of this one's
    // threads beyond what a fresh start has.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without this flag the mask set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so `errno` is not consulted.
    if (rc != 0) return std::unexpected("cannot start " + path + ": " + std::strerror(rc));
    return pid;
}

std::expected<std::string, std::string> current_executable() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n < 0) return std::unexpected(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
    // readlink adds no terminating NUL, so the length comes from `n`.
    std::string path(buffer, static_cast<std::size_t>(n));
    // An executable replaced on disk (an update) shows as "<path> (deleted)"; the new file
    // at that path is the one to start.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

std::vector<std::string> current_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        // Arguments are NUL-terminated: `app\0-x\0` is 7 bytes, giving `app` from 0 to 3 and `-x`
        // from 4 to 6, then `start` is 7 and the loop ends. An empty argument is kept as an empty
        // string.
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

Restart::Restart(std::shared_ptr<Spawner> spawner, std::string executable, std::vector<std::string> argv)
    : m_spawner(std::move(spawner)), m_executable(std::move(executable)), m_argv(std::move(argv)) {}

std::expected<pid_t, std::string> Restart::finish() {
    // The request is tested first, so a call without one does not use up the single start;
    // `exchange` lets one caller through. 0 means nothing was started. A failed spawn is not
    // retried, as `m_finished` stays set.
    if (!m_requested.load() || m_finished.exchange(true)) return 0;
    std::vector<std::string> argv = m_argv;
    if (argv.empty()) argv.push_back(m_executable);
    auto pid = m_spawner->spawn(m_executable, argv);
    if (!pid) {
        core::log::error(log_target, "restart failed", {{"error", pid.error()}});
        return pid;
    }
    core::log::info(log_target, "restarting", {{"pid", static_cast<std::int64_t>(*pid)}});
    return pid;
}

std::expected<Plugin, ShellError> plugin(Options options) {
    auto spawner = options.spawner ? options.spawner : std::make_shared<PosixSpawner>();
    std::string executable = options.executable;
    std::vector<std::string> argv = options.argv;
    PluginBuilder builder{std::string(plugin_name)};
    builder.setup([spawner, executable, argv](AppHandle& app, const nlohmann::json&) -> std::expected<void, std::string> {
        std::string path = executable;
        if (path.empty()) {
            auto found = current_executable();
            if (!found) return std::unexpected(found.error());
            path = std::move(*found);
        }
        // Path and arguments are fixed at setup, not read again at restart.
        auto args = argv.empty() ? current_arguments() : argv;
        if (!app.manage(std::make_shared<Restart>(spawner, std::move(path), std::move(args))))
            return std::unexpected(std::string("the process plugin's restart state is managed already"));
        return {};
    });
    builder.sync_command("exit", [](const AppHandle& app, const Invoke& invoke) -> std::expected<nlohmann::json, std::string> {
        auto code = detail::optional<std::int32_t>(invoke, "exit", "code");
        if (!code) return std::unexpected(code.error());
        app.exit(code->value_or(0));
        return nullptr;
    });
    builder.sync_command("restart", [](const AppHandle& app, const Invoke&) -> std::expected<nlohmann::json, std::string> {
        auto restart = app.state<Restart>();
        if (!restart) return std::unexpected(std::string("the process plugin was not set up"));
        // The request must precede `exit`, or a `finish()` run during shutdown would see none.
        restart->request();
        app.exit(0);
        return nullptr;
    });
    return builder.build();
}

} // namespace webshell::plugins::process
