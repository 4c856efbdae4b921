// The editor commands in the real program through the end-to-end driver, and the
// program's own proxy socket, bound at start-up, reached by the system's OpenSSH client
// through the configuration those commands wrote.
#include "e2e/program.hpp"
#include "test_support/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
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

} // namespace
