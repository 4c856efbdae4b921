// Starting children with posix_spawn: pipes and /dev/null are opened close-on-exec and
// moved onto the child's standard streams, every other descriptor is closed in the child,
// the signal mask and SIGPIPE are reset, and a pidfd is taken before anyone could reap
// the child.
#include "gw_process/command.hpp"

#include "core/io_error.hpp"

#include "pidfd.hpp"
#include "process_state.hpp"

#include "core/result.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace gw_process {

struct Stdio::OwnedFd {
    explicit OwnedFd(int fd) : fd(fd) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

Stdio Stdio::from_fd(int fd) { return Stdio(Kind::fd, std::make_shared<OwnedFd>(fd)); }

int Stdio::fd() const { return m_fd ? m_fd->fd : -1; }

std::string ProcessError::text() const {
    if (m_kind == Kind::os) return core::io_error_text(m_code);
    return m_text;
}

std::optional<std::string> ExitStatus::signal_name() const {
    if (!m_signal) return std::nullopt;
    const char* abbrev = ::sigabbrev_np(m_signal);
    if (!abbrev) return std::nullopt;
    return std::string("SIG") + abbrev;
}

std::string ExitStatus::text() const {
    if (m_signal) return fmt::format("signal: {}", m_signal);
    return fmt::format("exit status: {}", m_code);
}

Command& Command::arg(std::string value) {
    m_args.push_back(std::move(value));
    return *this;
}
Command& Command::args(const std::vector<std::string>& values) {
    m_args.insert(m_args.end(), values.begin(), values.end());
    return *this;
}
Command& Command::env(const std::string& key, std::string value) {
    m_env[key] = std::move(value);
    return *this;
}
Command& Command::env_remove(const std::string& key) {
    m_env[key] = std::nullopt;
    return *this;
}
Command& Command::env_clear() {
    m_env.clear();
    m_env_clear = true;
    return *this;
}
Command& Command::current_dir(std::filesystem::path dir) {
    m_cwd = std::move(dir);
    return *this;
}
Command& Command::set_stdin(Stdio stdio) {
    m_stdin = std::move(stdio);
    return *this;
}
Command& Command::set_stdout(Stdio stdio) {
    m_stdout = std::move(stdio);
    return *this;
}
Command& Command::set_stderr(Stdio stdio) {
    m_stderr = std::move(stdio);
    return *this;
}
Command& Command::new_session(bool on) {
    m_new_session = on;
    return *this;
}
Command& Command::new_process_group(bool on) {
    m_new_process_group = on;
    return *this;
}
Command& Command::kill_on_drop(bool on) {
    m_kill_on_drop = on;
    return *this;
}

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

// A child writing into a closed pipe must not take the whole program down with SIGPIPE;
// write errors are handled where they occur. Children get the default action back.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

// The environment the child gets, as "KEY=value" texts.
std::vector<std::string> child_environment(const Command& cmd) {
    std::map<std::string, std::string> vars;
    if (!cmd.env_cleared()) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (eq == std::string_view::npos) continue;
            vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
    }
    for (const auto& [key, value] : cmd.get_envs()) {
        if (value)
            vars[key] = *value;
        else
            vars.erase(key);
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [key, value] : vars) out.push_back(key + "=" + value);
    return out;
}

bool executable_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path to execute: names with a "/" as they are, bare names along the child's PATH
// (an empty entry is the current directory), the way a shell finds a command.
std::expected<std::string, ProcessError> program_path(const Command& cmd) {
    const std::string& name = cmd.program();
    if (name.empty()) return std::unexpected(ProcessError::from_errno(ENOENT));
    if (name.find('/') != std::string::npos) return name;
    std::optional<std::string> path;
    auto changed = cmd.get_envs().find("PATH");
    if (changed != cmd.get_envs().end()) {
        path = changed->second;
    } else if (!cmd.env_cleared()) {
        if (const char* p = std::getenv("PATH")) path = p;
    }
    std::string search = path.value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = search.find(':', start);
        std::string entry = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = entry.empty() ? name : (entry.back() == '/' ? entry + name : entry + "/" + name);
        if (executable_regular_file(candidate)) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::unexpected(ProcessError::from_errno(ENOENT));
}

struct SpawnParts {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnParts() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnParts() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// The system takes every text below as a C string: a NUL inside would cut it there, and
// the child would run with a shorter argument or path than the caller gave. Such a text
// often comes from a page or a wire, so it is refused here, once for every caller:
// `Command::spawn` fails with "argument <n> holds a NUL byte" (1-based) and the like for a
// program path, argument, environment variable or working directory, before anything runs.
std::expected<void, ProcessError> refuse_embedded_nul(const Command& cmd) {
    auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (holds_nul(cmd.program())) return std::unexpected(ProcessError::other("the program path holds a NUL byte"));
    const auto& args = cmd.get_args();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (holds_nul(args[i]))
            return std::unexpected(ProcessError::other("argument " + std::to_string(i + 1) + " holds a NUL byte"));
    }
    for (const auto& [key, value] : cmd.get_envs()) {
        if (holds_nul(key) || (value && holds_nul(*value)))
            return std::unexpected(ProcessError::other("an environment variable holds a NUL byte"));
    }
    if (cmd.get_current_dir() && holds_nul(cmd.get_current_dir()->native()))
        return std::unexpected(ProcessError::other("the working directory holds a NUL byte"));
    return {};
}

} // namespace

std::expected<Child, ProcessError> Command::spawn(const asio::any_io_executor& executor) const {
    KF_TRY_VOID(refuse_embedded_nul(*this));
    std::string path = KF_TRY(program_path(*this));

    // Parent and child ends of every standard stream; the child's end is moved onto 0, 1, 2.
    std::array<const Stdio*, 3> streams = {&m_stdin, &m_stdout, &m_stderr};
    std::array<Fd, 3> child_end;
    std::array<Fd, 3> parent_end;
    std::array<int, 3> child_fd = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        switch (streams[i]->kind()) {
        case Stdio::Kind::inherit: break;
        case Stdio::Kind::null: {
            int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0) return std::unexpected(ProcessError::from_errno(errno));
            child_end[i] = Fd(fd);
            child_fd[i] = fd;
            break;
        }
        case Stdio::Kind::piped: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ProcessError::from_errno(errno));
            // The child reads its standard input and writes its outputs.
            child_end[i] = Fd(i == 0 ? fds[0] : fds[1]);
            parent_end[i] = Fd(i == 0 ? fds[1] : fds[0]);
            child_fd[i] = child_end[i].fd;
            if (i == 0) ignore_sigpipe_once();
            break;
        }
        case Stdio::Kind::fd: child_fd[i] = streams[i]->fd(); break;
        }
    }

    SpawnParts parts;
    for (int i = 0; i < 3; ++i) {
        if (child_fd[i] >= 0) posix_spawn_file_actions_adddup2(&parts.actions, child_fd[i], i);
    }
    posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3);
    if (m_cwd) posix_spawn_file_actions_addchdir_np(&parts.actions, m_cwd->c_str());

    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&parts.attributes, &empty);
    posix_spawnattr_setsigdefault(&parts.attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (m_new_session) flags |= POSIX_SPAWN_SETSID;
    if (m_new_process_group && !m_new_session) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&parts.attributes, 0);
    }
    posix_spawnattr_setflags(&parts.attributes, flags);

    std::vector<std::string> argv_text;
    argv_text.push_back(m_program);
    argv_text.insert(argv_text.end(), m_args.begin(), m_args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(*this);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &parts.actions, &parts.attributes, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(ProcessError::from_errno(rc));

    // Until it is reaped the child stays a zombie at worst, so this pidfd is its own.
    int pidfd = detail::pidfd_open(pid);
    if (pidfd < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(ProcessError::from_errno(err));
    }
    for (auto& end : child_end) end.reset();

    Child child(std::make_shared<detail::ProcessState>(pid, pidfd), m_kill_on_drop);
    try {
        if (parent_end[0].fd >= 0) child.stdin_pipe.emplace(executor, parent_end[0].release());
        if (parent_end[1].fd >= 0) child.stdout_pipe.emplace(executor, parent_end[1].release());
        if (parent_end[2].fd >= 0) child.stderr_pipe.emplace(executor, parent_end[2].release());
    } catch (const std::system_error& e) {
        (void)child.start_kill();
        return std::unexpected(ProcessError::os(e.code()));
    }
    return child;
}

} // namespace gw_process
