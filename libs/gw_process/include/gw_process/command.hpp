// Child processes without SIGCHLD: a `Command` describes the program, its arguments,
// environment, working directory and standard streams; `Command::spawn` starts it with
// every other descriptor closed, its pipes as Asio stream descriptors, and a pidfd that
// tells of its exit. Exits are noticed without reaping (waitid with WNOWAIT); the child is
// reaped only when the last handle on it is gone, so its process id (and the id of the
// process group it may lead) is never signalled after the kernel could have reused it.
// Reaping of children whose handle went away first happens in the background on the
// process-wide runtime. Nothing here installs a SIGCHLD handler or waits for other
// children.
#pragma once

#include "gw_process/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gw_process {

// How one standard stream of the child is set up.
class Stdio {
public:
    enum class Kind { inherit, null, piped, fd };

    static Stdio inherit() { return Stdio(Kind::inherit, nullptr); }
    static Stdio null() { return Stdio(Kind::null, nullptr); }
    static Stdio piped() { return Stdio(Kind::piped, nullptr); }
    // Hands the child a descriptor of the caller's; the command owns it from here on and
    // closes it when the last copy of the command goes away.
    static Stdio from_fd(int fd);

    Kind kind() const { return m_kind; }
    int fd() const;

private:
    struct OwnedFd;
    Stdio(Kind kind, std::shared_ptr<OwnedFd> fd) : m_kind(kind), m_fd(std::move(fd)) {}
    Kind m_kind;
    std::shared_ptr<OwnedFd> m_fd;
};

// How a child ended: its exit code, or the signal that ended it.
class ExitStatus {
public:
    // A normal exit with code 0 (what a value must default to for the async runtime).
    ExitStatus() : ExitStatus(0, 0) {}
    static ExitStatus exited(int code) { return ExitStatus(code, 0); }
    // Ended by `signal`; `core_dumped` when the system wrote a core file.
    static ExitStatus signalled(int signal, bool core_dumped = false) { return ExitStatus(0, signal, core_dumped); }

    std::optional<int> code() const { return m_signal ? std::nullopt : std::optional<int>(m_code); }
    std::optional<int> signal() const { return m_signal ? std::optional<int>(m_signal) : std::nullopt; }
    bool success() const { return !m_signal && m_code == 0; }
    // Whether the signal that ended the child also wrote a core file.
    bool core_dumped() const { return m_core_dumped; }
    // The name of the signal that ended the child ("SIGKILL"), or nothing for a normal
    // exit or a signal the system has no name for.
    std::optional<std::string> signal_name() const;
    // "exit status: 0" or "signal: 9".
    std::string text() const;

    bool operator==(const ExitStatus&) const = default;

private:
    ExitStatus(int code, int signal, bool core_dumped = false)
        : m_code(code), m_signal(signal), m_core_dumped(core_dumped) {}
    int m_code;
    int m_signal;
    bool m_core_dumped;
};

namespace detail {
struct ProcessState;
}

// A started child process. Its pipes are public so that callers can take them.
class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Sends SIGKILL first when the command asked for it and the child still runs; the child
    // is reaped here when it has ended, else in the background once it does.
    ~Child();

    // The child's process id, or nothing once its exit status has been collected.
    std::optional<std::uint32_t> id() const;

    // Waits without blocking the thread until the child ends; fails with the system's error.
    [[nodiscard]] asio::awaitable<std::expected<ExitStatus, ProcessError>> wait();
    // The status when the child has ended, nothing while it runs.
    [[nodiscard]] std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
    // Sends SIGKILL to the child through its pidfd (a no-op once it has ended).
    [[nodiscard]] std::expected<void, ProcessError> start_kill();

    // A token that keeps the child unreaped while it is held: whoever may still signal the
    // child's process group holds one, so that the group id cannot be reused meanwhile.
    std::shared_ptr<const void> reap_hold() const;

    std::optional<asio::posix::stream_descriptor> stdin_pipe;
    std::optional<asio::posix::stream_descriptor> stdout_pipe;
    std::optional<asio::posix::stream_descriptor> stderr_pipe;

private:
    friend class Command;
    Child(std::shared_ptr<detail::ProcessState> state, bool kill_on_drop);
    std::shared_ptr<detail::ProcessState> m_state;
    bool m_kill_on_drop;
};

// Asks the system for a 256 KiB buffer on one of a child's pipes, so that a frame of 64 KiB
// and more passes in one write and is read without each side waiting for the other in the
// middle. A wish only: past the user's share of pipe memory the system refuses it and the
// pipe keeps its default size. The size counts against that share at once, whether the
// pipe fills or not, and once the share is spent every new pipe of the user gets two pages
// only: 256 KiB moves a bulk transfer as fast as 1 MiB did and leaves four times as many
// pipes within the share.
void enlarge_pipe(asio::posix::stream_descriptor& pipe);

// A child-process command, not yet started. Standard streams default to inheriting the
// program's own.
class Command {
public:
    explicit Command(std::string program) : m_program(std::move(program)) {}

    Command& arg(std::string value);
    Command& args(const std::vector<std::string>& values);
    Command& env(const std::string& key, std::string value);
    Command& env_remove(const std::string& key);
    Command& env_clear();
    Command& current_dir(std::filesystem::path dir);
    Command& set_stdin(Stdio stdio);
    Command& set_stdout(Stdio stdio);
    Command& set_stderr(Stdio stdio);
    // Makes the child call setsid before the program runs, so that it leads a new session
    // and a process group whose id is its process id.
    Command& new_session(bool on = true);
    // Puts the child into a new process group whose id is its process id (it stays in
    // the program's session), so that signals sent to the program's group miss it.
    Command& new_process_group(bool on = true);
    // Whether dropping the `Child` kills a child that still runs.
    Command& kill_on_drop(bool on = true);

    const std::string& program() const { return m_program; }
    const std::vector<std::string>& get_args() const { return m_args; }
    // The environment changes: a value to set, or nothing for a removed variable.
    const std::map<std::string, std::optional<std::string>>& get_envs() const { return m_env; }
    bool env_cleared() const { return m_env_clear; }
    const std::optional<std::filesystem::path>& get_current_dir() const { return m_cwd; }
    const Stdio& get_stdin() const { return m_stdin; }
    const Stdio& get_stdout() const { return m_stdout; }
    const Stdio& get_stderr() const { return m_stderr; }
    bool get_new_session() const { return m_new_session; }
    bool get_new_process_group() const { return m_new_process_group; }

    // Starts the program; pipes are bound to `executor`. A bare program name is looked up
    // along the child's PATH. Fails with the system's error (the program is missing, cannot
    // be executed, setsid failed, ...); nothing is left running then.
    [[nodiscard]] std::expected<Child, ProcessError> spawn(const asio::any_io_executor& executor) const;

private:
    std::string m_program;
    std::vector<std::string> m_args;
    std::map<std::string, std::optional<std::string>> m_env;
    bool m_env_clear = false;
    std::optional<std::filesystem::path> m_cwd;
    Stdio m_stdin = Stdio::inherit();
    Stdio m_stdout = Stdio::inherit();
    Stdio m_stderr = Stdio::inherit();
    bool m_new_session = false;
    bool m_new_process_group = false;
    bool m_kill_on_drop = false;
};

} // namespace gw_process
