// Test helpers for code that talks to the session bus: a private D-Bus daemon started for
// one test, and child processes whose standard output is read line by line with deadlines.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fake_session_bus {

// A child process with its standard input and output on pipes; killed when destroyed.
class Child {
public:
    // Starts `argv` with the current environment plus `env` (a value of nullopt removes
    // the variable), in the folder `cwd` when one is given. Throws std::runtime_error when
    // it cannot start.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {},
          const std::optional<std::filesystem::path>& cwd = std::nullopt);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of standard output (without the line feed), or nullopt at its end or
    // when the deadline passes.
    std::optional<std::string> read_line(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Writes `line` and a line feed to the child's standard input; false once it is closed.
    bool write_line(const std::string& line);
    // Closes the child's standard input.
    void close_stdin();
    // Waits for the exit status (the signal number plus 128 for a killed child), or
    // nullopt when the deadline passes.
    std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_buffer;
    std::optional<int> m_status;
};

// Whether the bus starts the services that the system's service files name when a
// caller asks for one that no one owns.
enum class Activation { standard, none };

// `dbus-daemon --session` on a fresh socket, for the life of the object. Without
// activation the bus knows no service files, so a name no one owns stays unowned.
class PrivateBus {
public:
    explicit PrivateBus(Activation activation = Activation::standard);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return m_address; }

private:
    std::string m_config_dir;  // the bus configuration without service directories
    std::optional<Child> m_daemon;
    std::string m_address;
};

} // namespace fake_session_bus
