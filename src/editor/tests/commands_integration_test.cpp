// The editor commands in a temporary HOME with fake editor scripts on PATH, a fake URL
// opener, and a gateway manager whose machines are answered by a stand-in daemon: the
// editor table and its search, remote URLs, the detached launch, and every branch of
// `editor_open` with the page's texts. The preflight's answers come from a real
// connection too: the fake `ssh` running `fake-gw pipe` on the "remote" host.
#include "editor/commands.hpp"

#include "editor/platform.hpp"
#include "editor/ssh_config.hpp"

#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"
#include "gateway_fakes.hpp"
#include "relay/relay.hpp"
#include "test_support/temp_dir.hpp"

#include <dispatch/testing/fakes.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using core::runtime::block_on;
using Kind = kestrafin::error_objects::EditorLaunchKind;
using machines::NetMachine;
using test_support::TempDir;

// Answers the manager's requests for every machine as a daemon would, from `answer`.
struct FakeDaemons {
    // Held by serve() while it runs `answer`, so an `answer` must not call count(): the mutex is
    // not recursive.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> requests;  // (host id, method)
    std::function<gateway::Answer(const std::string& host, const std::string& method)> answer;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
};

// Stands in for the connection actor of one machine. It loops until the command channel closes,
// replies to requests, drops other kinds of command, and ends with an empty attach table.
asio::awaitable<gateway::AttachTable> serve(std::shared_ptr<FakeDaemons> daemons, gateway::ActorContext context) {
    for (;;) {
        auto command = co_await context.commands.receive();
        if (!command) break;
        if (auto* request = std::get_if<gateway::RequestCommand>(&*command)) {
            gateway::Answer answer;
            {
                // The request is recorded before its reply is sent, so a count taken after a
                // blocking open has returned includes that open's request. The lock is released
                // before the send.
                std::lock_guard lock(daemons->mutex);
                daemons->requests.emplace_back(context.host_id, request->method);
                answer = daemons->answer(context.host_id, request->method);
            }
            (void)std::move(request->reply).send(std::move(answer));
        }
    }
    co_return gateway::AttachTable{};
}

// For connections whose events the test does not look at: events are dropped, there is no browser,
// and page requests get no outcome.
class NullSink final : public gateway::EventSink {
public:
    void emit(gateway::GwEventPayload) override {}
    std::shared_ptr<gateway::BrowserProvider> browser() override { return nullptr; }
    std::optional<gateway::PendingOutcome> page_request(const std::string&, const std::string&, nlohmann::json) override {
        return std::nullopt;
    }
};

// Takes the place of the desktop's URL handler and keeps each URL it is asked to open, in order.
class FakeOpener final : public editor::UrlOpener {
public:
    asio::awaitable<std::expected<void, std::string>> open_url(std::string url) override {
        std::lock_guard lock(mutex);
        urls.push_back(std::move(url));
        // The URL has been recorded by now even when `failure` is set, so a failing open still
        // adds to `urls`.
        co_return failure ? std::expected<void, std::string>(std::unexpected(*failure)) : std::expected<void, std::string>{};
    }
    std::mutex mutex;
    std::vector<std::string> urls;
    std::optional<std::string> failure;
};

// Wraps raw JSON text as the successful answer of a daemon.
gateway::Answer result(const std::string& raw) { return gateway::OwnedRaw{raw}; }

// The tests vary only the token. A machine with one counts as paired; a machine without one is
// reached through the account, which makes the not-connected text depend on being signed in.
gateway::P2pTarget p2p(std::optional<std::string> token) {
    gateway::P2pTarget t;
    t.relays.push_back(url::Url::parse("https://relay.example/").value());
    t.token = std::move(token);
    t.endpoint.fill(7);
    return t;
}

class EditorCommands : public ::testing::Test {
protected:
    // Points HOME, PATH and the gw variables into the temporary directory before anything reads
    // them. /usr/bin and /bin stay on PATH because the fake scripts need tools such as cut and
    // sleep, and `bin` comes first so that the fakes win.
    void SetUp() override {
        saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("GW_SSH_PROXY_BIN", "/opt/gw", 1);
        ::setenv("GW_CLIENT_DATA_DIR", (dir / "data").c_str(), 1);
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(bin);
        // By default each machine reports SSH as available, so a test that leaves `answer` alone
        // gets past the preflight of a remote open.
        daemons->answer = [](const std::string&, const std::string&) { return result(R"({"available":true})"); };
        gateway::GatewayManager::Options options;
        auto d = daemons;
        // The runner replaces the real connection, so connect() on this manager starts serve() in
        // this process whatever the kind of target.
        options.runner = [d](gateway::ActorContext context) { return serve(d, std::move(context)); };
        manager = std::make_shared<gateway::GatewayManager>(std::move(options));
        state->set_url_opener(opener);
        // The flag is shared by the whole process. It is cleared here and again in TearDown, so a
        // test that signs in cannot change the texts another test expects.
        relay::SIGNED_IN.store(false);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        ::unsetenv("GW_SSH_PROXY_BIN");
        ::unsetenv("GW_CLIENT_DATA_DIR");
        relay::SIGNED_IN.store(false);
    }

    // A fake editor command: records its arguments (one a line) in <name>.args, its
    // process group and pid in <name>.proc, then runs `body`.
    std::filesystem::path editor_script(const std::string& name, const std::string& body = "exit 0",
                                        const std::filesystem::path& where = {}) {
        // An empty `where` means the fixture's `bin`, which is on PATH. editor_script("code")
        // therefore makes bin/code and records into code.args and code.proc at the top of `dir`,
        // outside the searched directories.
        auto at = (where.empty() ? bin : where) / name;
        std::filesystem::create_directories(at.parent_path());
        // Both records are written before `body` runs, so a body that fails or kills itself still
        // leaves them. Each run overwrites the last one's. The fifth field of /proc/PID/stat is
        // the process group; splitting on spaces finds it as long as the script's name holds no
        // space.
        std::ofstream(at) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir / (name + ".args")).string() << "'\n"
                          << "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > '" << (dir / (name + ".proc")).string() << "'\n"
                          << body << "\n";
        ::chmod(at.c_str(), 0755);
        return at;
    }
    std::string args_of(const std::string& name) {
        auto p = dir / (name + ".args");
        // The marker tells a script that was not started from one that ran, since any run leaves
        // at least a newline in the file.
        return std::filesystem::exists(p) ? TempDir::read(p) : std::string("<not run>");
    }

    // Blocks until the manager has taken the target, so a following open() finds the machine
    // recorded.
    void connect(const std::string& host, gateway::ConnectTarget target) {
        block_on(manager->connect(host, std::move(target), std::make_shared<NullSink>()));
    }

    // Builds a fresh context for each call, so it uses whatever `manager` holds at that moment;
    // EditorPreflight relies on this when it swaps in its own.
    std::expected<void, editor::OpenError> open(const std::string& editor_id, const std::string& host,
                                                const std::string& path) {
        editor::OpenContext context{manager, state, dir / "data" / "ssh-proxy.sock", timing};
        return block_on(editor::editor_open(std::move(context), editor_id, host, path));
    }

    // Writes the include that remote opens require. A failed ASSERT leaves this helper alone, not
    // the calling test, which goes on but is marked as failed.
    void install() { ASSERT_TRUE(editor::ssh_install(*state, dir / "data" / "ssh-proxy.sock")); }

    // Must stay the first member: `home`, `bin` and the derived fixture's `remote` are initialised
    // from it, and it is destroyed after them.
    TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path bin = dir / "bin";
    std::string saved_path;
    std::shared_ptr<FakeDaemons> daemons = std::make_shared<FakeDaemons>();
    std::shared_ptr<gateway::GatewayManager> manager;
    std::shared_ptr<editor::EditorState> state = std::make_shared<editor::EditorState>();
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    // How long a launch watches the editor for an early failure. A script that exits with an error
    // inside these two seconds makes open() fail; one still running afterwards counts as started.
    editor::LaunchTiming timing{2s};
};

// Compares the kind and the exact message, since the page shows the text as it stands. On a
// mismatch it prints what actually came back.
testing::AssertionResult refused(const std::expected<void, editor::OpenError>& got, Kind kind, const std::string& text) {
    if (got) return testing::AssertionFailure() << "succeeded";
    if (got.error().kind != kind || got.error().message != text)
        return testing::AssertionFailure() << kestrafin::error_objects::name(got.error().kind) << ": "
                                           << got.error().message;
    return testing::AssertionSuccess();
}

TEST(EditorTable, RemoteUrls) {
    const auto* vscode = editor::find_editor("vscode");
    const auto* cursor = editor::find_editor("cursor");
    const auto* zed = editor::find_editor("zed");
    ASSERT_TRUE(vscode && cursor && zed);
    struct Case {
        const editor::Editor* editor;
        std::string path, url;
    } cases[] = {
        {vscode, "/srv/my app", "vscode://vscode-remote/ssh-remote+web-01.kestrafin/srv/my%20app"},
        {cursor, "", "cursor://vscode-remote/ssh-remote+web-01.kestrafin/"},
        {vscode, "srv/x", "vscode://vscode-remote/ssh-remote+web-01.kestrafin/srv/x"},
        {zed, "/a-b._~/c", "ssh://web-01.kestrafin/a-b._~/c"},
        {zed, "/%?#\n", "ssh://web-01.kestrafin/%25%3F%23%0A"},
        {vscode, "/caf\xC3\xA9", "vscode://vscode-remote/ssh-remote+web-01.kestrafin/caf%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(editor::remote_url(*c.editor, "web-01.kestrafin", c.path), c.url);
    // Ids match exactly and by case. Neither the command "code" nor the display name "Zed" is
    // accepted, and the empty id finds nothing.
    for (std::string id : {"VSCode", "code", "Zed", ""}) EXPECT_EQ(editor::find_editor(id), nullptr) << id;
}

TEST_F(EditorCommands, LocationSearchesCommandsBeforeDirectories) {
    using platform::unix::linux::editor::editor_location;
    auto first = dir / "first";
    auto second = dir / "second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second / "code");  // a directory is no command
    dir.write("first/zeditor", "");
    dir.write("second/zed", "");  // mode 0644: the mode does not matter
    // The user's own bin directory is left off PATH below, so finding this file shows that the
    // search looks there as well.
    dir.write("home/.local/bin/code", "");
    ::setenv("PATH", (first.string() + ":" + second.string()).c_str(), 1);
    const std::vector<std::string_view> zed{"zed", "zeditor"}, code{"code"}, none{"nothing"};
    // "zeditor" lies in the earlier directory, yet "zed" wins: the whole of PATH is tried for the
    // first command name before the second name is considered.
    EXPECT_EQ(editor_location(zed), second / "zed");
    // second/code is passed over because it is a directory, which leaves the file under HOME.
    EXPECT_EQ(editor_location(code), home / ".local/bin/code");
    EXPECT_EQ(editor_location(none), std::nullopt);

    // An empty entry is the working directory; a link counts as what it points at.
    auto cwd = dir / "cwd";
    std::filesystem::create_directories(cwd);
    std::filesystem::create_symlink(second / "zed", cwd / "nothing");
    // The working directory belongs to the whole process, so it is put back once the lookup is
    // done.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(cwd);
    ::setenv("PATH", (first.string() + "::" + second.string()).c_str(), 1);
    // The empty entry between the two colons stands for `cwd`, and the link there leads to the
    // regular file second/zed, so the name "nothing" is now found.
    EXPECT_EQ(editor_location(none), cwd / "nothing");
    std::filesystem::current_path(old);
}

TEST_F(EditorCommands, LaunchOutcomes) {
    using platform::unix::linux::editor::editor_launch;
    // What the editor wrote to standard error, trimmed, is the refusal: "  it broke \n\n" becomes
    // "it broke". With no output the text is made from the exit code or the signal. "slow" fails
    // after 3 s, well past the 500 ms window, so its launch still succeeds.
    struct Case {
        std::string name, body;
        std::optional<std::string> refusal;  // "$P" stands for the program path
    } cases[] = {
        {"ok", "exit 0", std::nullopt},
        {"noisy", "printf '  it broke \\n\\n' >&2; exit 2", "it broke"},
        {"silent", "exit 3", "$P failed (exit status: 3)"},
        {"killed", "kill -9 $$", "$P failed (signal: 9)"},
        {"slow", "sleep 3; exit 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = editor_script(c.name, c.body);
        auto started = std::chrono::steady_clock::now();
        auto got = block_on(editor_launch(program, "/some path", editor::LaunchTiming{500ms}));
        auto took = std::chrono::steady_clock::now() - started;
        // The path arrives as one argument in spite of its space, so no shell splits it on the
        // way.
        EXPECT_EQ(args_of(c.name), "/some path\n");
        if (c.refusal) {
            std::string text = *c.refusal;
            if (auto at = text.find("$P"); at != std::string::npos) text.replace(at, 2, program.string());
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), text);
            // The refusal comes when the editor exits, without waiting for the window to run out.
            EXPECT_LT(took, 500ms);
        } else {
            EXPECT_TRUE(got) << got.error();
        }
        // Its own process group.
        std::ifstream proc(dir / (c.name + ".proc"));
        long pid = 0, pgid = 0;
        // A process whose id equals its group id leads that group, so a signal sent to the
        // launcher's group, such as Ctrl-C in a terminal, does not reach the editor.
        proc >> pid >> pgid;
        EXPECT_EQ(pid, pgid);
    }
    // Here the program cannot be started at all, so the message carries the system's reason and
    // error number instead of an exit status.
    auto missing = block_on(editor_launch(dir / "no-such-editor", "x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "could not run " + (dir / "no-such-editor").string() +
                                   ": No such file or directory (os error 2)");
}

TEST_F(EditorCommands, AnEditorRunningPastTheWindowIsReapedWhenItEnds) {
    // Sleeps for 1 s against a window of 100 ms, so the launch returns while the script is still
    // running and something has to collect it later.
    auto program = editor_script("lingering", "sleep 1");
    ASSERT_TRUE(block_on(platform::unix::linux::editor::editor_launch(program, "x", editor::LaunchTiming{100ms})));
    // The launch returns once its window has passed, which on a busy machine can be before
    // the script has written its process id.
    long pid = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pid <= 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream proc(dir / "lingering.proc");
        // The file may be absent or still empty. A failed read leaves `pid` at zero or below, and
        // the loop tries again until the deadline.
        if (!(proc >> pid)) std::this_thread::sleep_for(20ms);
    }
    // Needed for the check below to mean anything: with a pid of 0 the /proc path would not exist
    // and the test would pass without having watched a process.
    ASSERT_GT(pid, 0);
    // An ended process keeps its /proc entry until its parent has waited for it, so the entry's
    // disappearance shows that the editor was reaped and not merely finished.
    const auto path = "/proc/" + std::to_string(pid);
    deadline = std::chrono::steady_clock::now() + 10s;
    while (std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(std::filesystem::exists(path)) << "still there (a zombie?)";
}

TEST_F(EditorCommands, ListNamesAllFourWithWhatIsInstalled) {
    // Zed is found through its second command name, and Cursor through the user's own bin
    // directory, so the list must use the same search as the launch.
    editor_script("zeditor");
    dir.write("home/.local/bin/cursor", "");
    auto list = editor::list_editors();
    EXPECT_EQ(list, nlohmann::json::parse(R"([{"id":"vscode","name":"VS Code","installed":false},
        {"id":"cursor","name":"Cursor","installed":true},{"id":"windsurf","name":"Windsurf","installed":false},
        {"id":"zed","name":"Zed","installed":true}])"));
}

TEST_F(EditorCommands, RefusalsBeforeAnyGatewayRequest) {
    // The machine is connected and would answer that SSH is available, so the zero count at the
    // end shows that the editor is checked before the daemon is asked.
    connect("p2p:box", p2p("t"));
    EXPECT_TRUE(refused(open("VSCode", "p2p:box", "/x"), Kind::failed, "Unknown editor VSCode"));
    EXPECT_TRUE(refused(open("code", "p2p:box", "/x"), Kind::failed, "Unknown editor code"));
    // The id is known but no script was written for it. The refusal has its own kind, which lets
    // the page tell it from an unknown editor.
    EXPECT_TRUE(refused(open("vscode", "p2p:box", "/x"), Kind::not_installed, "VS Code isn't installed"));
    EXPECT_TRUE(refused(open("zed", "local", "/x"), Kind::not_installed, "Zed isn't installed"));
    EXPECT_EQ(daemons->count(), 0u);
}

TEST_F(EditorCommands, LocalFoldersOpenWithTheRawPathAndNoSshChecks) {
    editor_script("code");
    // A socket target counts as this machine: its folders go straight to the editor command, just
    // like those of "local".
    connect("sock:x", gateway::SocketTarget{dir / "gw.sock"});
    for (std::string host : {"local", "sock:x"}) {
        ASSERT_TRUE(open("vscode", host, "rel/my dir")) << host;
        // Even a relative path is passed as it was given, with no leading slash added and no
        // escaping, unlike in a remote URL.
        EXPECT_EQ(args_of("code"), "rel/my dir\n");
    }
    // Neither the daemon nor the SSH configuration plays a part in a local open: nothing was
    // requested, and the include is still absent after two successful opens.
    EXPECT_EQ(daemons->count(), 0u);
    EXPECT_FALSE(editor::ssh_config::include_present());

    // The earlier opens left a record, which must go before "<not run>" can prove that the
    // refusals below start nothing.
    std::filesystem::remove(dir / "code.args");
    // An editor would read such a path as command-line options.
    EXPECT_TRUE(refused(open("vscode", "local", "-rf"), Kind::failed, "Can't open a path that starts with \"-\""));
    EXPECT_EQ(args_of("code"), "<not run>");
    for (std::string host : {"local", "sock:x"}) {
        // The explicit length keeps the bytes after the first NUL, which building from a plain C
        // string would drop. It counts 8 characters, the NUL, 6 more and the literal's own
        // terminator. Passed on as a C string, the path would open /home/me instead.
        EXPECT_TRUE(refused(open("vscode", host, std::string("/home/me\0/other", 16)), Kind::failed,
                            "Can't open a path that holds a NUL byte"))
            << host;
        EXPECT_EQ(args_of("code"), "<not run>");
    }

    // Replaces the script under the same name. A failure of the launch itself reaches the page as
    // `failed` with the editor's own words.
    editor_script("code", "echo 'cannot open' >&2; exit 1");
    EXPECT_TRUE(refused(open("vscode", "local", "/x"), Kind::failed, "cannot open"));
}

// What the client itself makes of a link that cannot carry the request; the daemon's
// own answers run over a real connection below.
TEST_F(EditorCommands, PreflightFailuresOfTheLink) {
    editor_script("code");
    connect("p2p:box", p2p("t"));
    // Gives the machine a display name. The update text uses it ("box"), while the timeout text
    // carries the gateway's own message with the id ("p2p:box").
    state->set_machines({{"p2p:box", "box"}});
    struct Case {
        std::string name;
        gateway::Answer answer;
        Kind kind;
        std::string text;
    } cases[] = {
        {"incompatible", std::unexpected(gateway::GatewayError::incompatible("0.0.1", "0.1.10")), Kind::update_gw,
         "Update gw on box (Options \u203A Machines)"},
        {"timeout", std::unexpected(gateway::GatewayError::timeout("p2p:box", 30000)), Kind::unavailable,
         "request to host `p2p:box` timed out after 30000ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the case by reference, so it may run only during this pass of the loop. The
        // blocking open() below keeps to that, as it returns after the answer has been used.
        daemons->answer = [&](const std::string&, const std::string&) { return c.answer; };
        EXPECT_TRUE(refused(open("vscode", "p2p:box", "/x"), c.kind, c.text));
    }
    // The preflight is the "ssh.status" request, sent to the machine being opened.
    EXPECT_EQ(daemons->requests.back(), (std::pair<std::string, std::string>{"p2p:box", "ssh.status"}));
    EXPECT_TRUE(opener->urls.empty());
}

// A machine over SSH through the real connection actor: the fake `ssh` runs the remote
// host's gw, `fake-gw pipe`, whose script answers each "ssh.status" once, in order.
class EditorPreflight : public EditorCommands {
protected:
    void SetUp() override {
        // The base comes first because it creates the directories and sets the environment and the
        // manager, parts of which are then replaced here.
        EditorCommands::SetUp();
        ::setenv("PATH", (std::string(KF_FAKE_SSH_DIR) + ":" + bin.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("FAKE_GW_RECORD", (dir / "pipe.rec").c_str(), 1);
        std::filesystem::create_directories(remote / "bin");
        // The remote host's gw is a small wrapper that hands its arguments to the fake program, so
        // the command run over the fake ssh finds a gw in the place a real host would have one.
        auto gw = dir.write("remote/bin/gw", std::string("#!/bin/sh\nexec ") + FAKE_GW_EXE + " \"$@\"\n");
        ::chmod(gw.c_str(), 0755);
        // Default options leave out the runner of the base fixture, so connections go through the
        // real actor and the `ssh` found on PATH.
        manager = std::make_shared<gateway::GatewayManager>(gateway::GatewayManager::Options{});
    }
    void TearDown() override {
        // Dropped before the variables are cleared, so the fixture does not hold a live connection
        // whose environment is already gone.
        manager.reset();
        ::unsetenv("FAKE_GW_SCRIPT");
        ::unsetenv("FAKE_GW_RECORD");
        EditorCommands::TearDown();
    }

    void connect_over_ssh(const nlohmann::json& script) {
        ::setenv("FAKE_GW_SCRIPT", dir.write("script.json", script.dump()).c_str(), 1);
        // The script's path is in the environment before this call, because the fake reads it when
        // the connection starts it.
        block_on(manager->connect("ssh:box", gateway::SshTarget{"box", remote.string(), p2p(std::nullopt)}, sink));
        // Waits for the event, since a request sent before the link is up would be answered as not
        // connected and not by the script.
        ASSERT_TRUE(sink->wait_for("gateway.connected").has_value()) << ::testing::PrintToString(sink->methods());
    }

    // Serves as the remote side's directory and is kept apart from `home`, so that the two hosts
    // share no files.
    std::filesystem::path remote = dir / "remote";
    std::shared_ptr<gateway_test::RecordingSink> sink = std::make_shared<gateway_test::RecordingSink>();
};

TEST_F(EditorPreflight, TheDaemonsAnswers) {
    editor_script("code");
    state->set_machines({{"ssh:box", "box"}});
    const std::string no_ssh = "SSH is not available on this machine";
    // Only a boolean true under "available" passes; a missing field, the string "true", an array
    // and null all count as unavailable. A "reason" that is a string is shown even when empty, and
    // anything else gives the stock text. The JSON-RPC code -32601, method not found, means a gw
    // too old for the request and asks for an update, while other errors keep their code and
    // message.
    struct Case {
        std::string name;
        nlohmann::json rule;  // "result" or "error"
        Kind kind;
        std::string text;
    } cases[] = {
        {"unavailable with reason", {{"result", {{"available", false}, {"reason", "sshd is not running"}}}},
         Kind::unavailable, "sshd is not running"},
        {"empty reason", {{"result", {{"available", false}, {"reason", ""}}}}, Kind::unavailable, ""},
        {"no reason", {{"result", {{"available", false}}}}, Kind::unavailable, no_ssh},
        {"reason not a string", {{"result", {{"reason", 5}}}}, Kind::unavailable, no_ssh},
        {"available not a boolean", {{"result", {{"available", "true"}}}}, Kind::unavailable, no_ssh},
        {"not an object", {{"result", {true}}}, Kind::unavailable, no_ssh},
        {"null", {{"result", nullptr}}, Kind::unavailable, no_ssh},
        {"unknown method", {{"error", {{"code", -32601}, {"message", "method not found: ssh.status"}}}}, Kind::update_gw,
         "Update gw on box (Options \u203A Machines)"},
        {"other error", {{"error", {{"code", -32000}, {"message", "busy"}}}}, Kind::unavailable,
         "gateway error -32000: busy"},
        // Past the preflight: the include is not in effect.
        {"available", {{"result", {{"available", true}, {"reason", "x"}}}}, Kind::needs_ssh_config,
         "Adds Kestrafin hosts to ~/.ssh/config"},
    };
    // One rule per case, each good for a single request. All name the same method, so the opens
    // below must run in the order of the table for each to meet its own answer.
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& c : cases) {
        auto rule = c.rule;
        rule["method"] = "ssh.status";
        rule["times"] = 1;
        rules.push_back(rule);
    }
    connect_over_ssh({{"rules", rules}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(refused(open("vscode", "ssh:box", "/x"), c.kind, c.text));
    }
    EXPECT_TRUE(opener->urls.empty());
    // The last case gets past the daemon but stops at the missing include, so no case may have
    // started the editor or opened a URL.
    EXPECT_EQ(args_of("code"), "<not run>");

    // Each open asked the daemon once, with empty params.
    auto recorded = fake_gw::read_recording(dir / "pipe.rec");
    ASSERT_TRUE(recorded) << recorded.error();
    std::size_t asked = 0;
    for (const auto& r : *recorded) {
        // The recording also holds the requests that belong to setting up the connection; these
        // are skipped.
        if (r.method() != "ssh.status") continue;
        ++asked;
        EXPECT_EQ(nlohmann::json::parse(r.line)["params"], nlohmann::json::object()) << r.line;
    }
    // Equal counts show that an answer is neither reused for the next open nor asked for again
    // after an error.
    EXPECT_EQ(asked, std::size(cases));
}

TEST_F(EditorCommands, NotConnectedReadsTheTargetAgain) {
    editor_script("code");
    // Each request fails as if the link had gone, which makes editor_open look at the machine's
    // recorded target to choose its text.
    daemons->answer = [](const std::string& host, const std::string&) {
        return gateway::Answer(std::unexpected(gateway::GatewayError::not_connected(host)));
    };
    state->set_machines({{"p2p:paired", "paired"}, {"p2p:account", "acct"}});
    connect("p2p:paired", p2p("tok"));
    connect("p2p:account", p2p(std::nullopt));
    // No target was recorded for this id and the list has no name for it, so the text falls back
    // to the id.
    EXPECT_TRUE(refused(open("vscode", "p2p:unknown", "/"), Kind::unavailable, "p2p:unknown isn't connected in Kestrafin"));
    EXPECT_TRUE(refused(open("vscode", "p2p:paired", "/"), Kind::unavailable, "paired isn't connected in Kestrafin"));
    // Without a token the machine is reached through the account, so while signed out the advice
    // is to sign in. The paired machine above does not depend on the account.
    EXPECT_TRUE(refused(open("vscode", "p2p:account", "/"), Kind::unavailable,
                        "Sign in to reach machines over the Kestrafin relay"));
    // The same open now gives the ordinary text, so the flag is read on each call and not
    // remembered from the first.
    relay::SIGNED_IN.store(true);
    EXPECT_TRUE(refused(open("vscode", "p2p:account", "/"), Kind::unavailable, "acct isn't connected in Kestrafin"));
}

TEST_F(EditorCommands, RemoteOpenWritesTheFileAndHandsOverTheUrl) {
    editor_script("code");
    editor_script("zed");
    connect("p2p:box", p2p("t"));
    connect("p2p:twin", p2p("t"));
    connect("p2p:odd", p2p("t"));
    // The default answer lets the preflight pass, so the missing include is the first thing to
    // stop the open. The kind tells the page to offer the change to ~/.ssh/config.
    EXPECT_TRUE(refused(open("vscode", "p2p:box", "/srv/my app"), Kind::needs_ssh_config,
                        "Adds Kestrafin hosts to ~/.ssh/config"));
    install();
    // The include is in place but the machine list is still empty, so there is no alias to connect
    // to and the message shows the id.
    EXPECT_TRUE(refused(open("vscode", "p2p:box", "/srv/my app"), Kind::failed, "p2p:box has no .kestrafin name yet"));

    // "p2p:twin" shares its name with the lower id, whose block the alias routes to.
    state->set_machines({{"p2p:twin", "box"}, {"p2p:box", "box"}, {"p2p:odd", "Odd Name"}});
    EXPECT_TRUE(refused(open("vscode", "p2p:twin", "/"), Kind::failed, "box has no .kestrafin name yet"));
    // A name that yields no alias is refused rather than opened under some altered one.
    EXPECT_TRUE(refused(open("vscode", "p2p:odd", "/"), Kind::failed, "Odd Name has no .kestrafin name yet"));

    ASSERT_TRUE(open("vscode", "p2p:box", "/srv/my app"));
    // The URL names the alias and not the machine id, because the editor's own ssh has to resolve
    // it through the managed file.
    EXPECT_EQ(opener->urls, std::vector<std::string>{"vscode://vscode-remote/ssh-remote+box.kestrafin/srv/my%20app"});
    // set_machines() was given no socket path, and install() ran while the list was empty, so this
    // block must have been written by the open itself.
    auto managed = TempDir::read(home / ".ssh/kestrafin_config");
    EXPECT_NE(managed.find("  ProxyCommand /opt/gw ssh-proxy --socket " + (dir / "data/ssh-proxy.sock").string() +
                           " p2p:box\n"),
              std::string::npos)
        << managed;

    // Zed is handed its URL as a command argument, so the opener's count stays at one. The
    // relative "src" gains a slash after the host.
    ASSERT_TRUE(open("zed", "p2p:box", "src"));
    EXPECT_EQ(args_of("zed"), "ssh://box.kestrafin/src\n");
    EXPECT_EQ(opener->urls.size(), 1u);

    // The opener's message is passed on unchanged under the kind `failed`.
    opener->failure = "failed to open vscode://x: no handler";
    EXPECT_TRUE(refused(open("vscode", "p2p:box", "/"), Kind::failed, "failed to open vscode://x: no handler"));
}

TEST_F(EditorCommands, SshConfigurationCommands) {
    const auto socket = dir / "data" / "ssh-proxy.sock";
    EXPECT_EQ(editor::ssh_status(), (nlohmann::json{{"supported", true}, {"include_present", false}}));

    // Without the include the list is stored and nothing is written.
    ASSERT_TRUE(editor::set_machines(*state, {{"p2p:a", "web"}}, socket));
    // Until the user agrees to the include, not even the .ssh directory may be created.
    EXPECT_FALSE(std::filesystem::exists(home / ".ssh"));
    install();
    EXPECT_EQ(editor::ssh_status(), (nlohmann::json{{"supported", true}, {"include_present", true}}));
    // The list stored before the install is written out by the install, with no second call to
    // set_machines.
    EXPECT_NE(TempDir::read(home / ".ssh/kestrafin_config").find("Host web.kestrafin\n"), std::string::npos);

    // A failed write keeps the new list.
    ::setenv("GW_SSH_PROXY_BIN", "/opt/g\\w", 1);
    // The backslash in the proxy program's path makes the write fail, after the new list has been
    // stored.
    auto failed = editor::set_machines(*state, {{"p2p:b", "db"}}, socket);
    ASSERT_FALSE(failed);
    // The error for the page holds a message and no kind, unlike the refusals of editor_open.
    EXPECT_EQ(failed.error().to_json(), (nlohmann::json{{"message", "Could not write ~/.ssh/kestrafin_config: /opt/g\\w "
                                                                    "holds a character an SSH configuration cannot carry"}}));
    EXPECT_EQ(state->machines(), (std::vector<NetMachine>{{"p2p:b", "db"}}));

    // Takes away both the managed file and the include, so the status reads as it did before the
    // install.
    ASSERT_TRUE(editor::ssh_uninstall());
    EXPECT_FALSE(std::filesystem::exists(home / ".ssh/kestrafin_config"));
    EXPECT_EQ(editor::ssh_status()["include_present"], false);

    // The byte 0xFF cannot occur in UTF-8, so the user's file is refused instead of being edited
    // as text.
    dir.write("home/.ssh/config", "\xFF\n");
    auto refused_install = editor::ssh_install(*state, socket);
    ASSERT_FALSE(refused_install);
    EXPECT_EQ(refused_install.error().message, "Could not edit ~/.ssh/config: stream did not contain valid UTF-8");
}

TEST_F(EditorCommands, DisplayNames) {
    // "local" ignores its entry in the list, the first of two entries with one id wins, an empty
    // name is kept as it is, and an id not in the list stands for itself.
    state->set_machines({{"local", "box"}, {"p2p:a", "A"}, {"p2p:a", "second"}, {"p2p:e", ""}});
    EXPECT_EQ(editor::display_name(*state, "local"), "This machine");
    EXPECT_EQ(editor::display_name(*state, "p2p:a"), "A");
    EXPECT_EQ(editor::display_name(*state, "p2p:e"), "");
    EXPECT_EQ(editor::display_name(*state, "p2p:z"), "p2p:z");
}

TEST_F(EditorCommands, TheDispatcherReadsTheArgumentsAndRepliesForThePage) {
    kestrafin::CommandRegistry registry;
    ASSERT_TRUE(editor::register_commands(registry));
    // The command bodies find the editor state and the manager here by type, so both must be added
    // before the first call.
    auto states = std::make_shared<kestrafin::testing::MapStates>();
    states->manage(state);
    states->manage(manager);
    auto app = std::make_shared<const kestrafin::AppServices>(kestrafin::AppServices{nullptr, states});
    // Runs one command the way the page would: looks up its name by id, starts the registered body
    // with the payload, and waits up to ten seconds for the reply.
    auto call = [&](kestrafin::CommandId id, nlohmann::json payload) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        std::string name(kestrafin::command_spec(id).name);
        kestrafin::run_async_body(app, kestrafin::testing::make_call(name, std::move(payload), sink),
                                  *registry.async_body(id));
        return sink->wait(10s).value();
    };
    using kestrafin::CommandId;
    using kestrafin::testing::json_body;
    // A command with nothing to return replies with the JSON text "null". The entries inside
    // "machines" spell the key "host_id", while the argument of editor_open is "hostId".
    EXPECT_EQ(json_body(call(CommandId::editor_set_machines, {{"machines", {{{"host_id", "local"}, {"name", "box"}}}}})),
              "null");
    EXPECT_EQ(state->machines(), (std::vector<NetMachine>{{"local", "box"}}));
    EXPECT_EQ(json_body(call(CommandId::editor_ssh_status, nlohmann::json::object())),
              R"({"include_present":false,"supported":true})");
    // A refusal reaches the page as a rejection holding an object with kind and message, not as a
    // bare string, so the page can act on the kind.
    auto refusal = call(CommandId::editor_open, {{"editor", "vim"}, {"hostId", "local"}, {"path", "/"}});
    ASSERT_TRUE(std::holds_alternative<kestrafin::Rejection>(refusal));
    EXPECT_EQ(std::get<kestrafin::Rejection>(refusal).value,
              (nlohmann::json{{"kind", "failed"}, {"message", "Unknown editor vim"}}));
    // A missing argument is refused with a text that names the key and the command, before the
    // editor id or the path matters.
    auto missing = call(CommandId::editor_open, {{"editor", "vscode"}, {"path", "/"}});
    EXPECT_EQ(kestrafin::testing::rejection_text(missing),
              "invalid args `hostId` for command `editor_open`: command editor_open missing required key hostId");
    auto list = json_body(call(CommandId::editor_list, nlohmann::json::object()));
    ASSERT_TRUE(list);
    // Checks the count alone, since which editors are installed is covered by the test of the list
    // itself.
    EXPECT_EQ(nlohmann::json::parse(*list).size(), 4u);
}

} // namespace
