// Drives the real kestrafin program in end-to-end tests under Xvfb (the test program, which
// has the test seams): starts it with a fresh home and data directories, runs scripts in
// its main webview, finds and closes its X windows, takes screenshots and waits for it to
// exit. See tests/README.md.
#pragma once

#include "fake_gw/sidecar.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2e {

struct WindowInfo {
    unsigned long id = 0;
    std::string title;
    int width = 0, height = 0;
};

struct Options {
    // An existing root to reuse (to test what survives a restart); empty: a fresh one.
    std::filesystem::path root;
    std::map<std::string, std::string> env;
    // Start with the performance probe on (KESTRAFIN_PERF_PROBE naming probe_dir()): the
    // page then runs the end-to-end driver, and call() works.
    bool probe = false;
    // Command-line arguments after the program path.
    std::vector<std::string> args;
    // A fake gateway executable next to the program, following this fake-gw script: the
    // program then runs from "<root>/app", which holds a hard link to the built program
    // (a copy across file systems) and that "gw".
    std::optional<nlohmann::json> sidecar;
    // Start the program a user runs (user_program_path()) in place of the test program.
    // It has no script runner and no end-to-end driver: start() returns once its window is
    // mapped, and eval() and call() get no answer.
    bool user_program = false;
};

// The outcome of one instruction run by the page's end-to-end driver.
struct CallResult {
    bool ok = false;
    nlohmann::json value;  // the reply (raw bytes as {"bytes": [...]}) when ok
    nlohmann::json error;  // the rejection value otherwise
};

class Program {
public:
    // Starts the program and waits until its window "Kestrafin" is mapped and the main
    // webview answers scripts (only the window, for Options::user_program). Fails with a
    // description of what went wrong.
    static std::expected<Program, std::string> start(Options options = {});

    Program(Program&&) noexcept;
    Program& operator=(Program&&) noexcept;
    ~Program();  // kills the program if it still runs

    // Runs an async function body in the main webview; the script's result as JSON, or
    // the error message of a script that threw.
    std::expected<nlohmann::json, std::string> eval(const std::string& function_body,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // The program's mapped top-level windows with that title.
    std::optional<WindowInfo> window(const std::string& title) const;
    // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
    bool close_window(const std::string& title) const;
    // Saves a screenshot of the whole display.
    bool screenshot(const std::filesystem::path& png) const;

    // The exit status once the program has ended (-signal when killed), or nothing after
    // the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    // End-to-end driver (Options::probe): the page calls `cmd` through the real bridge,
    // access check and dispatcher. `instruction` is {"cmd", "args" | "bytes", ...} as
    // described in tests/e2e/driver/assets/probe-*.js; run() numbers it and waits for its mark.
    std::expected<CallResult, std::string> run(const nlohmann::json& instruction,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::expected<CallResult, std::string> call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
    // The sequence number the next run() uses.
    std::uint64_t next_seq() const { return m_next_seq; }
    // The messages that the channel of instruction `seq` received so far, in order.
    std::vector<nlohmann::json> channel_messages(std::uint64_t seq) const;
    // Every mark line so far.
    std::vector<nlohmann::json> marks() const;
    std::filesystem::path probe_dir() const { return m_root / "probe"; }

    const std::filesystem::path& root() const { return m_root; }
    // The fake gw next to the program (Options::sidecar), or null.
    const fake_gw::FakeSidecar* sidecar() const { return m_sidecar ? &*m_sidecar : nullptr; }
    std::filesystem::path data_dir() const;  // the XDG data home
    std::filesystem::path stdout_path() const { return m_root / "stdout.log"; }
    std::string output() const;  // what the program wrote to stdout and stderr so far
    pid_t pid() const { return m_pid; }

private:
    Program() = default;
    static std::expected<Program, std::string> start_once(Options options);

    std::filesystem::path m_root;
    std::filesystem::path m_scripts;
    bool m_owns_root = false;
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::uint64_t m_next_script = 0;
    std::uint64_t m_next_seq = 0;
    std::optional<fake_gw::FakeSidecar> m_sidecar;
};

// The test program's path: the program with the test seams (tests/README.md).
std::filesystem::path program_path();
// The path of the program a user runs, which has none.
std::filesystem::path user_program_path();

} // namespace e2e
