// The ports commands end to end: the real program under Xvfb, called through the page's
// driver. An empty listing and holders list, a claim on the program's own pid, and a
// fallback forward to a machine over SSH (the fake `ssh` running the fake daemon, whose
// "net.connect" reaches an echo server here) that carries bytes.
#include "e2e/program.hpp"

#include "forward_fixture.hpp"

#include <gw_protocol/pairing.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ofstream doesn't create directories, so the parents are made first. The stream is a temporary
// that closes at the end of its statement, so the text is written out before the caller goes on to
// chmod the file or start the program.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(PortsGui, ThePageListsClaimsAndForwardsToAMachineOverSsh) {
    // The pid keeps runs going on at the same time apart. The directory is cleared here as well as
    // at the end, because a failed ASSERT returns early and leaves its files behind for a later
    // process with the same pid.
    const fs::path dir = fs::temp_directory_path() / ("kf-ports-gui-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path client = dir / "client";
    const fs::path gwdata = dir / "gwdata";
    // `exec` replaces the shell with the fake daemon, so signals and pipes meant for `gw` reach it
    // directly, and `"$@"` hands on the arguments unsplit. The chmod after it is needed because
    // ofstream creates files without the execute bit.
    write_file(gwdata / "bin" / "gw", std::string("#!/bin/sh\nexec \"") + FAKE_GW_EXE + "\" \"$@\"\n");
    ::chmod((gwdata / "bin" / "gw").c_str(), 0755);
    // One id keys both JSON files and names the machine in the calls below, so the three must stay
    // the same string.
    const std::string id = "p2p:" + forward_test::k_key_hex;
    write_file(client / "pairings.json", json{{id, forward_test::pairing_text()}}.dump());
    write_file(client / "ssh_hosts.json", json{{id, {{"alias", "box"}, {"data_dir", gwdata.string()}}}}.dump());

    forward_test::Server echo(forward_test::Server::echo());
    e2e::Options options;
    options.probe = true;
    options.env["GW_CLIENT_DATA_DIR"] = client.string();
    const char* path = std::getenv("PATH");
    // The fake's directory comes first so that its `ssh` is found ahead of a real one, while the
    // rest of PATH stays usable. The fallback text covers an unset PATH, where getenv gives null
    // and can't be appended to a string.
    options.env["PATH"] = std::string(KF_FAKE_SSH_DIR) + ":" + (path ? path : "/usr/bin:/bin");
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

    auto listed = program->call("ports_list", json::object());
    // Two layers are checked: the outer result says whether the call got through to the page at
    // all, `ok` whether the command itself succeeded. Each has its own error to print.
    ASSERT_TRUE(listed && listed->ok) << (listed ? listed->error.dump() : listed.error());
    EXPECT_EQ(listed->value, json::parse(R"({"rev":0,"forwards":[]})"));

    auto holders = program->call("ports_holders", {{"localPorts", json::array()}});
    ASSERT_TRUE(holders && holders->ok);
    EXPECT_EQ(holders->value, json::array());

    // Here the call goes through and the command refuses. The refusal rests on the pid alone, so
    // nothing has to listen on port 3000.
    auto own = program->call("ports_claim", {{"port", 3000}, {"pid", program->pid()}});
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->ok);
    EXPECT_EQ(own->error, (json{{"busy", false}, {"message", fmt::format("pid {} can't be stopped from here", program->pid())}}));

    auto set = program->call("ports_set_machines", {{"machines", {{{"host_id", id}, {"name", "Box"}}}}});
    ASSERT_TRUE(set && set->ok) << (set ? set->error.dump() : set.error());

    forward_test::Holder taken("127.0.0.1", 0);
    const std::uint16_t busy = forward_test::free_port();
    // Holding the asked port forces the fallback: the open below has to move to a higher port,
    // which is why `local` must be greater than `busy`.
    forward_test::Holder held("127.0.0.1", busy);
    ASSERT_TRUE(held.ok());
    auto opened = program->call("ports_open", {{"hostId", id},
                                               {"remote", echo.port()},
                                               {"local", busy},
                                               {"fallback", true},
                                               {"tag", {{"origin", "e2e"}}}});
    ASSERT_TRUE(opened && opened->ok) << (opened ? opened->error.dump() : opened.error()) << program->output();
    EXPECT_EQ(opened->value["id"], "f1");
    // The forwarder starts at revision 1 and this first open adds one.
    EXPECT_EQ(opened->value["rev"], 2);
    const auto local = opened->value["local"].get<std::uint16_t>();
    EXPECT_GT(local, busy);

    forward_test::Client c(local);
    ASSERT_TRUE(c.connected());
    c.send("through the program");
    EXPECT_EQ(c.read_n(19), "through the program");

    // The program's own forward is never another process's listener.
    auto mine = program->call("ports_holders", {{"localPorts", {local}}});
    ASSERT_TRUE(mine && mine->ok);
    EXPECT_EQ(mine->value, json::array());

    // Since 2 names the revision the open returned, so if nothing has changed the call may wait
    // before it answers. Either way the reply must be the whole listing.
    auto after = program->call("ports_list", {{"since", 2}, {"waitMs", 5000}});
    ASSERT_TRUE(after && after->ok);
    ASSERT_EQ(after->value["forwards"].size(), 1u);
    EXPECT_EQ(after->value["forwards"][0]["local"], local);
    // The open gave only an origin, so the two fields left out come back as explicit nulls.
    EXPECT_EQ(after->value["forwards"][0]["tag"], (json{{"origin", "e2e"}, {"session_id", nullptr}, {"pid", nullptr}}));

    // A key the page's body gives twice is refused, not read as its later value: the body
    // goes as the page wrote it.
    auto raw_call = [&](const std::string& cmd, const std::string& text) {
        // A json object can't hold the same key twice, so the body is sent as a list of byte
        // values. Reading each char as unsigned keeps bytes above 127 from turning into negative
        // numbers.
        json bytes = json::array();
        for (unsigned char ch : text) bytes.push_back(ch);
        return program->run({{"cmd", cmd}, {"bytes", bytes}, {"headers", {{"Content-Type", "application/json"}}}});
    };
    auto repeated = raw_call("ports_set_machines",
                             R"({"machines": [{"host_id": "local", "host_id": ")" + id + R"(", "name": "Box"}]})");
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_FALSE(repeated->ok);
    EXPECT_EQ(repeated->error,
              "invalid args `machines` for command `ports_set_machines`: duplicate field `host_id`");
    // The same route with the key given once succeeds, which shows that the repeat caused the
    // refusal and not the byte form of the body.
    auto once = raw_call("ports_set_machines", R"({"machines": [{"host_id": ")" + id + R"(", "name": "Box"}]})");
    ASSERT_TRUE(once && once->ok) << (once ? once->error.dump() : once.error());

    // The machine leaving the list takes its forward and listener with it.
    auto emptied = program->call("ports_set_machines", {{"machines", json::array()}});
    ASSERT_TRUE(emptied && emptied->ok);
    auto gone = program->call("ports_list", json::object());
    ASSERT_TRUE(gone && gone->ok);
    EXPECT_EQ(gone->value["forwards"], json::array());
    // The listener stops some time after the command has answered, so new connections are tried
    // until one fails.
    EXPECT_TRUE(forward_test::eventually([&] { return !forward_test::Client(local).connected(); }));
    fs::remove_all(dir);
}

} // namespace
