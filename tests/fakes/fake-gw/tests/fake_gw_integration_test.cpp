// The fake daemon's own contract, seen through the client's real wire writer, line reader
// and frame reader: defaults, scripted answers, pushed lines, closing, stopping to read,
// recording, and the executable in its serve, pipe and version modes.
#include "fake_gw/fake_gw.hpp"
#include "fake_gw/sidecar.hpp"

#include "gateway/frame.hpp"
#include "gateway/wire.hpp"
#include "gw_protocol/bounded_lines.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this. The tests that spawn the executable copy it into
// the child's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using fake_gw::FakeGw;
using fake_gw::Rule;
using fake_gw::Script;

// A client connection driven from the test thread through the client's own code.
class Client {
public:
    // Connecting happens on the test thread before the io thread exists, so a failed connect
    // throws with no thread to join. From then on the socket is worked on by the io thread, and
    // the test thread waits on futures.
    explicit Client(const std::filesystem::path& socket) : m_socket(m_io), m_lines(m_socket, 256 * 1024, gateway::k_max_line_bytes) {
        m_socket.connect(asio::local::stream_protocol::endpoint(socket.string()));
        m_thread = std::thread([this] { m_io.run(); });
    }
    // The order matters. Dropping the guard lets run() return once no work is left, and closing
    // the socket ends a read that next() may have left open. The close is posted so that it runs
    // on the io thread rather than beside a read in progress. Joining last keeps the members alive
    // until that thread has finished with them.
    ~Client() {
        m_guard.reset();
        asio::post(m_io, [this] {
            std::error_code ec;
            m_socket.close(ec);
        });
        m_thread.join();
    }

    // The lambda owns the text, and run() holds the lambda while it waits, so the coroutine's
    // reference to the text stays valid during the write. No result within run()'s limit comes
    // back as timed_out.
    std::error_code send(std::string text) {
        return run([this, text = std::move(text)]() -> asio::awaitable<std::error_code> {
                   co_return co_await gateway::write_line(m_socket, text);
               })
            .value_or(asio::error::timed_out);
    }
    // The next line, end of stream (nullopt inside), or the reader's error; nothing on timeout.
    std::optional<gw_protocol::LineResult> next(std::chrono::milliseconds limit = 5s) {
        // A read that outlasts its limit stays in m_pending, and the next call waits on it again
        // instead of starting a second read on the same reader. Thus a test can check for silence
        // with next(200ms) and still get a later line. Taking the result with get() makes the
        // future invalid, which is what starts a fresh read the next time.
        if (!m_pending.valid()) {
            m_pending = test_support::spawn_future(m_io, m_lines.next_line());
        }
        if (m_pending.wait_for(limit) != std::future_status::ready) return std::nullopt;
        auto r = m_pending.get();
        return r;
    }
    // The next line, kept until the following call so that slices of it stay valid.
    const std::string& next_line() {
        auto r = next();
        m_last = (!r || !*r || !**r) ? std::string("<none>") : ***r;
        return m_last;
    }
    // Reads through the same line reader as next(), so it must not be called while a timed-out
    // next() still has a read pending. Notifications that come before the reply are appended to
    // events on the io thread; the caller may look at them once this has returned a reply.
    std::expected<nlohmann::json, std::string> hello(std::uint64_t id, std::vector<gateway::GwEventPayload>* events = nullptr) {
        send(gateway::hello_request(id, std::nullopt));
        auto r = run([this, id, events]() -> asio::awaitable<std::expected<nlohmann::json, std::string>> {
            // Built before the co_await: GCC 12 may destroy argument temporaries of a call
            // inside a co_await expression twice.
            auto wait = gateway::wait_for_reply(
                m_lines, [events](gateway::GwEventPayload e) { if (events) events->push_back(std::move(e)); },
                std::string("m"), id);
            co_return co_await std::move(wait);
        });
        if (!r) return std::unexpected(std::string("timed out"));
        return *r;
    }

private:
    // Starts the coroutine on the io thread and blocks the test thread for at most 10 seconds. The
    // coroutine reaches its captures through the lambda object, which is why f is kept here as a
    // parameter until the future is ready. Nothing is returned on timeout.
    template <class F>
    auto run(F f) -> std::optional<typename decltype(f())::value_type> {
        auto fut = test_support::spawn_future(m_io, f());
        if (fut.wait_for(10s) != std::future_status::ready) return std::nullopt;
        return fut.get();
    }

    asio::io_context m_io;
    // Keeps run() from returning in the gaps when no read or write is outstanding, as between
    // construction and the first send.
    asio::executor_work_guard<asio::io_context::executor_type> m_guard{m_io.get_executor()};
    Socket m_socket;
    // Holds a reference to m_socket, so it has to be declared after it.
    gw_protocol::BoundedLines<Socket&> m_lines;
    std::future<gw_protocol::LineResult> m_pending;
    std::string m_last;
    std::thread m_thread;
};

// A line of another kind fails the test without stopping it and yields a default T. The result may
// hold views into line, as a reply's outcome does, so the line has to outlive it.
template <class T>
T as(const std::string& line) {
    auto in = gateway::classify(line);
    EXPECT_TRUE(std::holds_alternative<T>(in)) << line;
    return std::holds_alternative<T>(in) ? std::get<T>(in) : T{};
}

// Runs the fake in a "gw" directory below the test's own, where the token file and socket are then
// found. A failed start is reported with the fake's error text.
std::unique_ptr<FakeGw> start(const test_support::TempDir& dir, Script script = {}) {
    auto gw = FakeGw::start(dir.path() / "gw", std::move(script));
    EXPECT_TRUE(gw) << (gw ? "" : gw.error());
    return gw ? std::move(*gw) : nullptr;
}

TEST(FakeGw, WritesTokenAndAnswersHello) {
    test_support::TempDir dir;
    auto gw = start(dir);
    EXPECT_EQ(test_support::TempDir::read(dir.path() / "gw" / "gw.token"), "fake-admin-token\n");
    Client c(gw->socket_path());
    auto reply = c.hello(7);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["id"], 7);
    EXPECT_EQ((*reply)["result"]["protocol"], 1);
    EXPECT_EQ((*reply)["result"]["gateway_version"], "0.1.10");
    EXPECT_EQ((*reply)["result"]["gateway_platform"], "linux-x86_64");
    auto got = gw->wait_for_method("hello");
    ASSERT_TRUE(got);
    // Connections are numbered from 1 in the fake's records.
    EXPECT_EQ(got->conn, 1u);
    // The recorded line is the request's exact text, without the line feed that ended it.
    EXPECT_EQ(got->line, gateway::hello_request(7, std::nullopt));
}

TEST(FakeGw, HelloWithoutVersionAndUnknownMethods) {
    test_support::TempDir dir;
    Script s;
    // With no version set, the hello result lacks the field altogether rather than carrying an
    // empty or null one.
    s.version.reset();
    auto gw = start(dir, s);
    Client c(gw->socket_path());
    auto reply = c.hello(1);
    ASSERT_TRUE(reply);
    EXPECT_FALSE((*reply)["result"].contains("gateway_version"));
    c.send(gateway::request_text(2, "no.such", nlohmann::json::object()));
    auto r = as<gateway::incoming::Reply>(c.next_line());
    EXPECT_EQ(r.id, 2u);
    ASSERT_FALSE(r.outcome);
    // JSON-RPC's code for a method not found, which the fake gives when neither a rule nor a
    // default covers the method.
    EXPECT_EQ(r.outcome.error().code(), -32601);
}

TEST(FakeGw, ScriptedAnswersErrorsDelaysAndSilence) {
    test_support::TempDir dir;
    Script s;
    Rule slow = Rule::answer("slow.read", R"({"n":1})");
    // Long enough for the requests sent after it to be answered first: ids 1, 2, 3 and 4 go out in
    // that order, and the replies come back as 3, 4 and 1.
    slow.delay = 300ms;
    s.rules = {Rule::answer("fs.list", R"({"entries":[]})"), Rule::fail("fs.read", -32000, "no such file"), slow,
               Rule::silent("void")};
    auto gw = start(dir, s);
    Client c(gw->socket_path());
    c.send(gateway::request_text(1, "slow.read", {}));
    c.send(gateway::request_text(2, "void", {}));
    c.send(gateway::request_text(3, "fs.list", {}));
    c.send(gateway::request_text(4, "fs.read", {}));
    auto first = as<gateway::incoming::Reply>(c.next_line());
    EXPECT_EQ(first.id, 3u);
    EXPECT_EQ(first.outcome, (std::expected<std::string_view, gateway::GatewayError>(R"({"entries":[]})")));
    auto second = as<gateway::incoming::Reply>(c.next_line());
    EXPECT_EQ(second.id, 4u);
    EXPECT_EQ(second.outcome.error(), gateway::GatewayError::rpc(-32000, "no such file"));
    auto third = as<gateway::incoming::Reply>(c.next_line());
    EXPECT_EQ(third.id, 1u);  // the delayed one, after the others
    EXPECT_FALSE(c.next(200ms).has_value());  // "void" is never answered
    // The unanswered request counts too, because a line is recorded whether or not it gets a
    // reply.
    EXPECT_EQ(gw->received().size(), 4u);
}

TEST(FakeGw, RpcCancelDropsADelayedAnswer) {
    test_support::TempDir dir;
    Script s;
    Rule slow = Rule::answer("session.events", "[]");
    // Must stay shorter than the 600 ms of silence checked at the end. Otherwise an answer that
    // had not been dropped could arrive after the test stopped looking.
    slow.delay = 400ms;
    s.rules = {slow};
    auto gw = start(dir, s);
    Client c(gw->socket_path());
    c.send(gateway::request_text(5, "session.events", {}));
    c.send(gateway::request_text(6, "rpc.cancel", {{"request_id", 5}}));
    auto r = as<gateway::incoming::Reply>(c.next_line());
    // The cancel request gets a reply of its own under id 6; what it removes is the answer to id
    // 5.
    EXPECT_EQ(r.id, 6u);
    EXPECT_FALSE(c.next(600ms).has_value());
}

TEST(FakeGw, RawLinesTimesAndThen) {
    test_support::TempDir dir;
    Script s;
    Rule raw;
    raw.method = "odd";
    // The lines go out as written, apart from $ID, which has to become the request's id before the
    // third one is valid JSON. The odd spacing inside its result shows below that the client hands
    // on the raw slice and does not reformat it.
    raw.lines = {"not json at all", "  ", R"({"id":$ID,"result":{ "spaced" : true }})"};
    raw.then = {R"({"method":"event","params":{"subscription_id":"s","seq":3}})"};
    // After one match the rule no longer applies, so the second "odd" request falls through to the
    // unknown-method error.
    raw.times = 1;
    s.rules = {raw};
    auto gw = start(dir, s);
    Client c(gw->socket_path());
    c.send(gateway::request_text(9, "odd", {}));
    as<gateway::incoming::Unparseable>(c.next_line());
    as<gateway::incoming::Blank>(c.next_line());
    auto r = as<gateway::incoming::Reply>(c.next_line());
    EXPECT_EQ(r.outcome, (std::expected<std::string_view, gateway::GatewayError>(R"({ "spaced" : true })")));
    auto n = as<gateway::incoming::Notification>(c.next_line());
    EXPECT_EQ(n.method, "event");
    EXPECT_EQ(gateway::raw_u64(n.peek.seq), 3u);
    c.send(gateway::request_text(10, "odd", {}));  // the rule is used up
    EXPECT_EQ(as<gateway::incoming::Reply>(c.next_line()).outcome.error().code(), -32601);
}

TEST(FakeGw, VeryLongLinesReachTheLimit) {
    test_support::TempDir dir;
    Script s;
    Rule big;
    big.method = "big";
    big.result_bytes = gateway::k_max_line_bytes;  // the line is longer than 64 MiB with its envelope
    Rule fits;
    fits.method = "fits";
    fits.result_bytes = 8 * 1024 * 1024;
    s.rules = {big, fits};
    auto gw = start(dir, s);
    {
        Client c(gw->socket_path());
        c.send(gateway::request_text(1, "fits", {}));
        auto r = as<gateway::incoming::Reply>(c.next_line());
        ASSERT_TRUE(r.outcome);
        // The raw slice is two bytes longer than result_bytes, 8388608 + 2 = 8388610, as it
        // includes the delimiters of the JSON value.
        EXPECT_EQ(r.outcome->size(), 8u * 1024 * 1024 + 2);
    }
    Client c(gw->socket_path());
    c.send(gateway::request_text(2, "big", {}));
    // The reader takes in tens of megabytes before it gives up, so this waits longer than the
    // default 5 seconds.
    auto line = c.next(20s);
    ASSERT_TRUE(line);
    // The outer layer holds a value, so this was no timeout; the inner one holds the reader's
    // error instead of a line or an end of stream.
    ASSERT_FALSE(*line);
    EXPECT_EQ(line->error().text(), "frame exceeds byte limit");
}

TEST(FakeGw, PushedNotificationsAndQuestionsAndTheClientsReply) {
    test_support::TempDir dir;
    Script s;
    s.on_connect = {R"({"method":"gateway.hi","params":null})"};
    auto gw = start(dir, s);
    Client c(gw->socket_path());
    // A client's connect can succeed before the server has accepted it. Waiting makes sure that
    // connection 1 exists before a line is pushed to it.
    ASSERT_TRUE(gw->wait_for_connections(1));
    as<gateway::incoming::Notification>(c.next_line());
    gw->push(1, R"({"id":"q-1","method":"visual.check","params":{"url":"http://localhost:3000"}})");
    auto q = as<gateway::incoming::DaemonRequest>(c.next_line());
    EXPECT_EQ(q.id, "q-1");
    c.send(gateway::reply_result_text(q.id, {{"ok", true}}));
    // The fake sends nothing back for a client's reply, so the test watches the record for it
    // instead of reading a line.
    auto got = gw->wait_for([](const fake_gw::Received& r) { return r.line.find("q-1") != std::string::npos; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->line, R"({"id":"q-1","result":{"ok":true}})");

    // Events that arrive before a handshake reply reach the page as events.
    gw->push(1, R"({"method":"gateway.early","params":{"a":1}})");
    // The push comes before hello is sent, so its line is already ahead of the reply in the stream
    // and has to pass through the event callback.
    std::vector<gateway::GwEventPayload> events;
    ASSERT_TRUE(c.hello(3, &events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].method, "gateway.early");
}

TEST(FakeGw, ManyConnectionsRecordedApart) {
    test_support::TempDir dir;
    auto gw = start(dir);
    Client a(gw->socket_path());
    Client b(gw->socket_path());
    ASSERT_TRUE(gw->wait_for_connections(2));
    ASSERT_TRUE(b.hello(1));
    ASSERT_TRUE(a.hello(1));
    auto lines = gw->received();
    ASSERT_EQ(lines.size(), 2u);
    // Asks just that the two numbers differ, not which client holds which.
    EXPECT_NE(lines[0].conn, lines[1].conn);
}

TEST(FakeGw, CloseEndsTheStream) {
    test_support::TempDir dir;
    Script s;
    Rule bye;
    bye.method = "bye";
    bye.close = true;
    s.rules = {bye};
    auto gw = start(dir, s);
    {
        Client c(gw->socket_path());
        c.send(gateway::request_text(1, "bye", {}));
        auto end = c.next();
        // A timeout or a reader's error would fail here. What remains is an orderly end of stream,
        // shown by the empty innermost value.
        ASSERT_TRUE(end && *end);
        EXPECT_FALSE(**end);
    }
    // Closed by the test while the client waits for its hello reply.
    Client c(gw->socket_path());
    // The first client took number 1, and numbers are not reused after a close, so this client is
    // connection 2.
    ASSERT_TRUE(gw->wait_for_connections(2));
    // Replaces the built-in hello answer on the running fake, so the client is still waiting when
    // the connection is closed.
    gw->add_rule(Rule::silent("hello"));
    std::vector<gateway::GwEventPayload> events;
    // hello() blocks the test thread, so another thread has to do the closing. It waits until the
    // hello is recorded; an earlier close could hit the send instead of the wait for the reply.
    std::thread closer([&] {
        gw->wait_for(
            [](const fake_gw::Received& r) { return r.conn == 2 && r.method() == "hello"; });
        gw->close(2);
    });
    EXPECT_EQ(c.hello(2, &events), (std::expected<nlohmann::json, std::string>(std::unexpected("connection closed during hello"))));
    closer.join();
}

// Lines with this connection's number recorded so far.
std::vector<std::string> lines_of(const FakeGw& gw, std::uint64_t conn) { return fake_gw::lines_on(gw.received(), conn); }

TEST(FakeGw, StopReadingTakesNothingMore) {
    test_support::TempDir dir;
    auto gw = start(dir);
    Client c(gw->socket_path());
    ASSERT_TRUE(c.hello(1));
    gw->stop_reading(1);
    // A request sent afterwards is neither taken nor answered, and the connection stays open.
    c.send(gateway::hello_request(2, std::nullopt));
    EXPECT_FALSE(c.next(300ms).has_value());
    // The one line is the hello sent before reading stopped.
    EXPECT_EQ(lines_of(*gw, 1).size(), 1u);

    // A connection stopped at once backs its writer up: the socket's buffers fill and
    // nothing written reaches the fake.
    asio::io_context io;
    Socket raw(io);
    raw.connect(asio::local::stream_protocol::endpoint(gw->socket_path().string()));
    ASSERT_TRUE(gw->wait_for_connections(2));
    gw->stop_reading(2);
    // In blocking mode the write that fills the buffers would hang the test; here it reports
    // would_block, which ends the loop below.
    raw.non_blocking(true);
    // Doubling whole lines gives a chunk of at least 1 MiB and less than 2 MiB. As the lines are
    // complete, the fake would record them if it read them.
    std::string chunk = gateway::hello_request(7, std::nullopt) + "\n";
    while (chunk.size() < (1u << 20)) chunk += chunk;
    std::size_t written = 0;
    std::error_code ec;
    for (int i = 0; i < 64 && !ec; ++i) written += raw.write_some(asio::buffer(chunk), ec);
    EXPECT_EQ(ec, asio::error::would_block);
    // 64 full chunks would come to at least 64 MiB, so staying below that shows that the buffers
    // filled up first.
    EXPECT_LT(written, 64u << 20);
    // Leaves time for a line taken by mistake to show up in the record.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(lines_of(*gw, 2).empty());
}

TEST(FakeGw, ARuleThatStopsReadingLeavesTheNextLineUntaken) {
    test_support::TempDir dir;
    Script s;
    Rule last = Rule::answer("last", "1");
    // The rule still sends its answer; reading stops after that.
    last.stop_reading = true;
    s.rules = {last};
    auto gw = start(dir, s);
    Client c(gw->socket_path());
    // Both lines in one write: the second is already there when the first is answered.
    c.send(gateway::request_text(1, "last", {}) + "\n" + gateway::request_text(2, "hello", {}));
    auto r = as<gateway::incoming::Reply>(c.next_line());
    EXPECT_EQ(r.id, 1u);
    EXPECT_FALSE(c.next(300ms).has_value());
    // The second request had reached the fake, yet it is not even recorded, so lines already
    // received are held back as well.
    ASSERT_EQ(lines_of(*gw, 1).size(), 1u);
    EXPECT_EQ(fake_gw::Received({1, lines_of(*gw, 1)[0]}).method(), "last");
}

TEST(FakeGw, ATailWithoutALineFeedIsNoLine) {
    test_support::TempDir dir;
    auto gw = start(dir);
    {
        asio::io_context io;
        Socket raw(io);
        raw.connect(asio::local::stream_protocol::endpoint(gw->socket_path().string()));
        ASSERT_TRUE(gw->wait_for_connections(1));
        // Lacks both the closing brace and the line feed.
        std::string half = R"({"id":9,"method":"hello")";
        asio::write(raw, asio::buffer(half));
        // Gives the fake time to read these bytes before the close, so that it holds an unfinished
        // line when the stream ends.
        std::this_thread::sleep_for(100ms);
    }  // the client closes with half a frame written
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(lines_of(*gw, 1).empty());
}

// --- the executable ---

struct Run {
    // Stays -1 if the child was ended by a signal instead of exiting.
    int status = -1;
    std::string out;
};

// Runs the executable to its end with input on its stdin and returns its stdout and exit status;
// stderr is left as the test's own. Input is fed from a second thread while this one reads. With a
// single thread, a child blocked on a full output pipe would stop reading its input, and both
// sides would wait for ever.
Run run_exe(const std::vector<std::string>& args, const std::string& input, const std::vector<std::string>& extra_env) {
    int in_pipe[2], out_pipe[2];
    EXPECT_EQ(pipe(in_pipe), 0);
    EXPECT_EQ(pipe(out_pipe), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    // The child must not keep the parent's ends. Holding the write end of its own stdin, it would
    // never see the end of input.
    posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    std::vector<std::string> argv_s = {FAKE_GW_EXE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argv_s, so that vector must not change from here until
    // the spawn. The environment below is built the same way.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, FAKE_GW_EXE, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. If it kept the write end of the output pipe, the read
    // loop below would never reach the end of the stream.
    close(in_pipe[0]);
    close(out_pipe[1]);
    std::thread feeder([&] {
        std::size_t off = 0;
        while (off < input.size()) {
            // A pipe may take just part of the data, so off moves on by what was written and the
            // rest is tried again.
            ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        // This close is the end of input for the child, on which pipe mode exits.
        close(in_pipe[1]);
    });
    Run r;
    char buf[65536];
    for (;;) {
        ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);
    feeder.join();
    int status = 0;
    // Waits after the output has been drained, so a child with much to print can finish, and reaps
    // it.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(FakeGwExe, VersionIsTheLastWord) {
    auto r = run_exe({"--version"}, "", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "gw 0.1.10\n");
    test_support::TempDir dir;
    auto script = dir.write("s.json", R"({"version":"0.1.12+b3"})");
    // The script's version takes the place of the default 0.1.10 in the printed line.
    EXPECT_EQ(run_exe({"--version", "--script", script.string()}, "", {}).out, "gw 0.1.12+b3\n");
}

TEST(FakeGwExe, PipeModeExitsZeroOnEmptyInput) {
    test_support::TempDir dir;
    auto r = run_exe({"pipe", "--data-dir", dir.path().string()}, "", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(FakeGwExe, PipeModeServesTheScriptFromTheEnvironmentAndRecords) {
    test_support::TempDir dir;
    auto script = dir.write("s.json", R"({"rules":[{"method":"fs.list","result":{"entries":["a"]}},)"
                                      R"({"method":"x","error":{"code":-32035,"message":"too many in-flight requests"}}]})");
    auto record = dir.path() / "record";
    std::string input = gateway::hello_request(1, std::nullopt) + "\n" + gateway::request_text(2, "fs.list", {}) + "\n" +
                        gateway::request_text(3, "x", {}) + "\n" + "\xff not utf-8\n";
    auto r = run_exe({"pipe", "--data-dir", dir.path().string(), "--record", record.string()}, input,
                     {"FAKE_GW_SCRIPT=" + script.string()});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    std::stringstream ss(r.out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    // Four lines go in and three answers come out: the one that is not UTF-8 gets no reply but is
    // still recorded, as the count of 4 below shows.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(as<gateway::incoming::Reply>(lines[0]).id, 1u);
    EXPECT_EQ(as<gateway::incoming::Reply>(lines[1]).outcome,
              (std::expected<std::string_view, gateway::GatewayError>(R"({"entries":["a"]})")));
    EXPECT_EQ(as<gateway::incoming::Reply>(lines[2]).outcome.error(),
              gateway::GatewayError::rpc(-32035, "too many in-flight requests"));
    auto rec = fake_gw::read_recording(record);
    ASSERT_TRUE(rec) << rec.error();
    ASSERT_EQ(rec->size(), 4u);
    // In pipe mode the single stream is recorded as connection 1.
    EXPECT_EQ((*rec)[1], (fake_gw::Received{1, gateway::request_text(2, "fs.list", {})}));
    EXPECT_EQ((*rec)[3].line, "\xff not utf-8");
}

// The upload methods decode Base64 and check SHA-256 in the executable's own build too: an
// upload sent in two chunks, the later one first, installs when its digest matches, and a
// digest that does not match is refused.
TEST(FakeGwExe, PipeModeInstallsAnUploadOnlyWhenItsDigestMatches) {
    test_support::TempDir dir;
    auto script = dir.write("s.json", R"({"uploads":true})");
    // gzip of "a plugin, gzipped\n", bytes 20.. and then 0..20.
    const std::string tail = "SK/KLChITeECABwhcWQSAAAA", head = "H4sIAAAAAAACA0tUKMgpTc/M01E=";
    const std::string digest = "350399178588389a0a86594c9158f97f9df0945c0639b4b70b73250c36230c99";
    std::string input;
    int id = 0;
    // Sends the same bytes twice, first with their digest and then with 64 zeros, so the digest
    // alone decides between the two outcomes.
    for (const std::string& sha : {digest, std::string(64, '0')}) {
        // Each pass uses four request ids, so id is 0 and then 4 here, giving u1 and u2. This
        // relies on the fake numbering its uploads in the order they begin.
        const std::string upload = "u" + std::to_string(id / 4 + 1);
        input += gateway::request_text(++id, "gateway.upload_begin", {{"sha256", sha}, {"version", "0.2.0"}}) + "\n";
        // Offsets count decoded bytes: head is 28 Base64 characters with one pad, which makes 7 *
        // 3 - 1 = 20 bytes, so tail starts at 20.
        input += gateway::request_text(++id, "gateway.upload_chunk", {{"upload_id", upload}, {"offset", 20}, {"data", tail}}) + "\n";
        input += gateway::request_text(++id, "gateway.upload_chunk", {{"upload_id", upload}, {"offset", 0}, {"data", head}}) + "\n";
        input += gateway::request_text(++id, "gateway.install_upload", {{"upload_id", upload}}) + "\n";
    }
    auto r = run_exe({"pipe", "--data-dir", dir.path().string(), "--script", script.string()}, input, {});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    std::stringstream ss(r.out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 8u) << r.out;
    // Replies come in request order, so index 3 answers the first install (id 4) and index 7 the
    // second (id 8).
    EXPECT_EQ(as<gateway::incoming::Reply>(lines[3]).outcome,
              (std::expected<std::string_view, gateway::GatewayError>(R"({"state":"installing","version":"0.2.0"})")));
    EXPECT_EQ(as<gateway::incoming::Reply>(lines[7]).outcome.error(), gateway::GatewayError::rpc(-32000, "checksum mismatch"));
}

TEST(FakeGwExe, TerminalModeRunsAShellBehindTheAttachAnswer) {
    test_support::TempDir dir;
    auto script = dir.write("s.json", R"({"terminal":true})");
    // The shell works out 42 itself. An echo of the typed text would contain $((6*7)) and could
    // not satisfy the search for kf-42.
    const std::string typed = "echo kf-$((6*7)); exit 4\n";
    // A frame is a type byte, a four-byte length with the high byte first, and the payload. Here
    // the type is 0 for typed input and the length is 25, which fits in the last byte.
    std::string frame{0, 0, 0, 0, static_cast<char>(typed.size())};
    std::string input = R"({"id":2,"method":"pty.attach","params":{"chat":"c","cols":80,"rows":24}})" "\n" + frame + typed;
    auto r = run_exe({"pipe", "--data-dir", dir.path().string(), "--script", script.string()}, input, {});
    EXPECT_EQ(r.status, 0);
    const std::string answer =
        R"({"id":2,"result":{"attachment_id":1,"chat":"c","session_id":"pty-1","shell":"/bin/sh"}})" "\n";
    // The explicit lengths here and below keep the zero bytes, at which a plain C string would
    // end. This frame has type 5 and no payload.
    ASSERT_TRUE(r.out.starts_with(answer + std::string("\x05\0\0\0\0", 5))) << r.out;
    EXPECT_NE(r.out.find("kf-42"), std::string::npos);
    // Type 2, length 4, payload 4: the shell's exit status travels in the last frame, while the
    // executable itself exits with 0.
    EXPECT_TRUE(r.out.ends_with(std::string("\x02\0\0\0\x04\0\0\0\x04", 9))) << r.out;
}

// Spawns the daemon by hand because run_exe returns after the output ends, and this process has to
// keep serving while clients talk to it.
TEST(FakeGwExe, ServeModeHonoursGwDataDir) {
    test_support::TempDir dir;
    auto data = dir.path() / "data";
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.push_back("GW_DATA_DIR=" + data.string());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    std::string exe = FAKE_GW_EXE, mode = "serve";
    char* argv[] = {exe.data(), mode.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, FAKE_GW_EXE, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out_pipe[1]);
    std::string first;
    // Read byte by byte up to the line feed. The blocking read doubles as the ready signal: once
    // the line has come, the clients below can connect without polling for the socket.
    char ch;
    while (read(out_pipe[0], &ch, 1) == 1 && ch != '\n') first += ch;
    EXPECT_EQ(first, "listening " + (data / "gw.sock").string());
    {
        Client a(data / "gw.sock");
        Client b(data / "gw.sock");
        EXPECT_TRUE(a.hello(1));
        EXPECT_TRUE(b.hello(1));
    }
    EXPECT_EQ(test_support::TempDir::read(data / "gw.token"), "fake-admin-token\n");
    // The daemon would go on serving, so the test ends it and reaps it; how it exited is not
    // checked.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out_pipe[0]);
}

// The executable runs some modes itself and hands the others to its full build: whichever
// runs a call, it sees the arguments as given, answers as before, and records the call
// once.
TEST(FakeGwExe, EveryModeAnswersAndRecordsItsCallOnce) {
    test_support::TempDir dir;
    const std::string data = dir.path().string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The options stand before and after the mode, and modes that are refused are included, with
    // status 2 and nothing on stdout.
    const std::vector<Case> cases = {
        {{"pipe", "--data-dir", data}, 0, ""},
        {{"--data-dir", data, "pipe"}, 0, ""},
        {{"--version"}, 0, "gw 0.1.10\n"},
        {{"pipe", "--version"}, 0, "gw 0.1.10\n"},
        {{"self-update", "--data-dir", data, "--any"}, 0, ""},
        {{"p2p"}, 2, ""},
        {{"bogus"}, 2, ""},
        {{}, 2, ""},
    };
    for (const auto& c : cases) {
        const auto log = dir.path() / "invocations";
        // The log is appended to by each run, so it is removed between cases to leave a single
        // call in it.
        std::filesystem::remove(log);
        auto r = run_exe(c.args, "", {"FAKE_GW_INVOCATIONS=" + log.string()});
        const std::string call = nlohmann::json(c.args).dump();
        EXPECT_EQ(r.status, c.status) << call;
        EXPECT_EQ(r.out, c.out) << call;
        std::ifstream in(log);
        std::vector<nlohmann::json> recorded;
        for (std::string line; std::getline(in, line);) recorded.push_back(nlohmann::json::parse(line));
        // Comparing the whole vector catches a call that was logged twice as well as one that was
        // missed or changed. A call without arguments is recorded as [].
        EXPECT_EQ(recorded, std::vector<nlohmann::json>{nlohmann::json(c.args)}) << call;
    }
}

} // namespace

namespace {

// Returns the command's stdout followed by its ending in brackets: [1] for exit status 1, [-9] for
// death by signal 9. If popen fails the result is empty, without brackets, so it cannot pass for a
// silent run.
std::string shell_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    int status = ::pclose(p);
    return out + "[" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status)) + "]";
}

TEST(FakeSidecar, RunsTheScriptLogsItsInvocationsAndCanLeaveADaemonServing) {
    test_support::TempDir dir;
    auto data = dir.path() / "data";
    auto gw = fake_gw::FakeSidecar::create(dir.path() / "app",
                                           {{"version", "0.4.2"},
                                            {"version_run", {{"stderr", "warned\n"}, {"exit_code", 1}}},
                                            {"self_update", {{"lines", {"installing"}}, {"serve_ms", 5000}, {"exit_code", 0}}}});
    ASSERT_TRUE(gw) << gw.error();
    // 2>&1 brings the scripted stderr text into the captured output, after the version line.
    EXPECT_EQ(shell_output(gw->path().string() + " --version 2>&1"), "gw 0.4.2\nwarned\n[1]");
    EXPECT_EQ(shell_output("GW_DATA_DIR='" + data.string() + "' " + gw->path().string() + " self-update --from-self"),
              "installing\n[0]");
    // The daemon it left serves before the run ends.
    Client client(data / "gw.sock");
    auto hello = client.hello(1);
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ((*hello)["result"]["gateway_version"], "0.4.2");
    // The log holds the arguments alone, without the program's name, in the order of the runs.
    EXPECT_EQ(gw->invocations(),
              (std::vector<std::vector<std::string>>{{"--version"}, {"self-update", "--from-self"}}));

    // The same wrapper now finds a new script: two numbered lines with CR LF endings, and then an
    // end by signal 9 instead of an exit status.
    ASSERT_TRUE(gw->set_script({{"self_update", {{"numbered", 2}, {"line_end", "\r\n"}, {"signal", 9}}}}));
    // exec puts the wrapper in the place of popen's shell, and the wrapper does the same with the
    // executable, so pclose sees the signal itself. A shell left in between could report it as an
    // ordinary exit with 128 + 9 = 137.
    EXPECT_EQ(shell_output("exec " + gw->path().string() + " self-update"),
              "self-update line 1\r\nself-update line 2\r\n[-9]");
}

} // namespace
