// The provisioning driver over a scripted remote shell, with the archive fetched from the
// loopback release host: the probe command and its reading, the decision table, the
// download checks, the install script's stages, p2p, the service start, the socket wait
// and the rollback with its two notes.
#include "provision/provision.hpp"

#include <core/runtime.hpp>
#include <fake_release/fake_release.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

using namespace std::chrono_literals;
using provision::Captured;
using provision::RemoteError;

// Has to pass gw_protocol::pairing::decode, since activation rejects a last line that does not
// decode.
const std::string k_pairing =
    "kestrafinp2p1:eyJpZCI6ImQ3NWE5ODAxODJiMTBhYjdkNTRiZmVkM2M5NjQwNzNhMGVlMTcyZjNkYWE2MjMyNWFmMDIxYTY4ZjcwNzUxMWEiLCJyZWxheXMiOlsiaHR0cHM6Ly9yZWxheS5leGFtcGxlIl0sInRva2VuIjoidCJ9";

// Builds the result of a remote command that ran to its end with the given exit code. A shell that
// could not run the command at all is modelled by an unexpected RemoteError instead.
Captured ran(int code, std::string out = {}, std::string err = {}) {
    Captured c;
    c.status = gw_process::ExitStatus::exited(code);
    c.stdout = std::move(out);
    c.stderr = std::move(err);
    return c;
}

// The kind of a remote command, by its text.
std::string kind_of(const std::string& command) {
    // The kinds are told apart by fragments of the command text, so rewording a command in the
    // driver may need a change here. The socket check and the rollback are recognised by how they
    // start: "GW_SOCK=" does not begin with "GW=", so the two cannot be confused.
    if (command.find("GW_UNAME") != std::string::npos) return "probe";
    if (command.find("GW_WANT=") != std::string::npos) return "install";
    if (command.find(" p2p --enable") != std::string::npos) return "p2p";
    if (command.find(" service install") != std::string::npos) return "service";
    if (command.starts_with("GW_SOCK=")) return "socket";
    if (command.starts_with("GW=")) return "rollback";
    return "other";
}

// Stands in for the remote host: it records each command and answers by kind instead of running
// anything. Tests set the answers beforehand and afterwards compare `kinds` with the sequence they
// expect, which is how the driver's decisions become visible.
class ScriptedShell final : public provision::RemoteShell {
public:
    using Answer = std::function<std::expected<Captured, RemoteError>(const std::string&)>;

    const std::string& alias() const override { return m_alias; }
    asio::awaitable<std::expected<Captured, RemoteError>> run(std::string command,
                                                              std::chrono::milliseconds timeout) override {
        // Recorded before the answer is looked up, so a command nobody prepared for also shows up
        // in the lists. The three vectors grow together and share their indexes.
        commands.push_back(command);
        kinds.push_back(kind_of(command));
        timeouts.push_back(timeout);
        auto it = answers.find(kinds.back());
        // A kind without an answer fails the run with the command in the message, so an unplanned
        // step cannot pass unnoticed.
        if (it == answers.end()) co_return std::unexpected(RemoteError::plain("unexpected command: " + command));
        co_return it->second(command);
    }
    // The "failed: " prefix shows in the expected texts whether the driver used the shell's own
    // wording or one of its own.
    RemoteError failure(std::string_view err) const override { return RemoteError::plain("failed: " + std::string(err)); }

    // Gives the same result for each call of that kind and replaces an earlier answer. Tests that
    // need a changing answer put a function into `answers` themselves.
    void answer(const std::string& kind, Captured c) {
        answers[kind] = [c](const std::string&) { return std::expected<Captured, RemoteError>(c); };
    }

    // Keyed by the names kind_of returns.
    std::map<std::string, Answer> answers;
    std::vector<std::string> commands;
    std::vector<std::string> kinds;
    std::vector<std::chrono::milliseconds> timeouts;

private:
    std::string m_alias = "box";
};

// Writes probe output in the order of the real script. `bin` false together with a version stands
// for a gw found only on the search path; the real script prints no GW_LIVE in that case.
std::string probe_out(const std::string& version_line, bool bin, bool live, const std::string& uname = "Linux x86_64",
                      const std::string& dir = "/home/u/.local/share/kestrafin") {
    std::string out = "GW_UNAME:" + uname + "\nGW_DATA_DIR:" + dir + "\n";
    if (bin) out += "GW_BIN:yes\n";
    out += "GW_VERSION:" + version_line + "\n";
    if (live) out += "GW_LIVE:yes\n";
    return out;
}

// The release host is shared by the suite, while the context, the timings and the shell belong to
// a single test. A test may change its own context freely, but a setting changed on the shared
// host must be put back.
class Driver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new test_support::TempDir();
        auto release = fake_release::FakeRelease::start(s_dir->path() / "release", "0.1.10", nlohmann::json::object());
        // A failed assertion only leaves this function and s_release stays null; SetUp then checks
        // the pointer, so the tests fail there instead of dereferencing it.
        ASSERT_TRUE(release.has_value()) << release.error();
        // The first release() belongs to the smart pointer inside the result: ownership passes to
        // the static pointer, and TearDownTestSuite deletes it.
        s_release = release->release();
    }
    static void TearDownTestSuite() {
        // The host goes before the directory, because its files lie inside it.
        delete s_release;
        delete s_dir;
    }
    // Prepares a host on which each step succeeds. There is no answer for the probe, which a test
    // must choose, nor for the rollback, so an unexpected rollback is met with an error. Table
    // tests replace the shell and call this again for each case.
    void SetUp() override {
        ASSERT_NE(s_release, nullptr);
        // The setting lives on the shared host, so it is reset in case an earlier test left it on.
        s_release->omit_signature(false);
        context = s_release->context();
        shell.answer("install", ran(0));
        shell.answer("p2p", ran(0, "enabled\n" + k_pairing + "\n"));
        shell.answer("service", ran(0));
        shell.answer("socket", ran(0, "GW_SOCK:/home/u/.local/share/kestrafin/gw.sock\n"));
        // Short enough that waiting for a missing socket does not slow the tests, yet with room
        // for several checks 50 ms apart.
        timing.socket_wait = 300ms;
        timing.socket_check_interval = 50ms;
    }

    // Fills in the release the host serves when a test names none, and blocks until the run has
    // ended. Inside the class the plain name means this helper, while `provision::provision` still
    // finds the function, because a name before `::` is looked up among namespaces and types only.
    std::expected<provision::ProvisionOutcome, RemoteError> provision(provision::ProvisionOptions options = {}) {
        if (options.version.empty()) options.version = "0.1.10";
        return core::runtime::block_on(provision::provision(shell, std::move(options), context, timing));
    }

    static inline test_support::TempDir* s_dir = nullptr;
    static inline fake_release::FakeRelease* s_release = nullptr;
    provision::ReleaseContext context;
    provision::Timing timing;
    ScriptedShell shell;
};

// Compares the full text, so a change to the script has to be repeated here on purpose.
TEST(ProbeCommand, IsTheDocumentedScriptWithTheExecutableMark) {
    EXPECT_EQ(provision::probe_command(std::nullopt),
              "echo GW_UNAME:$(uname -sm); case \"$(uname -s)\" in Darwin) GW_D=\"$HOME/Library/Application "
              "Support/kestrafin\" ;; *) GW_D=\"$HOME/.local/share/kestrafin\" ;; esac; if [ ! -x \"$GW_D/bin/gw\" ] "
              "&& [ -x \"$HOME/.local/share/kestrafin/bin/gw\" ]; then GW_D=\"$HOME/.local/share/kestrafin\"; fi; echo "
              "\"GW_DATA_DIR:$GW_D\"; GW_ABS=\"$GW_D/bin/gw\"; if [ -x \"$GW_ABS\" ]; then echo GW_BIN:yes; echo "
              "GW_VERSION:$(\"$GW_ABS\" --version 2>/dev/null || echo none); GW_DATA_DIR=\"$GW_D\" \"$GW_ABS\" pipe "
              "</dev/null >/dev/null 2>&1 && echo GW_LIVE:yes || true; else echo GW_VERSION:$(gw --version "
              "2>/dev/null || echo none); fi");
    // A given directory replaces the whole search for a default. The quote inside it is written as
    // '\'' so that the shell reads it back as a single character.
    EXPECT_TRUE(provision::probe_command("/srv/it's").starts_with("echo GW_UNAME:$(uname -sm); GW_D='/srv/it'\\''s'; "
                                                                   "echo \"GW_DATA_DIR:$GW_D\";"));
}

// The first input mixes carriage returns, blanks around values, a doubled "gw " and a second
// GW_UNAME line that must lose to the first.
TEST(ProbeReport, ReadsEachLineAsDocumented) {
    auto r = provision::parse_probe("GW_UNAME: Linux x86_64 \r\nGW_DATA_DIR:/d\r\nGW_BIN:yes\nGW_VERSION:gw gw 0.1.9\n"
                                    " GW_LIVE:yes \nGW_UNAME:Darwin arm64\n");
    EXPECT_EQ(r.probe, (provision::HostProbe{true, "Linux x86_64", "0.1.9", true}));
    EXPECT_EQ(r.data_dir, "/d");
    EXPECT_TRUE(r.has_executable);

    // In these outputs a value is missing, blank, relative or "none", which must leave the field
    // unset. The third case shows that build metadata and a blank inside a path are kept.
    struct Case {
        std::string out;
        std::optional<std::string> uname, version, dir;
    } cases[] = {
        {"GW_UNAME:\nGW_VERSION:none\nGW_DATA_DIR:relative/d\n", std::nullopt, std::nullopt, std::nullopt},
        {"GW_VERSION:  \nGW_DATA_DIR:\n", std::nullopt, std::nullopt, std::nullopt},
        {"GW_VERSION:0.2.0+b1\nGW_DATA_DIR: /x y \n", std::nullopt, "0.2.0+b1", "/x y"},
        {"", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = provision::parse_probe(c.out);
        EXPECT_EQ(p.probe.uname_sm, c.uname) << c.out;
        EXPECT_EQ(p.probe.gw_version, c.version) << c.out;
        EXPECT_EQ(p.data_dir, c.dir) << c.out;
        // None of these outputs has the GW_LIVE or GW_BIN marker, so both flags must stay false.
        EXPECT_FALSE(p.probe.gw_live);
        EXPECT_FALSE(p.has_executable);
    }
}

// Comparing the text and not a parsed object fixes the key order and the null for an unset
// optional.
TEST(HostProbeJson, KeepsItsKeyOrder) {
    core::json::Writer w;
    provision::write_json(w, provision::HostProbe{true, std::nullopt, "0.1.9", false});
    EXPECT_EQ(std::move(w).finish().value(),
              R"({"reachable":true,"uname_sm":null,"gw_version":"0.1.9","gw_live":false})");
}

// Each row pairs a probe output and the upgrade option with the sequence of commands that must
// follow. A kept gw shows no "service" step, and an install shows both "install" and "service".
// The last row has the wanted version on the search path only and must install all the same,
// because activation runs the gw in the data dir.
TEST_F(Driver, DecidesWhatToRunFromTheProbe) {
    struct Case {
        std::string name;
        std::string probe;
        bool upgrade;
        bool installed;
        std::vector<std::string> kinds;
    } cases[] = {
        {"current and live (build metadata aside)", probe_out("gw 0.1.10+b7", true, true), true, false,
         {"probe", "p2p", "socket"}},
        {"other version, live, upgrade", probe_out("0.1.9", true, true), true, true,
         {"probe", "install", "p2p", "service", "socket"}},
        {"other version, live, no upgrade", probe_out("0.1.9", true, true), false, false, {"probe", "p2p", "socket"}},
        {"nothing installed", probe_out("none", false, false), true, true,
         {"probe", "install", "p2p", "service", "socket"}},
        {"current but not running", probe_out("0.1.10", true, false), true, false,
         {"probe", "p2p", "service", "socket"}},
        {"current gw only on the search path", probe_out("gw 0.1.10", false, false), true, true,
         {"probe", "install", "p2p", "service", "socket"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new shell drops the recorded commands and the answers of the previous row; SetUp then
        // restores the usual ones before the row sets its probe.
        shell = ScriptedShell();
        SetUp();
        shell.answer("probe", ran(0, c.probe));
        provision::ProvisionOptions options;
        options.upgrade = c.upgrade;
        auto outcome = provision(options);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(shell.kinds, c.kinds);
        EXPECT_EQ(outcome->installed, c.installed);
        EXPECT_EQ(outcome->pairing, k_pairing);
        EXPECT_EQ(outcome->data_dir, "/home/u/.local/share/kestrafin");
        EXPECT_EQ(outcome->executable, "/home/u/.local/share/kestrafin/bin/gw");
        EXPECT_EQ(outcome->socket, "/home/u/.local/share/kestrafin/gw.sock");
        // The outcome must repeat what the probe said, even in rows where a new gw was installed
        // afterwards.
        EXPECT_EQ(outcome->probe, provision::parse_probe(c.probe).probe);
    }
}

// The data dir contains a space, so an unquoted path in a command would change the expected text.
// The commands are compared by index, which is why the sequence of kinds is asserted first.
TEST_F(Driver, RunsTheActivationCommandsWithQuotedPathsAndTheRelayUrl) {
    shell.answer("probe", ran(0, probe_out("none", false, false, "Linux x86_64", "/srv/my gw")));
    provision::ProvisionOptions options;
    options.relay_url = "https://relay.example";
    ASSERT_TRUE(provision(options).has_value());
    ASSERT_EQ(shell.kinds, (std::vector<std::string>{"probe", "install", "p2p", "service", "socket"}));
    EXPECT_EQ(shell.commands[2], "env GW_DATA_DIR='/srv/my gw' '/srv/my gw/bin/gw' p2p --enable --relay-url "
                                 "'https://relay.example'");
    EXPECT_EQ(shell.commands[3], "env GW_DATA_DIR='/srv/my gw' '/srv/my gw/bin/gw' service install");
    EXPECT_EQ(shell.commands[4],
              "GW_SOCK='/srv/my gw/gw.sock'; test -S \"$GW_SOCK\" && echo \"GW_SOCK:$GW_SOCK\" || echo no");
    // The script must begin with the quoted bin dir, URL and digest. The expected digest is
    // computed from the bytes the release host serves, which ties the value sent to the host to
    // the archive that was verified.
    const std::string& script = shell.commands[1];
    const std::string url = s_release->base_url() + s_release->archive_path("x86_64-unknown-linux-musl");
    EXPECT_TRUE(script.starts_with("GW_DIR='/srv/my gw/bin'; GW_URL='" + url + "'; GW_WANT='" +
                                   provision::sha256_hex(s_release->archive_bytes("x86_64-unknown-linux-musl")) + "'; "));
    EXPECT_NE(script.find("curl --proto '=https' --tlsv1.2 -fsSL --max-time 240 -o \"$2\" \"$1\""), std::string::npos);
    EXPECT_NE(script.find("wget -q --timeout=30 -O \"$2\" \"$1\""), std::string::npos);
    EXPECT_NE(script.find("GW_NEW=\"$GW_TMP/gw-daemon-x86_64-unknown-linux-musl/gw\""), std::string::npos);
    // The script travels as a single command line, so none of its parts may bring in a line break.
    EXPECT_EQ(script.find('\n'), std::string::npos);
    // One entry for each command, in order: the install script gets 300 s and the other four 20 s
    // each. The curl limit of 240 s asserted above fits inside the install script's time.
    EXPECT_EQ(shell.timeouts, (std::vector<std::chrono::milliseconds>{20s, 300s, 20s, 20s, 20s}));
}

// Covers a probe that did not run, one that failed, and ones whose output lacks something the
// driver needs. In the two platform cases the probe is fine, but release_target has no archive for
// the system.
TEST_F(Driver, ProbeFailuresEndProvisioning) {
    struct Case {
        std::string name;
        std::expected<Captured, RemoteError> probe;
        std::string message;
    } cases[] = {
        {"shell error", std::unexpected(RemoteError{"ssh box timed out", true}), "ssh box timed out"},
        {"non-zero exit", ran(255, "", "Connection refused"), "failed: Connection refused"},
        {"relative data dir", ran(0, "GW_UNAME:Linux x86_64\nGW_DATA_DIR:x\nGW_VERSION:none\n"),
         "could not resolve the gw data dir on box"},
        {"no platform", ran(0, "GW_UNAME:\nGW_DATA_DIR:/d\nGW_VERSION:none\n"),
         "could not determine box's platform (`uname -sm` produced no output)"},
        {"32-bit ARM", ran(0, probe_out("none", false, false, " Linux armv7l ")),
         "no gw release for box's platform (`Linux armv7l`) \u2014 gw is published for macOS and Linux on x86_64 "
         "and arm64"},
        {"BSD", ran(0, probe_out("none", false, false, "FreeBSD amd64")),
         "no gw release for box's platform (`FreeBSD amd64`) \u2014 gw is published for macOS and Linux on x86_64 "
         "and arm64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp is not called here on purpose: only the probe has an answer, so a further command
        // would change the error message and the list of kinds.
        shell = ScriptedShell();
        auto probe = c.probe;
        shell.answers["probe"] = [probe](const std::string&) { return probe; };
        auto outcome = provision();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, c.message);
        EXPECT_EQ(shell.kinds, std::vector<std::string>{"probe"});
    }
    // Runs once more against the shell left by the last row. The driver's own errors must not ask
    // for an interactive session; that flag is for errors raised by the shell.
    EXPECT_EQ(core::runtime::block_on(provision::provision(shell, {"0.1.10"}, context, timing)).error().needs_interactive,
              false);
}

// Goes through the refusals on this side: no signature, a signature by another key, a base that is
// not https and a release that does not exist. Since they happen before the script is built, no
// install command may appear.
TEST_F(Driver, RefusesAnArchiveWithoutAValidSignatureOrOverHttp) {
    shell.answer("probe", ran(0, probe_out("none", false, false)));
    const std::string url = s_release->base_url() + s_release->archive_path("x86_64-unknown-linux-musl");
    s_release->omit_signature(true);
    auto unsigned_ = provision();
    // Put back before the first assertion, since a failing ASSERT leaves the test at once and the
    // host is shared with the others.
    s_release->omit_signature(false);
    ASSERT_FALSE(unsigned_.has_value());
    EXPECT_EQ(unsigned_.error().message,
              url + " has no signature \u2014 refusing (this app only installs signed gw releases)");

    // Well-formed but not the key that signed the archive, so the check must fail on the signature
    // and not on reading the key.
    context.signing_key = "RWQBAQEBAQEBAQICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgIC";
    auto other_key = provision();
    ASSERT_FALSE(other_key.has_value());
    EXPECT_TRUE(other_key.error().message.starts_with("signature check failed for " + url)) << other_key.error().message;

    context = s_release->context();
    // Nothing has to listen at this address, as the scheme is refused before a connection is made.
    context.release_base = "http://127.0.0.1:1";
    auto plain = provision();
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message,
              "http://127.0.0.1:1/gw/v0.1.10/gw-daemon-x86_64-unknown-linux-musl.tar.xz is not an https:// URL "
              "\u2014 refusing");

    context = s_release->context();
    auto missing = provision({"0.9.9"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "could not download " + s_release->base_url() +
                                           "/gw/v0.9.9/gw-daemon-x86_64-unknown-linux-musl.tar.xz: HTTP 404 Not Found "
                                           "\u2014 check that the release exists");
    // The shell has collected the commands of all four attempts by now, so one loop covers them
    // together.
    for (const auto& kind : shell.kinds) EXPECT_NE(kind, "install");
}

// Uses a cap of 10 bytes against bodies of 10 and 11, so both sides of the limit are tested. The
// 11 bytes are sent once as an ordinary response and once chunked, which has no length up front,
// to show that the cap does not depend on an announced length.
TEST_F(Driver, FetchCapsTheBodyAndNamesTheAnswer) {
    auto server = fake_http::Server::https(
        [](const fake_http::Request& r) {
            if (r.target == "/big") return fake_http::Response::text(std::string(11, 'x'));
            if (r.target == "/chunked") {
                auto response = fake_http::Response::text(std::string(11, 'x'));
                response.framing = fake_http::Framing::chunked;
                return response;
            }
            if (r.target == "/fits") return fake_http::Response::text(std::string(10, 'x'));
            if (r.target == "/broken") return fake_http::Response::text("oops", 500);
            return fake_http::Response::text("missing", 404);
        },
        s_release->ca());
    auto client = context.download_client();
    ASSERT_TRUE(client.has_value());
    // Shortens the calls below to a path and the optional flag; the cap is fixed at 10.
    auto fetch = [&](const std::string& path, bool optional) {
        return core::runtime::block_on(provision::fetch(**client, server->base_url() + path, 10, optional));
    };
    const std::string base = server->base_url();
    using Fetched = std::expected<std::optional<std::string>, std::string>;
    EXPECT_EQ(fetch("/fits", false), Fetched(std::string(10, 'x')));
    EXPECT_EQ(fetch("/big", false), std::unexpected(base + "/big is larger than 10 bytes \u2014 refusing"));
    EXPECT_EQ(fetch("/chunked", true), std::unexpected(base + "/chunked is larger than 10 bytes \u2014 refusing"));
    // The same 404 is an empty value when the file is optional and an error when it is not, while
    // the 500 below fails even for an optional file.
    EXPECT_EQ(fetch("/gone", true), Fetched(std::nullopt));
    EXPECT_EQ(fetch("/gone", false),
              std::unexpected("could not download " + base + "/gone: HTTP 404 Not Found \u2014 check that the release exists"));
    EXPECT_EQ(fetch("/broken", true), std::unexpected("could not download " + base +
                                                      "/broken: HTTP 500 Internal Server Error \u2014 check that the "
                                                      "release exists"));
    auto unreachable = core::runtime::block_on(provision::fetch(**client, "https://127.0.0.1:1/x", 10, true));
    // Only the start of the text is compared, because the reason after it comes from the network
    // layer.
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().starts_with("could not download https://127.0.0.1:1/x: ")) << unreachable.error();
}

// The client's builder fails and counts its calls. Two runs must both report the failure although
// the builder ran only once, so the lazy client keeps the error as well as it would keep a client.
TEST_F(Driver, KeepsTheDownloadClientsBuildFailure) {
    int builds = 0;
    // Held by a shared pointer because the lambda stored in the context is copyable, and its
    // copies must use the same client.
    auto lazy = std::make_shared<http::clients::LazyClient>(http::clients::provision_download, [&builds] {
        ++builds;
        return std::expected<gw_http::Client, gw_http::Error>(
            std::unexpected(gw_http::Error{gw_http::Error::Kind::builder, "no TLS"}));
    });
    context.download_client = [lazy] { return lazy->get(); };
    shell.answer("probe", ran(0, probe_out("none", false, false)));
    for (int i = 0; i < 2; ++i) {
        auto outcome = provision();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, "building the download client: no TLS");
    }
    EXPECT_EQ(builds, 1);
}

// Feeds stage names directly, without a script. An empty or unknown name must give the temporary
// directory text, since stage_message has no separate branch for "tmpdir".
TEST(StageMessage, NamesEachStageAndTreatsOthersAsTheTempDir) {
    // reported_core is left out here and set below, because only the "version" stage reads it.
    provision::StageContext c{"box", "https://r/gw.tar.xz", "x86_64-unknown-linux-musl", "/d/bin", "0.1.10",
                              "Linux x86_64"};
    const std::string tmpdir = "box could not create a temp dir to download gw into";
    struct Case {
        std::string stage;
        std::string message;
    } cases[] = {
        {"tmpdir", tmpdir},
        {"downloader", "box has neither `curl` nor `wget` to download gw with"},
        {"download", "box could not download https://r/gw.tar.xz \u2014 check that the v0.1.10 release exists and "
                     "that box can reach it"},
        {"sha_tool", "box has neither `sha256sum` nor `shasum` to verify the download with"},
        {"checksum", "the gw archive box downloaded from https://r/gw.tar.xz is not the one this app verified "
                     "(checksum mismatch)"},
        {"unpack", "box could not unpack the gw archive (`tar -xJf` needs xz installed)"},
        {"run", "the x86_64-unknown-linux-musl gw binary does not run on box (`Linux x86_64`)"},
        {"place", "box could not write gw into /d/bin"},
        {"version", "the gw archive box downloaded from https://r/gw.tar.xz holds v0.1.9, not the wanted v0.1.10 "
                    "\u2014 refusing to install it; the gw there was left as it was"},
        {"", tmpdir},
        {"exploded", tmpdir},
    };
    c.reported_core = "0.1.9";
    for (const auto& k : cases) EXPECT_EQ(provision::stage_message(k.stage, c), k.message) << k.stage;
    // With no reported version the text must say so instead of printing a bare "v".
    c.reported_core.clear();
    EXPECT_EQ(provision::stage_message("version", c),
              "the gw archive box downloaded from https://r/gw.tar.xz holds a gw that names no version, not the wanted "
              "v0.1.10 \u2014 refusing to install it; the gw there was left as it was");
}

// The rows cover the ways a failed script is read. The last non-blank stderr line is appended to
// the stage text. Of two GW_ERR lines the first one wins. A GW_GOT line supplies the version for
// the refusal. Without a marker the shell's own wording is used, with stderr passed on unchanged
// including its line break.
TEST_F(Driver, AFailedInstallScriptReportsItsStageAndLastErrorLine) {
    struct Case {
        Captured script;
        std::string message;
    } cases[] = {
        {ran(1, "GW_ERR: unpack \n", "tar: xz: Cannot exec\n\ntar: Error is not recoverable: exiting now\n\n"),
         "box could not unpack the gw archive (`tar -xJf` needs xz installed): tar: Error is not recoverable: "
         "exiting now"},
        {ran(1, "noise\nGW_ERR:place\nGW_ERR:run\n"), "box could not write gw into /home/u/.local/share/kestrafin/bin"},
        {ran(1, "GW_GOT: 0.1.9 \nGW_ERR:version\n"),
         "the gw archive box downloaded from " + s_release->base_url() + s_release->archive_path("x86_64-unknown-linux-musl") +
             " holds v0.1.9, not the wanted v0.1.10 \u2014 refusing to install it; the gw there was left as it was"},
        {ran(2, "", "sh: 1: Syntax error\n"), "failed: sh: 1: Syntax error\n"},
    };
    for (const auto& c : cases) {
        shell = ScriptedShell();
        SetUp();
        shell.answer("probe", ran(0, probe_out("none", false, false)));
        shell.answer("install", c.script);
        auto outcome = provision();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, c.message);
        // No rollback may follow: the install never succeeded, so there is no new executable to
        // take back.
        EXPECT_EQ(shell.kinds, (std::vector<std::string>{"probe", "install"}));
    }
}

// Two rows fail with an exit code, one with a reason on stderr and one without, so the text ends
// in the reason or in the status. The other two exit with 0 but do not print a string that
// decodes, which must count as a failure too.
TEST_F(Driver, P2pFailuresHaveTheirTexts) {
    struct Case {
        Captured p2p;
        std::string message;
    } cases[] = {
        {ran(1, "", "warming up\n  relay refused  \n\n"), "`gw p2p --enable` failed on box: relay refused"},
        {ran(3), "`gw p2p --enable` failed on box (exit status: 3)"},
        {ran(0, "enabled\nnot a pairing\n"), "`gw p2p --enable` on box did not print a pairing string"},
        {ran(0, ""), "`gw p2p --enable` on box did not print a pairing string"},
    };
    for (const auto& c : cases) {
        shell = ScriptedShell();
        SetUp();
        shell.answer("probe", ran(0, probe_out("0.1.10", true, false)));
        shell.answer("p2p", c.p2p);
        auto outcome = provision();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, c.message);
        EXPECT_FALSE(outcome.error().needs_interactive);
        // The executable was already current: nothing to put back.
        EXPECT_EQ(shell.kinds, (std::vector<std::string>{"probe", "p2p"}));
    }
}

// SetUp has prepared an answer for p2p, so the missing "p2p" in the list shows that the command
// was not sent, not that it failed.
TEST_F(Driver, WithoutP2pThereIsNoPairing) {
    shell.answer("probe", ran(0, probe_out("0.1.10", true, true)));
    provision::ProvisionOptions options;
    options.enable_p2p = false;
    auto outcome = provision(options);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->pairing, std::nullopt);
    EXPECT_EQ(shell.kinds, (std::vector<std::string>{"probe", "socket"}));
}

// The first part needs three checks, which take two pauses of 50 ms and fit into the 300 ms wait.
// The second sets the wait to zero and must still check once.
TEST_F(Driver, WaitsForTheSocketAndChecksAtLeastOnce) {
    shell.answer("probe", ran(0, probe_out("0.1.10", true, false)));
    int checks = 0;
    // Says "no" twice and then names a path that differs from the expected one, so the test can
    // see that the outcome takes the path the host printed.
    shell.answers["socket"] = [&checks](const std::string&) {
        ++checks;
        if (checks < 3) return std::expected<Captured, RemoteError>(ran(0, "no\n"));
        return std::expected<Captured, RemoteError>(ran(0, "GW_SOCK: /run/gw.sock \n"));
    };
    auto outcome = provision();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->socket, "/run/gw.sock");
    EXPECT_EQ(checks, 3);

    // A relative answer does not count; the deadline ends the wait.
    shell = ScriptedShell();
    SetUp();
    // Set after SetUp, which would put the wait back to 300 ms.
    timing.socket_wait = 0ms;
    shell.answer("probe", ran(0, probe_out("0.1.10", true, false)));
    shell.answer("socket", ran(0, "GW_SOCK:relative\n"));
    auto never = provision();
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(never.error().message, "gw service installed on box but its socket (/home/u/.local/share/kestrafin/gw.sock) "
                                     "never appeared within 0s \u2014 check `gw service status` there");
    EXPECT_EQ(std::count(shell.kinds.begin(), shell.kinds.end(), "socket"), 1);
    // The deadline passed, but this run installed nothing, so the gw on the host must be left
    // alone.
    EXPECT_EQ(std::count(shell.kinds.begin(), shell.kinds.end(), "rollback"), 0);
}

// Each row installs a new gw over 0.1.9 and then fails because the socket never shows. The rows
// differ in what the rollback answers: a note is added only when the old gw was restored, and in
// the other cases the activation error stays as it was.
TEST_F(Driver, AFailedActivationAfterAnInstallRollsBack) {
    const std::string base = "gw service installed on box but its socket (/home/u/.local/share/kestrafin/gw.sock) never "
                             "appeared within 0s \u2014 check `gw service status` there";
    struct Case {
        std::string name;
        std::expected<Captured, RemoteError> rollback;
        bool restart_ok;
        std::string message;
        std::vector<std::string> tail;
    } cases[] = {
        {"restored and restarted", ran(0, " GW_ROLLBACK:restored \n"), true,
         base + " (the previous gw was put back and its service started again)", {"rollback", "service"}},
        {"restored, restart failed", ran(0, "GW_ROLLBACK:restored\n"), false,
         base + " (the previous gw was put back, but its service did not start again)", {"rollback", "service"}},
        {"nothing to restore", ran(0, "GW_ROLLBACK:none\n"), true, base, {"rollback"}},
        {"rollback did not run", std::unexpected(RemoteError{"ssh box timed out", true}), true, base, {"rollback"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell = ScriptedShell();
        SetUp();
        // One socket check is enough to make activation fail, so the rows do not spend time
        // waiting.
        timing.socket_wait = 0ms;
        // The old gw is live, so an install happens only because upgrading is on in the default
        // options.
        shell.answer("probe", ran(0, probe_out("0.1.9", true, true)));
        shell.answer("socket", ran(0, "no\n"));
        auto rollback = c.rollback;
        shell.answers["rollback"] = [rollback](const std::string&) { return rollback; };
        int services = 0;
        bool restart_ok = c.restart_ok;
        // The first call belongs to the activation and must succeed, or the run would fail before
        // the socket check. The second call is the restart after the rollback, and that one
        // follows the row.
        shell.answers["service"] = [&services, restart_ok](const std::string&) {
            ++services;
            return std::expected<Captured, RemoteError>(services == 1 || restart_ok ? ran(0) : ran(1, "", "boom"));
        };
        auto outcome = provision();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, c.message);
        // In the last row the rollback fails with an error that asks for an interactive session.
        // That flag must not leak into the result, which is the activation error.
        EXPECT_FALSE(outcome.error().needs_interactive);
        std::vector<std::string> expected{"probe", "install", "p2p", "service", "socket"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(shell.kinds, expected);
    }
    // Index 5 follows the five commands of install and activation. The shell still holds the last
    // row, and the rollback command is the same in each.
    EXPECT_EQ(shell.commands[5], "GW='/home/u/.local/share/kestrafin/bin/gw'; [ -e \"$GW.prev\" ] || { echo "
                                 "GW_ROLLBACK:none; exit 0; }; mv -f \"$GW.prev\" \"$GW\" && echo GW_ROLLBACK:restored");
}

// Here the activation fails in the shell itself, with needs_interactive set. The flag and the text
// must come through the rollback unchanged, so that the caller still learns that a person has to
// step in.
TEST_F(Driver, TheActivationErrorKeepsTheShellsFlagThroughTheRollback) {
    shell.answer("probe", ran(0, probe_out("none", false, false)));
    shell.answers["p2p"] = [](const std::string&) {
        return std::expected<Captured, RemoteError>(std::unexpected(RemoteError{"ssh box timed out after 20s", true}));
    };
    // A first install has no gw.prev, so nothing is restored and no restart follows.
    shell.answer("rollback", ran(0, "GW_ROLLBACK:none\n"));
    auto outcome = provision();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), (RemoteError{"ssh box timed out after 20s", true}));
    EXPECT_EQ(shell.kinds, (std::vector<std::string>{"probe", "install", "p2p", "rollback"}));
}

// --- the install script run for real, this machine being the host ---

namespace fs = std::filesystem;

// Each command runs in a `sh -c` of its own with the test's home, its temporary directory
// and curl trusting the release host's CA.
class LocalShell final : public provision::RemoteShell {
public:
    LocalShell(fs::path home, fs::path ca) : m_home(std::move(home)), m_ca(std::move(ca)) {}

    const std::string& alias() const override { return m_alias; }
    asio::awaitable<std::expected<Captured, RemoteError>> run(std::string command,
                                                              std::chrono::milliseconds timeout) override {
        commands.push_back(command);
        // Passing the command to `sh -c` as one argument means the script is parsed by a real
        // shell, including the quoting that the scripted tests only compare as text.
        gw_process::Command sh("/bin/sh");
        sh.args({"-c", command})
            .set_stdin(gw_process::Stdio::null())
            .current_dir(m_home)
            .env("HOME", m_home.string())
            .env("TMPDIR", m_home.string())
            .env("CURL_CA_BUNDLE", m_ca.string());
        gw_process::CaptureLimits limits;
        // Bounds the captured output to 1 MiB, and the driver's own time limit becomes the
        // deadline.
        limits.max_bytes = 1 << 20;
        limits.deadline = timeout;
        auto running = gw_process::output_with_input(std::move(sh), std::nullopt, std::move(limits));
        auto ran = co_await std::move(running);
        // A process that could not be run or captured becomes a shell error; a non-zero exit is
        // still returned as a normal result, as the driver expects from a shell.
        if (!ran) co_return std::unexpected(RemoteError::plain(ran.error().text()));
        co_return std::move(*ran);
    }
    RemoteError failure(std::string_view err) const override { return RemoteError::plain("failed: " + std::string(err)); }

    // Lets a test count the commands and look into the script, although they are really executed
    // here.
    std::vector<std::string> commands;

private:
    std::string m_alias = "here";
    fs::path m_home;
    fs::path m_ca;
};

// Returns what gw prints for --version, without looking at its exit status. A gw that cannot be
// run gives its error in angle brackets, which cannot equal an expected version line and shows up
// in the failed comparison.
std::string run_gw(const fs::path& gw) {
    gw_process::Command command(gw.string());
    command.args({"--version"}).set_stdin(gw_process::Stdio::null());
    gw_process::CaptureLimits limits;
    limits.max_bytes = 1 << 16;
    limits.deadline = 20s;
    auto ran = gw_process::output_sync(std::move(command), std::nullopt, std::move(limits));
    if (!ran) return "<" + ran.error().text() + ">";
    return ran->stdout;
}

// Runs install_script for real, with a temporary directory as the home. Each release host gets a
// directory of its own inside it, and the gw is placed in the default data dir below it.
class LocalInstall : public ::testing::Test {
protected:
    // A release host serving `version`, whose archived gw prints `version_out` (when
    // given) for --version.
    std::unique_ptr<fake_release::FakeRelease> release(const std::string& version,
                                                       std::optional<std::string> version_out = std::nullopt) {
        // Without version_out the archived gw keeps the answer the fake release gives it; with it,
        // --version prints exactly that text.
        nlohmann::json script = nlohmann::json::object();
        if (version_out) script["version_run"] = {{"stdout", *version_out}};
        // The counter gives each host a new directory, so a test can start several of them without
        // their files mixing.
        auto started = fake_release::FakeRelease::start(dir / ("release-" + std::to_string(++m_releases)), version,
                                                        std::move(script));
        EXPECT_TRUE(started.has_value()) << started.error();
        // EXPECT only records a failure, so a null pointer is returned and the callers assert on
        // it.
        return started ? std::move(*started) : nullptr;
    }

    // The install script for `release`'s archive against the wanted core, run here.
    std::expected<Captured, RemoteError> install(const fake_release::FakeRelease& release, const std::string& wanted) {
        // Fixed, whatever machine runs the test: the script takes the target as given and the
        // archive of the fake release is laid out to match.
        const std::string target = "x86_64-unknown-linux-musl";
        // The digest is taken from the bytes actually served, so the checksum step passes and the
        // test reaches the version check.
        std::string script = provision::install_script(bin.string(), release.base_url() + release.archive_path(target),
                                                       provision::sha256_hex(release.archive_bytes(target)), target,
                                                       wanted);
        LocalShell shell(dir.path(), release.ca_file());
        return core::runtime::block_on(shell.run(std::move(script), 60s));
    }

    // Declared before `data` and `bin`, which are built from it; members are initialised in the
    // order of declaration.
    test_support::TempDir dir;
    // The default location the probe looks in when HOME is this directory, so a run without an
    // explicit data dir finds the gw put here.
    const fs::path data = dir / ".local/share/kestrafin";
    const fs::path bin = data / "bin";

private:
    int m_releases = 0;
};

// The script and the probe read a version separately, one in shell and the other in C++, and must
// agree; otherwise a gw could be installed and then be found outdated by the next probe. Each row
// therefore runs both on the same gw. For "  gw   gw 0.1.10 \n" the script splits the text into
// words, giving "gw gw 0.1.10", and drops both prefixes. "0.1.1" is refused because the comparison
// is exact, although "0.1.10" starts with it.
TEST_F(LocalInstall, TheArchivesGwMustReportTheWantedReleaseAsTheProbeReadsIt) {
    struct Case {
        std::string name;
        std::string version_out;  // what the archive's gw prints
        std::optional<std::string> refused_as;  // "GW_GOT:" when refused
    } cases[] = {
        {"as the real gw prints it", "gw 0.1.10\n", std::nullopt},
        {"with build metadata", "gw 0.1.10+b7\n", std::nullopt},
        {"bare, ending in CR LF", "0.1.10\r\n", std::nullopt},
        {"with the prefix twice and odd spacing", "  gw   gw 0.1.10 \n", std::nullopt},
        {"an older release", "gw 0.1.9\n", "0.1.9"},
        {"a newer one", "gw 0.2.0+b1\n", "0.2.0"},
        {"a prefix of the wanted one", "gw 0.1.1\n", "0.1.1"},
        {"no version at all", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without a bin directory, so its presence or absence afterwards is the
        // work of this row alone.
        fs::remove_all(bin);
        auto host = release("0.1.10", c.version_out);
        ASSERT_NE(host, nullptr);
        auto ran = install(*host, "0.1.10");
        ASSERT_TRUE(ran.has_value()) << ran.error();
        // What the probe makes of the same gw once installed: the core the script judged.
        const fs::path probed = dir / "probed";
        // A data dir made by hand, with a link to the host's gw. The probe can read it even in
        // rows where the script refuses to install it.
        fs::remove_all(probed);
        fs::create_directories(probed / "bin");
        fs::create_symlink(host->gw().path(), probed / "bin" / "gw");
        LocalShell shell(dir.path(), host->ca_file());
        auto probe = core::runtime::block_on(shell.run(provision::probe_command(probed.string()), 20s));
        ASSERT_TRUE(probe.has_value()) << probe.error();
        auto version = provision::parse_probe(probe->stdout).probe.gw_version;
        // A refused row expects the core the script reported, an accepted one the wanted release.
        // A gw that prints nothing gives no version at all, which is compared as an empty text.
        EXPECT_EQ(version ? provision::release_core(*version) : "", c.refused_as.value_or("0.1.10")) << probe->stdout;
        if (!c.refused_as) {
            EXPECT_TRUE(ran->status.success()) << ran->stdout << ran->stderr;
            // The script says nothing when it succeeds; the driver relies on the exit status there
            // and reads the markers only after a failure.
            EXPECT_EQ(ran->stdout, "");
            EXPECT_EQ(run_gw(bin / "gw"), c.version_out);
            continue;
        }
        EXPECT_EQ(ran->status, gw_process::ExitStatus::exited(1));
        // GW_GOT comes before GW_ERR and holds the core without build metadata: "0.2.0+b1" is
        // reported as "0.2.0".
        EXPECT_EQ(ran->stdout, "GW_GOT:" + *c.refused_as + "\nGW_ERR:version\n");
        // Refused before the bin directory was made.
        EXPECT_FALSE(fs::exists(bin));
    }
    // The script's temporary directories went with it.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("gw-install.")) << e.path();
}

// Runs the whole driver against a real shell. The signature and the checksum both pass here, as
// the archive is a genuine one, so the version check inside the script is the step that has to
// stop it.
TEST_F(LocalInstall, AnOlderSignedReleaseServedAsTheWantedOneIsRefusedAndThePreviousGwStays) {
    // The host runs 0.1.8, with a gw.prev from the install before; the release host serves
    // the genuine, signed archive of 0.1.9 at the path of 0.1.10.
    auto previous = fake_gw::FakeSidecar::create(bin, nlohmann::json{{"version", "0.1.8"}});
    ASSERT_TRUE(previous.has_value()) << previous.error();
    // The content need not be a program: the test only reads it back to see that the file was not
    // replaced or removed.
    dir.write(".local/share/kestrafin/bin/gw.prev", "the one before");
    auto host = release("0.1.10");
    ASSERT_NE(host, nullptr);
    // From here on the path of 0.1.10 delivers the archive of 0.1.9 together with its valid
    // signature.
    ASSERT_TRUE(host->replay("0.1.9").has_value());

    LocalShell shell(dir.path(), host->ca_file());
    provision::ProvisionOptions options;
    options.version = "0.1.10";
    // No timings are passed, so the defaults apply; the run ends at the install script and does
    // not reach the socket wait.
    auto outcome = core::runtime::block_on(provision::provision(shell, options, host->context()));
    ASSERT_FALSE(outcome.has_value()) << "installed: " << outcome->installed;
    const std::string url = host->base_url() + host->archive_path("x86_64-unknown-linux-musl");
    EXPECT_EQ(outcome.error(), RemoteError::plain("the gw archive here downloaded from " + url +
                                                  " holds v0.1.9, not the wanted v0.1.10 \u2014 refusing to install "
                                                  "it; the gw there was left as it was"));
    // Probe and install script only: nothing was activated.
    ASSERT_EQ(shell.commands.size(), 2u);
    // The wanted release must travel in the script, because the host judges the unpacked gw by
    // that value.
    EXPECT_NE(shell.commands[1].find("GW_CORE='0.1.10'"), std::string::npos);
    // The previous gw is in place and runs; the one before it is kept; nothing new is left.
    EXPECT_EQ(run_gw(bin / "gw"), "gw 0.1.8\n");
    // The script removes gw.prev just before it replaces gw. Finding the old content shows that it
    // stopped before that, so the way back to the earlier gw is still open.
    EXPECT_EQ(test_support::TempDir::read(bin / "gw.prev"), "the one before");
    EXPECT_FALSE(fs::exists(bin / "gw.new"));

    // Every later attempt is refused alike.
    auto again = core::runtime::block_on(provision::provision(shell, options, host->context()));
    // The first refusal left nothing behind that could make the second attempt pass, and the error
    // text is the same.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), outcome.error());
    EXPECT_EQ(run_gw(bin / "gw"), "gw 0.1.8\n");
}

} // namespace
