// Plugin processes started for real: their environment, directory, session and process
// group, their exit descriptions, standard error in the log (long lines, bad bytes,
// secrets), and a Node.js child speaking the channel's protocol.
#include "kestrafin_plugin_host/process.hpp"

#include "plugin_end.hpp"

#include "core/log.hpp"
#include "test_support/saved_environment.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>

namespace {

using namespace plugin_test;
using gw_process::Command;
using kestrafin_plugin_host::PluginCallError;
using kestrafin_plugin_host::PluginCallErrorCode;
using Code = PluginCallErrorCode;
namespace process = kestrafin_plugin_host::process;

// Everything the child writes to its standard output.
std::string read_all(asio::posix::stream_descriptor& pipe) {
    // The coroutine takes the pipe as a pointer parameter, not a capture: parameters are copied
    // into the coroutine's frame, while captures stay in the lambda object and must outlive every
    // suspension.
    auto read = [](asio::posix::stream_descriptor* p) -> asio::awaitable<std::string> {
        std::string out;
        char buffer[4096];
        for (;;) {
            auto [ec, n] = co_await p->async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
            // as_tuple hands the error back as a value, so the end of the pipe, which asio reports
            // as an error, ends the loop with the text gathered so far instead of throwing.
            if (ec || n == 0) co_return out;
            out.append(buffer, n);
        }
    };
    return core::runtime::block_on(read(&pipe));
}

// The number on the child's first line of output (blocking).
pid_t first_number(asio::posix::stream_descriptor& pipe) {
    // Reads one byte at a time so that nothing after the line feed is taken from the pipe. Output
    // that ends before any digit leaves the string unusable and std::stoi throws, which fails the
    // test.
    std::string first;
    char c;
    while (::read(pipe.native_handle(), &c, 1) == 1 && c != '\n') first.push_back(c);
    return std::stoi(first);
}

std::string exited(const process::PluginProcess& p) { return core::runtime::block_on(p.exited()); }

// Empty once the process is gone. Read in one call: a process that ends during the read
// fails it with ESRCH, which a stream reports by throwing.
std::string stat_field(pid_t pid, int field) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    // A process that has been reaped has no /proc entry, so a failed open is reported as the empty
    // string that ends() looks for.
    if (fd < 0) return {};
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return {};
    const std::string text(buffer, static_cast<std::size_t>(n));
    // Field 2 is the command name in parentheses and may itself hold spaces or a closing
    // parenthesis, so counting starts after the last one. In "42 (a) b) S 1 42" that leaves "S 1
    // 42".
    auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    // Skips the parenthesis and the space after it, so the first word read is field 3.
    std::istringstream rest(text.substr(close + 2));
    std::string value;
    // Each pass overwrites the value, and the last one read is the answer: for field 5 the loop
    // reads the state, the parent and then the process group.
    for (int i = 3; i <= field; ++i) rest >> value;  // field 3 is the state
    return value;
}

// Gone, or a zombie, within five seconds.
bool ends(pid_t pid) {
    // A killed process keeps its /proc entry in state Z until its parent reaps it, so waiting only
    // for the entry to vanish could time out on a process that is already dead.
    return eventually_holds([&] {
        auto state = stat_field(pid, 3);
        return state.empty() || state == "Z";
    });
}

// Fixture for tests that start real children. The log capture exists before a test body spawns
// anything, and a body's local process handles are destroyed before the capture and the temporary
// directory.
class SpawnTest : public ::testing::Test {
protected:
    process::SpawnRequest request(std::string label = "the device executable") {
        process::SpawnRequest r;
        // Only names the directory without creating it; the spawn has to do that, since most tests
        // here never make it themselves.
        r.data_dir = dir / "plugin-data" / "acme.tool";
        r.plugin_id = "acme.tool";
        r.label = std::move(label);
        r.generation = 7;
        return r;
    }
    static Command sh(const std::string& script) {
        Command c("/bin/sh");
        c.args({"-c", script});
        return c;
    }
    process::Spawned spawn(Command command, const process::SpawnRequest& r) {
        // A refused spawn becomes an exception carrying its message, so tests that expect a
        // running child need no check. Tests of the refusal itself call spawn_plugin directly.
        auto spawned = process::spawn_plugin(std::move(command), r);
        if (!spawned) throw std::runtime_error(spawned.error().message);
        return std::move(*spawned);
    }
    // Waits for the stderr line logged with this text after "stderr: ".
    bool logged(const std::string& text) {
        // Lines written by the child reach the log on their own schedule, possibly after its exit
        // has been reported, so this polls instead of looking once.
        return eventually_holds([&] { return !log.find("stderr: " + text).empty(); });
    }

    core::log::Capture log;
    test_support::TempDir dir;
};

// The result is an ordered list in which names may repeat and a later entry overrides an earlier
// one. That is why the request's spoofed id and HOME may stay in it: the real values follow them.
TEST(PluginEnvironment, FillsTheTableInOrder) {
    process::SpawnRequest r;
    r.plugin_id = "acme.tool";
    r.generation = 12;
    r.env = {{"KESTRAFIN_PLUGIN_PACKAGE_DIR", "/pkg"}, {"KESTRAFIN_PLUGIN_ID", "spoofed"}, {"HOME", "/spoofed"},
             {"PATH", "/evil"}};
    std::map<std::string, std::string> program{{"HOME", "/home/u"}, {"LANG", "C.UTF-8"}, {"PATH", "/opt/bin"},
                                                {"DISPLAY", ":0"}, {"http_proxy", "http://proxy"}};
    // Answers as ::getenv does, with null for an unset name. The pointers lead into the map's
    // strings, so the map must not change while they are in use.
    auto getenv = [&](const char* name) -> const char* {
        auto it = program.find(name);
        return it == program.end() ? nullptr : it->second.c_str();
    };
    using Env = std::vector<std::pair<std::string, std::string>>;
    // DISPLAY and http_proxy are set in the program's environment yet missing here: a variable is
    // passed on only if the table names it.
    EXPECT_EQ(process::plugin_environment(r, getenv),
              (Env{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                   {"KESTRAFIN_PLUGIN_PACKAGE_DIR", "/pkg"},
                   {"KESTRAFIN_PLUGIN_ID", "spoofed"},
                   {"HOME", "/spoofed"},
                   {"PATH", "/evil"},
                   {"KESTRAFIN_PLUGIN_ID", "acme.tool"},
                   {"KESTRAFIN_PLUGIN_GENERATION", "12"},
                   {"HOME", "/home/u"},
                   {"LANG", "C.UTF-8"}}));
    r.inherit_path = true;
    // The inherited PATH has to come last to win over both the fixed default and the "/evil" entry
    // from the request.
    EXPECT_EQ(process::plugin_environment(r, getenv).back(), (std::pair<std::string, std::string>{"PATH", "/opt/bin"}));
}

TEST_F(SpawnTest, TheChildSeesExactlyTheTablesEnvironment) {
    // Put back as they were: the cases after it in this process (downloads through the
    // proxy variables among them) meet the environment they had.
    test_support::SavedEnvironment put_back(
        {"http_proxy", "DISPLAY", "XDG_DATA_HOME", "HOME", "LANG", "USER", "LOGNAME", "LC_ALL", "LC_CTYPE", "TMPDIR", "TZ"});
    ::setenv("http_proxy", "http://proxy.invalid", 1);
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("XDG_DATA_HOME", "/xdg", 1);
    ::setenv("HOME", "/home/plugin-test", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("USER");
    ::unsetenv("LOGNAME");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_CTYPE");
    ::unsetenv("TMPDIR");
    ::unsetenv("TZ");
    auto r = request();
    // The id and HOME collide with entries the host adds later and must lose; the protocol
    // variable collides with nothing and must arrive unchanged.
    r.env = {{"KESTRAFIN_PLUGIN_PROTOCOL", "2"}, {"KESTRAFIN_PLUGIN_ID", "spoofed"}, {"HOME", "/spoofed"}};
    Command env("/usr/bin/env");
    auto s = spawn(env, r);
    std::set<std::string> seen;
    // read_all returns only once the child's output has ended, so the comparison below sees the
    // complete environment and an unexpected extra variable fails it.
    std::istringstream lines(read_all(s.stdout_pipe));
    for (std::string line; std::getline(lines, line);) seen.insert(line);
    EXPECT_EQ(seen, (std::set<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "KESTRAFIN_PLUGIN_PROTOCOL=2",
                                           "KESTRAFIN_PLUGIN_ID=acme.tool", "KESTRAFIN_PLUGIN_GENERATION=7",
                                           "HOME=/home/plugin-test", "LANG=C.UTF-8"}));
    EXPECT_EQ(exited(*s.process), "exit status: 0");
}

TEST_F(SpawnTest, RunsInThePrivateDataDirectory) {
    auto r = request();
    // The directory is made beforehand with mode 0755 so that the mode check below shows an
    // existing directory being tightened, not just a new one created with the right mode.
    std::filesystem::create_directories(r.data_dir);
    ::chmod(r.data_dir.c_str(), 0755);
    auto s = spawn(sh("pwd"), r);
    EXPECT_EQ(read_all(s.stdout_pipe), r.data_dir.string() + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(r.data_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    auto fresh = request();
    // None of these three levels exists yet, so the spawn must create the parents as well.
    fresh.data_dir = dir / "a" / "b" / "c";
    auto t = spawn(sh("pwd"), fresh);
    EXPECT_EQ(read_all(t.stdout_pipe), fresh.data_dir.string() + "\n");
}

TEST_F(SpawnTest, LeadsItsOwnSessionAndGroup) {
    // A process whose group and session numbers both equal its own pid leads both, which is what
    // lets one signal to the group reach whatever the plugin starts.
    auto s = spawn(Command("/bin/sleep").arg("30"), request());
    auto pid = s.process->pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(stat_field(static_cast<pid_t>(*pid), 5), std::to_string(*pid));  // process group
    EXPECT_EQ(stat_field(static_cast<pid_t>(*pid), 6), std::to_string(*pid));  // session
    EXPECT_EQ(stat_field(static_cast<pid_t>(*pid), 7), "0");                   // no terminal
    s.process->kill();
    EXPECT_EQ(exited(*s.process), "signal: 9 (SIGKILL)");
}

TEST_F(SpawnTest, TerminateReachesAGrandchild) {
    // A shell running a script has no job control, so the background sleep stays in the shell's
    // process group. The wait keeps the shell alive to be signalled too.
    auto s = spawn(sh("sleep 30 & echo $!; wait"), request());
    // Reading the printed pid first proves that the grandchild exists before the signal is sent;
    // otherwise the signal could arrive before the shell had forked.
    pid_t grandchild = first_number(s.stdout_pipe);
    s.process->terminate();
    EXPECT_TRUE(ends(grandchild));
    EXPECT_EQ(exited(*s.process), "signal: 15 (SIGTERM)");
}

TEST_F(SpawnTest, DroppingTheProcessKillsItsGroup) {
    auto s = spawn(sh("sleep 30 & echo $!; wait"), request());
    pid_t grandchild = first_number(s.stdout_pipe);
    // The pid is noted now because the handle is given up below.
    pid_t leader = static_cast<pid_t>(*s.process->pid());
    {
        process::KillOnDrop guard(s.process);
        // The test lets go of its own handle inside the scope, so the kill has to come from the
        // guard going away and not from a later call here.
        s.process.reset();
    }
    EXPECT_TRUE(ends(grandchild));
    EXPECT_TRUE(ends(leader));
}

TEST_F(SpawnTest, TakingTheProcessOutOfKillOnDropKeepsItRunning) {
    auto s = spawn(Command("/bin/sleep").arg("30"), request());
    std::shared_ptr<process::PluginProcess> kept;
    {
        process::KillOnDrop guard(s.process);
        // Once the process is taken out, the end of the scope must leave it alone.
        kept = guard.take();
    }
    pid_t pid = static_cast<pid_t>(*kept->pid());
    // Still alive: sleeping, running, or for a moment in uninterruptible sleep while the
    // exec reads its binary on a busy disk; never a zombie or gone.
    auto state = stat_field(pid, 3);
    EXPECT_TRUE(state == "S" || state == "R" || state == "D") << state;
    kept->kill();
    // A second kill must be harmless and must not change the exit description.
    kept->kill();
    EXPECT_EQ(exited(*kept), "signal: 9 (SIGKILL)");
}

TEST_F(SpawnTest, EveryWaiterGetsTheSameExitDescription) {
    struct Case {
        std::string script;
        std::string description;
    };
    const Case cases[] = {{"exit 0", "exit status: 0"}, {"exit 3", "exit status: 3"}, {"kill -KILL $$", "signal: 9 (SIGKILL)"},
                          {"kill -TERM $$", "signal: 15 (SIGTERM)"}};
    for (const auto& c : cases) {
        auto s = spawn(sh(c.script), request());
        // This waiter starts without waiting for the exit, while the two below ask after it has
        // been reported; the result must therefore be kept and not handed out once.
        auto early = test_support::spawn_future(core::runtime::executor(), s.process->exited());
        EXPECT_EQ(early.get(), c.description) << c.script;
        EXPECT_EQ(exited(*s.process), c.description) << c.script;
        EXPECT_EQ(exited(*s.process), c.description) << c.script;
    }
}

TEST(ExitDescription, NamesTheSignalAndTheCore) {
    using gw_process::ExitStatus;
    EXPECT_EQ(process::exit_description(ExitStatus::exited(0)), "exit status: 0");
    EXPECT_EQ(process::exit_description(ExitStatus::exited(70)), "exit status: 70");
    EXPECT_EQ(process::exit_description(ExitStatus::signalled(9)), "signal: 9 (SIGKILL)");
    // The second argument is the core flag, which only adds the suffix: signal 11 without it would
    // read "signal: 11 (SIGSEGV)".
    EXPECT_EQ(process::exit_description(ExitStatus::signalled(11, true)), "signal: 11 (SIGSEGV) (core dumped)");
    EXPECT_EQ(process::exit_description(ExitStatus::signalled(6, true)), "signal: 6 (SIGABRT) (core dumped)");
}

TEST_F(SpawnTest, RefusesWhatCannotStart) {
    // A program that cannot be executed must come back as an error from the spawn itself, not as a
    // child that exits. The label "node" supplies the name in "starting node".
    auto missing = process::spawn_plugin(
        process::node_command(dir / "no-node", dir / "host.js", dir.path(), "index.js"), request("node"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              PluginCallError::make(Code::Unavailable, true, "starting node: No such file or directory (os error 2)"));

    test_support::TempDir other;
    auto file = other.write("file", "x");
    auto r = request();
    // A regular file stands where a parent directory is needed, so creating the data directory
    // fails with ENOTDIR, number 20 on Linux.
    r.data_dir = file / "data";
    auto blocked = process::spawn_plugin(sh("true"), r);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              PluginCallError::make(Code::Unavailable, true, "plugin data directory: Not a directory (os error 20)"));
}

TEST(NodeCommand, PassesTheHostScriptPackageAndEntry) {
    auto c = process::node_command("/rt/bin/node", "/data/host.js", "/pkgs/acme tool", "dist/main.js");
    EXPECT_EQ(c.program(), "/rt/bin/node");
    // The option before the script is for Node.js itself; those after it reach the script. The
    // package path with a space stays a single argument, as no shell splits it.
    EXPECT_EQ(c.get_args(), (std::vector<std::string>{"--no-addons", "/data/host.js", "--package", "/pkgs/acme tool",
                                                      "--entry", "dist/main.js"}));
}

TEST_F(SpawnTest, LogsStandardErrorLinesCutAndWithBadBytesReplaced) {
    // Four cases in one stream: a CRLF ending, a line of 5,000 zeros, a byte that is not valid
    // UTF-8, and a last line with no line feed.
    auto s = spawn(sh("{ printf 'first\\r\\n'; printf '%05000d\\n' 0; printf 'bad \\377 byte\\n'; printf 'tail'; } >&2"), request());
    EXPECT_TRUE(logged("first"));
    EXPECT_TRUE(logged(std::string(2000, '0')));
    // The three bytes are U+FFFD, the replacement character, in UTF-8; one bad byte becomes one of
    // them and the text around it is kept.
    EXPECT_TRUE(logged("bad \xEF\xBF\xBD byte"));
    EXPECT_TRUE(logged("tail"));
    auto record = log.find("stderr: first").front();
    EXPECT_EQ(record.level, core::log::Level::info);
    EXPECT_EQ(record.target, "kestrafin_plugin_host::process");
    EXPECT_EQ(record.field("plugin"), "acme.tool");
    EXPECT_EQ(record.field("generation"), "7");
    EXPECT_EQ(exited(*s.process), "exit status: 0");
}

TEST_F(SpawnTest, AnOverLongLineIsLoggedCutAndLaterLinesStillArrive) {
    // A line past the 65,536-byte limit must not close the pipe: later writes would fail
    // and the plugin would die of it.
    auto s = spawn(sh("{ head -c 70000 /dev/zero | tr '\\0' x; echo; echo after; echo again; } >&2"), request());
    EXPECT_TRUE(logged(std::string(2000, 'x')));
    EXPECT_TRUE(logged("after"));
    EXPECT_TRUE(logged("again"));
    EXPECT_EQ(exited(*s.process), "exit status: 0");
}

TEST_F(SpawnTest, MasksSecretsBeforeTheLineIsCut) {
    auto r = request();
    r.redact = [](std::string text) {
        // The mask is as long as the secret, so positions in the line do not shift, and it does
        // not contain the secret, so the search comes to an end.
        for (auto at = text.find("hunter2"); at != std::string::npos; at = text.find("hunter2")) text.replace(at, 7, "*******");
        return text;
    };
    // The second secret straddles the 2,000-character cut.
    auto s = spawn(sh("{ echo 'password=hunter2'; printf '%01995d' 0; echo 'hunter2 and more'; } >&2"), r);
    EXPECT_TRUE(logged("password=*******"));
    // The 1,995 zeros have no line feed, so the secret follows on the same line and the cut at
    // 2,000 keeps five of its seven characters. Cut first, the line would end in "hunte", which
    // the mask would no longer recognise.
    EXPECT_TRUE(logged(std::string(1995, '0') + "*****"));
    // Looks for "hunt" and not the whole word, so that a truncated secret is caught as well.
    for (const auto& record : log.records()) EXPECT_EQ(record.message.find("hunt"), std::string::npos) << record.message;
    EXPECT_EQ(exited(*s.process), "exit status: 0");
}

TEST_F(SpawnTest, ANodeChildsLongConsoleLineIsLoggedAndItGoesOnToExitCleanly) {
    std::filesystem::path script = dir.write("long.js", R"(
console.error("y".repeat(100 * 1024));
for (let i = 0; i < 5; i++) console.error("line " + i);
)");
    Command node("node");
    auto r = request("node");
    // Node is named without a path and may be installed outside the fixed default directories, so
    // the child gets the test program's own PATH.
    r.inherit_path = true;
    node.arg(script.string());
    auto s = spawn(node, r);
    // 102,400 characters exceed the line limit; a clean exit shows that the pipe was still being
    // drained after the overlong line.
    EXPECT_EQ(exited(*s.process), "exit status: 0");
    EXPECT_TRUE(logged(std::string(2000, 'y')));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(logged("line " + std::to_string(i)));
}

// A plugin in Node.js speaking the channel's protocol: it answers "sum" after asking the
// host for "host.twice" of the sum, and logs through "log".
constexpr const char* k_node_plugin = R"(
const readline = require("readline");
const rl = readline.createInterface({ input: process.stdin });
const waiting = new Map();
function send(frame) { process.stdout.write(JSON.stringify(frame) + "\n"); }
rl.on("line", (line) => {
  const frame = JSON.parse(line);
  if (frame.method === "sum") {
    const total = frame.params.reduce((a, b) => a + b, 0);
    const id = "cb-" + frame.id;
    waiting.set(id, (answer) => send({ jsonrpc: "2.0", id: frame.id, result: { total, twice: answer.result } }));
    send({ jsonrpc: "2.0", method: "log", params: { level: "warn", message: "summing " + total } });
    send({ jsonrpc: "2.0", id, method: "host.twice", params: { n: total } });
  } else if (frame.method === "fail") {
    send({ jsonrpc: "2.0", id: frame.id, error: { code: -32000, message: "no", data: { code: "Unsupported" } } });
  } else if (!frame.method && waiting.has(frame.id)) {
    waiting.get(frame.id)(frame);
    waiting.delete(frame.id);
  }
});
rl.on("close", () => process.exit(0));
)";

TEST_F(SpawnTest, ANodeChildAnswersAndCallsBackThroughTheChannel) {
    auto script = dir.write("plugin.js", k_node_plugin);
    Command node("node");
    node.arg(script.string());
    auto r = request("node");
    r.inherit_path = true;
    auto s = spawn(node, r);
    auto peer = std::make_shared<RecordingPeer>();
    peer->handler = [](std::string method, Json params, std::string) -> asio::awaitable<kestrafin_plugin_host::Answer> {
        // An unexpected method gets an error, so the plugin's answer would lack "twice" and the
        // comparison of the sum would fail.
        if (method != "host.twice") co_return std::unexpected(PluginCallError::make(Code::NotFound, false, method));
        co_return Json(params["n"].get<int>() * 2);
    };
    // Both pipes move into the channel, while the process handle stays with the test for the
    // signal and the exit description below.
    auto started = kestrafin_plugin_host::Channel::start(peer, std::move(s.stdout_pipe), std::move(s.stdin_pipe));
    auto channel = started.channel;
    // The plugin answers only after its own call to the host has been served, so the channel must
    // handle incoming requests while this one is pending. Here 1 + 2 + 3 gives 6, and the handler
    // doubles it to 12.
    auto sum = core::runtime::block_on(channel->request("sum", Json::array({1, 2, 3}), 10s));
    EXPECT_EQ(sum, kestrafin_plugin_host::Answer(Json{{"total", 6}, {"twice", 12}}));
    auto fail = core::runtime::block_on(channel->request("fail", nullptr, 10s));
    // The error code comes from the "Unsupported" in the frame's data, not from the numeric
    // -32000, and the message is carried over as it is.
    EXPECT_EQ(fail, kestrafin_plugin_host::Answer(std::unexpected(PluginCallError::make(Code::Unsupported, false, "no"))));
    ASSERT_EQ(peer->requests_seen().size(), 1u);
    EXPECT_EQ(peer->requests_seen()[0].method, "host.twice");
    ASSERT_FALSE(log.find("summing 6").empty());
    EXPECT_EQ(log.find("summing 6")[0].level, core::log::Level::warn);

    s.process->terminate();
    // The plugin's death closes its standard output, which the channel's reader reports as an end
    // of file and not as a protocol error.
    auto closed = core::runtime::block_on(started.reader.receive());
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, kestrafin_plugin_host::Closed::eof());
    EXPECT_EQ(exited(*s.process), "signal: 15 (SIGTERM)");
    // After the close a request must fail at once with an error of its own, instead of waiting for
    // an answer that cannot come.
    EXPECT_EQ(core::runtime::block_on(channel->request("sum", Json::array(), 1s)),
              kestrafin_plugin_host::Answer(std::unexpected(
                  PluginCallError::make(Code::PluginFailed, true, "the plugin process is not running"))));
}

} // namespace
