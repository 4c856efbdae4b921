// The terminal commands as the dispatcher runs them, against fake-gw on a Unix socket:
// what "pty.attach" and "pty.end" carry, the checks of the daemon's result, the frames
// each way, what the page hears last and when it hears nothing, ids, releasing other
// pages' terminals, back-pressure, and a real shell on a pseudo-terminal.
#include "terminal/commands.hpp"

#include "gateway_fakes.hpp"

#include "core/runtime.hpp"
#include "dispatch/testing/fakes.hpp"
#include "fake_gw/fake_gw.hpp"
#include "test_support/temp_dir.hpp"

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fake_gw::Rule;
using kestrafin::CommandId;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;
using kestrafin::testing::frame;
using kestrafin::testing::frame_head;
using kestrafin::testing::shown;

// Shared ground for the command tests. The gateway manager and the terminal manager both live in
// `states`, and call() hands that same object to each command, so a terminal opened by one call is
// found by the next. Host "m" is connected once in SetUp, and every terminal then gets its own
// link to fake-gw, numbered from 1 in the order the links are made.
class Terminals : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake has to be listening before connect() below, which takes its socket path.
        start({});
        gateway::GatewayManager::Options options;
        options.runner = gateway_test::idle_actor();
        gateway = states->manage(std::make_shared<gateway::GatewayManager>(std::move(options)));
        terminal::TerminalManager::Options term;
        // One second each for opening and ending. The tests with a silent daemon sit through these
        // limits in full, and both run out well inside the ten seconds call() waits for a reply.
        term.timing.open = 1s;
        term.timing.end = 1s;
        terminals = states->manage(std::make_shared<terminal::TerminalManager>(std::move(term)));
        ASSERT_TRUE(terminal::register_commands(registry).has_value());
        core::runtime::block_on(gateway->connect("m", gateway::SocketTarget{gw->socket_path()},
                                                 std::make_shared<gateway_test::RecordingSink>()));
    }

    void start(fake_gw::Script script) {
        auto started = fake_gw::FakeGw::start(dir / "gw", std::move(script));
        ASSERT_TRUE(started.has_value()) << started.error();
        gw = std::move(*started);
    }

    // Events go to a fresh recorder on each call, while the states are shared. That sharing is
    // what carries the open terminals from one command to the next.
    std::shared_ptr<const kestrafin::AppServices> app() {
        return std::make_shared<const kestrafin::AppServices>(
            kestrafin::AppServices{std::make_shared<kestrafin::testing::RecordingEvents>(), states});
    }

    // Runs a command as the page would call it: looks up its async body, builds the call under the
    // command's own name and blocks until the sink has a reply. Without one in ten seconds it
    // returns the rejection "no reply", so the caller's comparison fails with a readable text.
    kestrafin::Reply call(CommandId id, nlohmann::json payload,
                          std::shared_ptr<kestrafin::WebviewChannels> channels = nullptr) {
        const kestrafin::AsyncBody* body = registry.async_body(id);
        EXPECT_NE(body, nullptr);
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        auto c = kestrafin::testing::make_call(std::string(kestrafin::command_spec(id).name), std::move(payload), sink);
        c.channels = std::move(channels);
        kestrafin::run_async_body(app(), std::move(c), *body);
        auto reply = sink->wait(10s);
        EXPECT_TRUE(reply.has_value());
        return reply ? *reply : kestrafin::Reply{kestrafin::Rejection{nlohmann::json("no reply")}};
    }

    // Opens a terminal on "m" with the output channel 7; its id, or 0 with the failure.
    struct Open {
        // Stays 0 when the open was refused, so tests check for a nonzero id first and print
        // `reply` as the reason.
        std::uint64_t id = 0;
        std::string reply;
        std::shared_ptr<kestrafin::testing::RecordingChannels> channels;
    };
    Open open(nlohmann::json extra = nlohmann::json::object()) {
        Open out;
        out.channels = std::make_shared<kestrafin::testing::RecordingChannels>();
        nlohmann::json payload{{"hostId", "m"}, {"cols", 80}, {"rows", 24}, {"onOutput", "__CHANNEL__:7"}};
        // Extra keys are laid over the defaults, so {"hostId", "elsewhere"} replaces "m" while
        // {"page", "A"} is added. A null `extra` has no items and leaves the defaults as they are.
        for (auto& [k, v] : extra.items()) payload[k] = v;
        auto reply = call(CommandId::terminal_open, payload, out.channels);
        if (auto body = json_body(reply)) {
            out.reply = *body;
            out.id = nlohmann::json::parse(*body)["id"].get<std::uint64_t>();
        } else {
            out.reply = rejection_text(reply).value_or("not a text");
        }
        return out;
    }

    std::vector<std::string> messages(const Open& t) {
        std::vector<std::string> out;
        for (auto& [id, m] : t.channels->sent()) out.push_back(shown(m));
        return out;
    }
    // Waits until the terminal's last message came, and gives every message.
    std::vector<std::string> until_ended(const Open& t) {
        // The last message is known by how its text ends: exit and closed messages have "type" as
        // their final key, as in {"code":7,"type":"exit"}, which ready and restore do not match.
        // Output is not JsonText, so get_if gives null for it. If the wait runs out, the messages
        // so far are returned and the test's comparison fails.
        t.channels->wait_until([](const auto& sent) {
            if (sent.empty()) return false;
            const auto* last = std::get_if<kestrafin::JsonText>(&sent.back().second);
            return last && (last->text.ends_with(R"("type":"exit"})") || last->text.ends_with(R"("type":"closed"})"));
        });
        return messages(t);
    }

    std::vector<std::uint64_t> ids() { return core::runtime::block_on(terminals->ids()); }
    // Polls every 10 ms for state that gives no signal of its own. The last call after the limit
    // catches a condition that came true during the final sleep.
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    // Members are destroyed from the bottom up, so the references to the managers and the states
    // go before the fake daemon, and the directory holding its socket goes last.
    test_support::TempDir dir;
    std::unique_ptr<fake_gw::FakeGw> gw;
    std::shared_ptr<kestrafin::testing::MapStates> states = std::make_shared<kestrafin::testing::MapStates>();
    std::shared_ptr<gateway::GatewayManager> gateway;
    std::shared_ptr<terminal::TerminalManager> terminals;
    kestrafin::CommandRegistry registry;
};

TEST_F(Terminals, OpenSendsTheAttachLineAndRelaysInputAndSizes) {
    gw->add_rule(Rule::raw_stream("pty.attach", R"({"attachment_id":4,"session_id":"s","shell":"/bin/zsh"})"));
    auto t = open();
    ASSERT_NE(t.id, 0u) << t.reply;
    EXPECT_EQ(t.reply, R"({"id":)" + std::to_string(t.id) + R"(,"shell":"/bin/zsh"})");
    // The whole line is compared as text, so this also pins the key order and that chat, cwd and
    // login are sent as null when the page leaves them out.
    EXPECT_EQ(gw->received().at(0).line,
              R"({"id":2,"method":"pty.attach","params":{"chat":null,"cols":80,"cwd":null,"login":null,"rows":24}})");

    EXPECT_EQ(json_body(call(CommandId::terminal_write, {{"id", t.id}, {"data", "ls é\n"}})), "null");
    EXPECT_EQ(json_body(call(CommandId::terminal_resize, {{"id", t.id}, {"cols", 80}, {"rows", 24}})), "null");
    // Two frames of 11 and 9 bytes. Each has a kind byte, a four-byte big-endian length and the
    // payload. The size frame is kind 1, length 4, then 0x0050 = 80 columns and 0x0018 = 24 rows.
    // The length 9 is given because the literal holds NUL bytes that would otherwise cut it short.
    const std::string expected = frame(0, "ls \xc3\xa9\n") + std::string("\x01\x00\x00\x00\x04\x00\x50\x00\x18", 9);
    EXPECT_EQ(gw->wait_for_bytes(1, expected.size()), expected);
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{t.id});
}

// The checks run in the order chat, login, session, attachment. Where several things are wrong at
// once, the first decides the text: the case echoing "c2" for "c1" also has a wrong login and no
// session, yet reports the chat. An echo is demanded only for what the page asked for, so
// {"chat":5} passes when no chat was sent.
TEST_F(Terminals, OpenPassesChatCwdAndLoginAndChecksTheResultInOrder) {
    struct Case {
        std::string name;
        nlohmann::json args;
        std::string result;
        std::string reply;  // the failure, or "ok:<shell>"
    } cases[] = {
        {"no chat or login: whatever comes back", {}, R"({"chat":5,"login":null,"session_id":"s","attachment_id":0})", "ok:"},
        {"chat echoed", {{"chat", "c1"}}, R"({"chat":"c1","session_id":"s","attachment_id":1,"shell":"sh"})", "ok:sh"},
        {"chat not echoed", {{"chat", "c1"}}, R"({"session_id":"s","attachment_id":1})",
         "Update the gateway on this machine to open a chat's terminal."},
        {"chat echoed differently", {{"chat", "c1"}, {"login", "me"}}, R"({"chat":"c2","login":"x"})",
         "Update the gateway on this machine to open a chat's terminal."},
        {"login not echoed", {{"login", "me"}}, R"({"login":1,"session_id":"s","attachment_id":1})",
         "Update the gateway on this machine to sign in here."},
        {"no session", {}, R"({"attachment_id":1})", "missing terminal session identity"},
        {"session not a string", {}, R"({"session_id":5,"attachment_id":1})", "missing terminal session identity"},
        {"null result", {}, "null", "missing terminal session identity"},
        {"negative attachment", {}, R"({"session_id":"s","attachment_id":-1})", "missing terminal attachment identity"},
        {"fractional attachment", {}, R"({"session_id":"s","attachment_id":1.5})", "missing terminal attachment identity"},
        {"attachment text", {}, R"({"session_id":"s","attachment_id":"7"})", "missing terminal attachment identity"},
        {"largest attachment", {}, R"({"session_id":"s","attachment_id":18446744073709551615})", "ok:"},
    };
    std::size_t request = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rule = Rule::raw_stream("pty.attach", c.result);
        // Used up by this case's open, so it cannot answer a later one.
        rule.times = 1;
        gw->add_rule(rule);
        // A case written with {} holds a null value, not an object.
        nlohmann::json args = c.args.is_null() ? nlohmann::json::object() : c.args;
        args["cwd"] = "/srv";
        auto t = open(args);
        if (c.reply.starts_with("ok:")) {
            ASSERT_NE(t.id, 0u) << t.reply;
            // The part after "ok:" is the expected shell. A bare "ok:" expects an empty string,
            // which is what the page gets when the daemon names no shell.
            EXPECT_EQ(nlohmann::json::parse(t.reply)["shell"], c.reply.substr(3));
        } else {
            EXPECT_EQ(t.reply, c.reply);
        }
        // Every case puts exactly one line on the wire, including those whose result is then
        // turned down, so the request index moves in step with the cases.
        auto sent = gw->received().at(request++).line;
        auto params = nlohmann::json::parse(sent)["params"];
        EXPECT_EQ(params["cwd"], "/srv");
        EXPECT_EQ(params["chat"], args.contains("chat") ? args["chat"] : nlohmann::json(nullptr));
        EXPECT_EQ(params["login"], args.contains("login") ? args["login"] : nlohmann::json(nullptr));
    }
}

TEST_F(Terminals, OpenFailuresTakeNoIdAndLeaveNothingBehind) {
    // This rule has no count. It answers the first open and, once the single-use rules added later
    // are spent, the last one too, because the fake prefers the newest rule that still applies.
    gw->add_rule(Rule::raw_stream("pty.attach", R"({"attachment_id":1,"session_id":"s"})"));
    auto first = open();
    ASSERT_NE(first.id, 0u) << first.reply;

    struct Case {
        std::string name;
        std::optional<Rule> rule;
        nlohmann::json args;
        std::string reply;
    } cases[] = {
        {"not connected", std::nullopt, {{"hostId", "elsewhere"}}, "This machine is not connected."},
        {"no answer", Rule::silent("pty.attach"), {}, "Timed out reaching the machine."},
        {"unknown method", Rule::fail("pty.attach", -32601, "method not found"), {},
         "Update the gateway on this machine to use persistent terminals, then reconnect."},
        {"refused", Rule::fail("pty.attach", -32000, "no shell for you"), {}, "no shell for you"},
        {"bad result", Rule::raw_stream("pty.attach", R"({"session_id":"s"})"), {}, "missing terminal attachment identity"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case that is not connected has no rule, since its request never reaches the daemon
        // and an unused rule would spill over into the next case.
        if (c.rule) {
            c.rule->times = 1;
            gw->add_rule(*c.rule);
        }
        auto t = open(c.args);
        EXPECT_EQ(t.reply, c.reply);
        // The page learns of a failed open from the reply alone. Its output channel hears nothing,
        // not even a closed message.
        EXPECT_TRUE(t.channels->sent().empty());
    }
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{first.id});
    // Every failed link is gone: the silent daemon and the bad result saw their streams end.
    EXPECT_TRUE(gw->wait_for_end(2));
    // Link 1 is the first terminal and the unconnected case makes none, so 2 is the silent daemon,
    // 3 the unknown method, 4 the refusal and 5 the bad result.
    EXPECT_TRUE(gw->wait_for_end(5));

    auto second = open();
    // Five failures lie between the two opens and the ids still follow each other, so an id is
    // taken only when an open succeeds.
    EXPECT_EQ(second.id, first.id + 1);
}

TEST_F(Terminals, TheDaemonsFramesReachThePageAsTheTableSays) {
    // Numbers in payloads are big-endian and unsigned: 00 64 00 1e restores 100 columns and 30
    // rows, and ff ff ff ff is exit code 4294967295. A known kind with the wrong length is skipped
    // like an unknown kind. Nothing after the exit frame is delivered. A length of 1,048,577 is
    // refused from the frame head alone, as only 100 bytes of that body are ever sent.
    struct Case {
        std::string name;
        std::string frames;
        bool close_after = false;
        std::vector<std::string> page;
    } cases[] = {
        {"output, ready, restore and exit",
         frame(0, "hello") + frame(5, "") + frame(4, std::string("\x00\x64\x00\x1e", 4)) + frame(0, "") +
             frame(2, std::string("\x00\x00\x00\x07", 4)) + frame(0, "never"),
         false,
         {"bytes:hello", R"({"type":"ready"})", R"({"type":"restore","cols":100,"rows":30})", "bytes:",
          R"({"code":7,"type":"exit"})"}},
        {"odd kinds and lengths are skipped",
         frame(2, "abc") + frame(5, "x") + frame(4, "abc") + frame(3, "three") + frame(1, "abcd") + frame(6, "") +
             frame(255, std::string(9000, 'z')) + frame(0, "still open") + frame(2, std::string("\xff\xff\xff\xff", 4)),
         false,
         {"bytes:still open", R"({"code":4294967295,"type":"exit"})"}},
        {"the stream ends at a frame boundary", frame(0, "a"), true,
         {"bytes:a", R"j({"message":"connection to the machine was lost (early eof)","type":"closed"})j"}},
        {"the stream ends inside a frame", frame(0, "a") + frame(0, "bcd").substr(0, 6), true,
         {"bytes:a", R"j({"message":"connection to the machine was lost (early eof)","type":"closed"})j"}},
        {"a frame over the limit", frame(0, "a") + frame_head(0, 1'048'577) + std::string(100, 'x'), false,
         {"bytes:a", R"({"message":"the terminal stream is corrupt","type":"closed"})"}},
    };
    // Each case opens one terminal, so this count is also the fake's link number for it.
    std::uint64_t conn = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rule = Rule::raw_stream("pty.attach", R"({"attachment_id":1,"session_id":"s"})", c.frames);
        rule.times = 1;
        gw->add_rule(rule);
        auto t = open();
        ++conn;
        ASSERT_NE(t.id, 0u) << t.reply;
        if (c.close_after) {
            // The output has to reach the page before the fake closes the link, so that the close
            // cannot overtake the frame the case expects to see.
            ASSERT_TRUE(t.channels->wait_until([](const auto& s) { return !s.empty(); }));
            gw->close(conn);
        }
        EXPECT_EQ(until_ended(t), c.page);
        // The ended terminal left the table and its stream is dropped.
        EXPECT_TRUE(eventually([&] { return ids().empty(); }));
        EXPECT_EQ(rejection_text(call(CommandId::terminal_write, {{"id", t.id}, {"data", "x"}})), "terminal closed");
        // Only worth asking when the fake left the link open: then the end it sees can come only
        // from our side dropping the stream.
        if (!c.close_after) EXPECT_TRUE(gw->wait_for_end(conn));
    }
}

TEST_F(Terminals, AFrameOfExactlyOneMebibyteIsDelivered) {
    // 1024 * 1024 bytes, the largest body accepted. The table above has the other side of the
    // limit, one byte more, which ends the terminal as corrupt.
    const std::string big(1'048'576, 'q');
    gw->add_rule(Rule::raw_stream("pty.attach", R"({"attachment_id":1,"session_id":"s"})",
                                  frame(0, big) + frame(2, std::string(4, '\0'))));
    auto t = open();
    ASSERT_NE(t.id, 0u) << t.reply;
    auto page = until_ended(t);
    // Two messages in all: the big frame arrives as one piece, not split, followed by the exit.
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0], "bytes:" + big);
    EXPECT_EQ(page[1], R"({"code":0,"type":"exit"})");
}

TEST_F(Terminals, AfterCloseThePageHearsNothingMoreAndTheIdIsGone) {
    gw->add_rule(Rule::raw_stream("pty.attach", R"({"attachment_id":1,"session_id":"s"})", frame(0, "one")));
    auto t = open();
    ASSERT_NE(t.id, 0u) << t.reply;
    ASSERT_TRUE(t.channels->wait_until([](const auto& s) { return s.size() == 1; }));
    EXPECT_EQ(json_body(call(CommandId::terminal_close, {{"id", t.id}})), "null");
    EXPECT_TRUE(gw->wait_for_end(1));  // the stream was dropped
    // Both an output and an exit frame are offered after the close. A pump still running would
    // pass them on as two more messages.
    gw->push_bytes(1, frame(0, "two") + frame(2, std::string(4, '\0')));
    // Silence cannot be waited for, so this gives a wrong message time to show up before the list
    // is compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(messages(t), std::vector<std::string>{"bytes:one"});

    // Closing is idempotent: an id already closed and one never given out, such as 999, both
    // answer null. Write, resize and end need a live entry and are rejected instead, end with a
    // text of its own.
    EXPECT_EQ(json_body(call(CommandId::terminal_close, {{"id", t.id}})), "null");
    EXPECT_EQ(json_body(call(CommandId::terminal_close, {{"id", 999}})), "null");
    EXPECT_EQ(rejection_text(call(CommandId::terminal_write, {{"id", t.id}, {"data", "x"}})), "terminal closed");
    EXPECT_EQ(rejection_text(call(CommandId::terminal_resize, {{"id", t.id}, {"cols", 1}, {"rows", 1}})),
              "terminal closed");
    EXPECT_EQ(rejection_text(call(CommandId::terminal_end, {{"id", t.id}})), "terminal disconnected");
}

TEST_F(Terminals, EndAsksTheDaemonOnANewLinkAndKeepsTheEntry) {
    gw->add_rule(Rule::raw_stream("pty.attach", R"({"attachment_id":9,"session_id":"sess"})"));
    auto t = open();
    ASSERT_NE(t.id, 0u) << t.reply;
    gw->add_rule(Rule::answer("pty.end", "{}"));
    EXPECT_EQ(json_body(call(CommandId::terminal_end, {{"id", t.id}})), "null");
    auto end = gw->wait_for_method("pty.end");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->conn, 2u);
    // The ids from the attach result, 9 and "sess", are what names the session here. The request
    // travels on link 2, so the terminal's own stream on link 1 carries only frames.
    EXPECT_EQ(end->line, R"({"id":2,"method":"pty.end","params":{"attachment_id":9,"session_id":"sess"}})");
    EXPECT_TRUE(gw->wait_for_end(2));
    // A successful end does not remove the terminal. The entry goes when the pump sees its stream
    // finish, and this fake answers pty.end without touching link 1.
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{t.id});

    // The newest rule wins, so this replaces the good answer above, and the silent rule below
    // replaces this one in turn.
    gw->add_rule(Rule::fail("pty.end", -32601, "method not found"));
    EXPECT_EQ(rejection_text(call(CommandId::terminal_end, {{"id", t.id}})),
              "Update the gateway on this machine to use persistent terminals, then reconnect.");
    gw->add_rule(Rule::silent("pty.end"));
    EXPECT_EQ(rejection_text(call(CommandId::terminal_end, {{"id", t.id}})), "Timed out ending the terminal session");
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{t.id});
    EXPECT_TRUE(t.channels->sent().empty());
}

TEST_F(Terminals, ReleasingOtherPagesStopsTheirTerminalsSilently) {
    gw->add_rule(Rule::raw_stream("pty.attach", R"({"attachment_id":1,"session_id":"s"})"));
    auto a = open({{"page", "A"}});
    auto b = open({{"page", "B"}});
    auto none = open();
    ASSERT_TRUE(a.id && b.id && none.id);
    // Keeps page B and also the terminal opened without a page. Only terminals that name a
    // different page are released.
    core::runtime::block_on(terminals->release_other_pages("B"));
    EXPECT_EQ(ids(), (std::vector<std::uint64_t>{b.id, none.id}));
    EXPECT_TRUE(gw->wait_for_end(1));
    gw->push_bytes(2, frame(0, "b"));
    gw->push_bytes(3, frame(0, "none"));
    EXPECT_TRUE(b.channels->wait_until([](const auto& s) { return s.size() == 1; }));
    EXPECT_TRUE(none.channels->wait_until([](const auto& s) { return s.size() == 1; }));
    // Checked after the other two have received their output, so a message to page A would have
    // had time to arrive.
    EXPECT_TRUE(a.channels->sent().empty());
}

TEST_F(Terminals, APageThatWentAwayEndsThePump) {
    gw->add_rule(Rule::raw_stream("pty.attach", R"({"attachment_id":1,"session_id":"s"})"));
    auto t = open();
    ASSERT_NE(t.id, 0u) << t.reply;
    t.channels->gone();
    // The pump finds out that the page is gone only when it tries to send, so it needs a frame to
    // deliver before it can end.
    gw->push_bytes(1, frame(0, "lost"));
    EXPECT_TRUE(eventually([&] { return ids().empty(); }));
    EXPECT_TRUE(gw->wait_for_end(1));
}

TEST(PumpOutput, AMessageThePageCannotTakeEndsItWithTheWindowGoneAway) {
    // The page's end is gone: the first frame that has a message for it ends the output
    // side, whatever the kind.
    class GoneChannel final : public terminal::OutputChannel {
    public:
        bool send_bytes(std::vector<std::uint8_t>) override { return false; }
        bool send_json_text(std::string) override { return false; }
    };
    // The first input shows that a skipped kind does not end the pump, since it has no message to
    // send, and that the output after it does, through send_bytes. The second ends on a ready
    // frame, through send_json_text.
    for (const auto& frames : {frame(3, "skipped") + frame(0, "output"), frame(5, "")}) {
        // `far` stays open until the pump has returned, so the reason cannot be a lost connection.
        asio::local::stream_protocol::socket near(core::runtime::executor()), far(core::runtime::executor());
        asio::local::connect_pair(near, far);
        asio::write(far, asio::buffer(frames));
        terminal::BufferedReader read(gw_net::socket_halves(std::move(near)).read, {});
        GoneChannel gone;
        // The coroutine reaches `read` and `gone` through the lambda object, so the lambda is a
        // named variable that outlives block_on().
        auto pump = [&]() -> asio::awaitable<terminal::EndReason> { co_return co_await terminal::pump_output(read, gone); };
        EXPECT_EQ(core::runtime::block_on(pump()), terminal::EndReason::closed("the window went away"));
    }
}

// The stream's exit frame and the stop signal in the same turn: the stop side ends first,
// and the output side, whose read had already come back, still finishes its frame. Its end
// reason is the page's last message, whichever side the race reports first.
TEST(PumpOutput, AnExitInTheSameTurnAsTheStopIsStillSent) {
    // Stops the pump (drops the stop signal's sender) while a read is on its way, lets the
    // stop side run, then hands over the exit frame.
    class TieReader final : public gw_net::ByteReader {
    public:
        TieReader(core::OneshotSender<std::monostate> stop, std::string bytes)
            : m_stop(std::move(stop)), m_bytes(std::move(bytes)) {}
        asio::awaitable<gw_net::IoResult> read_some(asio::mutable_buffer buffer) override {
            // Destroying the sender is the stop signal. It is held in an optional so that it can
            // be dropped from inside a read; on later reads the reset does nothing.
            m_stop.reset();
            auto executor = co_await asio::this_coro::executor;
            // Goes to the back of the executor's queue and so lets the stop side run before the
            // exit frame is handed over. Without this step the read would finish first and there
            // would be no tie.
            co_await asio::post(executor, asio::use_awaitable);
            const std::size_t n = std::min(buffer.size(), m_bytes.size());
            std::memcpy(buffer.data(), m_bytes.data(), n);
            m_bytes.erase(0, n);
            co_return gw_net::IoResult{std::error_code{}, n};
        }

    private:
        std::optional<core::OneshotSender<std::monostate>> m_stop;
        std::string m_bytes;
    };
    class Recorded final : public terminal::OutputChannel {
    public:
        bool send_bytes(std::vector<std::uint8_t>) override { return true; }
        bool send_json_text(std::string text) override {
            texts.push_back(std::move(text));
            return true;
        }
        std::vector<std::string> texts;
    };
    // The branches are raced in a random order: every order comes up in a few dozen runs.
    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE(run);
        auto [stop_sender, stop_receiver] = core::oneshot<std::monostate>();
        // The sender stays in scope for the whole run, so the input side sees neither data nor a
        // closed queue and has no part in the race.
        auto [input_sender, input_receiver] = core::bounded_queue<terminal::Input>(4);
        terminal::OpenedStream stream;
        stream.read = terminal::BufferedReader(
            gw_net::BoxedReader(std::make_unique<TieReader>(std::move(stop_sender), frame(2, std::string("\0\0\0\x03", 4)))),
            {});
        auto output = std::make_shared<Recorded>();
        core::runtime::block_on(terminal::run_terminal(std::move(stream), std::move(input_receiver),
                                                       std::move(stop_receiver), output,
                                                       std::make_shared<terminal::TerminalManager>(), 1));
        // Exactly one message: the exit is neither lost to the stop nor sent twice.
        EXPECT_EQ(output->texts, std::vector<std::string>{R"({"code":3,"type":"exit"})"});
    }
}

// A page that takes its channel's messages only when told to. It counts what it holds
// untaken (the output's bytes) and answers a sender waiting for room once it has taken
// enough, as the shell does; it checks the output against the flood's pattern.
class SlowPage final : public kestrafin::WebviewChannels {
public:
    bool send(std::uint32_t, kestrafin::ChannelMessage message) override {
        std::lock_guard lock(m_lock);
        if (auto* bytes = std::get_if<kestrafin::Bytes>(&message)) {
            // Byte number n of the whole flood must be n % 251, and m_bytes is the offset where
            // this message starts. The second 65,536-byte frame therefore begins with 65,536 % 251
            // = 25. Since a frame is not a multiple of 251, a lost or swapped frame shifts the
            // pattern and shows. Only the first wrong position is kept.
            for (std::size_t i = 0; i < bytes->size() && m_bad < 0; ++i)
                if ((*bytes)[i] != (m_bytes + i) % 251) m_bad = static_cast<std::int64_t>(m_bytes + i);
            m_bytes += bytes->size();
            m_held += bytes->size();
        } else {
            m_texts.push_back(shown(message));
        }
        // Takes whatever it is given. Holding the sender back is the job of when_room(), and the
        // sender has to ask.
        return true;
    }
    // Calls `ready` at once when less than `limit` is held, and otherwise keeps it for take_all().
    // The lock is released before the call, because `ready` may lead to another send() on this
    // page and the mutex is not recursive.
    void when_room(std::uint32_t, std::size_t limit, std::function<void()> ready) override {
        {
            std::lock_guard lock(m_lock);
            if (m_held >= limit) {
                m_waiters.push_back(std::move(ready));
                return;
            }
        }
        ready();
    }
    // Takes everything sent so far.
    void take_all() {
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard lock(m_lock);
            m_held = 0;
            // Swapped out under the lock and called after it, so each waiter runs once and one
            // that asks for room again joins the new list.
            waiters.swap(m_waiters);
        }
        for (auto& ready : waiters) ready();
    }
    std::uint64_t held() const {
        std::lock_guard lock(m_lock);
        return m_held;
    }
    std::uint64_t bytes() const {
        std::lock_guard lock(m_lock);
        return m_bytes;
    }
    std::int64_t bad() const {
        std::lock_guard lock(m_lock);
        return m_bad;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(m_lock);
        return m_texts;
    }

private:
    mutable std::mutex m_lock;
    // Everything ever received, which take_all() leaves alone; m_held is the part not yet taken
    // and goes back to 0 there.
    std::uint64_t m_bytes = 0;
    std::uint64_t m_held = 0;
    // Offset of the first byte that broke the pattern, or -1 while all have matched.
    std::int64_t m_bad = -1;
    std::vector<std::string> m_texts;
    std::vector<std::function<void()>> m_waiters;
};

TEST_F(Terminals, APageThatTakesNothingStopsThePumpUntilItCatchesUpAndLosesNothing) {
    // 64 MiB in frames of 64 KiB, which makes 1,024 frames. The exit frame follows the last of
    // them.
    constexpr std::uint64_t k_flood = 64ull << 20;
    constexpr std::size_t k_frame = 65'536;
    auto rule = Rule::raw_stream("pty.attach", R"({"attachment_id":1,"session_id":"s"})");
    rule.flood = Rule::Flood{k_flood, k_frame, frame(2, std::string("\0\0\0\0", 4))};
    gw->add_rule(rule);
    auto page = std::make_shared<SlowPage>();
    auto reply = call(CommandId::terminal_open,
                      {{"hostId", "m"}, {"cols", 80}, {"rows", 24}, {"onOutput", "__CHANNEL__:7"}}, page);
    ASSERT_TRUE(json_body(reply).has_value()) << rejection_text(reply).value_or("?");

    // The pump stops once the page holds its bound, at most one frame past it, and stays.
    ASSERT_TRUE(eventually([&] { return page->held() >= terminal::k_max_held_output; }, 10s)) << page->held();
    // Reaching the bound is not enough; the pause gives a pump that ignores it time to run past.
    std::this_thread::sleep_for(300ms);
    // Room is asked for before a frame is sent, so the worst case is a page holding one byte less
    // than the bound that then gets a whole frame: still under bound + 65,536.
    EXPECT_LT(page->held(), terminal::k_max_held_output + k_frame);
    EXPECT_EQ(page->bytes(), page->held());
    EXPECT_TRUE(page->texts().empty());

    // The page catches up: every byte in order, then the exit.
    EXPECT_TRUE(eventually(
        [&] {
            // Each round empties the page and wakes the pump, which sends until the bound is
            // reached again, so the flood comes through in many rounds. The exit text can only
            // come after the last byte.
            page->take_all();
            return !page->texts().empty();
        },
        30s));
    EXPECT_EQ(page->bytes(), k_flood);
    EXPECT_EQ(page->bad(), -1);
    EXPECT_EQ(page->texts(), std::vector<std::string>{R"({"code":0,"type":"exit"})"});
}

TEST_F(Terminals, ADaemonThatStopsReadingHoldsWritersBackUntilThePumpEnds) {
    auto rule = Rule::raw_stream("pty.attach", R"({"attachment_id":1,"session_id":"s"})");
    rule.stop_reading = true;
    gw->add_rule(rule);
    auto t = open();
    ASSERT_NE(t.id, 0u) << t.reply;

    // 600 writes of 64 KiB are 37.5 MiB, far more than the socket and the 256 queue places take
    // in, so some writers are sure to be left waiting.
    constexpr int k_writes = 600;
    struct Counts {
        std::atomic<int> ok{0}, closed{0};
    };
    // Shared with every writer, so the counters stay alive if the test leaves early while writers
    // are still waiting.
    auto counts = std::make_shared<Counts>();
    std::atomic<int>& ok = counts->ok;
    std::atomic<int>& closed = counts->closed;
    for (int i = 0; i < k_writes; ++i) {
        // The lambda captures nothing and takes its values as parameters, which are copied into
        // the coroutine. Captures would die with the lambda at the end of each loop pass, while
        // the spawned writer goes on.
        auto write = [](std::shared_ptr<terminal::TerminalManager> m, std::uint64_t id,
                        std::shared_ptr<Counts> c) -> asio::awaitable<void> {
            // Suspends while the queue is full. It gives a true value once the input is queued and
            // a false one when the terminal has ended.
            auto sent = co_await terminal::send(m, id, terminal::Input(std::vector<std::uint8_t>(64 * 1024, 'w')));
            ++(sent ? c->ok : c->closed);
        };
        core::runtime::spawn(write(terminals, t.id, counts));
    }
    // The socket takes a few frames, the queue 256 more, and the rest wait. On a busy
    // machine the writers may pause for longer than one settling step before the queue is
    // full, so the count first has to reach the queue's size.
    EXPECT_TRUE(eventually([&] { return ok.load() >= 256; }, 10s)) << ok.load();
    int settled = -1;
    // Waits until the count is the same on two looks 100 ms apart, for at most 100 looks. Starting
    // from -1 makes the first pass run.
    for (int tries = 0; tries < 100 && settled != ok.load(); ++tries) {
        settled = ok.load();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(ok.load(), 256);
    EXPECT_LT(ok.load(), k_writes);
    EXPECT_EQ(closed.load(), 0);

    // The stream ends: the pump stops and every waiting writer hears "terminal closed".
    gw->close(1);
    // The two counts together must reach 600: no writer may stay suspended after the pump has
    // gone.
    EXPECT_TRUE(eventually([&] { return ok.load() + closed.load() == k_writes; }, 10s));
    EXPECT_GT(closed.load(), 0);
    // The fake left our frames unread, so its end may read as a reset rather than an end.
    EXPECT_TRUE(until_ended(t).back().starts_with(R"({"message":"connection to the machine was lost ()"));
}

TEST_F(Terminals, ArgumentsAreReadByTheirKeys) {
    // No terminal 1 is open here, yet the reply is about the arguments: they are read before the
    // id is looked up.
    EXPECT_EQ(rejection_text(call(CommandId::terminal_write, {{"id", 1}})),
              "invalid args `data` for command `terminal_write`: command terminal_write missing required key data");
    // 70000 does not fit the two bytes a size has in the frame, whose largest value is 65535, and
    // is rejected instead of being cut down.
    EXPECT_EQ(rejection_text(call(CommandId::terminal_resize, {{"id", 1}, {"cols", 70000}, {"rows", 1}})),
              "invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, expected u16");
    EXPECT_EQ(rejection_text(call(CommandId::terminal_open, {{"hostId", "m"}, {"cols", 80}, {"rows", 24}})),
              "invalid args `onOutput` for command `terminal_open`: command terminal_open missing required key onOutput");
    // All three were turned down before anything was sent to the daemon.
    EXPECT_TRUE(gw->received().empty());
}

// --- a real shell ---

class Shells : public Terminals {
protected:
    void SetUp() override {
        // The base has to run first, as it creates the fake whose script is replaced here.
        Terminals::SetUp();
        fake_gw::Script script;
        script.terminal = true;
        gw->set_script(script);
    }

    bool output_holds(const Open& t, const std::string& text) {
        return t.channels->wait_until(
            [&](const auto& sent) {
                // Output may be cut at any point between messages, so the bytes of all messages
                // are joined before the search. The search starts from the beginning each time, so
                // a text must be one that earlier output could not hold.
                std::string all;
                for (auto& [id, m] : sent)
                    if (auto* b = std::get_if<kestrafin::Bytes>(&m)) all.append(b->begin(), b->end());
                return all.find(text) != std::string::npos;
            },
            10s);
    }
};

TEST_F(Shells, AShellRunsSizesAndExitsWithItsCode) {
    auto t = open();
    ASSERT_NE(t.id, 0u) << t.reply;
    EXPECT_EQ(nlohmann::json::parse(t.reply)["shell"], "/bin/sh");
    EXPECT_TRUE(t.channels->wait_until([](const auto& s) { return !s.empty(); }));
    EXPECT_EQ(shown(t.channels->sent().front().second), R"({"type":"ready"})");

    // The terminal may echo the typed line, but that line holds the sum and not its result, so
    // "kf-42" can only come from the shell having run it.
    ASSERT_EQ(json_body(call(CommandId::terminal_write, {{"id", t.id}, {"data", "echo kf-$((6*7))\n"}})), "null");
    EXPECT_TRUE(output_holds(t, "kf-42"));
    ASSERT_EQ(json_body(call(CommandId::terminal_resize, {{"id", t.id}, {"cols", 100}, {"rows", 30}})), "null");
    ASSERT_EQ(json_body(call(CommandId::terminal_write, {{"id", t.id}, {"data", "stty size\n"}})), "null");
    // stty prints rows before columns, the reverse of the order in the resize call.
    EXPECT_TRUE(output_holds(t, "30 100"));
    ASSERT_EQ(json_body(call(CommandId::terminal_write, {{"id", t.id}, {"data", "exit 3\n"}})), "null");
    EXPECT_EQ(until_ended(t).back(), R"({"code":3,"type":"exit"})");
    EXPECT_TRUE(eventually([&] { return ids().empty(); }));
}

TEST_F(Shells, EndHangsTheSessionUpAndThePumpReportsIt) {
    auto t = open({{"chat", "c"}, {"login", "me"}});
    ASSERT_NE(t.id, 0u) << t.reply;
    ASSERT_TRUE(t.channels->wait_until([](const auto& s) { return !s.empty(); }));
    EXPECT_EQ(json_body(call(CommandId::terminal_end, {{"id", t.id}})), "null");
    // 129 is 128 + 1, the usual exit code for a process ended by SIGHUP. It reaches the page as an
    // ordinary exit frame on the terminal's own link, and only then does the entry leave the
    // table.
    EXPECT_EQ(until_ended(t).back(), R"({"code":129,"type":"exit"})");
    EXPECT_TRUE(eventually([&] { return ids().empty(); }));
}

} // namespace
