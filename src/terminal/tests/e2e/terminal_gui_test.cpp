// The terminal commands in the real program under Xvfb, called by the page through the
// real bridge, access check and dispatcher: with no machine connected, each answers its
// own text; with `host_connect` "local" to a running `fake-gw serve` in terminal mode, a
// real shell on a pseudo-terminal takes typed input, a resize and ends with its exit
// status, `terminal_end` hangs it up, and a page registering afresh releases the
// terminals of the page before it; a machine that floods a page that reads slowly holds
// back while the page catches up, and the page gets every byte in order.
#include "e2e/program.hpp"

#include "fake_gw/fake_gw.hpp"
#include "test_support/held_memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TerminalGui, TheCommandsAnswerThePageWithTheirTexts) {
    auto program = e2e::Program::start(e2e::Options{.probe = true});
    ASSERT_TRUE(program) << program.error();

    auto opened = program->run({{"cmd", "terminal_open"},
                                {"args", {{"hostId", "local"}, {"cols", 80}, {"rows", 24}}},
                                {"channel", "onOutput"}});
    ASSERT_TRUE(opened) << opened.error() << "\n" << program->output();
    EXPECT_FALSE(opened->ok);
    EXPECT_EQ(opened->error, "This machine is not connected.");

    struct Case {
        std::string cmd;
        nlohmann::json args;
        nlohmann::json reply;  // the rejection, or null for success
    } cases[] = {
        {"terminal_write", {{"id", 1}, {"data", "ls\n"}}, "terminal closed"},
        {"terminal_resize", {{"id", 1}, {"cols", 100}, {"rows", 30}}, "terminal closed"},
        {"terminal_end", {{"id", 1}}, "terminal disconnected"},
        {"terminal_close", {{"id", 1}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        auto reply = program->call(c.cmd, c.args);
        ASSERT_TRUE(reply) << reply.error();
        if (c.reply.is_null()) {
            EXPECT_TRUE(reply->ok) << reply->error;
            EXPECT_TRUE(reply->value.is_null());
        } else {
            EXPECT_FALSE(reply->ok);
            EXPECT_EQ(reply->error, c.reply);
        }
    }
}

// A running `fake-gw serve` in terminal mode, left to the test: its socket is bound once
// it has said "listening"; it stops with the test (SIGTERM).
class ServingGw {
public:
    static std::expected<ServingGw, std::string> start(const fs::path& data_dir, const fs::path& script,
                                                       const fs::path& record) {
        int out[2];
        if (::pipe(out) != 0) return std::unexpected(std::string("pipe failed"));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args{FAKE_GW_EXE, "serve",   "--data-dir", data_dir.string(), "--script",
                                      script.string(), "--record", record.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, FAKE_GW_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            return std::unexpected("cannot start " + std::string(FAKE_GW_EXE));
        }
        ServingGw gw(pid);
        std::string first;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
        ::close(out[0]);
        if (first != "listening " + (data_dir / "gw.sock").string())
            return std::unexpected("fake-gw said \"" + first + "\"");
        return gw;
    }
    ServingGw(ServingGw&& other) noexcept : m_pid(std::exchange(other.m_pid, 0)) {}
    ~ServingGw() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }

private:
    explicit ServingGw(pid_t pid) : m_pid(pid) {}
    pid_t m_pid = 0;
};

// A terminal opened through the driver: its id and the sequence number of its channel.
struct OpenTerminal {
    std::uint64_t id = 0;
    std::uint64_t seq = 0;
};

class TerminalShell : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir / "gw");
        std::ofstream(dir / "script.json") << script();
        auto started = ServingGw::start(dir / "gw", dir / "script.json", dir / "record");
        ASSERT_TRUE(started) << started.error();
        gw.emplace(std::move(*started));

        e2e::Options options;
        options.probe = true;
        options.env["GW_DATA_DIR"] = (dir / "gw").string();
        configure(options);
        auto launched = e2e::Program::start(options);
        ASSERT_TRUE(launched) << launched.error();
        program.emplace(std::move(*launched));
        ASSERT_TRUE(register_page("A"));
        auto connected = program->call("host_connect", {{"hostId", "local"}});
        ASSERT_TRUE(connected) << connected.error();
        ASSERT_TRUE(connected->ok) << connected->error << "\n" << program->output();
    }
    void TearDown() override {
        program.reset();
        gw.reset();
        fs::remove_all(dir);
    }
    virtual std::string script() const { return R"({"terminal":true})"; }
    // What a fixture adds to the program's options before it starts.
    virtual void configure(e2e::Options&) const {}

    bool register_page(const std::string& page) {
        auto registered = program->run({{"cmd", "gw_events_register"}, {"args", {{"page", page}}}, {"channel", "channel"}});
        EXPECT_TRUE(registered) << registered.error();
        if (!registered) return false;
        EXPECT_TRUE(registered->ok) << registered->error;
        return registered->ok;
    }

    OpenTerminal open(const std::string& page) {
        const auto seq = program->next_seq();
        auto opened = program->run({{"cmd", "terminal_open"},
                                    {"args", {{"hostId", "local"}, {"cols", 80}, {"rows", 24}, {"page", page}}},
                                    {"channel", "onOutput"}});
        EXPECT_TRUE(opened) << opened.error();
        if (!opened) return {};
        EXPECT_TRUE(opened->ok) << opened->error << "\n" << program->output();
        if (!opened->ok) return {};
        EXPECT_EQ(opened->value["shell"], "/bin/sh");
        return {opened->value["id"].get<std::uint64_t>(), seq};
    }

    // The terminal's output so far, every raw-bytes message of its channel in order.
    std::string output(const OpenTerminal& t) {
        std::string out;
        for (const auto& m : program->channel_messages(t.seq))
            if (m.is_object() && m.contains("bytes"))
                for (const auto& b : m["bytes"]) out += static_cast<char>(b.get<int>());
        return out;
    }
    // The channel's messages that are not output.
    std::vector<nlohmann::json> controls(const OpenTerminal& t) {
        std::vector<nlohmann::json> out;
        for (const auto& m : program->channel_messages(t.seq))
            if (!(m.is_object() && m.contains("bytes"))) out.push_back(m);
        return out;
    }
    bool wait_output(const OpenTerminal& t, const std::string& text) {
        return eventually([&] { return output(t).find(text) != std::string::npos; });
    }
    bool wait_exit(const OpenTerminal& t, const nlohmann::json& last) {
        return eventually([&] {
            auto c = controls(t);
            return !c.empty() && c.back() == last;
        });
    }
    static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }

    std::expected<e2e::CallResult, std::string> write(const OpenTerminal& t, const std::string& data) {
        return program->call("terminal_write", {{"id", t.id}, {"data", data}});
    }

    // The lines the daemon received, as JSON.
    std::vector<nlohmann::json> received(const std::string& method) {
        std::vector<nlohmann::json> out;
        auto lines = fake_gw::read_recording(dir / "record");
        if (!lines) return out;
        for (const auto& r : *lines)
            if (r.method() == method) out.push_back(nlohmann::json::parse(r.line));
        return out;
    }

    const fs::path dir = fs::temp_directory_path() / ("kf-terminal-gui-" + std::to_string(::getpid()));
    std::optional<ServingGw> gw;
    std::optional<e2e::Program> program;
};

TEST_F(TerminalShell, APageTypesIntoARealShellResizesItAndHearsItsExit) {
    auto t = open("A");
    ASSERT_NE(t.id, 0u);
    auto attach = received("pty.attach");
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_EQ(attach[0].dump(),
              R"({"id":2,"method":"pty.attach","params":{"chat":null,"cols":80,"cwd":null,"login":null,"rows":24}})");

    auto typed = write(t, "echo kf-$((6*7))\n");
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_TRUE(typed->ok) << typed->error;
    EXPECT_TRUE(wait_output(t, "kf-42")) << output(t);

    auto resized = program->call("terminal_resize", {{"id", t.id}, {"cols", 100}, {"rows", 30}});
    ASSERT_TRUE(resized) << resized.error();
    EXPECT_TRUE(resized->ok) << resized->error;
    ASSERT_TRUE(write(t, "stty size\n"));
    EXPECT_TRUE(wait_output(t, "30 100")) << output(t);

    ASSERT_TRUE(write(t, "exit 3\n"));
    EXPECT_TRUE(wait_exit(t, {{"code", 3}, {"type", "exit"}})) << nlohmann::json(controls(t));
    // The ready message came first; the exit is the last word.
    auto c = controls(t);
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c.front(), (nlohmann::json{{"type", "ready"}}));
    EXPECT_TRUE(eventually([&] {
        auto w = write(t, "x");
        return w && !w->ok && w->error == "terminal closed";
    }));
}

TEST_F(TerminalShell, EndHangsTheShellUpAndANewPageReleasesTheOldPagesTerminals) {
    auto ended = open("A");
    ASSERT_NE(ended.id, 0u);
    auto end = program->call("terminal_end", {{"id", ended.id}});
    ASSERT_TRUE(end) << end.error();
    EXPECT_TRUE(end->ok) << end->error;
    EXPECT_TRUE(end->value.is_null());
    EXPECT_TRUE(wait_exit(ended, {{"code", 129}, {"type", "exit"}})) << nlohmann::json(controls(ended));
    auto end_lines = received("pty.end");
    ASSERT_EQ(end_lines.size(), 1u);
    EXPECT_EQ(end_lines[0]["params"], (nlohmann::json{{"attachment_id", 1}, {"session_id", "pty-1"}}));

    // Ids count from 1 in a run, and an open that fails takes none.
    EXPECT_EQ(ended.id, 1u);
    auto failed = program->run({{"cmd", "terminal_open"},
                                {"args", {{"hostId", "elsewhere"}, {"cols", 80}, {"rows", 24}}},
                                {"channel", "onOutput"}});
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->error, "This machine is not connected.");

    // A page that loads afresh lets go of the terminals of the page before it; the shell
    // on the machine hears nothing of it, and its output reaches nobody.
    auto old = open("A");
    ASSERT_NE(old.id, 0u);
    EXPECT_EQ(old.id, 2u);
    ASSERT_TRUE(write(old, "echo before-$((1+1))\n"));
    ASSERT_TRUE(wait_output(old, "before-2")) << output(old);
    ASSERT_TRUE(register_page("B"));
    auto late = write(old, "echo after\n");
    ASSERT_TRUE(late) << late.error();
    EXPECT_FALSE(late->ok);
    EXPECT_EQ(late->error, "terminal closed");
    EXPECT_EQ(output(old).find("after"), std::string::npos);
    EXPECT_EQ(controls(old).size(), 1u) << nlohmann::json(controls(old));  // the ready message only

    // The new page's terminal works; closing it is final and says nothing more.
    auto fresh = open("B");
    ASSERT_NE(fresh.id, 0u);
    EXPECT_GT(fresh.id, old.id);
    ASSERT_TRUE(write(fresh, "echo kf-$((6*7))\n"));
    EXPECT_TRUE(wait_output(fresh, "kf-42")) << output(fresh);
    auto closed = program->call("terminal_close", {{"id", fresh.id}});
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(closed->ok) << closed->error;
    auto after = write(fresh, "echo x\n");
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->ok);
    EXPECT_EQ(after->error, "terminal closed");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(controls(fresh).size(), 1u) << nlohmann::json(controls(fresh));
}

// The daemon of a terminal that floods: 128 MiB of output (byte i is i mod 251) as fast
// as the program takes it, then the exit frame with code 0.
class TerminalFlood : public TerminalShell {
protected:
    static constexpr std::uint64_t k_flood = 128ull << 20;

    std::string script() const override {
        nlohmann::json rule = {{"method", "pty.attach"},
                               {"result", {{"attachment_id", 1}, {"session_id", "flood-1"}, {"shell", "/bin/sh"}}},
                               {"raw_hex", "0500000000"},
                               {"flood", {{"bytes", k_flood}, {"frame_bytes", 65'536}, {"then_hex", "020000000400000000"}}}};
        return nlohmann::json{{"rules", {rule}}}.dump();
    }

    // Under AddressSanitizer the program keeps no freed blocks, so that its resident
    // memory shows what it holds.
    void configure(e2e::Options& options) const override {
        if (auto asan = test_support::asan_options_without_quarantine(); !asan.empty()) options.env["ASAN_OPTIONS"] = asan;
    }

    std::size_t resident() const { return test_support::resident_bytes(program->pid()); }
};

TEST_F(TerminalFlood, APageThatReadsSlowlyHoldsTheMachineBackAndGetsEveryByteInOrder) {
    // The real page: its channel checks every byte against the pattern, and its first
    // output message keeps it busy for five seconds, in which it takes nothing.
    auto opened = program->eval(R"JS(
        const { invoke, Channel } = await import("/assets/ipc-hLN3Huma.js");
        const state = { bytes: 0, bad: -1, messages: 0, controls: [], slow: true };
        window.__flood = state;
        const channel = new Channel((m) => {
          if (!(m instanceof ArrayBuffer)) { state.controls.push(m); return; }
          const v = new Uint8Array(m);
          for (let i = 0; i < v.length && state.bad < 0; i++)
            if (v[i] !== (state.bytes + i) % 251) state.bad = state.bytes + i;
          state.bytes += v.length;
          state.messages += 1;
          if (state.slow) {
            state.slow = false;
            const until = performance.now() + 5000;
            while (performance.now() < until) {}
          }
        });
        return await invoke("terminal_open", { hostId: "local", cols: 80, rows: 24, page: "A", onOutput: channel });
    )JS");
    ASSERT_TRUE(opened) << opened.error() << "\n" << program->output();
    ASSERT_TRUE(opened->contains("id")) << opened->dump();

    // While the page is busy, the program holds no more than its bound of the output.
    const std::size_t before = resident();
    std::size_t peak = before;
    for (auto until = std::chrono::steady_clock::now() + 4500ms; std::chrono::steady_clock::now() < until;) {
        peak = std::max(peak, resident());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(peak - std::min(peak, before), std::size_t{48} << 20) << "grew from " << before << " to " << peak;

    // Then it catches up: every byte in order, and the exit last.
    nlohmann::json state;
    ASSERT_TRUE(eventually([&] {
        auto now = program->eval("return window.__flood;", 5s);
        if (!now) return false;
        state = *now;
        return state["controls"].size() >= 2;
    }, 60s)) << state.dump();
    EXPECT_EQ(state["bad"], -1);
    EXPECT_EQ(state["bytes"], k_flood);
    EXPECT_EQ(state["controls"], (nlohmann::json{{{"type", "ready"}}, {{"code", 0}, {"type", "exit"}}}));
}

// The daemon of a terminal that sends 40,000 ready frames, then the exit frame: small
// messages, which go into the page inline, count against the bound too.
class TerminalControlFlood : public TerminalShell {
protected:
    static constexpr int k_frames = 40'000;

    std::string script() const override {
        std::string hex;
        for (int i = 0; i < k_frames; ++i) hex += "0500000000";
        hex += "020000000400000000";
        nlohmann::json rule = {{"method", "pty.attach"},
                               {"result", {{"attachment_id", 1}, {"session_id", "flood-1"}, {"shell", "/bin/sh"}}},
                               {"raw_hex", hex}};
        return nlohmann::json{{"rules", {rule}}}.dump();
    }
};

TEST_F(TerminalControlFlood, SmallMessagesToASlowPageAreHeldBackAndAllArrive) {
    auto opened = program->eval(R"JS(
        const { invoke, Channel } = await import("/assets/ipc-hLN3Huma.js");
        const state = { ready: 0, other: [], slow: true };
        window.__flood = state;
        const channel = new Channel((m) => {
          if (m && m.type === "ready") state.ready += 1; else state.other.push(m);
          if (state.slow) {
            state.slow = false;
            const until = performance.now() + 3000;
            while (performance.now() < until) {}
          }
        });
        return await invoke("terminal_open", { hostId: "local", cols: 80, rows: 24, page: "A", onOutput: channel });
    )JS");
    ASSERT_TRUE(opened) << opened.error() << "\n" << program->output();
    ASSERT_TRUE(opened->contains("id")) << opened->dump();
    nlohmann::json state;
    ASSERT_TRUE(eventually([&] {
        auto now = program->eval("return window.__flood;", 5s);
        if (!now) return false;
        state = *now;
        return !state["other"].empty();
    }, 60s)) << state.dump();
    EXPECT_EQ(state["ready"], k_frames);
    EXPECT_EQ(state["other"], (nlohmann::json{{{"code", 0}, {"type", "exit"}}}));
}

} // namespace
