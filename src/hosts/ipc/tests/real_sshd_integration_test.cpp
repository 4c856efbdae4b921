// The SSH side of an installation against the real OpenSSH client and server: an sshd on
// 127.0.0.1 with a host key and an authorised client key made for the test, whose forced
// command runs each command in a temporary remote home; an `ssh` first on PATH that adds
// the test's client configuration. Shown here: the master's readiness, riding it, its
// "-O exit", OpenSSH's own refusal phrases, a whole `host_install`, and the refusal of an
// older release served in place of the wanted one.
#include "hosts/install.hpp"

#include <core/runtime.hpp>
#include <fake_gw/sidecar.hpp>
#include <fake_release/fake_release.hpp>
#include <gw_process/capture.hpp>
#include <ssh/shell.hpp>
#include <ssh_hosts/ssh_host_store.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// sshd starts itself again for its connections and insists on an absolute path. Where the file is
// missing, the tests are skipped.
const fs::path k_sshd = "/usr/sbin/sshd";

// Runs a tool to its end and gives its stdout, or as the error either the reason it could not run
// or its stderr. The empty stdin, the 30 s deadline and the limit of 65536 bytes keep a tool that
// prompts or floods from hanging the test.
std::expected<std::string, std::string> run_tool(const std::string& program, const std::vector<std::string>& args) {
    gw_process::Command command(program);
    command.args(args).set_stdin(gw_process::Stdio::null());
    gw_process::CaptureLimits limits;
    limits.max_bytes = 1 << 16;
    limits.deadline = 30s;
    auto ran = gw_process::output_sync(std::move(command), std::nullopt, std::move(limits));
    if (!ran) return std::unexpected(ran.error().text());
    if (!ran->status.success()) return std::unexpected(ran->stderr);
    return ran->stdout;
}

// Binding with port 0 makes the kernel choose an unused port, which getsockname then reads back.
// The result is converted to host byte order.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A completed TCP connection proves that something listens on the port. That is the sign used for
// sshd being ready; no SSH is spoken.
bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the mode changes.
void write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

// Builds a complete SSH setup in `tmp`: keys, configurations for both sides, a release host and a
// running sshd. HOME and PATH then point at it, so the code under test finds the wrapper when it
// looks for `ssh`. `h` is the client's home and `r` the remote one.
class RealSshd : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves `m_saved` empty, so the TearDown that still follows changes no
        // variable.
        if (!fs::exists(k_sshd)) GTEST_SKIP() << "no " << k_sshd << " (Debian's openssh-server)";
        std::error_code ec;
        // sshd needs this directory when it runs as root. An ordinary user may be unable to create
        // it, and the error is ignored for that reason.
        fs::create_directories("/run/sshd", ec);
        const fs::path d = tmp.path();
        remote = d / "r";
        fs::create_directories(remote);
        fs::create_directories(d / "h");
        fs::create_directories(d / "bin");
        // `host` identifies the server and `client` is the authorised key. `stranger` is a sound
        // key that the server has not been told about. The empty passphrase keeps ssh-keygen from
        // asking for one.
        for (const char* key : {"host", "client", "stranger"}) {
            auto made = run_tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", key, "-f", (d / key).string()});
            ASSERT_TRUE(made.has_value()) << made.error();
        }
        port = free_port();
        // Started before the server's configuration is written, because the forced command there
        // names this release's CA file.
        release = fake_release::FakeRelease::start(d / "rel", "0.1.10", nlohmann::json::object()).value();
        write(d / "authorized_keys", test_support::TempDir::read(d / "client.pub"));
        // A host on a port other than 22 is listed as [address]:port, so the port has to be chosen
        // first.
        write(d / "known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + test_support::TempDir::read(d / "host.pub"));
        write(d / "no_known_hosts", "");
        const char* user = std::getenv("USER");
        // An sshd without root rights can log in only the user it runs as, so the client must ask
        // for that same name.
        const std::string login = user && *user ? user : "root";
        // StrictModes is off so that the modes of the temporary directories do not make sshd
        // reject the key file. The forced command moves HOME to the remote home, lets curl accept
        // the release host's certificate, and then evaluates the command that the client asked
        // for.
        write(d / "sshd_config",
              "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + (d / "host").string() +
                  "\nPidFile " + (d / "sshd.pid").string() + "\nAuthorizedKeysFile " + (d / "authorized_keys").string() +
                  "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                  "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\n"
                  "ForceCommand HOME=" + remote.string() + "; CURL_CA_BUNDLE=" + release->ca_file().string() +
                  "; export HOME CURL_CA_BUNDLE; cd \"$HOME\" && eval \"$SSH_ORIGINAL_COMMAND\"\n");
        // With strict checking, ssh refuses an unknown host key and does not ask. IdentitiesOnly
        // and the empty global list keep the agent's keys and the machine's own known hosts from
        // changing the outcome.
        auto host_block = [&](const std::string& alias, const std::string& key, const std::string& known) {
            return "Host " + alias + "\n  HostName 127.0.0.1\n  Port " + std::to_string(port) + "\n  User " + login +
                   "\n  IdentityFile " + (d / key).string() + "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                   (d / known).string() + "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n";
        };
        // Each refused alias fails for one reason: `newhost` does not know the server's key, and
        // `stranger` offers a key that the server does not accept.
        write(d / "ssh_config", host_block("realbox", "client", "known_hosts") +
                                    host_block("newhost", "client", "no_known_hosts") +
                                    host_block("stranger", "stranger", "known_hosts"));
        // The absolute path keeps the wrapper from finding itself through PATH, and the quoted
        // "$@" passes each argument on unchanged.
        write(d / "bin" / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + (d / "ssh_config").string() + " \"$@\"\n",
              fs::perms(0755));

        gw_process::Command sshd(k_sshd.string());
        // -D keeps sshd in the foreground, so it remains this child process and ends when `server`
        // is destroyed.
        sshd.args({"-D", "-e", "-f", (d / "sshd_config").string()})
            .set_stdin(gw_process::Stdio::null())
            .set_stdout(gw_process::Stdio::null())
            .set_stderr(gw_process::Stdio::null())
            .kill_on_drop(true);
        auto started = sshd.spawn(core::runtime::executor());
        ASSERT_TRUE(started.has_value()) << started.error().text();
        server.emplace(std::move(*started));
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!accepts(port) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        // The loop above ends on success and on timeout alike, so the port is tried once more to
        // tell them apart.
        ASSERT_TRUE(accepts(port)) << "sshd did not start";

        // Changed last, so that ssh-keygen and sshd start with the normal environment. Both values
        // are saved before they are overwritten.
        save("HOME");
        save("PATH");
        ::setenv("HOME", (d / "h").c_str(), 1);
        ::setenv("PATH", ((d / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            // An empty entry means that the variable did not exist, so it is removed and not set
            // to an empty string.
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        m_saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }

    test_support::TempDir tmp;
    fs::path remote;
    std::uint16_t port = 0;
    std::unique_ptr<fake_release::FakeRelease> release;
    // Members are destroyed in reverse order, so sshd stops before the release host and the
    // directory with its files go away.
    std::optional<gw_process::Child> server;

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST_F(RealSshd, AMasterBecomesReadyCarriesCommandsAndExits) {
    auto master = core::runtime::block_on(ssh::ProvisionMaster::open("realbox"));
    ASSERT_TRUE(master.has_value());
    // The socket is there as soon as open() returns, so the test needs no wait of its own.
    EXPECT_TRUE(fs::exists(master->control_path()));
    EXPECT_TRUE(core::runtime::block_on(master->answers()));

    ssh::SshShell shell("realbox", master->control_path());
    // One command tests three channels. $HOME is expanded on the remote side, stderr must stay
    // apart from stdout, and status 4 must come through unchanged.
    auto ran = core::runtime::block_on(shell.run("echo \"$HOME\"; echo oops >&2; exit 4", 20s));
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(ran->stdout, remote.string() + "\n");
    EXPECT_EQ(ran->stderr, "oops\n");
    EXPECT_EQ(ran->status, gw_process::ExitStatus::exited(4));

    // Copied before close(), because the path is still needed to check that the socket has gone.
    const fs::path socket = master->control_path();
    core::runtime::block_on(master->close());
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(core::runtime::block_on(master->answers()));
}

TEST_F(RealSshd, OpenSshsRefusalsAskForAnInteractiveFirstConnection) {
    for (const std::string alias : {"newhost", "stranger"}) {
        // Without a control path the shell makes its own connection, so it meets the refusal
        // directly.
        ssh::SshShell shell(alias, std::nullopt);
        auto ran = core::runtime::block_on(shell.run("true", 20s));
        ASSERT_TRUE(ran.has_value()) << ran.error().message;
        // ssh exits with 255 for its own failures. run() still gives a value, since the process
        // did run; failure() then turns the stderr text into the error for the user.
        EXPECT_EQ(ran->status, gw_process::ExitStatus::exited(255)) << alias;
        auto error = shell.failure(ran->stderr);
        EXPECT_TRUE(error.needs_interactive) << alias << ": " << ran->stderr;
        EXPECT_TRUE(error.message.starts_with("ssh " + alias + " needs an interactive first connection")) << alias;
        // A master in batch mode cannot get past the refusal either, and leaves nothing.
        EXPECT_FALSE(core::runtime::block_on(ssh::ProvisionMaster::open(alias)).has_value()) << alias;
    }
    for (const auto& e : fs::directory_iterator(tmp / "h" / ".ssh")) {
        EXPECT_FALSE(e.path().filename().string().starts_with("gw-prov-")) << e.path();
    }
}

TEST_F(RealSshd, AWholeInstallOverTheRealServer) {
    auto context = release->context();
    hosts::InstallSeam seam;
    seam.provision.release = &context;
    // Keeps the client's saved files inside `tmp`, where the check below reads them.
    seam.data_dir = tmp / "client-data";
    // The machine manager is null here, and the install must go through without one.
    auto installed = core::runtime::block_on(hosts::host_install(nullptr, "realbox", std::move(seam)));
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_TRUE(installed->installed_binary);
    // The probe was taken before the install, so it has no version. The real `uname` answers,
    // which ties this test to Linux on x86_64.
    EXPECT_EQ(installed->probe, (provision::HostProbe{true, "Linux x86_64", std::nullopt, false}));
    const fs::path dir = remote / ".local/share/kestrafin";
    EXPECT_TRUE(fs::exists(dir / "bin" / "gw"));
    EXPECT_TRUE(fs::exists(dir / "gw.sock"));
    EXPECT_EQ(ssh_hosts::SshHostStore(tmp / "client-data" / "ssh_hosts.json").get(installed->host_id),
              (ssh_hosts::SshHost{"realbox", dir.string()}));
    for (const auto& e : fs::directory_iterator(tmp / "h" / ".ssh")) {
        EXPECT_FALSE(e.path().filename().string().starts_with("gw-prov-")) << e.path();
    }
}

TEST_F(RealSshd, AnOlderReleaseServedAsTheWantedOneIsRefusedAndThePreviousGwStillRuns) {
    // The host runs 0.1.8. The release host replays the genuine, signed archive of 0.1.9
    // at the path of the wanted 0.1.10: its name, digest and signature all hold.
    const fs::path bin = remote / ".local/share/kestrafin/bin";
    // Created directly in the remote `bin`, so it is already in place as the host's gw when the
    // install begins.
    auto previous = fake_gw::FakeSidecar::create(bin, nlohmann::json{{"version", "0.1.8"}});
    ASSERT_TRUE(previous.has_value()) << previous.error();
    ASSERT_TRUE(release->replay("0.1.9").has_value());

    auto context = release->context();
    hosts::InstallSeam seam;
    seam.provision.release = &context;
    seam.data_dir = tmp / "client-data";
    auto installed = core::runtime::block_on(hosts::host_install(nullptr, "realbox", std::move(seam)));
    // The message is evaluated only when the assertion fails, that is, when there is a value to
    // read.
    ASSERT_FALSE(installed.has_value()) << "installed: " << installed->installed_binary;
    const std::string url = release->base_url() + release->archive_path("x86_64-unknown-linux-musl");
    // The refusal rests on the version found in the archive, 0.1.9 against the wanted 0.1.10, and
    // it comes before the installed program is touched.
    EXPECT_EQ(installed.error().message, "the gw archive realbox downloaded from " + url +
                                             " holds v0.1.9, not the wanted v0.1.10 \u2014 refusing to install it; "
                                             "the gw there was left as it was");
    // Logging in by hand would not change the outcome, so the user is not asked to.
    EXPECT_FALSE(installed.error().needs_interactive);

    // Over the same server: the previous gw is the one in place, and it runs.
    ssh::SshShell shell("realbox", std::nullopt);
    // The single argument reaches the remote shell with its quotes, so $HOME is expanded there and
    // not by the client.
    auto ran = core::runtime::block_on(shell.run("\"$HOME/.local/share/kestrafin/bin/gw\" --version", 20s));
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_TRUE(ran->status.success()) << ran->stderr;
    EXPECT_EQ(ran->stdout, "gw 0.1.8\n");
    // Neither the refused program nor a backup may stay behind beside the gw that was kept.
    EXPECT_FALSE(fs::exists(bin / "gw.new"));
    EXPECT_FALSE(fs::exists(bin / "gw.prev"));
    EXPECT_FALSE(fs::exists(tmp / "client-data" / "ssh_hosts.json"));
}

} // namespace
