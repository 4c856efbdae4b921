// The editor commands in the real program through the end-to-end driver, and the
// program's own proxy socket, bound at start-up, reached by the system's OpenSSH client
// through the configuration those commands wrote: with nothing connected it answers for
// the machine; once `host_connect` "local" reached the daemon the gw beside the program
// left serving, the client's stream runs through "ssh.open" to that daemon.
#include "e2e/program.hpp"
#include "fake_gw/fake_gw.hpp"
#include "gw_protocol/pairing.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(EditorGui, CommandsWriteTheConfigurationAndTheProgramsSocketAnswersSsh) {
    auto program = e2e::Program::start(e2e::Options{.env = {{"GW_SSH_PROXY_BIN", KF_FAKE_SSH_PROXY}}, .probe = true});
    ASSERT_TRUE(program) << program.error();
    const auto home = program->root() / "home";
    const auto socket = program->data_dir() / "kestrafin-client" / "ssh-proxy.sock";

    auto status = program->call("editor_ssh_status");
    ASSERT_TRUE(status && status->ok) << (status ? status->error.dump() : status.error());
    EXPECT_EQ(status->value, (nlohmann::json{{"include_present", false}, {"supported", true}}));

    auto set = program->call("editor_set_machines", {{"machines", {{{"host_id", "local"}, {"name", "box"}}}}});
    ASSERT_TRUE(set && set->ok) << (set ? set->error.dump() : set.error());
    EXPECT_FALSE(std::filesystem::exists(home / ".ssh" / "kestrafin_config"));

    auto install = program->call("editor_ssh_install");
    ASSERT_TRUE(install && install->ok) << (install ? install->error.dump() : install.error());
    EXPECT_EQ(read(home / ".ssh" / "config"), "Include kestrafin_config\n");
    auto managed = read(home / ".ssh" / "kestrafin_config");
    EXPECT_NE(managed.find("Host box.kestrafin\n"), std::string::npos) << managed;
    EXPECT_NE(managed.find(std::string(KF_FAKE_SSH_PROXY) + " ssh-proxy --socket " + socket.string() + " local\n"),
              std::string::npos)
        << managed;

    auto unknown = program->call("editor_open", {{"editor", "Vim"}, {"hostId", "local"}, {"path", "/"}});
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ok);
    EXPECT_EQ(unknown->error, (nlohmann::json{{"kind", "failed"}, {"message", "Unknown editor Vim"}}));

    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0) << program->output();
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Nothing connects "local" here, so the program's lookup answers for it by its
    // display name, which the stand-in for `gw ssh-proxy` prints.
    auto ssh = test_support::Process::start({"/usr/bin/ssh", "-F", (home / ".ssh" / "kestrafin_config").string(), "-o",
                                             "BatchMode=yes", "box.kestrafin", "true"});
    auto exit = ssh->wait(15s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 255);
    // The client has ended, but its last words may still be in the pipe.
    EXPECT_TRUE(ssh->wait_for(R"({"error":"This machine isn't connected in Kestrafin"})", 10s)) << ssh->output();
}

// The gw beside the program leaves a daemon serving GW_DATA_DIR when the program's
// start-up provisions it; that daemon answers "ssh.open" with a server's banner and then
// carries the raw stream. The banner reaches the real client through the program's
// socket, and the client's bytes go up the same way.
TEST(EditorGui, HostConnectLocalCarriesTheSshStreamToTheDaemon) {
    test_support::TempDir daemon_dir;
    const std::string banner = "SSH-2.0-StandIn_1.0\r\n";
    std::string banner_hex;
    for (unsigned char c : banner) {
        static const char digits[] = "0123456789abcdef";
        banner_hex += digits[c >> 4];
        banner_hex += digits[c & 15];
    }
    e2e::Options options;
    options.probe = true;
    options.env["GW_SSH_PROXY_BIN"] = KF_FAKE_SSH_PROXY;
    options.env["GW_DATA_DIR"] = daemon_dir.path().string();
    options.sidecar = nlohmann::json{
        {"self_update", {{"serve_ms", 120000}}},
        {"rules", {{{"method", "ssh.open"}, {"result", nlohmann::json::object()}, {"raw_hex", banner_hex}}}}};
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    const auto home = program->root() / "home";
    const auto gw_sock = daemon_dir.path() / "gw.sock";

    // The start-up's provisioning run binds the daemon's socket; connect once it serves.
    std::optional<e2e::CallResult> connected;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        auto reply = program->call("host_connect", {{"hostId", "local"}});
        ASSERT_TRUE(reply) << reply.error() << "\n" << program->output();
        if (reply->ok) {
            connected = std::move(*reply);
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(connected) << program->output();
    EXPECT_EQ(connected->value, gw_sock.string());

    auto set = program->call("editor_set_machines", {{"machines", {{{"host_id", "local"}, {"name", "box"}}}}});
    ASSERT_TRUE(set && set->ok) << (set ? set->error.dump() : set.error());
    auto install = program->call("editor_ssh_install");
    ASSERT_TRUE(install && install->ok) << (install ? install->error.dump() : install.error());

    auto ssh = test_support::Process::start({"/usr/bin/ssh", "-v", "-F", (home / ".ssh" / "kestrafin_config").string(),
                                             "-o", "BatchMode=yes", "box.kestrafin", "true"});
    auto seen = ssh->wait_for("remote software version StandIn_1.0", 15s);
    EXPECT_TRUE(seen.has_value()) << ssh->output() << "\n" << program->output();
    EXPECT_EQ(ssh->output().find("isn't connected"), std::string::npos) << ssh->output();

    // The client ends first, so the upward direction ends with its end of input; then the
    // daemon, once its socket file is gone, which ends the downward one.
    ssh->signal(SIGTERM);
    auto exit = ssh->wait(15s);
    ASSERT_TRUE(exit.has_value()) << ssh->output();
    EXPECT_NE(*exit, 0);
    std::this_thread::sleep_for(300ms);  // the daemon takes the last bytes before it goes
    std::filesystem::remove(gw_sock);

    // What went down is the banner, byte for byte; what went up is the client's own
    // banner and its first key exchange packet.
    std::smatch closed;
    const std::regex colour("\x1b\\[[0-9;]*m");
    const std::regex closed_line(R"(ssh-proxy: closed host_id="local" up=(\d+) down=(\d+))");
    std::string output;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        output = std::regex_replace(program->output(), colour, "");
        if (std::regex_search(output, closed, closed_line)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(closed.empty()) << output;
    std::smatch local;
    const std::string client_log = ssh->output();
    ASSERT_TRUE(std::regex_search(client_log, local, std::regex("Local version string (SSH-2\\.0-OpenSSH\\S*)")))
        << client_log;
    EXPECT_GT(std::stoull(closed[1].str()), local[1].str().size() + 2);  // "\r\n", then the key exchange
    EXPECT_EQ(std::stoull(closed[2].str()), banner.size());
}

// A folder on a machine reached peer to peer (fake-gw through a spawned relay) opens
// through the desktop's own URL handler: GIO finds the fake editor's desktop entry for
// the "vscode" scheme in the program's XDG directories, and that entry records the URL.
TEST(EditorGui, ARemoteFolderOpensThroughTheDesktopsUrlHandler) {
    test_support::TempDir dir;
    const auto root = dir.path() / "root";
    const auto opened = dir.path() / "opened.txt";

    auto relay = test_support::Process::start({KF_RELAY_EXE, "--listen", "127.0.0.1:0", "--allow-all"});
    auto first = relay->next_line(20s);
    ASSERT_TRUE(first && first->starts_with("listening ")) << relay->output();
    auto pairing_text = fake_gw::enable_p2p(dir.path() / "gw", "http://" + first->substr(10));
    ASSERT_TRUE(pairing_text) << pairing_text.error();
    fake_gw::Script script;
    script.rules.push_back(fake_gw::Rule::answer("ssh.status", R"({"available":true})"));
    auto gw = fake_gw::FakeGw::start(dir.path() / "gw", script);
    ASSERT_TRUE(gw) << gw.error();
    auto pairing = gw_protocol::pairing::decode(*pairing_text);
    ASSERT_TRUE(pairing);
    const std::string id = "p2p:" + pairing->id;

    auto write = [](const std::filesystem::path& path, const std::string& text, bool executable = false) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
        if (executable) std::filesystem::permissions(path, std::filesystem::perms(0755));
    };
    write(dir.path() / "client" / "pairings.json", nlohmann::json{{id, *pairing_text}}.dump());
    // The editor's command only has to be found; the URL goes to the desktop's handler.
    write(dir.path() / "bin" / "code", "#!/bin/sh\nexit 0\n", true);
    write(dir.path() / "record-url", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n", true);
    write(root / "data" / "applications" / "kf-fake-code.desktop",
          "[Desktop Entry]\nType=Application\nName=Fake Code\nExec=" + (dir.path() / "record-url").string() +
              " %u\nMimeType=x-scheme-handler/vscode;\nNoDisplay=true\n");
    write(root / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/vscode=kf-fake-code.desktop\n");

    e2e::Options options;
    options.root = root;
    options.probe = true;
    options.env["GW_CLIENT_DATA_DIR"] = (dir.path() / "client").string();
    options.env["GW_SSH_PROXY_BIN"] = KF_FAKE_SSH_PROXY;  // the managed file's proxy command
    const char* path = std::getenv("PATH");
    options.env["PATH"] = (dir.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

    auto connected = program->call("gw_connect_p2p", {{"hostId", id}});
    ASSERT_TRUE(connected && connected->ok) << (connected ? connected->error.dump() : connected.error());
    auto set = program->call("editor_set_machines", {{"machines", {{{"host_id", id}, {"name", "box"}}}}});
    ASSERT_TRUE(set && set->ok) << (set ? set->error.dump() : set.error());
    auto install = program->call("editor_ssh_install");
    ASSERT_TRUE(install && install->ok) << (install ? install->error.dump() : install.error());

    auto open = program->call("editor_open", {{"editor", "vscode"}, {"hostId", id}, {"path", "srv/my app"}});
    ASSERT_TRUE(open) << open.error();
    ASSERT_TRUE(open->ok) << open->error.dump() << "\n" << program->output();
    EXPECT_TRUE(open->value.is_null());
    std::string recorded;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        recorded = read(opened);
        if (!recorded.empty()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(recorded, "vscode://vscode-remote/ssh-remote+box.kestrafin/srv/my%20app\n") << program->output();
}

} // namespace
