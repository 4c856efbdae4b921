// The whole chain as an editor drives it: the system's OpenSSH client reads the managed
// configuration (-F, since OpenSSH takes "~" from the account database, not HOME), runs
// the ProxyCommand — a stand-in for `gw ssh-proxy` — which reaches the program's proxy
// socket, whose "ssh.open" stream on fake-gw plays an SSH server's banner and receives
// the client's own.
#include "editor/proxy.hpp"
#include "editor/ssh_config.hpp"

#include "fake_gw/fake_gw.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
namespace proxy = editor::proxy;
using Opened = std::expected<terminal::OpenedStream, terminal::UpgradeRefusal>;

class SshChain : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/ssh")) GTEST_SKIP() << "no OpenSSH client";
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("GW_SSH_PROXY_BIN", KF_FAKE_SSH_PROXY, 1);
        std::filesystem::create_directories(home / ".ssh");
        dir.write("home/.ssh/config", "Include kestrafin_config\n");

        fake_gw::Script script;
        script.rules.push_back(fake_gw::Rule::raw_stream("ssh.open", "{}", "SSH-2.0-StandIn_1.0\r\n"));
        auto started = fake_gw::FakeGw::start(dir / "gw", script);
        ASSERT_TRUE(started) << started.error();
        gw = std::move(*started);

        proxy::Services services;
        auto socket = gw->socket_path();
        services.lookup = std::make_shared<const std::function<asio::awaitable<proxy::LookupResult>(std::string)>>(
            [socket](std::string id) -> asio::awaitable<proxy::LookupResult> {
                if (id == "p2p:box") co_return proxy::Found{"box", gateway::SocketTarget{socket}};
                co_return proxy::NotFound{id};
            });
        services.open = std::make_shared<const std::function<asio::awaitable<Opened>(gateway::ConnectTarget)>>(
            [](gateway::ConnectTarget target) {
                return terminal::upgrade_request(std::move(target), "ssh.open", nlohmann::json::object(), {});
            });
        proxy::start(socket_path, std::move(services));
        for (int i = 0; i < 200 && !std::filesystem::exists(socket_path); ++i) std::this_thread::sleep_for(10ms);
    }
    void TearDown() override { ::unsetenv("GW_SSH_PROXY_BIN"); }

    std::unique_ptr<test_support::Process> ssh(const std::string& alias) {
        return test_support::Process::start(
            {"/usr/bin/ssh", "-F", (home / ".ssh/kestrafin_config").string(), "-o", "BatchMode=yes", alias, "true"},
            {"FAKE_SSH_PROXY_ARGS=" + (dir / "proxy-args").string()});
    }

    TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path socket_path = dir / "data" / "ssh-proxy.sock";
    std::unique_ptr<fake_gw::FakeGw> gw;
};

TEST_F(SshChain, TheClientsBannerReachesTheMachineThroughTheProxySocket) {
    ASSERT_TRUE(editor::ssh_config::write_machines({{"p2p:box", "box"}}, socket_path));
    auto client = ssh("box.kestrafin");
    auto sent = gw->wait_for_bytes(1, 15, 10s);
    EXPECT_EQ(sent.substr(0, 15), "SSH-2.0-OpenSSH") << sent;
    gw->close(1);
    auto status = client->wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);  // the stand-in ends the session after the banners
}

TEST_F(SshChain, AnOddMachineIdReachesTheProxyAsExactlyFourArguments) {
    const std::string id = "p2p:a b'c%d";
    ASSERT_TRUE(editor::ssh_config::write_machines({{id, "odd"}}, socket_path));
    auto client = ssh("odd.kestrafin");
    auto status = client->wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255);
    std::ifstream in(dir / "proxy-args");
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << client->output();
    EXPECT_EQ(nlohmann::json::parse(line),
              (nlohmann::json{"ssh-proxy", "--socket", socket_path.string(), id}));
    // The client has ended, but its last words may still be in the pipe.
    EXPECT_TRUE(client->wait_for("p2p:a b'c%d isn't connected in Kestrafin", 10s)) << client->output();
}

} // namespace
