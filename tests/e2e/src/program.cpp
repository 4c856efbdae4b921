// The end-to-end program driver: process control through fork/exec, scripts through
// the test program's script directory, windows through Xlib.
#include "e2e/program.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path program_path() { return KF_PROGRAM_PATH; }
fs::path user_program_path() { return KF_USER_PROGRAM_PATH; }

namespace {

// mkdtemp replaces the X characters in place, so it needs the string's own buffer. An empty path
// means failure and is checked by start_once.
fs::path make_root() {
    std::string tmpl = (fs::temp_directory_path() / "kf-e2e-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return {};
    return tmpl;
}

// A file that cannot be opened reads as empty, so output() and marks() work before the program has
// written anything.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Windows of other programs on the same display may vanish between two requests; the
// default handler would end the test process for that.
int ignore_x_errors(::Display*, XErrorEvent*) { return 0; }

// One connection for the length of a scope. The error handler applies to the whole process and is
// set before the first request. d is null when the display cannot be opened, so users check it.
struct Display {
    ::Display* d = [] {
        XSetErrorHandler(ignore_x_errors);
        return XOpenDisplay(nullptr);
    }();
    ~Display() {
        if (d) XCloseDisplay(d);
    }
};

std::string window_name(::Display* d, ::Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(d, w, &name) && name) {
        out = name;
        XFree(name);
    }
    return out;
}

pid_t window_pid(::Display* d, ::Window w) {
    // With True the atom is only looked up, not created. None means that no client has ever used
    // this name, so no window can carry the property.
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    if (pid_atom == None) return -1;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* prop = nullptr;
    pid_t pid = -1;
    // Xlib hands over 32-bit properties as an array of unsigned long, which is 8 bytes wide on
    // 64-bit Linux, hence the cast through that type before narrowing to pid_t. Exactly one item
    // must have come back.
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &prop) == Success &&
        prop && n == 1)
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(prop));
    if (prop) XFree(prop);
    return pid;
}

// The mapped top-level window of `pid` with that title.
std::optional<WindowInfo> find_window(::Display* d, pid_t pid, const std::string& title) {
    ::Window root_return, parent;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // Looks only at direct children of the root window, so the title and the process id must be
    // set on the top-level window itself.
    if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return std::nullopt;
    std::optional<WindowInfo> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attrs;
        // A window that vanished since the tree was read fails this request and is skipped, like
        // one that is not mapped.
        if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
        if (window_name(d, children[i]) != title) continue;
        // A pid of 0 or less accepts a window of any process. With a real pid, a window without
        // the property yields -1 and is passed over.
        if (pid > 0 && window_pid(d, children[i]) != pid) continue;
        found = WindowInfo{children[i], title, attrs.width, attrs.height};
    }
    if (children) XFree(children);
    return found;
}

// Where Mesa keeps this process's shader cache (it adds "mesa_shader_cache" to it), for
// the program to share: under a display without a GPU the renderer is llvmpipe, which
// compiles every shader with LLVM on first use, and a fresh cache folder made every start
// compile them all again (a fifth of a gui case's CPU). Empty when there is nowhere.
std::string runner_mesa_cache_parent() {
    // The first variable that is set and not empty wins, then the home folder: HOME=/home/u gives
    // /home/u/.cache. This reads the test runner's environment, because the program itself gets a
    // fresh HOME and cache folder.
    for (const char* name : {"MESA_SHADER_CACHE_DIR", "XDG_CACHE_HOME"})
        if (const char* v = std::getenv(name); v && *v) return v;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache";
    return {};
}

// "<root>/app/kestrafin": a hard link to the built program, or a copy where the root is
// on another file system.
std::expected<fs::path, std::string> place_program(const fs::path& program, const fs::path& app) {
    std::error_code ec;
    fs::create_directories(app, ec);
    const fs::path exe = app / program.filename();
    // A hard link cannot replace an existing file, and a reused root may still hold one from an
    // earlier start. Errors of this step and of creating the folder are overwritten by the link's
    // result, which fails too if the folder is unusable.
    fs::remove(exe, ec);
    fs::create_hard_link(program, exe, ec);
    if (ec) {
        ec.clear();
        // Linking fails across file systems, so the copy is tried for any link error, and only the
        // copy's own error is reported.
        fs::copy_file(program, exe, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::permissions(exe, fs::perms(0755), ec);
    }
    if (ec) return std::unexpected("cannot place the program in " + app.string() + ": " + ec.message());
    return exe;
}

// How many times start() starts the program when GTK cannot open the display.
constexpr int k_start_attempts = 5;

// Waits until the X display of DISPLAY takes a client and answers a round trip: a display
// that has just been started may not take clients yet.
std::expected<void, std::string> wait_for_display(std::chrono::milliseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
        if (::Display* d = XOpenDisplay(nullptr)) {
            // Opening the connection is not enough: XSync waits until the server has handled a
            // request.
            XSync(d, False);
            XCloseDisplay(d);
            return {};
        }
        // Checked after an attempt, so the display is tried at least once even with a limit of
        // zero.
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected("the X display does not answer");
        std::this_thread::sleep_for(50ms);
    }
}

} // namespace

std::expected<Program, std::string> Program::start(Options options) {
    if (!std::getenv("DISPLAY")) return std::unexpected("no DISPLAY: run the gui tests under xvfb-run");
    if (auto answered = wait_for_display(10s); !answered) return std::unexpected(answered.error());
    // The display has answered a client of ours, so a start that still cannot open it is
    // a finding, not a race with the server's start: it is tried again a few times, and
    // each failed start's output goes to this test's log under its number.
    for (int attempt = 1;; ++attempt) {
        // The options are copied for each attempt, since start_once adds to their environment. A
        // failed attempt's Program is already destroyed here, with its process and its own
        // temporary folder, so the error text has to carry the output.
        auto started = start_once(options);
        // Only the GTK failure is retried. The words come from the program's own output, which
        // start_once puts into its error when the program exits early.
        if (started || started.error().find("failed to initialize GTK") == std::string::npos) return started;
        std::fprintf(stderr, "e2e: start %d of at most %d of the program failed: %s\n", attempt, k_start_attempts,
                     started.error().c_str());
        std::fflush(stderr);
        // Tested after the log line, so the last failure is logged too, and no pause follows it:
        // five attempts have four pauses, 2 seconds in all.
        if (attempt == k_start_attempts) {
            return std::unexpected("the program failed to initialize GTK at each of its " +
                                   std::to_string(k_start_attempts) +
                                   " starts (each start's output is in the log); the last: " + started.error());
        }
        std::this_thread::sleep_for(500ms);
    }
}

// Makes one attempt. The Program is filled in step by step, so each early return runs its
// destructor, which kills a process already started and deletes a root created here.
std::expected<Program, std::string> Program::start_once(Options options) {
    Program p;
    if (options.root.empty()) {
        p.m_root = make_root();
        p.m_owns_root = true;
        if (p.m_root.empty()) return std::unexpected("cannot create a temporary directory");
    } else {
        p.m_root = options.root;
    }
    // Process id and clock value give each start its own script folder. On a reused root, a shared
    // folder would let eval take an old result file with the same number for its answer.
    p.m_scripts = p.m_root / ("scripts-" + std::to_string(::getpid()) + "-" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::error_code ec;
    fs::create_directories(p.m_scripts, ec);
    for (auto dir : {"home", "data", "cache", "config", "runtime"}) fs::create_directories(p.m_root / dir, ec);
    if (options.probe) {
        // Emptied first because a reused root may still hold a marks file, and run() would match
        // an old mark that has the same sequence number.
        fs::remove_all(p.probe_dir(), ec);
        fs::create_directories(p.probe_dir(), ec);
        options.env["KESTRAFIN_PERF_PROBE"] = p.probe_dir().string();
    }
    // The XDG rules ask for a runtime directory that only its owner can access.
    fs::permissions(p.m_root / "runtime", fs::perms::owner_all, ec);

    std::vector<std::string> env_strings;
    // Copies the runner's environment except what is set again below or must not leak in, such as
    // the user's real home and XDG folders. Names given in the options are left out here so that
    // they do not appear twice. Others, DISPLAY among them, pass through.
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        auto key = kv.substr(0, kv.find('='));
        if (key == "HOME" || key.starts_with("XDG_") || key == "KF_TEST_SCRIPT_DIR" || key == "MESA_SHADER_CACHE_DIR" ||
            key.starts_with("KESTRAFIN_") || options.env.contains(std::string(key)))
            continue;
        env_strings.emplace_back(kv);
    }
    env_strings.push_back("HOME=" + (p.m_root / "home").string());
    env_strings.push_back("XDG_DATA_HOME=" + (p.m_root / "data").string());
    env_strings.push_back("XDG_CACHE_HOME=" + (p.m_root / "cache").string());
    env_strings.push_back("XDG_CONFIG_HOME=" + (p.m_root / "config").string());
    env_strings.push_back("XDG_RUNTIME_DIR=" + (p.m_root / "runtime").string());
    env_strings.push_back("KF_TEST_SCRIPT_DIR=" + p.m_scripts.string());
    // A cache folder named in the options takes precedence over the runner's shared one.
    if (!options.env.contains("MESA_SHADER_CACHE_DIR"))
        if (auto mesa = runner_mesa_cache_parent(); !mesa.empty())
            env_strings.push_back("MESA_SHADER_CACHE_DIR=" + mesa);
    for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);

    const fs::path program = options.user_program ? user_program_path() : program_path();
    std::string exe = program.string();
    // The program is placed in the same folder as the fake sidecar and run from there, not from
    // where it was built.
    if (options.sidecar) {
        auto placed = place_program(program, p.m_root / "app");
        if (!placed) return std::unexpected(placed.error());
        auto sidecar = fake_gw::FakeSidecar::create(p.m_root / "app", *options.sidecar);
        if (!sidecar) return std::unexpected(sidecar.error());
        p.m_sidecar = std::move(*sidecar);
        exe = placed->string();
    }
    const std::string log = p.stdout_path().string();
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        // Runs in the child. Both streams go into one file, which output() reads, so messages of
        // either kind appear in a failure text.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        // execve takes arrays of pointers ended by a null pointer. The pointers refer to strings
        // owned by this function, which stay alive up to the call.
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (auto& arg : options.args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // From here on the destructor ends the process, whichever way this function is left.
    p.m_pid = pid;

    // Ready when the window is mapped and a first script comes back.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!p.window("Kestrafin")) {
        // Polls without waiting, so a crash at start is reported at once instead of after 30
        // seconds. Status 127 here can mean that execve failed in the child. The output added to
        // the message is what start() searches for the GTK failure.
        if (auto status = p.wait_exit(0ms)) return std::unexpected("the program exited early with status " + std::to_string(*status) + ":\n" + p.output());
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected("no window appeared:\n" + p.output());
        std::this_thread::sleep_for(50ms);
    }
    // The mapped window is all that is awaited for the user program, because it runs no test
    // scripts and the wait below would only time out.
    if (options.user_program) return p;
    auto ready = p.eval("return document.readyState;", 30s);
    if (!ready) return std::unexpected("the main webview does not answer: " + ready.error() + "\n" + p.output());
    return p;
}

Program::Program(Program&& o) noexcept
    : m_root(std::move(o.m_root)), m_scripts(std::move(o.m_scripts)), m_owns_root(o.m_owns_root), m_pid(o.m_pid),
      m_status(o.m_status), m_next_script(o.m_next_script), m_next_seq(o.m_next_seq), m_sidecar(std::move(o.m_sidecar)) {
    // The source must give up both the process and the root, or its destructor would kill the
    // running program and delete its files.
    o.m_pid = -1;
    o.m_owns_root = false;
}

Program& Program::operator=(Program&& o) noexcept {
    if (this != &o) {
        // Destroying first ends the process held so far and removes its root; the object is then
        // built anew in the same storage. This depends on the move constructor not throwing, and
        // on the self check above.
        this->~Program();
        new (this) Program(std::move(o));
    }
    return *this;
}

Program::~Program() {
    // A recorded status means the process has already been reaped and its number may belong to
    // another one, so no signal is sent. The wait after the kill leaves no zombie and makes sure
    // nothing writes into the root while it is deleted.
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_owns_root && !m_root.empty()) {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
}

fs::path Program::data_dir() const { return m_root / "data"; }

std::string Program::output() const { return read_all(stdout_path()); }

// Hands a script over as a numbered file and polls for the result file with the same number. The
// error covers a script that failed as well as a timeout or an exited program.
std::expected<nlohmann::json, std::string> Program::eval(const std::string& body, std::chrono::milliseconds timeout) {
    const std::uint64_t n = m_next_script++;
    const fs::path script = m_scripts / ("script-" + std::to_string(n) + ".js");
    const fs::path result = m_scripts / ("result-" + std::to_string(n) + ".json");
    {
        // Written under another name and renamed when complete, so a script file never appears
        // under its final name half written.
        fs::path tmp = script;
        tmp += ".tmp";
        std::ofstream out(tmp, std::ios::trunc);
        out << body;
        out.close();
        fs::rename(tmp, script);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(result)) {
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected("no result for script " + std::to_string(n));
        if (wait_exit(0ms)) return std::unexpected("the program exited");
        std::this_thread::sleep_for(10ms);
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests.
    auto record = nlohmann::json::parse(read_all(result), nullptr, false);
    if (record.is_discarded()) return std::unexpected("unreadable result for script " + std::to_string(n));
    if (record.value("ok", false)) return record["value"];
    return std::unexpected(record.value("error", std::string("unknown error")));
}

// Reads the whole file again on each call. A line that does not parse, for example one still being
// written, is left out and can be found by a later call.
std::vector<nlohmann::json> Program::marks() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_all(probe_dir() / "marks.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

std::vector<nlohmann::json> Program::channel_messages(std::uint64_t seq) const {
    std::vector<nlohmann::json> out;
    // The largest 64-bit number stands in for a missing sequence number, so a mark without one
    // does not match a real instruction.
    for (auto& m : marks())
        if (m.is_object() && m.value("seq", std::uint64_t(-1)) == seq && m.value("channel", false)) out.push_back(m["message"]);
    return out;
}

// Needs a start with Options::probe, since the instruction and its answer travel through the probe
// folder. An unexpected result means that no answer came; a command that ran and failed is a
// CallResult with ok false.
std::expected<CallResult, std::string> Program::run(const nlohmann::json& instruction, std::chrono::milliseconds timeout) {
    const std::uint64_t seq = m_next_seq++;
    const fs::path file = probe_dir() / ("cmd-" + std::to_string(seq) + ".json");
    {
        fs::path tmp = probe_dir() / (".cmd-" + std::to_string(seq) + ".tmp");
        std::ofstream out(tmp, std::ios::trunc);
        out << instruction.dump();
        out.close();
        fs::rename(tmp, file);  // the program must never see half a file
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto& m : marks()) {
            // Marks that share the number but have no "ok" field are not the final answer and are
            // passed over.
            if (!m.is_object() || !m.contains("ok") || m.value("seq", std::uint64_t(-1)) != seq) continue;
            CallResult r;
            r.ok = m["ok"].get<bool>();
            if (r.ok) r.value = m.contains("value") ? m["value"] : nlohmann::json();
            else r.error = m.contains("error") ? m["error"] : nlohmann::json();
            return r;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected("no mark for instruction " + std::to_string(seq));
        if (wait_exit(0ms)) return std::unexpected("the program exited");
        std::this_thread::sleep_for(10ms);
    }
}

std::expected<CallResult, std::string> Program::call(const std::string& cmd, const nlohmann::json& args) {
    return run(nlohmann::json{{"cmd", cmd}, {"args", args}});
}

std::optional<WindowInfo> Program::window(const std::string& title) const {
    Display display;
    if (!display.d) return std::nullopt;
    return find_window(display.d, m_pid, title);
}

// Sends the message a window manager sends for the close button. True means that the request was
// sent, not that the window has closed; use wait_exit to see the outcome.
bool Program::close_window(const std::string& title) const {
    Display display;
    if (!display.d) return false;
    auto w = find_window(display.d, m_pid, title);
    if (!w) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w->id;
    event.xclient.message_type = XInternAtom(display.d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display.d, w->id, False, NoEventMask, &event);
    XFlush(display.d);
    return true;
}

// Captures the whole display, not just the program's window, and returns false when the import
// tool is absent or fails.
bool Program::screenshot(const fs::path& png) const {
    std::string cmd = "import -window root '" + png.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
    // waitpid can report a child's end only once, so the status is kept and returned on later
    // calls.
    if (m_status) return m_status;
    if (m_pid <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // An exit code is returned as it is, a signal as its negative number: exit(3) gives 3,
            // SIGKILL gives -9.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return m_status;
        }
        // Tested after waitpid, so a timeout of zero still makes one check; the polling loops
        // above use it that way.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace e2e
