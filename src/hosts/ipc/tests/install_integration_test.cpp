// `host_install` end to end: the real provisioning scripts run by the local shell behind
// the fake OpenSSH client, the host's curl fetching the signed archive from the loopback
// release host over TLS, the fake gw installed from it; then the saved pairing and SSH
// host, the relay registration and the reply. Also the alias rules, the host list, the
// script's failure stages on hosts without some tool, and the rollback.
#include "hosts/commands.hpp"
#include "hosts/install.hpp"

#include "../../../machines/tests/support.hpp"

#include <core/log.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fake_release/fake_release.hpp>
#include <pairings/pairing_store.hpp>
#include <platform/unix/data_dir.hpp>
#include <replies/command_result_body.hpp>
#include <ssh_hosts/ssh_host_store.hpp>

#include <sys/stat.h>

#include <fstream>

namespace {

using namespace machines_test;
using fake_release::FakeHosts;
using fake_site::Route;
using kestrafin::CommandId;
using kestrafin::testing::json_body;
namespace fs = std::filesystem;

// The release target for a host that answers `Linux x86_64`. It is the default of start_release()
// and the archive that archive_downloads() counts.
const std::string k_target = "x86_64-unknown-linux-musl";

// Joins the fake SSH hosts, a signed release on loopback and a registry with the real command
// bodies. Tests enter in one of two ways: call() runs a registered command and gives its reply,
// while install() calls the body function directly with short waits and a release of the test's
// choice. Both work on the same hosts and the same saved files.
class HostInstall : public MachinesTest {
protected:
    void SetUp() override {
        MachinesTest::SetUp();
        // An absent HOME leaves `m_old_home` empty, so TearDown can tell a missing variable from
        // an empty one and unset it again.
        if (const char* old = std::getenv("HOME")) m_old_home = old;
        ::setenv("HOME", (data / "h").c_str(), 1);
        // The program's own home, apart from the homes of the fake hosts. The control sockets of
        // the SSH masters appear in its `.ssh`, where the first test looks for leftovers.
        fs::create_directories(data / "h");
        release = start_release(nlohmann::json::object());
        ASSERT_NE(release, nullptr);
        // Managed as state so that the registered commands find this release host, and kept here
        // so that install() can pass the same one.
        context = states->manage(std::make_shared<provision::ReleaseContext>(release->context()));
        // The hosts' curl has to accept the release host's certificate, so its CA file goes into
        // their environment. A test that starts another release must call this again with that
        // release's CA file, or the download would fail over TLS.
        hosts.install_env(release->ca_file());
        ASSERT_TRUE(hosts::register_commands(registry).has_value());
    }
    void TearDown() override {
        if (m_old_home) {
            ::setenv("HOME", m_old_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    // `name` selects a directory under `data`, so a second release can run beside the first one.
    // The result is null when the start fails, because ASSERT cannot be used in a function that
    // returns a value; callers check for null themselves.
    std::unique_ptr<fake_release::FakeRelease> start_release(nlohmann::json script, std::string name = "release",
                                                             std::vector<std::string> targets = {k_target}) {
        auto started = fake_release::FakeRelease::start(data / name, "0.1.10", std::move(script), std::move(targets));
        EXPECT_TRUE(started.has_value()) << started.error();
        return started ? std::move(*started) : nullptr;
    }

    // Looks up the command's name by its id, then runs whichever body the registry holds, async or
    // sync, with a sink that records the answer. After 60 s of silence the test fails, but the
    // caller still gets a Reply to inspect: a rejection that says "no reply".
    kestrafin::Reply call(CommandId id, nlohmann::json payload = nlohmann::json::object()) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        std::string name(kestrafin::command_spec(id).name);
        auto made = kestrafin::testing::make_call(name, std::move(payload), sink);
        if (const kestrafin::AsyncBody* body = registry.async_body(id)) {
            kestrafin::run_async_body(app(), std::move(made), *body);
        } else if (const kestrafin::SyncBody* sync = registry.sync_body(id)) {
            kestrafin::run_sync_body(app(), std::move(made), *sync);
        } else {
            ADD_FAILURE() << "no body for " << name;
        }
        auto reply = sink->wait(60s);
        EXPECT_TRUE(reply.has_value());
        return reply ? *reply : kestrafin::Reply{kestrafin::Rejection{nlohmann::json("no reply")}};
    }

    // An empty result means that the command did not reject, so comparing it with an expected
    // object fails in that case too.
    static std::optional<nlohmann::json> rejection(const kestrafin::Reply& reply) {
        if (const auto* r = std::get_if<kestrafin::Rejection>(&reply)) return r->value;
        return std::nullopt;
    }

    // The body function with short limits and this test's release host.
    std::expected<hosts::HostInstall, provision::RemoteError> install(std::string alias,
                                                                      const provision::ReleaseContext* with = nullptr) {
        hosts::InstallSeam seam;
        // The context is passed by pointer and must outlive the install. A test's local context
        // does, since this function returns only with the finished result.
        seam.provision.release = with ? with : context.get();
        // Sets how long the service's socket may take to appear; the next line sets how often it
        // is looked for. The rollback test waits this limit out in full.
        seam.provision.timing.socket_wait = 1500ms;
        seam.provision.timing.socket_check_interval = 100ms;
        return run(hosts::host_install(manager, std::move(alias), std::move(seam)));
    }

    // Holds for Linux hosts. A Mac host keeps its data elsewhere, so that test builds its own
    // path.
    static fs::path gw_dir(const fs::path& home) { return home / ".local/share/kestrafin"; }

    // Puts a fake gw of `version` at <home>/.local/share/kestrafin/bin/gw.
    void preinstall(const fs::path& home, const std::string& version, nlohmann::json script = nlohmann::json::object()) {
        // The `version` argument replaces any version already in the script, so the file's name
        // and its answer agree.
        script["version"] = version;
        auto gw = fake_gw::FakeSidecar::create(data / ("old-gw-" + version), script);
        ASSERT_TRUE(gw.has_value()) << gw.error();
        fs::create_directories(gw_dir(home) / "bin");
        fs::copy_file(gw->path(), gw_dir(home) / "bin" / "gw", fs::copy_options::overwrite_existing);
        // The mode is set outright, so the host can execute the copy.
        fs::permissions(gw_dir(home) / "bin" / "gw", fs::perms(0755));
    }

    // Counts on the default release and for `k_target` only. Downloads from a second release or
    // for another target do not show up here.
    std::size_t archive_downloads() const { return release->count(release->archive_path(k_target)); }

    std::unique_ptr<fake_release::FakeRelease> release;
    std::shared_ptr<provision::ReleaseContext> context;
    FakeHosts hosts{data / "hosts"};
    kestrafin::CommandRegistry registry;

private:
    std::optional<std::string> m_old_home;
};

TEST_F(HostInstall, InstallsOnAFreshHostAndRemembersIt) {
    make_account();
    fs::path home = hosts.add("box");
    core::log::Capture logs;
    // The padding must be trimmed before anything uses the alias: the saved SSH host and the log
    // line below both hold plain "box".
    auto reply = call(CommandId::host_install, {{"alias", "  box\t"}});
    ASSERT_TRUE(json_body(reply).has_value()) << rejection(reply).value_or("").dump();
    const std::string id = "p2p:" + key_a;
    // The probe describes the host as it was before the install, so it has no gw version and no
    // live daemon although `installed_binary` is already true. The id is the address with "p2p:"
    // in front.
    EXPECT_EQ(*json_body(reply), R"({"host_id":")" + id + R"(","addr":")" + key_a +
                                     R"(","probe":{"reachable":true,"uname_sm":"Linux x86_64","gw_version":null,)"
                                     R"("gw_live":false},"installed_binary":true})");

    // The host fetched the same archive the program verified, and runs it.
    EXPECT_EQ(archive_downloads(), 2u);
    EXPECT_EQ(test_support::TempDir::read(gw_dir(home) / "bin" / "gw"), test_support::TempDir::read(release->gw().path()));
    // `gw.prev` is the copy that a rollback would need; it must not stay behind after a success.
    EXPECT_FALSE(fs::exists(gw_dir(home) / "bin" / "gw.prev"));
    struct stat st {};
    // lstat does not follow links, so the path itself has to be a socket.
    ASSERT_EQ(::lstat((gw_dir(home) / "gw.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Both commands must have been run; their order is not checked.
    auto invocations = release->gw().invocations();
    EXPECT_NE(std::find(invocations.begin(), invocations.end(), std::vector<std::string>{"p2p", "--enable"}),
              invocations.end());
    EXPECT_NE(std::find(invocations.begin(), invocations.end(), std::vector<std::string>{"service", "install"}),
              invocations.end());

    auto pairing = pairings::PairingStore::in_data_dir().get(id);
    ASSERT_TRUE(pairing.has_value());
    // The id is worked out again from the stored pairing, so the entry's key and its content have
    // to agree.
    EXPECT_EQ(pairings::host_id_of(*pairing), id);
    EXPECT_EQ(ssh_hosts::SshHostStore::in_data_dir().get(id), (ssh_hosts::SshHost{"box", gw_dir(home).string()}));
    auto posts = site->requests(Route::endpoints_post);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find(key_a), std::string::npos);
    auto lines = logs.find("installed gateway over ssh");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("alias"), "box");
    EXPECT_EQ(lines[0].field("installed_binary"), "true");

    // The install opened its own master, and every ssh call after it rode that master's
    // control socket, which is gone afterwards.
    const auto calls = hosts.calls();
    // With OpenSSH, -M asks for a master connection and -N for no remote command, which together
    // mark the call that opened the master. The size check keeps `c[3]` in range.
    auto master = std::find_if(calls.begin(), calls.end(), [](const std::vector<std::string>& c) {
        return c.size() > 3 && c[0] == "-M" && c[1] == "-N" && c[2] == "-o" && c[3].starts_with("ControlPath=");
    });
    ASSERT_NE(master, calls.end()) << "no master was opened";
    // The whole argument is kept, "ControlPath=" included, because the later calls are searched
    // for exactly this option.
    const std::string control = (*master)[3];
    EXPECT_NE(control.find("/gw-prov-"), std::string::npos) << control;
    // Keeps the loop below from passing with nothing to check: at least three calls must follow
    // the master.
    ASSERT_GT(calls.end() - master, 3) << "no command ran after the master";
    for (auto c = master + 1; c != calls.end(); ++c) {
        EXPECT_NE(std::find(c->begin(), c->end(), control), c->end()) << fmt::format("{}", fmt::join(*c, " "));
        // -O sends a control request to the master, such as the one to exit. Any other call must
        // carry ControlMaster=no, so that it rides the existing connection and never becomes a
        // master itself.
        const bool is_control = std::find(c->begin(), c->end(), "-O") != c->end();
        if (!is_control) EXPECT_NE(std::find(c->begin(), c->end(), "ControlMaster=no"), c->end());
    }
    std::size_t leftover = 0;
    // The iterator throws when the directory is missing, so this also requires that `.ssh` was
    // created.
    for (const auto& e : fs::directory_iterator(data / "h" / ".ssh")) leftover += e.path().filename().string().starts_with("gw-prov-");
    EXPECT_EQ(leftover, 0u);

    // A second install finds the daemon current and live: nothing is downloaded or started.
    auto again = install("box");
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_FALSE(again->installed_binary);
    // This time the probe finds version 0.1.10, the same as the release, and a live daemon. That
    // is why the download count and the single service install stay as the first run left them.
    EXPECT_EQ(again->probe, (provision::HostProbe{true, "Linux x86_64", "0.1.10", true}));
    EXPECT_EQ(archive_downloads(), 2u);
    invocations = release->gw().invocations();
    EXPECT_EQ(std::count(invocations.begin(), invocations.end(), std::vector<std::string>{"service", "install"}), 1);
}

TEST_F(HostInstall, ConnectingThisComputerRegistersItsDaemonsEndpoint) {
    make_account();
    // The daemon's answer supplies the endpoint id that must turn up in the registration below.
    daemons->answer("system.status", {{"p2p_endpoint_id", key_a}});
    auto reply = call(CommandId::host_connect, {{"hostId", "local"}});
    ASSERT_TRUE(json_body(reply)) << rejection(reply).value_or("").dump();
    EXPECT_EQ(*json_body(reply), nlohmann::json(platform::unix::local_endpoint()).dump());
    // The reply does not report the registration, so the test waits for the request before it
    // reads the body.
    ASSERT_TRUE(site->wait_for(Route::endpoints_post, 1));
    EXPECT_EQ(site->requests(Route::endpoints_post)[0].body,
              R"({"endpoints":[{"id":")" + key_a + R"(","kind":"gateway"}]})");

    // Another machine is refused before anything is registered.
    auto other = call(CommandId::host_connect, {{"hostId", "p2p:" + key_a}});
    ASSERT_TRUE(rejection(other));
    // Still 1, the registration made by the first call.
    EXPECT_EQ(site->count(Route::endpoints_post), 1u);
}

TEST_F(HostInstall, RefusesBadAliasesWithTheHostErrorObject) {
    make_account();
    // The cases are a blank alias, an option, a space, a letter outside ASCII and a shell
    // separator. The option also contains `=`, which is not an allowed character, so its message
    // shows that the leading dash is checked before the character set.
    struct Case {
        std::string alias;
        std::string message;
    } cases[] = {
        {"   ", "alias must not be empty"},
        {"-oProxyCommand=x",
         "alias `-oProxyCommand=x` must not start with `-` \u2014 it would be parsed as an ssh option instead of a "
         "hostname"},
        {"my box", "alias `my box` contains characters not allowed in an ssh alias/hostname (allowed: letters, digits, "
                   "`.`, `-`, `_`, `@`, `:`)"},
        {"b\u00f6x", "alias `b\u00f6x` contains characters not allowed in an ssh alias/hostname (allowed: letters, "
                     "digits, `.`, `-`, `_`, `@`, `:`)"},
        {"box;reboot", "alias `box;reboot` contains characters not allowed in an ssh alias/hostname (allowed: letters, "
                       "digits, `.`, `-`, `_`, `@`, `:`)"},
    };
    for (const auto& c : cases) {
        auto reply = call(CommandId::host_install, {{"alias", c.alias}});
        // The rejection is an object and not a bare string. Its flag is false because logging in
        // by hand would not mend a bad alias.
        EXPECT_EQ(rejection(reply), (nlohmann::json{{"message", c.message}, {"needs_interactive", false}})) << c.alias;
    }
    // Between them these use all five allowed marks: `@`, `.`, `:`, `_` and `-`.
    for (const std::string ok : {"ada@box.example", "box:2222", "10.0.0.7", "my_box-2"}) {
        EXPECT_TRUE(hosts::validate_alias(ok).has_value()) << ok;
    }
    // The aliases are refused before ssh is started, so the fake client has not been called once.
    EXPECT_TRUE(hosts.calls().empty());
}

TEST_F(HostInstall, HostListIsThisComputerAlone) {
    // Compared as text, so a changed field order or an added field fails as well.
    EXPECT_EQ(json_body(call(CommandId::host_list)),
              R"([{"id":"local","alias":"local","label":"This machine","kind":"local"}])");
}

TEST_F(HostInstall, SshProblemsReachThePageAndSaveNothing) {
    make_account();
    hosts.add("denied", "denied");
    auto reply = call(CommandId::host_install, {{"alias", "denied"}});
    auto error = rejection(reply);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ((*error)["needs_interactive"], true);
    // The advice comes first, then a blank line and the client's own words, so the reader sees the
    // actual cause too.
    EXPECT_EQ((*error)["message"],
              "ssh denied needs an interactive first connection (host-key acceptance, or a passphrase/agent unlock "
              "BatchMode can't satisfy). Run `ssh denied` once by hand, confirm/authenticate, then retry.\n\ndenied: "
              "Permission denied (publickey,password).");
    // The store files must not exist at all: a failed login creates neither, and nothing is
    // registered with the relay.
    EXPECT_FALSE(fs::exists(data / "pairings.json"));
    EXPECT_FALSE(fs::exists(data / "ssh_hosts.json"));
    EXPECT_EQ(site->count(Route::endpoints_post), 0u);
}

TEST_F(HostInstall, GoesOnWithoutAMasterWhenTheHostRefusesOne) {
    fs::path home = hosts.add("plain", "ok", FakeHosts::Master::refuse);
    auto installed = install("plain");
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_TRUE(installed->installed_binary);
    EXPECT_TRUE(fs::exists(gw_dir(home) / "bin" / "gw"));
    // Without a master there is no control socket to ride, so no call may begin with the option
    // that the riding calls carry.
    for (const auto& c : hosts.calls()) EXPECT_FALSE(c.size() > 1 && c[0] == "-o" && c[1] == "ControlMaster=no");
}

TEST_F(HostInstall, TheScriptsStagesOnHostsWithoutSomeTool) {
    const std::string url = release->base_url() + release->archive_path(k_target);
    // Takes the place of tar and fails, as one without xz does, when its first argument contains a
    // J; anything else goes on to the real program. It prints two lines of error, and the expected
    // message quotes only the last.
    const fs::path no_xz = hosts.shim("no-xz", "tar",
                                      "case \"$1\" in *J*) echo 'tar: xz: Cannot exec: No such file or directory' >&2; "
                                      "echo 'tar: Error is not recoverable: exiting now' >&2; exit 2 ;; esac; exec "
                                      "/usr/bin/tar \"$@\"");
    // Enough tools for the script to get as far as looking for a downloader, with both curl and
    // wget left out.
    const fs::path bare = hosts.tools("bare", {"sh", "uname", "mktemp", "rm", "cat"});
    struct Case {
        std::string alias;
        std::optional<fs::path> shims;
        // True for `nodl` alone, whose search path must not lead to this machine's own curl or
        // wget.
        bool bare_path;
        // Runs once the host has been added and before the install; a case that needs no
        // preparation leaves it empty.
        std::function<void(const fs::path& home)> prepare;
        std::string message;
    } cases[] = {
        {"noxz", no_xz, false, nullptr,
         "noxz could not unpack the gw archive (`tar -xJf` needs xz installed): tar: Error is not recoverable: exiting "
         "now"},
        {"nodl", bare, true, nullptr, "nodl has neither `curl` nor `wget` to download gw with"},
        {"blocked", std::nullopt, false,
         [](const fs::path& home) {
             // A plain file takes the place of the `bin` directory, so the script's mkdir fails
             // with "File exists".
             fs::create_directories(gw_dir(home));
             std::ofstream(gw_dir(home) / "bin") << "a file";
         },
         "blocked could not write gw into " + (data / "hosts/homes/blocked/.local/share/kestrafin/bin").string() +
             ": mkdir: cannot create directory '" + (data / "hosts/homes/blocked/.local/share/kestrafin/bin").string() +
             "': File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        fs::path home = hosts.add(c.alias, "ok", FakeHosts::Master::yes, c.shims, c.bare_path);
        if (c.prepare) c.prepare(home);
        auto installed = install(c.alias);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), provision::RemoteError::plain(c.message));
        // On the `blocked` host `bin` is a file. exists() treats a path that runs through a file
        // as not found and does not throw.
        EXPECT_FALSE(fs::exists(gw_dir(home) / "bin" / "gw"));
    }

    // The host's download is not what the program verified.
    release->answer_curl_with("tampered bytes");
    fs::path home = hosts.add("tampered");
    // The script's scratch directory is expected in here, so the emptiness check at the end can
    // tell whether it was removed.
    fs::create_directories(home / "tmp");
    auto tampered = install("tampered");
    // Put back right after the run, before an assertion can end the test early.
    release->answer_curl_with(std::nullopt);
    ASSERT_FALSE(tampered.has_value());
    EXPECT_EQ(tampered.error().message, "the gw archive tampered downloaded from " + url +
                                            " is not the one this app verified (checksum mismatch)");
    EXPECT_FALSE(fs::exists(gw_dir(home) / "bin" / "gw"));
    // The script's private directory is gone.
    EXPECT_TRUE(fs::is_empty(home / "tmp"));
}

TEST_F(HostInstall, UnpublishedPlatformsAreRefusedBeforeAnyDownload) {
    struct Case {
        std::string alias;
        std::string uname;
    } cases[] = {{"pi", "Linux armv7l"}, {"bsd", "FreeBSD amd64"}};
    for (const auto& c : cases) {
        // The shim gives the same answer whatever flags it gets, so the case alone decides which
        // platform the probe sees.
        hosts.add(c.alias, "ok", FakeHosts::Master::yes, hosts.shim(c.alias, "uname", "echo '" + c.uname + "'"));
        auto installed = install(c.alias);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().message, "no gw release for " + c.alias + "'s platform (`" + c.uname +
                                                 "`) \u2014 gw is published for macOS and Linux on x86_64 and arm64");
    }
    // `k_target` is the one archive this release was started with, so a count of 0 covers both
    // hosts.
    EXPECT_EQ(archive_downloads(), 0u);
}

TEST_F(HostInstall, AMacHostGetsItsOwnDataDirectoryAndArchive) {
    // Publishes the arm64 macOS archive alone, so the install can succeed only if it picks that
    // target.
    auto mac_release = start_release(nlohmann::json::object(), "mac-release", {"aarch64-apple-darwin"});
    ASSERT_NE(mac_release, nullptr);
    auto mac_context = mac_release->context();
    hosts.install_env(mac_release->ca_file());
    // `uname -s` gives the system's name alone and other calls add the machine. The answer arm64
    // has to become aarch64 in the name of the archive.
    fs::path home = hosts.add("mac", "ok", FakeHosts::Master::yes, hosts.shim("mac", "uname",
                                                                              "case \"$1\" in -s) echo Darwin ;; *) echo "
                                                                              "'Darwin arm64' ;; esac"));
    auto installed = install("mac", &mac_context);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    // The path contains a space, so the scripts must quote it wherever they use it.
    const fs::path dir = home / "Library/Application Support/kestrafin";
    EXPECT_TRUE(fs::exists(dir / "bin" / "gw"));
    EXPECT_EQ(ssh_hosts::SshHostStore::in_data_dir().get(installed->host_id),
              (ssh_hosts::SshHost{"mac", dir.string()}));
}

TEST_F(HostInstall, AFailedActivationPutsThePreviousGwBack) {
    // The new release's service never comes up; the old one's does.
    auto silent = start_release({{"service", {{"mode", "none"}}}}, "silent-release");
    ASSERT_NE(silent, nullptr);
    auto silent_context = silent->context();
    hosts.install_env(silent->ca_file());
    fs::path home = hosts.add("old");
    // Version 0.1.9 is behind the release's 0.1.10, so the install has a reason to replace it.
    preinstall(home, "0.1.9", {{"pipe", "relay"}});
    // Read before the install replaces the file. Equal bytes afterwards prove that the old program
    // is back.
    const std::string old_gw = test_support::TempDir::read(gw_dir(home) / "bin" / "gw");

    auto installed = install("old", &silent_context);
    ASSERT_FALSE(installed.has_value());
    // The wait of 1500 ms from install() is printed in whole seconds, as 1s. The words in brackets
    // report that both the file and its service were restored.
    EXPECT_EQ(installed.error().message,
              "gw service installed on old but its socket (" + (gw_dir(home) / "gw.sock").string() +
                  ") never appeared within 1s \u2014 check `gw service status` there (the previous gw was put back "
                  "and its service started again)");
    EXPECT_EQ(test_support::TempDir::read(gw_dir(home) / "bin" / "gw"), old_gw);
    EXPECT_FALSE(fs::exists(gw_dir(home) / "bin" / "gw.prev"));
    // A gateway that never came up must not be remembered as paired.
    EXPECT_FALSE(fs::exists(data / "pairings.json"));
}

TEST_F(HostInstall, ALateServiceIsWaitedFor) {
    // The socket appears about 400 ms after the service starts. The first checks, 100 ms apart,
    // miss it, and a later one finds it well inside the limit of 1500 ms.
    auto late = start_release({{"service", {{"mode", "late"}, {"late_ms", 400}}}}, "late-release");
    ASSERT_NE(late, nullptr);
    auto late_context = late->context();
    hosts.install_env(late->ca_file());
    fs::path home = hosts.add("slow");
    auto installed = install("slow", &late_context);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_TRUE(fs::exists(gw_dir(home) / "gw.sock"));
}

} // namespace
