// The SSH route of a port link and forwards over it: the fake `ssh` (tests/fakes/ssh) runs
// the daemon's pipe command locally, where "<data dir>/bin/gw" is either the fake daemon in
// pipe mode or a small script that answers as the test needs.
#include "gw_net/forward_link.hpp"
#include "gw_net/forwarder.hpp"

#include "forward_fixture.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace forward_test;
using gw_net::forward::Forwarder;
using gw_net::forward::Gateway;
using gw_net::forward::Host;
using gw_net::forward::LinkTiming;
using gw_net::forward::Upgraded;
using core::runtime::block_on;

using Opened = std::expected<Upgraded, gw_net::forward::LinkError>;

// Gateway::open with a result that a future can hold.
asio::awaitable<std::optional<Opened>> open_link(std::shared_ptr<Gateway> gateway, std::uint16_t port,
                                                 std::shared_ptr<const LinkTiming> timing) {
    auto opening = Gateway::open(std::move(gateway), nullptr, port, std::move(timing));
    co_return co_await std::move(opening);
}

std::string text_of(const std::vector<std::byte>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class SshRoute : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (std::string(KF_FAKE_SSH_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        ::setenv("HOME", m_home.path().c_str(), 1);
        ::setenv("FAKE_GW_RECORD", (m_home / "record").c_str(), 1);
        use_fake_gw();
    }

    // "<data dir>/bin/gw" runs the fake daemon, answering as `script` (its JSON form) says.
    void use_fake_gw(const std::string& script = "{}") {
        ::setenv("FAKE_GW_SCRIPT", m_home.write("script.json", script).c_str(), 1);
        gw_script(std::string("exec \"") + FAKE_GW_EXE + "\" \"$@\"\n");
    }

    // "<data dir>/bin/gw" runs `body` (a shell script); it writes its process id, which is
    // the `ssh` child's (each shell on the way runs the next in its place), to "ssh.pid".
    void gw_script(const std::string& body) {
        auto file = m_home.write("gwdata/bin/gw", "#!/bin/sh\necho $$ > \"$HOME/ssh.pid\"\n" + body);
        ::chmod(file.c_str(), 0755);
    }

    std::shared_ptr<Gateway> gateway() const {
        return std::make_shared<Gateway>("box", "pairing", std::vector<url::Url>{}, gw_protocol::EndpointKey{}, std::nullopt,
                                         gw_net::ssh::SshHost{"box", data_dir()});
    }
    std::string data_dir() const { return (m_home / "gwdata").string(); }

    std::expected<Upgraded, gw_net::forward::LinkError> open(std::uint16_t port, LinkTiming timing = {}) const {
        return *block_on(open_link(gateway(), port, std::make_shared<const LinkTiming>(timing)));
    }

    std::optional<pid_t> ssh_pid() const {
        std::ifstream in(m_home / "ssh.pid");
        pid_t pid = 0;
        if (in >> pid) return pid;
        return std::nullopt;
    }

    test_support::TempDir m_home;
};

// Writes and reads through an opened link.
std::string round_trip_over_ssh(Upgraded& link, const std::string& bytes) {
    return block_on([](Upgraded* link, std::string bytes) -> asio::awaitable<std::string> {
        auto wrote = co_await link->send.write_all(std::as_bytes(std::span(bytes)));
        if (!wrote) co_return "write failed: " + wrote.error();
        std::string got = text_of(link->buffered);
        std::vector<std::byte> buffer(4096);
        while (got.size() < bytes.size()) {
            auto n = co_await link->recv.read(buffer);
            if (!n || *n == 0) break;
            got.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
        co_return got;
    }(&link, bytes));
}

TEST_F(SshRoute, OpensAStreamWithOneNetConnectRequestAndNoAuth) {
    Server echo(Server::echo());
    auto link = open(echo.port());
    ASSERT_TRUE(link) << link.error().full();
    EXPECT_FALSE(link->send.is_quic());
    EXPECT_EQ(round_trip_over_ssh(*link, "ping over ssh"), "ping over ssh");
    auto lines = test_support::TempDir::read(m_home / "record");
    EXPECT_EQ(lines, fmt::format("1 {0}\n{1}\n", gw_net::forward::net_connect_line(1, echo.port()).size() - 1,
                                 fmt::format("{{\"id\":1,\"method\":\"net.connect\",\"params\":{{\"port\":{}}}}}",
                                             echo.port())));
}

// The fake daemon's scripted answers to "net.connect"; a shell script stands in where the
// bytes' timing is the point.
TEST_F(SshRoute, RefusalsAndBrokenAnswersGiveTheirTexts) {
    const std::string exactly_max = "printf '\"'; head -c 65534 /dev/zero | tr '\\0' x; printf '\"'; sleep 0.3; "
                                    "printf '\\n'; exec cat\n";
    auto rule = [](const std::string& members) {
        return R"({"rules":[{"method":"net.connect",)" + members + "}]}";
    };
    struct Case {
        std::string name;
        std::string fake;   // the fake daemon's script
        std::string shell;  // instead of the fake daemon
        std::uint16_t port;
        std::string expected;  // empty: accepted
    } cases[] = {
        {"nothing listens", "{}", "", 1, "net.connect 1: connection refused (-32000)"},
        {"error null", rule(R"("lines":["{\"id\":$ID,\"error\":null}"])"), "", 8080, "net.connect 8080:  (0)"},
        {"code and message", rule(R"("error":{"code":-32000,"message":"connection refused"})"), "", 22,
         "net.connect 22: connection refused (-32000)"},
        {"other id accepted", rule(R"("lines":["{\"id\":7,\"result\":{}}"])"), "", 22, ""},
        {"not json", rule(R"("lines":["hello there"])"), "", 22, "gateway sent a malformed reply"},
        {"ends first", rule(R"("unterminated_bytes":7,"close_after":true)"), "", 443,
         "net.connect 443: stream ended before the reply"},
        {"too long", rule(R"("unterminated_bytes":70000)"), "", 22, "gateway reply too long"},
        {"65536 bytes accepted", "", exactly_max, 22, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.shell.empty()) {
            use_fake_gw(c.fake);
        } else {
            gw_script(c.shell);
        }
        auto link = open(c.port);
        if (c.expected.empty()) {
            EXPECT_TRUE(link) << link.error().full();
        } else {
            ASSERT_FALSE(link);
            EXPECT_EQ(link.error().full(), c.expected);
        }
    }
}

// The fake daemon writes its answer and the port's greeting in one write.
TEST_F(SshRoute, BytesBehindTheAnswerComeFirst) {
    use_fake_gw(R"({"rules":[{"method":"net.connect","with_port_bytes":true}]})");
    Server greeter([](int fd) {
        write_fd(fd, "FIRST");
        Server::echo()(fd);
    });
    auto link = open(greeter.port());
    ASSERT_TRUE(link) << link.error().full();
    EXPECT_EQ(text_of(link->buffered), "FIRST");
    EXPECT_EQ(round_trip_over_ssh(*link, "then this"), "FIRSTthen this");
}

TEST_F(SshRoute, TimeLimitsOfOneReadAndOfTheWholeOpen) {
    use_fake_gw(R"({"rules":[{"method":"net.connect","no_answer":true}]})");
    EXPECT_EQ(open(22, LinkTiming{std::chrono::milliseconds(5000), std::chrono::milliseconds(200)}).error().full(),
              "no reply from the gateway in time");
    // Dribbling bytes keeps every read short; the whole open still ends.
    gw_script("while :; do printf x; sleep 0.05; done\n");
    EXPECT_EQ(open(22, LinkTiming{std::chrono::milliseconds(300), std::chrono::milliseconds(5000)}).error().full(),
              "the gateway did not answer in time");
}

TEST_F(SshRoute, RemovalEndsARunningOpenAndKillsTheChild) {
    gw_script("exec sleep 5\n");
    auto gw = gateway();
    auto timing = std::make_shared<const LinkTiming>();
    auto opening = test_support::spawn_future(core::runtime::executor(), open_link(gw, 22, timing));
    ASSERT_TRUE(eventually([&] { return ssh_pid().has_value(); }));
    const pid_t pid = *ssh_pid();
    gw->set_removed();
    ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
    auto result = *opening.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "machine removed");
    // Killed and reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));

    // Already removed: refused before anything starts.
    std::filesystem::remove(m_home / "ssh.pid");
    EXPECT_EQ(block_on(open_link(gw, 22, timing))->error().full(), "machine removed");
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ssh_pid().has_value());
}

// Forwards over SSH, through the fake daemon's "net.connect".
class ForwardSsh : public SshRoute {
protected:
    void start(Server::Handler handler) {
        m_server = std::make_unique<Server>(std::move(handler));
        m_fwd.emplace(Forwarder::create({Host{"m", "box", pairing_text(), gw_net::ssh::SshHost{"box", data_dir()}}}, nullptr));
        auto opened = block_on(m_fwd->open("m", m_server->port(), 0, false));
        ASSERT_TRUE(opened) << opened.error();
        m_local = opened->local;
    }
    void TearDown() override {
        if (m_fwd) m_fwd->close_all();
    }
    gw_net::forward::ForwardInfo info() const { return m_fwd->list_rev().second.at(0); }

    std::unique_ptr<Server> m_server;
    std::optional<Forwarder> m_fwd;
    std::uint16_t m_local = 0;
};

TEST_F(ForwardSsh, TheClientsEndSendsNothingAndTheMachinesEndClosesNormally) {
    std::promise<std::pair<std::string, End>> seen;
    start([&](int fd) {
        // Over the pipe the client's end of input does not reach the port.
        auto got = drain_fd(fd, 500ms);
        seen.set_value({got.bytes, got.end});
        write_fd(fd, "reply");
        ::shutdown(fd, SHUT_WR);
        drain_fd(fd, 5s);
    });
    Client client(m_local);
    client.send("request");
    client.shutdown_send();
    auto got = client.drain();
    EXPECT_EQ(got.bytes, "reply");
    EXPECT_EQ(got.end, End::eof);
    auto server_side = seen.get_future().get();
    EXPECT_EQ(server_side.first, "request");
    EXPECT_EQ(server_side.second, End::timeout);
    ASSERT_TRUE(eventually([&] { return info().active == 0; }));
    EXPECT_EQ(info().bytes_up, 7u);
    EXPECT_EQ(info().bytes_down, 5u);
    EXPECT_EQ(client.drain(300ms).end, End::eof);
}

TEST_F(ForwardSsh, BytesBehindTheDaemonsAnswerAreTheFirstTheClientReceives) {
    gw_script("read request; printf '{\"id\":1,\"result\":{}}\\nFIRST'; exec cat\n");
    start(Server::echo());
    Client client(m_local);
    client.send("+echo");
    EXPECT_EQ(client.read_n(10), "FIRST+echo");
    ASSERT_TRUE(eventually([&] { return info().bytes_down == 10; }));
    EXPECT_EQ(info().bytes_up, 5u);
}

TEST_F(ForwardSsh, RemovingTheMachineWhilePumpingResetsTheClientAndKillsTheChild) {
    start([](int fd) {
        write_fd(fd, "streaming");
        drain_fd(fd, 10s);
    });
    Client client(m_local);
    EXPECT_EQ(client.read_n(9), "streaming");
    ASSERT_TRUE(ssh_pid());
    m_fwd->set_machines({});
    EXPECT_EQ(client.drain().end, End::reset);
    EXPECT_TRUE(eventually([&] { return ::kill(*ssh_pid(), 0) != 0; }));
    ASSERT_TRUE(eventually([&] { return info().active == 0; }));
    EXPECT_EQ(info().last_error, std::nullopt);
}

TEST_F(ForwardSsh, ARefusedPortResetsTheClientAndShowsTheDaemonsText) {
    start(Server::echo());
    const std::uint16_t closed_port = free_port();
    // A second forward on the same machine to a port where nothing listens.
    auto opened = block_on(m_fwd->open("m", closed_port, 0, false));
    ASSERT_TRUE(opened);
    Client client(opened->local);
    EXPECT_EQ(client.drain().end, End::reset);
    auto list = m_fwd->list_rev().second;
    ASSERT_TRUE(eventually([&] { return m_fwd->list_rev().second.at(1).last_error.has_value(); }));
    EXPECT_EQ(m_fwd->list_rev().second.at(1).last_error,
              fmt::format("net.connect {}: connection refused (-32000)", closed_port));
}

// The pump moves these bytes inside the kernel, into the child's input and out of its
// output: whatever the chunks, they arrive whole and in their order, and are counted.
TEST_F(ForwardSsh, ALargeBurstArrivesWholeAndInOrderBothWays) {
    start(Server::echo());
    Client client(m_local);
    const std::string burst = numbered_bytes(24 << 20);
    expect_echoed_whole(client.fd(), burst);
    ASSERT_TRUE(eventually([&] { return info().bytes_down == burst.size(); }));
    EXPECT_EQ(info().bytes_up, burst.size());
}

// A client that does not read stalls only its own connection.
TEST_F(ForwardSsh, ASlowReaderStallsOnlyItsOwnConnection) {
    auto server = std::make_shared<PourOrEcho>();
    start(server->handler());
    expect_a_slow_reader_stalls_only_itself(m_local, *server, [&] { return info().bytes_down; });
}

// The child going away ends what the client reads normally; what the client sends after
// that can go nowhere, which resets it and is logged.
TEST_F(ForwardSsh, AChildThatGoesAwayEndsTheDownloadAndAWriteAfterItResetsTheClient) {
    core::log::Capture logs;
    start(Server::echo());
    Client client(m_local);
    EXPECT_EQ(send_and_read_back(client.fd(), "ping"), "ping");
    ASSERT_TRUE(ssh_pid());
    ASSERT_EQ(::kill(*ssh_pid(), SIGKILL), 0);
    EXPECT_EQ(client.drain().end, End::eof);
    client.send(numbered_bytes(1 << 20));
    // Once reset, the client's connection takes nothing more.
    std::size_t taken = 0;
    EXPECT_TRUE(eventually([&] {
        if (::send(client.fd(), "x", 1, MSG_NOSIGNAL) < 0) return true;
        ++taken;
        return false;
    }));
    ASSERT_TRUE(eventually([&] { return info().active == 0; }));
    EXPECT_EQ(logs.find("forwarded connection reset: Broken pipe (os error 32)").size(), 1u);
    // The ping, and at most what the pipe took of the rest before the chain behind the
    // killed child had gone too: the chain's own pipe can take all of the mebibyte and a
    // byte written after it, never more than was sent.
    EXPECT_GE(info().bytes_up, 4u);
    EXPECT_LE(info().bytes_up, 4u + (1u << 20) + taken);
}

} // namespace
