// Child processes on pipes and the private D-Bus daemon of a test.
#include "fake_session_bus/session_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fake_session_bus {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
             const std::optional<std::filesystem::path>& cwd) {
    // A map holds one entry per name, so `env` can replace or erase an inherited variable instead
    // of adding a second entry with the same name.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [k, v] : env) {
        if (v)
            vars[k] = *v;
        else
            vars.erase(k);
    }
    std::vector<std::string> env_strings;
    for (auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    // These pointers point into env_strings and argv_copy, so both vectors must be complete before
    // this point and outlive the spawn call. The null at the end of each array marks where it
    // stops.
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. Otherwise the child would hold the
    // write end of its own input and never see it end. The copies dup2 makes on 0 and 1 do not
    // carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies now. If the parent kept out[1] open, read_line would never see
    // the end of the output.
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    if (rc != 0) {
        close(m_stdin);
        close(m_stdout);
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
    }
}

Child::~Child() {
    if (m_stdin >= 0) close(m_stdin);
    // A stored status means the process is already reaped and its pid may belong to another
    // process, so it must not be signalled again.
    if (!m_status) {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    close(m_stdout);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        // The buffer is searched before the clock is checked, so a line that has already been read
        // is returned even with a deadline of zero.
        auto nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{m_stdout, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the time left is worked out
        // afresh.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(m_stdout, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        m_buffer.append(buf, static_cast<std::size_t>(n));
    }
}

bool Child::write_line(const std::string& line) {
    if (m_stdin < 0) return false;
    ::signal(SIGPIPE, SIG_IGN);  // a child that has gone is a failed write, not the test's end
    std::string text = line + "\n";
    std::size_t off = 0;
    while (off < text.size()) {
        // A pipe may take only part of the text, so `off` moves on by what was written.
        ssize_t n = ::write(m_stdin, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

void Child::close_stdin() {
    if (m_stdin >= 0) close(m_stdin);
    // The -1 makes write_line return false and stops the destructor from closing a descriptor
    // number that may be in use again.
    m_stdin = -1;
}

std::optional<int> Child::wait(std::chrono::milliseconds deadline) {
    if (m_status) return m_status;
    auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // A child can be reaped only once, so the result is kept for later calls and for the
            // destructor. Death by SIGKILL (9) gives 128 + 9 = 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PrivateBus::PrivateBus(Activation activation) {
    std::vector<std::string> argv{"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1"};
    if (activation == Activation::standard) {
        argv.insert(argv.begin() + 1, "--session");
    } else {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char dir[] = "/tmp/kf-bus-XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("cannot make a directory for the bus configuration");
        m_config_dir = dir;
        const std::string config = m_config_dir + "/session.conf";
        std::FILE* f = std::fopen(config.c_str(), "w");
        if (!f) throw std::runtime_error("cannot write the bus configuration");
        // No service directory is named here, so the bus has nothing to start for an unowned name.
        // The policy lets any client own any name and send to any destination.
        std::fputs("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                   "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                   f);
        std::fclose(f);
        argv.push_back("--config-file=" + config);
    }
    m_daemon.emplace(argv);
    // The daemon prints its address on standard output, which is the pipe read_line reads, so the
    // constructor returns only once there is an address to give out.
    auto line = m_daemon->read_line();
    if (!line || line->empty()) throw std::runtime_error("dbus-daemon printed no address");
    m_address = *line;
}

PrivateBus::~PrivateBus() {
    // The daemon is killed and reaped before its configuration folder goes. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    m_daemon.reset();
    if (!m_config_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_config_dir, ignored);
    }
}

} // namespace fake_session_bus
