// The browser agent of a machine reached over SSH: the real program under Xvfb with a
// "p2p:" machine that has an ssh_hosts.json entry, the fake `ssh` running the machine's
// `gw pipe`, which relays to an in-process fake-gw. The agent there knows its server as
// localhost at the fixture's port; the preview reaches it through a forward that the
// navigate opens, on a following port because the fixture holds its own here.
#include "e2e/program.hpp"

#include "fake_gw/fake_gw.hpp"
#include "fake_http/fake_http.hpp"
#include "forward_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(AgentRemoteGui, NavigateToTheMachinesLocalhostOpensOneForwardAndAnswersWithTheMachinesPort) {
    const fs::path dir = fs::temp_directory_path() / ("kf-agent-remote-gui-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path client = dir / "client";
    const fs::path gwdata = dir / "gwdata";
    // The machine's `gw`: its pipe relays to the socket the in-process fake serves.
    write_file(dir / "pipe.json", R"({"pipe":"relay"})");
    write_file(gwdata / "bin" / "gw",
               std::string("#!/bin/sh\nexec \"") + FAKE_GW_EXE + "\" --script \"" + (dir / "pipe.json").string() + "\" \"$@\"\n");
    ::chmod((gwdata / "bin" / "gw").c_str(), 0755);
    const std::string id = "p2p:" + forward_test::k_key_hex;
    write_file(client / "pairings.json", json{{id, forward_test::pairing_text()}}.dump());
    write_file(client / "ssh_hosts.json", json{{id, {{"alias", "box"}, {"data_dir", gwdata.string()}}}}.dump());

    // The machine's server; the same port is taken on this computer, by the server itself.
    auto app = fake_http::Server::http([](const fake_http::Request& request) {
        fake_http::Response r;
        r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
        r.body = "<!doctype html><html><head><title>App " + request.target + "</title></head><body><p>On the machine</p></body></html>";
        return r;
    }, "127.0.0.1");
    const std::uint16_t port = app->port();

    fake_gw::Script script;
    fake_gw::Rule hello;
    hello.method = "hello";
    hello.result = R"({"features":{"browser":1},"gateway_version":"0.1.10","protocol":1})";
    script.rules.push_back(hello);
    script.rules.push_back(fake_gw::Rule::answer("browser.serve", "true"));
    script.rules.push_back(fake_gw::Rule::answer("browser.focus", "true"));
    auto gw = fake_gw::FakeGw::start(gwdata, std::move(script));
    ASSERT_TRUE(gw.has_value()) << (gw ? "" : gw.error());

    e2e::Options options;
    options.probe = true;
    options.env["GW_CLIENT_DATA_DIR"] = client.string();
    const char* path = std::getenv("PATH");
    options.env["PATH"] = std::string(KF_FAKE_SSH_DIR) + ":" + (path ? path : "/usr/bin:/bin");
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

    auto connected = program->call("gw_connect_p2p", {{"hostId", id}});
    ASSERT_TRUE(connected && connected->ok) << (connected ? connected->error.dump() : connected.error()) << program->output();
    // The page tells the forwards which machines there are, as it does at start.
    auto set = program->call("ports_set_machines", {{"machines", {{{"host_id", id}, {"name", "Box"}}}}});
    ASSERT_TRUE(set && set->ok) << (set ? set->error.dump() : set.error());
    auto served = (*gw)->wait_for_method("browser.serve", 20s);
    ASSERT_TRUE(served.has_value()) << program->output();
    int asked = 0;
    auto ask = [&](json args) {
        const std::string qid = "n" + std::to_string(++asked);
        json params = {{"session_id", "remote-chat"}, {"op", "navigate"}, {"args", std::move(args)}, {"deadline_ms", 20000}};
        (*gw)->push(served->conn, json{{"id", qid}, {"method", "browser.request"}, {"params", std::move(params)}}.dump());
        auto answer = (*gw)->wait_for(
            [&](const fake_gw::Received& r) {
                auto line = json::parse(r.line, nullptr, false);
                return line.is_object() && line.value("id", json()) == qid && !line.contains("method");
            },
            40s);
        return answer ? json::parse(answer->line) : json{{"missing", qid}};
    };

    const std::string machine_address = "http://localhost:" + std::to_string(port) + "/first";
    auto first = ask({{"url", machine_address}});
    ASSERT_TRUE(first.contains("result")) << first << program->output();
    EXPECT_EQ(first["result"]["url"], machine_address);
    EXPECT_EQ(first["result"]["title"], "App /first");

    auto listed = program->call("ports_list", json::object());
    ASSERT_TRUE(listed && listed->ok);
    ASSERT_EQ(listed->value["forwards"].size(), 1u) << listed->value;
    const json forward = listed->value["forwards"][0];
    EXPECT_EQ(forward["host_id"], id);
    EXPECT_EQ(forward["remote"], port);
    EXPECT_GT(forward["local"].get<int>(), int(port));
    EXPECT_EQ(forward["tag"]["origin"], "manual");

    // A second navigate reuses the forward.
    auto second = ask({{"url", "localhost:" + std::to_string(port) + "/second"}});
    ASSERT_TRUE(second.contains("result")) << second;
    EXPECT_EQ(second["result"]["url"], "http://localhost:" + std::to_string(port) + "/second");
    auto again = program->call("ports_list", json::object());
    ASSERT_TRUE(again && again->ok);
    EXPECT_EQ(again->value["forwards"].size(), 1u) << again->value;
    // Both pages came through the forward to the fixture.
    std::size_t through = 0;
    for (const auto& r : app->requests()) through += r.target == "/first" || r.target == "/second";
    EXPECT_EQ(through, 2u);
    fs::remove_all(dir);
}

} // namespace
