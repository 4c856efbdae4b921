// SshShell and ProvisionMaster against the fake OpenSSH client: the exact arguments with
// and without a master, runs whatever their status, the time-out and start failures, the
// output cap, the reading of refusals, and the master's socket from open to close.
#include "ssh/provision_host.hpp"
#include "ssh/shell.hpp"

#include <backend/backend.hpp>

#include <core/runtime.hpp>
#include <fake_release/fake_release.hpp>
#include <provision/short_hash.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using fake_release::FakeHosts;
namespace fs = std::filesystem;

// Two kinds of tests stand side by side here. The plain ones build an object and compare its
// argument list, error text or default values without starting a process. Those on the Shell
// fixture first point HOME at a temporary directory and install the fake hosts, then run each
// coroutine to its end and look at the result, the socket files under "home/.ssh" and the list of
// recorded ssh calls. Environment variables belong to the whole process, so EnvScope puts back the
// ones it changed when a test ends.
std::vector<std::string> argv_of(const gw_process::Command& c) {
    std::vector<std::string> out{c.program()};
    out.insert(out.end(), c.get_args().begin(), c.get_args().end());
    return out;
}

// Changes environment variables for the length of a scope. The destructor restores each name to
// its state before the first set, so one scope can change the same variable several times.
class EnvScope {
public:
    // An empty optional unsets the variable, which differs from setting it to an empty string.
    void set(const std::string& name, const std::optional<std::string>& value) {
        // The first call for a name saves the old value and later calls skip this step; otherwise
        // a second set would save the first one's value as the original.
        if (!m_saved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            // The text is copied because a later setenv may invalidate the pointer that getenv
            // returned.
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~EnvScope() {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    // Old value by variable name; nullopt means the variable was not set and has to be unset
    // again.
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Gives each test its own home directory and four fake hosts: "box" with the defaults, "stall" for
// time-outs, "denied" for refused logins, and "refusing", which is added as "ok" but with a master
// that refuses.
class Shell : public ::testing::Test {
protected:
    // HOME has to change before a test opens a master, since the sockets go under "$HOME/.ssh".
    // That subdirectory is not made here, so tests can also start without it or put a file in its
    // place.
    void SetUp() override {
        env.set("HOME", (tmp / "home").string());
        fs::create_directories(tmp / "home");
        hosts.add("box");
        hosts.add("stall", "stall");
        hosts.add("denied", "denied");
        hosts.add("refusing", "ok", FakeHosts::Master::refuse);
        hosts.install_env();
    }

    template <class T>
    static T run(asio::awaitable<T> task) {
        // Blocks the test's thread until the coroutine finishes, so the assertions that follow see
        // the final state.
        return core::runtime::block_on(std::move(task));
    }

    // Lists the files in "home/.ssh" whose names begin with "gw-prov-", stale plain files as well
    // as live sockets.
    std::vector<fs::path> masters() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error code given, a directory that can't be opened yields an end iterator, so
        // the result is an empty list and not an exception.
        for (const auto& e : fs::directory_iterator(tmp / "home" / ".ssh", ec)) {
            if (e.path().filename().string().starts_with("gw-prov-")) out.push_back(e.path());
        }
        return out;
    }

    // Must stay the first member: hosts is built from a path inside it, and members are destroyed
    // in reverse order, so the directory outlives both others.
    test_support::TempDir tmp;
    EnvScope env;
    FakeHosts hosts{tmp / "hosts"};
};

TEST(SshShellCommand, IsBatchModeWithAnOptionalRideFirst) {
    ssh::SshShell plain("box", std::nullopt);
    EXPECT_EQ(argv_of(plain.command_for("echo hi")),
              (std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--", "box", "echo hi"}));
    // The alias is passed through whole, user and port included. The master options come before
    // the rest because ssh keeps the first value it obtains for an option.
    ssh::SshShell riding("u@box:22", fs::path("/h/.ssh/gw-prov-1-2-3"));
    EXPECT_EQ(argv_of(riding.command_for("a b")),
              (std::vector<std::string>{"ssh", "-o", "ControlMaster=no", "-o", "ControlPath=/h/.ssh/gw-prov-1-2-3", "-o",
                                        "BatchMode=yes", "-o", "ConnectTimeout=8", "--", "u@box:22", "a b"}));
    // With null input the remote command can't consume what was meant for the program itself.
    EXPECT_EQ(riding.command_for("x").get_stdin().kind(), gw_process::Stdio::Kind::null);
}

TEST(SshShellFailure, ReadsRefusalsWithoutRegardToCase) {
    ssh::SshShell shell("box", std::nullopt);
    // This advice comes before ssh's own words, parted from them by a blank line, so the user sees
    // both what to do and what ssh said.
    const std::string interactive =
        "ssh box needs an interactive first connection (host-key acceptance, or a passphrase/agent unlock BatchMode "
        "can't satisfy). Run `ssh box` once by hand, confirm/authenticate, then retry.\n\n";
    struct Case {
        std::string err;
        std::string message;
        bool needs_interactive;
    } cases[] = {
        {"box: Permission denied (publickey).\r\n", interactive + "box: Permission denied (publickey).", true},
        {"Host key verification failed.\n", interactive + "Host key verification failed.", true},
        {"BAD PASSPHRASE", interactive + "BAD PASSPHRASE", true},
        {"Unable to negotiate: no matching host key type found", interactive +
                                                                    "Unable to negotiate: no matching host key type found",
         true},
        {"Are you sure you want to continue connecting (yes/no)?", interactive +
                                                                       "Are you sure you want to continue connecting "
                                                                       "(yes/no)?",
         true},
        {"ssh: connect to host box port 22: Connection refused\n",
         "ssh box failed: ssh: connect to host box port 22: Connection refused", false},
        {"", "ssh box failed: ", false},
        {"bad \xff byte\n", "ssh box failed: bad \xEF\xBF\xBD byte", false},
    };
    // The cases also fix how the text is cleaned: a trailing "\r\n" is dropped, the invalid byte
    // 0xFF becomes U+FFFD (EF BF BD), and empty stderr leaves just the "ssh box failed: " prefix.
    // "Connection refused" is not taken for a refusal that a first login by hand could cure.
    for (const auto& c : cases) {
        auto error = shell.failure(c.err);
        EXPECT_EQ(error.message, c.message) << c.err;
        EXPECT_EQ(error.needs_interactive, c.needs_interactive) << c.err;
    }
}

TEST_F(Shell, ARunIsASuccessWhateverItsStatus) {
    ssh::SshShell shell("box", std::nullopt);
    // The script writes to both streams and ends with 3, so a mixed-up stream or a status treated
    // as an error would show. The output of pwd proves that the command ran in the host's own home
    // directory.
    auto ran = run(shell.run("echo out; echo err >&2; pwd; exit 3", 10s));
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(ran->status, gw_process::ExitStatus::exited(3));
    EXPECT_EQ(ran->stdout, "out\n" + (tmp / "hosts" / "homes" / "box").string() + "\n");
    EXPECT_EQ(ran->stderr, "err\n");

    // ssh reports its own errors with status 255, and that too comes back as a finished run. A
    // caller has to check the status and hand stderr to failure() to learn that a login by hand is
    // needed.
    auto refused = run(ssh::SshShell("denied", std::nullopt).run("true", 10s));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, gw_process::ExitStatus::exited(255));
    EXPECT_TRUE(ssh::SshShell("denied", std::nullopt).failure(refused->stderr).needs_interactive);
}

TEST_F(Shell, FailuresToRunHaveTheirTexts) {
    // The limit of 1500ms appears as "1s" in the message: whole seconds, with the fraction cut
    // off.
    auto slow = run(ssh::SshShell("stall", std::nullopt).run("true", 1500ms));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error(), (provision::RemoteError{"ssh stall timed out after 1s \u2014 if this is the first connection "
                                                    "to this host, run `ssh stall` once by hand to accept its host key "
                                                    "/ unlock your agent, then retry",
                                                    true}));

    // 1,100,000 bytes exceed the output cap, so the run fails as a whole and hands back no
    // shortened output, though the command itself would have succeeded.
    auto flood = run(ssh::SshShell("box", std::nullopt).run("head -c 1100000 /dev/zero", 10s));
    ASSERT_FALSE(flood.has_value());
    EXPECT_EQ(flood.error(), provision::RemoteError::plain(
                                 "failed to run ssh: ssh command output exceeded its limit (is the `ssh` binary on PATH?)"));

    // Nothing creates this directory, so the search for `ssh` finds no program. It comes last
    // because the runs above need the fake client on PATH.
    env.set("PATH", (tmp / "empty").string());
    auto missing = run(ssh::SshShell("box", std::nullopt).run("true", 10s));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), provision::RemoteError::plain("failed to run ssh: No such file or directory (os error 2) "
                                                             "(is the `ssh` binary on PATH?)"));
}

TEST_F(Shell, AMasterIsNumberedRiddenAndClosed) {
    auto first = run(ssh::ProvisionMaster::open("box"));
    ASSERT_TRUE(first.has_value());
    auto second = run(ssh::ProvisionMaster::open("box"));
    ASSERT_TRUE(second.has_value());
    // A socket name is built from the alias's hash, the process id and a number, which keeps
    // aliases and processes apart in the shared directory.
    const std::string prefix = "gw-prov-" + provision::short_hash("box") + "-" + std::to_string(::getpid()) + "-";
    const std::string a = first->control_path().filename().string();
    const std::string b = second->control_path().filename().string();
    ASSERT_TRUE(a.starts_with(prefix)) << a;
    ASSERT_TRUE(b.starts_with(prefix)) << b;
    // Compares the two numbers with each other and not with fixed values, as masters opened
    // earlier in the same process may have used some up: after 4 comes 5.
    EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
    EXPECT_EQ(first->control_path().parent_path(), tmp / "home" / ".ssh");
    EXPECT_TRUE(fs::exists(first->control_path()));
    EXPECT_TRUE(run(first->answers()));

    // The count taken here shows that riding costs exactly one more ssh call.
    auto calls_before = hosts.calls().size();
    ssh::SshShell riding("box", first->control_path());
    auto ran = run(riding.run("echo rode", 10s));
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->stdout, "rode\n");
    auto calls = hosts.calls();
    ASSERT_EQ(calls.size(), calls_before + 1);
    // The recorded arguments leave out the program name, so index 0 is "-o" and index 1 its value.
    EXPECT_EQ(calls.back()[1], "ControlMaster=no");

    run(first->close());
    EXPECT_FALSE(fs::exists(first->control_path()));
    EXPECT_FALSE(run(first->answers()));
    // The close asked the master to exit before killing it.
    bool asked_exit = false;
    // The size test guards the access to call[1] for calls with fewer than two arguments.
    for (const auto& call : hosts.calls()) asked_exit |= call.size() > 1 && call[0] == "-O" && call[1] == "exit";
    EXPECT_TRUE(asked_exit);

    // The path is copied first, because the next line moves the master away and destroys it. Its
    // socket has to vanish then even though close() was not called.
    fs::path kept = second->control_path();
    { auto dropped = std::move(second); }
    EXPECT_FALSE(fs::exists(kept));
}

TEST_F(Shell, AMasterThatExitsOrNeverAnswersLeavesNoSocket) {
    const fs::path ssh_dir = tmp / "home" / ".ssh";
    fs::create_directories(ssh_dir);
    // Stale files where the next masters of this alias would put their sockets.
    for (std::uint64_t n = 0; n < 20; ++n) {
        // The number the next master gets depends on what ran before in this process, so the names
        // for 0 to 19 are all occupied.
        tmp.write("home/.ssh/" + ssh::ProvisionMaster::control_path_in(ssh_dir, "refusing", n).filename().string(),
                  "stale");
    }
    EXPECT_FALSE(run(ssh::ProvisionMaster::open("refusing")).has_value());
    // One of the 20 stale files had the name the refused master was given, and it was removed with
    // the failure: 20 - 1 = 19.
    EXPECT_EQ(masters().size(), 19u);

    ssh::MasterTiming quick;
    // Shortened from the default 10s so that the wait for a host that doesn't answer ends quickly.
    quick.ready_deadline = 400ms;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(ssh::ProvisionMaster::open("stall", quick)).has_value());
    // 5s leaves a slow machine ample room above 400ms yet stays below the default 10s, so it would
    // catch an ignored setting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // A socket left by the stalled master would carry the same "gw-prov-" start and raise the
    // count to 20.
    EXPECT_EQ(masters().size(), 19u);
}

TEST_F(Shell, NoMasterWithoutAUsableSshDirectory) {
    // A plain file where the directory belongs means it can be neither created nor used.
    tmp.write("home/.ssh", "a file");
    EXPECT_FALSE(run(ssh::ProvisionMaster::open("box")).has_value());
    // The failure comes before ssh is started at all.
    EXPECT_TRUE(hosts.calls().empty());
}

TEST(ProvisionHost, PassesTheRelaySettingOnlyWhenTheUserChoseOne) {
    backend::BackendConfig config = backend::config();
    // The value is filled in even for a default, so the result must depend on the source and not
    // on whether there is a text.
    config.relay_url = backend::ResolvedValue{"https://relay.example", backend::ValueSource::default_, "https://relay.example"};
    backend::current::CURRENT().replace(config);
    EXPECT_EQ(ssh::configured_relay_url(), std::nullopt);
    for (auto source : {backend::ValueSource::env, backend::ValueSource::saved}) {
        // The list of two addresses has to come back as one unchanged string, comma included.
        config.relay_url = backend::ResolvedValue{"https://mine.example,https://b.example", source, "https://relay.example"};
        backend::current::CURRENT().replace(config);
        EXPECT_EQ(ssh::configured_relay_url(), "https://mine.example,https://b.example");
    }
}

TEST(MasterTiming, DefaultsAreTheDocumentedLimits) {
    ssh::MasterTiming timing;
    EXPECT_EQ(timing.ready_deadline, 10s);
    EXPECT_EQ(timing.check_interval, 100ms);
    EXPECT_EQ(timing.check_limit, 1s);
    EXPECT_EQ(timing.exit_limit, 2s);
}

} // namespace
