// The shell's process plugin "process": `exit` ends the program with a code, `restart`
// ends it and starts its executable again. Both go through the shell's ordinary exit, so
// the program's exit handling runs first; the new process is started at the end of that
// handling, when the program's run-event handler calls `Restart::finish` (the shell ends
// the process right after the exit event).
#pragma once

#include "webshell/plugin.hpp"

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace webshell::plugins::process {

inline constexpr std::string_view plugin_name = "process";

// Starts a program that outlives this process.
class Spawner {
public:
    virtual ~Spawner() = default;
    // `argv[0]` is the name the program sees. Returns the new process id, or why it could
    // not be started.
    [[nodiscard]] virtual std::expected<pid_t, std::string> spawn(const std::string& path,
                                                                  const std::vector<std::string>& argv) = 0;
};

// posix_spawn with this process's environment; the child is not waited for.
class PosixSpawner final : public Spawner {
public:
    [[nodiscard]] std::expected<pid_t, std::string> spawn(const std::string& path,
                                                          const std::vector<std::string>& argv) override;
};

// The path of the running executable (/proc/self/exe resolved), or why it is unknown.
[[nodiscard]] std::expected<std::string, std::string> current_executable();
// The argument vector the process was started with (/proc/self/cmdline); empty when it
// cannot be read.
std::vector<std::string> current_arguments();

// The restart request, as managed state. `request` marks it; `finish` starts the
// executable again when it is marked (once).
class Restart {
public:
    Restart(std::shared_ptr<Spawner> spawner, std::string executable, std::vector<std::string> argv);

    void request() { m_requested.store(true); }
    bool requested() const { return m_requested.load(); }

    // When a restart was requested: starts the executable with the original arguments and
    // returns the new process id. Returns 0 when none was requested or it was started
    // already; the error when spawning failed (it is logged too).
    [[nodiscard]] std::expected<pid_t, std::string> finish();

private:
    std::shared_ptr<Spawner> m_spawner;
    std::string m_executable;
    std::vector<std::string> m_argv;
    std::atomic<bool> m_requested{false};
    std::atomic<bool> m_finished{false};
};

struct Options {
    std::shared_ptr<Spawner> spawner = std::make_shared<PosixSpawner>();
    // Empty: the running executable and its arguments.
    std::string executable;
    std::vector<std::string> argv;
};

// The plugin; its set-up hook manages the `Restart`. `exit` takes "code" (32-bit
// integer, 0 when absent).
[[nodiscard]] std::expected<Plugin, ShellError> plugin(Options options = {});

} // namespace webshell::plugins::process
