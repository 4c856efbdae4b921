// The SSH proxy socket through a plain Unix-socket client: the header checks and every
// reply text, the "ssh.open" stream on fake-gw spliced with half-close both ways, the bind
// steps, and the same-user rule against a child running as nobody.
#include "editor/proxy.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged_child.hpp"

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
namespace proxy = editor::proxy;

// A blocking client of the proxy socket, every read bounded by a receive time-out.
class Client {
public:
    // The proxy may still be binding its socket when a test gets here, so the constructor keeps
    // trying instead of failing on the first refusal. It does not throw or assert; a test that
    // depends on the connection checks connected() itself.
    explicit Client(const std::filesystem::path& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address starts zeroed and at most its size less one is copied, so the path stays
        // terminated; a longer path would be cut, not overrun.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // 200 tries with 10 ms between them give the listener about two seconds to appear. After
        // that m_connected stays false.
        for (int i = 0; i < 200; ++i) {
            if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                m_connected = true;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        // Fifteen seconds is far beyond the 300 ms limits set in services(), so a reply that never
        // comes ends the read and fails the comparison instead of hanging the run. A read that
        // times out returns -1, which the readers below treat like the end of the stream.
        timeval tv{15, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
    // to a closed peer into an error; without it SIGPIPE would end the whole test program. An
    // error is dropped here, and the test notices it by the reply it reads next.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Shuts the sending side only; line(), exactly() and rest() still work afterwards, which the
    // half-close test depends on.
    void half_close() { ::shutdown(m_fd, SHUT_WR); }
    // Bytes up to and including the first "\n", or what came before the end.
    std::string line() {
        // Reading one byte at a time leaves everything behind the newline in the socket. The
        // machine's banner can follow {"ok":true} directly, and a larger read here would take
        // bytes that exactly() expects.
        std::string out;
        char c;
        while (::recv(m_fd, &c, 1, 0) == 1) {
            out += c;
            if (c == '\n') break;
        }
        return out;
    }
    // Gives back fewer than n bytes if the stream ends or a read times out, so a short stream
    // shows up as a failed comparison.
    std::string exactly(std::size_t n) {
        std::string out;
        char c;
        while (out.size() < n && ::recv(m_fd, &c, 1, 0) == 1) out += c;
        return out;
    }
    // Everything up to the end of the stream.
    std::string rest() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

std::string error_line(const std::string& text) { return R"({"error":")" + text + "\"}\n"; }

using Opened = std::expected<terminal::OpenedStream, terminal::UpgradeRefusal>;

// Each test gets its own directory and fake gw. The two services handed to the proxy are scripted
// here: lookup decides by machine id, open by next_open.
class Proxy : public ::testing::Test {
protected:
    void SetUp() override {
        fake_gw::Script script;
        // A successful "ssh.open" is answered with {} and then these 14 bytes, which the splice
        // test reads back and counts.
        script.rules.push_back(fake_gw::Rule::raw_stream("ssh.open", "{}", "SSH-2.0-fake\r\n"));
        auto started = fake_gw::FakeGw::start(dir / "gw", script);
        ASSERT_TRUE(started) << started.error();
        gw = std::move(*started);
    }

    // Builds the services with captures that outlive this call: the names and the socket path are
    // held by value in the lookup, while open goes through the fixture to reach next_open.
    proxy::Services services() {
        proxy::Services s;
        auto names = std::make_shared<std::map<std::string, std::string>>(
            std::map<std::string, std::string>{{"p2p:box", "box"}, {"p2p:slow", "slow"}, {"p2p:refused", "refused"},
                                               {"p2p:old", "old"}, {"p2p:busy", "busy"}});
        auto socket = gw->socket_path();
        s.lookup = std::make_shared<const std::function<asio::awaitable<proxy::LookupResult>(std::string)>>(
            [names, socket](std::string id) -> asio::awaitable<proxy::LookupResult> {
                auto it = names->find(id);
                // "local" has a display name but no entry in the map, so it comes back as NotFound
                // with "This machine". An unknown id is its own display name: "p2p:nobody" leads
                // to "p2p:nobody isn't connected in Kestrafin".
                std::string display = id == "local" ? "This machine" : (it != names->end() ? it->second : id);
                if (it == names->end()) co_return proxy::NotFound{display};
                co_return proxy::Found{display, gateway::SocketTarget{socket}};
            });
        auto opens = std::make_shared<std::string>();
        s.open = std::make_shared<const std::function<asio::awaitable<Opened>(gateway::ConnectTarget)>>(
            [this](gateway::ConnectTarget target) -> asio::awaitable<Opened> {
                // Read when the open runs, not when services() is called, so a test has to set
                // next_open before its client sends the header.
                std::string mode = next_open;
                // Five seconds is well past the 300 ms open limit, so it is the proxy's time-out
                // that answers the client and not this coroutine.
                if (mode == "slow") {
                    auto executor = co_await asio::this_coro::executor;
                    asio::steady_timer t(executor, 5s);
                    co_await t.async_wait(asio::use_awaitable);
                }
                // Three kinds of refusal lead to three kinds of reply: without a code the text is
                // wrapped as "Couldn't reach ...", -32601, JSON-RPC's "method not found", becomes
                // advice to update gw, and another code passes its message on unchanged.
                if (mode == "no code") co_return std::unexpected(terminal::UpgradeRefusal{std::nullopt, "connect failed: boom"});
                if (mode == "unknown method") co_return std::unexpected(terminal::UpgradeRefusal{-32601, "method not found"});
                if (mode == "other code") co_return std::unexpected(terminal::UpgradeRefusal{-32000, "sshd is down"});
                // A named value: GCC 12 destroys an aggregate temporary ({} or T{}) made in a
                // co_await's arguments twice, which here released the shared clock twice.
                terminal::UpgradeOptions options;
                co_return co_await terminal::upgrade_request(std::move(target), "ssh.open", nlohmann::json::object(),
                                                             std::move(options));
            });
        // Short limits let the silent and the slow case finish quickly; the "silent" case also
        // uses this value as its lower bound.
        s.timing.header = 300ms;
        s.timing.open = 300ms;
        return s;
    }

    // Left to the tests instead of SetUp, so that they can first place a stale file, or begin
    // capturing the log before the proxy writes to it.
    void start() { proxy::start(path, services()); }

    TempDir dir;
    // SetUp does not create "data", so the proxy has to make the directory itself. The member must
    // stay below dir, from which it is built.
    std::filesystem::path path = dir / "data" / "ssh-proxy.sock";
    std::unique_ptr<fake_gw::FakeGw> gw;
    std::string next_open = "real";
};

// The table fixes which complaint wins. JSON that parses but lacks the integer 1 as "v" gets the
// version reply, even for an array or 1.0; only then is the host looked at. In "too long" the
// header would parse if read whole, as leading blanks are legal JSON, so its length alone is what
// refuses it. The last case shows that key order and a "\r\n" ending do not matter.
TEST_F(Proxy, HeaderChecksAndReplies) {
    start();
    struct Case {
        std::string name, sent, reply;
    } cases[] = {
        {"version 2", "{\"v\":2,\"host_id\":\"a\"}\n", error_line("this gw ssh-proxy speaks another version; update Kestrafin")},
        {"no version", "{\"host_id\":\"a\"}\n", error_line("this gw ssh-proxy speaks another version; update Kestrafin")},
        {"not an object", "[1]\n", error_line("this gw ssh-proxy speaks another version; update Kestrafin")},
        {"version 1.0", "{\"v\":1.0,\"host_id\":\"a\"}\n", error_line("this gw ssh-proxy speaks another version; update Kestrafin")},
        {"version text", "{\"v\":\"1\",\"host_id\":\"a\"}\n", error_line("this gw ssh-proxy speaks another version; update Kestrafin")},
        {"no host", "{\"v\":1}\n", error_line("bad header from gw ssh-proxy")},
        {"host a number", "{\"v\":1,\"host_id\":5}\n", error_line("bad header from gw ssh-proxy")},
        {"not json", "hello\n", error_line("bad header from gw ssh-proxy")},
        {"blank line", "\n", error_line("bad header from gw ssh-proxy")},
        {"text after the object", "{\"v\":1,\"host_id\":\"a\"} x\n", error_line("bad header from gw ssh-proxy")},
        {"too long", std::string(4096, ' ') + "{\"v\":1,\"host_id\":\"a\"}\n", error_line("bad header from gw ssh-proxy")},
        {"not UTF-8", "{\"v\":1,\"host_id\":\"\xFF\"}\n",
         error_line("reading the header: stream did not contain valid UTF-8")},
        {"unknown machine", "{\"v\":1,\"host_id\":\"p2p:nobody\"}\n", error_line("p2p:nobody isn't connected in Kestrafin")},
        {"empty id", "{\"v\":1,\"host_id\":\"\"}\n", error_line(" isn't connected in Kestrafin")},
        {"this machine", "{\"host_id\":\"local\",\"v\":1}\r\n", error_line("This machine isn't connected in Kestrafin")},
    };
    // One connection per case: the proxy sends a single line and closes, which the empty rest()
    // confirms.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(path);
        ASSERT_TRUE(client.connected());
        client.send(c.sent);
        EXPECT_EQ(client.line(), c.reply);
        EXPECT_EQ(client.rest(), "");
    }

    {
        SCOPED_TRACE("closed at once");
        Client client(path);
        // An end of input before any newline counts as an empty header and is answered at once,
        // unlike the silent client below, which has to wait for the time limit.
        client.half_close();
        EXPECT_EQ(client.line(), error_line("bad header from gw ssh-proxy"));
    }
    {
        SCOPED_TRACE("silent");
        Client client(path);
        auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(client.line(), error_line("no header from gw ssh-proxy"));
        // The lower bound shows that the reply came from the header limit running out and not from
        // an early refusal.
        EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
    }
}

TEST_F(Proxy, OpenRefusals) {
    core::log::Capture capture;
    start();
    struct Case {
        std::string mode, id, reply;
        bool logged;
    } cases[] = {
        {"no code", "p2p:refused", "Couldn't reach refused: connect failed: boom", true},
        {"unknown method", "p2p:old", "Update gw on old (Options \u203A Machines)", true},
        {"other code", "p2p:busy", "sshd is down", true},
        {"slow", "p2p:slow", "Timed out reaching slow", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Set before the client connects. Reading to the end of each reply keeps the cases apart,
        // so no earlier connection is still waiting to read the mode.
        next_open = c.mode;
        Client client(path);
        client.send("{\"v\":1,\"host_id\":\"" + c.id + "\"}\n");
        EXPECT_EQ(client.line(), error_line(c.reply));
        EXPECT_EQ(client.rest(), "");
    }
    // Three of the four cases leave this record, in the order they ran; the timed-out open does
    // not.
    auto refused = capture.find("ssh-proxy: ssh.open refused");
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused[0].field("host_id"), "p2p:refused");
    EXPECT_EQ(refused[0].field("message"), "Couldn't reach refused: connect failed: boom");
    EXPECT_EQ(refused[1].field("message"), "Update gw on old (Options \u203A Machines)");
}

TEST_F(Proxy, SplicesWithHalfCloseBothWays) {
    core::log::Capture capture;
    start();
    Client client(path);
    // Bytes right behind the header, in the same write, go first.
    client.send("{\"v\":1,\"host_id\":\"p2p:box\"}\r\nearly");
    EXPECT_EQ(client.line(), "{\"ok\":true}\n");
    // "SSH-2.0-fake" is 12 bytes and "\r\n" 2 more. The ok line has to come first, on a line of
    // its own, before any byte of the machine.
    EXPECT_EQ(client.exactly(14), "SSH-2.0-fake\r\n");
    EXPECT_EQ(gw->wait_for_bytes(1, 5), "early");
    client.send("-more");
    // The fake gives back everything received so far, so this also shows that the second write
    // follows the first with nothing lost or repeated.
    EXPECT_EQ(gw->wait_for_bytes(1, 10), "early-more");

    // The client's end of input reaches the machine; the other direction stays open.
    client.half_close();
    EXPECT_TRUE(gw->wait_for_end(1));
    // Sent after the client's end of input was seen, so these bytes arrive only if the proxy kept
    // the downward direction running.
    gw->push_bytes(1, "late");
    EXPECT_EQ(client.exactly(4), "late");
    // One ended direction is not the end of the connection: the record is written once both are
    // done, and only close(1) below ends the second.
    EXPECT_TRUE(capture.find("ssh-proxy: closed").empty());
    gw->close(1);
    EXPECT_EQ(client.rest(), "");

    // The client can see its end of stream before the proxy has logged it, so the record is polled
    // for, up to about two seconds.
    for (int i = 0; i < 200 && capture.find("ssh-proxy: closed").empty(); ++i) std::this_thread::sleep_for(10ms);
    auto closed = capture.find("ssh-proxy: closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].field("host_id"), "p2p:box");
    // Only spliced bytes count, not the header or the ok line: up is "early" and "-more", 5 + 5 =
    // 10; down is the 14-byte banner and "late", 14 + 4 = 18.
    EXPECT_EQ(closed[0].field("up"), "10");
    EXPECT_EQ(closed[0].field("down"), "18");
    auto splicing = capture.find("ssh-proxy: splicing");
    ASSERT_EQ(splicing.size(), 1u);
    EXPECT_EQ(splicing[0].field("host_id"), "p2p:box");
}

TEST_F(Proxy, BindReplacesAStaleFileWithModesSet) {
    // Binding to a path that already exists fails, even if it is a plain file, so the proxy must
    // remove this one first. The directory is loosened to 0755 to show that an existing one is
    // tightened to 0700 as well.
    dir.write("data/ssh-proxy.sock", "stale");
    ::chmod((dir / "data").c_str(), 0755);
    start();
    Client client(path);
    ASSERT_TRUE(client.connected());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Proxy, APathTooLongForASocketLeavesNoListener) {
    core::log::Capture capture;
    // A Unix socket path on Linux has room for 108 bytes with its terminator; the 120-byte
    // directory name alone is beyond that.
    auto long_path = dir / std::string(120, 'x') / "ssh-proxy.sock";
    proxy::start(long_path, services());
    std::vector<core::log::Record> warned;
    // The outcome is looked for in the log, polled because it may be written after start has
    // returned.
    for (int i = 0; i < 200 && warned.empty(); ++i) {
        warned = capture.find("ssh-proxy socket: not bound; Open in editor cannot reach machines");
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("path"), long_path.string());
    EXPECT_FALSE(std::filesystem::exists(long_path));
}

TEST_F(Proxy, AnotherUsersConnectionIsClosedWithoutAReply) {
    // Only root can switch the child to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    core::log::Capture capture;
    start();
    { Client ready(path); ASSERT_TRUE(ready.connected()); ready.half_close(); (void)ready.rest(); }
    // The test loosens the modes so that nobody can reach the socket at all.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "data").c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    // The child's string comes back to the parent. Its "reply:" prefix tells a connection that was
    // accepted and closed empty from one that was never made.
    auto got = test_support::run_in_child(test_support::ChildUser::nobody, [&] {
        Client client(path);
        if (!client.connected()) return std::string("not connected");
        client.send("{\"v\":1,\"host_id\":\"p2p:nobody\"}\n");
        return "reply:" + client.rest();
    });
    EXPECT_EQ(got, "reply:");
    auto refused = capture.find("ssh-proxy socket: refused another user's connection");
    ASSERT_EQ(refused.size(), 1u);
    // 65534 is the uid of nobody, taken from the connected peer.
    EXPECT_EQ(refused[0].field("uid"), "65534");

    // The next connection of the right user is served at once.
    Client client(path);
    // A refused connection must not stop the listener: this client gets the ordinary reply for an
    // unknown machine.
    client.send("{\"v\":1,\"host_id\":\"p2p:nobody\"}\n");
    EXPECT_EQ(client.line(), error_line("p2p:nobody isn't connected in Kestrafin"));
}

} // namespace
