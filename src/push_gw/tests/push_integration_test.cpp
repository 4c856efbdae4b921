// Sending the gw to a machine against fake-gw on a Unix socket, through the real gateway
// manager and actor: the package, the upload route's requests and progress events, its
// failures, and the terminal route typed into a real shell (with shims on its PATH), the
// pushed file being the fake sidecar.
#include "push_gw/push_gw.hpp"

#include <core/base64.hpp>

#include "gateway_fakes.hpp"

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "dispatch/testing/fakes.hpp"
#include "fake_gw/fake_gw.hpp"
#include "fake_gw/sidecar.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"
#include "test_support/held_memory.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>



#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fake_gw::Rule;

// Inflates through a fixed 64 KiB buffer, appending what each round produced. Anything that does
// not end as a complete gzip stream gives "<not gzip>", so a comparison fails with a readable
// value.
std::string gunzip(const std::vector<std::uint8_t>& data) {
    z_stream z{};
    // 31 is the largest window, 15, plus 16, which makes zlib accept a gzip wrapper and nothing
    // else.
    inflateInit2(&z, 31);
    // zlib's input pointer is not const by default, though inflate does not write through it.
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        // Z_OK means there is more to do. Truncated input ends the loop as well, because inflate
        // reports Z_BUF_ERROR once it can make no progress.
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<not gzip>";
}

// Besides the two renamed systems, the cases cover lowercasing of other names, blanks and a
// carriage return around the answer, an answer without a dash, and a second dash, which keeps
// "arm64-extra" from becoming "aarch64".
TEST(UnamePlatform, NamesSystemsAndArchitecturesAsThisProgramDoes) {
    struct Case {
        std::string answer, platform;
    } cases[] = {
        {"Linux-x86_64", "linux-x86_64"},    {"Darwin-arm64", "macos-aarch64"}, {"Linux-aarch64", "linux-aarch64"},
        {"FreeBSD-amd64", "freebsd-amd64"}, {"  Linux-x86_64\r ", "linux-x86_64"}, {"SunOS", "sunos-"},
        {"Linux-arm64-extra", "linux-arm64-extra"},
    };
    for (const auto& c : cases) EXPECT_EQ(push_gw::uname_platform(c.answer), c.platform) << c.answer;
}

TEST(Package, IsTheFileAsOneBareGzipMemberWithItsDigest) {
    test_support::TempDir dir;
    auto file = dir.write("gw", "hello");
    auto package = push_gw::prepare_package(file, "1.2.3");
    ASSERT_TRUE(package.has_value()) << package.error();
    // This is the SHA-256 of "hello" itself, not of the gzip data. It has to be, because the
    // machine computes its digest over the unpacked file.
    EXPECT_EQ(package->sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(package->version, "1.2.3");
    // Magic, deflate, no flags (no name, comment or extra field), modification time 0.
    const std::vector<std::uint8_t> head(package->compressed.begin(), package->compressed.begin() + 8);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0x1f, 0x8b, 8, 0, 0, 0, 0, 0}));
    EXPECT_EQ(gunzip(package->compressed), "hello");

    auto missing = push_gw::prepare_package(dir / "none", "1");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "reading " + (dir / "none").string() + ": No such file or directory (os error 2)");
    // Two bytes fill four characters with one "=" of padding, so lengths that are not a multiple
    // of three are encoded whole.
    EXPECT_EQ(core::base64::encode(std::vector<std::uint8_t>{'a', 'b'}), "YWI=");
}

// Stands in for the page and keeps the events it is sent. The mutex is there because events can be
// delivered from the runtime's threads while the test thread reads them.
class RecordingPage final : public events::PageChannel {
public:
    std::expected<void, std::string> send_json(std::string body) override {
        std::lock_guard lock(m_mutex);
        // A body is a JSON array of events, which are stored one by one in the order they came.
        for (auto& e : nlohmann::json::parse(body)) events.push_back(e);
        return {};
    }
    // Returns copies of the progress parameters, so the caller can compare them while further
    // events arrive.
    std::vector<nlohmann::json> progress() {
        std::lock_guard lock(m_mutex);
        std::vector<nlohmann::json> out;
        for (auto& e : events)
            if (e["method"] == "gateway.push_progress") out.push_back(e["params"]);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<nlohmann::json> events;
};

// Joins a real gateway manager to a fake gw on a socket in the test's directory. `dir` is declared
// first and so destroyed last, after the fake that lives in it.
class Push : public ::testing::Test {
protected:
    // Called by each test with its own script, before anything is pushed. The assertions leave
    // just this function, so a failed start does not by itself end the test that called it.
    void start(fake_gw::Script script) {
        auto started = fake_gw::FakeGw::start(dir / "gw", std::move(script));
        ASSERT_TRUE(started.has_value()) << started.error();
        gw = std::move(*started);
        // The real connection actor: hello, auth, then its serving loop carries the requests.
        services.gateway = std::make_shared<gateway::GatewayManager>(gateway::GatewayManager::Options{});
        services.events = std::make_shared<events::GwEvents>();
        services.events->register_channel(page);
        core::runtime::block_on(services.gateway->connect("m", gateway::SocketTarget{gw->socket_path()}, sink));
        // Waits for the connected event, so that the requests which follow find the link to "m" in
        // place.
        ASSERT_TRUE(sink->wait_for("gateway.connected").has_value());
    }

    // Lines received with this method, as JSON.
    std::vector<nlohmann::json> requests(const std::string& method) {
        std::vector<nlohmann::json> out;
        for (auto& r : gw->received())
            if (r.method() == method) out.push_back(nlohmann::json::parse(r.line));
        return out;
    }

    // No signature is given, which reaches the gateway as "signature":null. The options {true,
    // false} show up in the install request as when_idle true and allow_downgrade false.
    gateway::Answer run_upload(const push_gw::Package& package) {
        auto progress = push_gw::events_progress(services.events, "m", package.version);
        return core::runtime::block_on(
            push_gw::upload(services, "m", package, std::nullopt, push_gw::PushOptions{true, false}, progress));
    }

    // Polls every 10 ms for things that other threads bring about, such as page events. The
    // condition is tried once more after the limit, so a change during the last sleep still
    // counts.
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    test_support::TempDir dir;
    std::unique_ptr<fake_gw::FakeGw> gw;
    std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
    std::shared_ptr<gateway_test::RecordingSink> sink = std::make_shared<gateway_test::RecordingSink>();
    push_gw::Services services;
};

// The two sizes lie on either side of a chunk's edge: 262,144 bytes fill one chunk exactly, and
// one byte more needs a second chunk.
TEST_F(Push, UploadSendsChunksOneAtATimeWithProgressAndPassesTheInstallAnswerThrough) {
    fake_gw::Script script;
    script.uploads = true;
    start(script);
    // The install is answered with a bare null, which the push has to hand on unchanged rather
    // than replace by an answer of its own.
    gw->add_rule(Rule::answer("gateway.install_upload", "null"));
    for (std::size_t size : {std::size_t{262'144}, std::size_t{262'145}}) {
        SCOPED_TRACE(size);
        push_gw::Package package{std::vector<std::uint8_t>(size, 0x5a), "d1gest", "9.9.9"};
        auto answer = run_upload(package);
        ASSERT_TRUE(answer.has_value()) << answer.error().text();
        EXPECT_EQ(answer->text, "null");
    }
    auto begins = requests("gateway.upload_begin");
    ASSERT_EQ(begins.size(), 2u);
    EXPECT_EQ(begins[0]["params"].dump(), R"({"sha256":"d1gest","signature":null,"size":262144,"version":"9.9.9"})");
    auto chunks = requests("gateway.upload_chunk");
    // One chunk from the first push and two from the second.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0]["params"]["offset"], 0);
    EXPECT_EQ(chunks[0]["params"]["upload_id"], "u1");
    // 262,144 bytes make 87,382 groups of three, the last one padded, and each group takes four
    // characters: 349,528.
    EXPECT_EQ(chunks[0]["params"]["data"].get<std::string>().size(), 349'528u);
    EXPECT_EQ(chunks[1]["params"]["offset"], 0);
    EXPECT_EQ(chunks[2]["params"]["offset"], 262'144);
    // The second chunk holds the single byte 0x5a, which is "Wg==" with its padding.
    EXPECT_EQ(chunks[2]["params"]["data"], "Wg==");
    auto installs = requests("gateway.install_upload");
    ASSERT_EQ(installs.size(), 2u);
    EXPECT_EQ(installs[1]["params"].dump(), R"({"allow_downgrade":false,"upload_id":"u2","when_idle":true})");
    // Each push reports zero first and then once per chunk: two events for the first and three for
    // the second.
    ASSERT_TRUE(eventually([&] { return page->progress().size() == 5; }));
    const std::vector<nlohmann::json> expected{
        {{"sent", 0}, {"total", 262'144}, {"version", "9.9.9"}},      {{"sent", 262'144}, {"total", 262'144}, {"version", "9.9.9"}},
        {{"sent", 0}, {"total", 262'145}, {"version", "9.9.9"}},      {{"sent", 262'144}, {"total", 262'145}, {"version", "9.9.9"}},
        {{"sent", 262'145}, {"total", 262'145}, {"version", "9.9.9"}},
    };
    EXPECT_EQ(page->progress(), expected);
}

// The cases run over one connection, and the error of each must come back as the gateway gave it,
// with its code and message. The exception is an upload_begin answer without an id, for which the
// push makes a transport error.
TEST_F(Push, UploadFailuresAreTheGatewaysOwnOrTheMissingUploadId) {
    fake_gw::Script script;
    script.uploads = true;
    start(script);
    // Two chunks, so that the second can fail.
    push_gw::Package package{std::vector<std::uint8_t>(push_gw::k_chunk_bytes + 10, 1), "d", "1"};
    struct Case {
        std::string name;
        Rule rule;
        gateway::GatewayError error;
    } cases[] = {
        {"no upload id", Rule::answer("gateway.upload_begin", R"({"id":5})"),
         gateway::GatewayError::transport("the gateway answered upload_begin without an upload_id")},
        {"chunk refused", Rule::fail("gateway.upload_chunk", -32601, "no chunks"), gateway::GatewayError::rpc(-32601, "no chunks")},
        {"second chunk refused", [] {
             auto r = Rule::fail("gateway.upload_chunk", -32000, "disk full");
             // The rule lets one chunk through before it applies, so the failure hits the second
             // chunk of the push.
             r.skip = 1;
             return r;
         }(),
         gateway::GatewayError::rpc(-32000, "disk full")},
        {"install refused", Rule::fail("gateway.install_upload", -32000, "busy"), gateway::GatewayError::rpc(-32000, "busy")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Used up after one request, so the rule of one case cannot answer in the next or in the
        // full upload at the end.
        c.rule.times = 1;
        gw->add_rule(c.rule);
        auto answer = run_upload(package);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.error);
    }
    // A machine that is not connected fails with the gateway link's own error, never by
    // the terminal route.
    auto progress = push_gw::events_progress(services.events, "elsewhere", "1");
    // "elsewhere" was never connected, unlike "m", so the push fails before any request reaches
    // the fake. The absence of pty.open shows that this error does not lead to the terminal route.
    auto unreachable = core::runtime::block_on(
        push_gw::upload(services, "elsewhere", package, std::nullopt, push_gw::PushOptions{}, progress));
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error(), gateway::GatewayError::not_connected("elsewhere"));
    EXPECT_TRUE(requests("pty.open").empty());

    // The full package through the fake's own upload methods, digest checked there.
    auto real = push_gw::prepare_package(dir.write("file", std::string(300'000, 'q') + "end"), "2.0.0");
    ASSERT_TRUE(real.has_value());
    auto installed = run_upload(*real);
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
    EXPECT_EQ(installed->text, R"({"state":"installing","version":"2.0.0"})");
    EXPECT_EQ(gw->installed(), std::vector<std::string>{std::string(300'000, 'q') + "end"});
}

// --- the terminal route, typed into a real shell ---

class TerminalPush : public Push {
protected:
    void SetUp() override {
        // No user service manager here: the detached start is taken.
        shim("systemctl", "exit 1");
        // The fake sidecar is both the file that gets pushed and the program that runs on the far
        // side. Its self-update lines hold none of the words has_trouble looks for, so a push
        // succeeds unless a test changes something.
        auto made = fake_gw::FakeSidecar::create(
            dir / "app", nlohmann::json{{"version", "0.1.10"}, {"self_update", {{"lines", {"self-update: staged", "restarting"}}}}});
        ASSERT_TRUE(made.has_value()) << made.error();
        sidecar_gw = made->path();
        // The lookup carries its own copy of the path and so does not refer back to the fixture.
        services.sidecar = std::make_shared<bundled_gw::Sidecar>([d = dir / "app"] { return std::optional(d); },
                                                                 [] { return std::chrono::steady_clock::now(); });
    }

    // Writes a small executable script under shims/, which stands first on the terminal's PATH. A
    // test thereby changes the answer of one command while the shell and the other tools stay
    // real.
    void shim(const std::string& name, const std::string& body) {
        auto p = dir.write("shims/" + name, "#!/bin/sh\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
    }

    // Gives the shell an environment inside the test's directory. The inherited PATH comes after
    // the shims, with a plain default when none is set, so the typed lines still find their tools.
    fake_gw::Script terminal_script() {
        fake_gw::Script script;
        script.terminal = true;
        const char* path = std::getenv("PATH");
        // mktemp's directory lands in the test's own, which goes with it.
        std::filesystem::create_directories(dir / "tmp");
        script.terminal_env = {{"PATH", (dir / "shims").string() + ":" + (path ? path : "/usr/bin:/bin")},
                               {"HOME", dir.path().string()},
                               {"TMPDIR", (dir / "tmp").string()}};
        return script;
    }

    // Goes through push_gw rather than the terminal route directly, so the choice of route is
    // tested as well: an upload is tried first, and the terminal is opened when the daemon has
    // none.
    gateway::Answer push() {
        return core::runtime::block_on(push_gw::push_gw(services, "m", push_gw::PushOptions{false, false}));
    }

    std::filesystem::path sidecar_gw;
};

TEST_F(TerminalPush, ADaemonWithoutUploadsGetsTheFileTypedInAndItsSelfUpdateStarted) {
    // A comment of random digits makes the file large enough for two pieces of Base64.
    {
        std::ofstream gw_file(sidecar_gw, std::ios::app);
        // The fixed seed gives the same digits on each run, so the package size and the number of
        // pieces do not vary.
        std::mt19937 random(7);
        gw_file << "# ";
        // Random digits carry about 3.3 bits each, so 60,000 of them compress to no less than
        // about 25,000 bytes, or some 33,000 Base64 characters. Repeated text would shrink into a
        // single piece.
        for (int i = 0; i < 60'000; ++i) gw_file << static_cast<char>('0' + random() % 10);
        gw_file << "\n";
    }
    auto expected = push_gw::prepare_package(sidecar_gw, "0.1.10");
    ASSERT_TRUE(expected.has_value());
    const std::uint64_t size = expected->compressed.size();
    const std::uint64_t chars = core::base64::encode(expected->compressed).size();
    // These two checks guard the test's own premise: more than one piece and at most two, hence
    // three progress events including the zero at the start.
    ASSERT_GT(chars, push_gw::k_piece_chars);
    ASSERT_LE(chars, 2 * push_gw::k_piece_chars);

    start(terminal_script());
    auto answer = push();
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->text, R"({"state":"started"})");
    // One upload_begin was sent and refused before the terminal was opened.
    EXPECT_EQ(requests("gateway.upload_begin").size(), 1u);
    auto open = requests("pty.open");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["params"].dump(), R"({"cols":200,"rows":50})");
    ASSERT_TRUE(eventually([&] { return page->progress().size() == 3; }));
    const std::vector<nlohmann::json> progress{{{"sent", 0}, {"total", size}, {"version", "0.1.10"}},
                                               {{"sent", push_gw::k_piece_chars * size / chars}, {"total", size}, {"version", "0.1.10"}},
                                               {{"sent", size}, {"total", size}, {"version", "0.1.10"}}};
    EXPECT_EQ(page->progress(), progress);
}

TEST_F(TerminalPush, AMachineOfAnotherPlatformIsRefused) {
    // The typed line calls uname twice, with -s and with -m, so the shim answers each one.
    // Together they give "Darwin-arm64", which uname_platform turns into macos-aarch64. The
    // expected message assumes that the tests are built for linux-x86_64.
    shim("uname", R"(case "$1" in -s) echo Darwin ;; -m) echo arm64 ;; esac)");
    start(terminal_script());
    auto answer = push();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), gateway::GatewayError::transport(
                                  "that machine is macos-aarch64; this app's gw is built for linux-x86_64, so it can't run there"));
}

TEST_F(TerminalPush, ADamagedFileIsCaught) {
    // The digest passes through cut on its way into the GW4 answer, so this shim spoils the digest
    // while the file itself arrives whole.
    shim("cut", "echo 0000");
    start(terminal_script());
    auto answer = push();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              gateway::GatewayError::transport("the gw that arrived on that machine is damaged (checksum mismatch) — try again"));
}

TEST_F(TerminalPush, ATroubledSelfUpdateLogFailsWithItsLastSixLines) {
    auto made = fake_gw::FakeSidecar::create(
        dir / "app", nlohmann::json{{"version", "0.1.10"},
                                    {"self_update", {{"numbered", 8}, {"lines", {"Error: the service refused"}}}}});
    ASSERT_TRUE(made.has_value());
    start(terminal_script());
    auto answer = push();
    ASSERT_FALSE(answer.has_value());
    // The log's last line feed went with the answer's trailing carriage return.
    EXPECT_EQ(answer.error(), gateway::GatewayError::transport("gw self-update on that machine stopped:\n"
                                                               "self-update line 4\nself-update line 5\nself-update line 6\n"
                                                               "self-update line 7\nself-update line 8\nError: the service refused"));
}

TEST_F(TerminalPush, ATerminalThatClosesRightAfterTheSelfUpdateLineCountsAsStarted) {
    auto script = terminal_script();
    // The route types five lines, and the Base64 between them has no line feed. The terminal thus
    // closes after the self-update line, the GW5 wait can fail, and the push must still report a
    // start.
    script.terminal_close_after_lines = 5;
    start(script);
    auto answer = push();
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->text, R"({"state":"started"})");
}

TEST_F(TerminalPush, AVersionLineOtherThanTheExpectedOneIsRefusedWithThatLine) {
    // Only the version check calls head with -n1. The call with -c that receives the Base64 must
    // go on to the real program, or the file would never arrive.
    shim("head", R"(if [ "$1" = "-n1" ]; then echo "sh: 1: ./gw: Exec format error"; else exec /usr/bin/head "$@"; fi)");
    start(terminal_script());
    auto answer = push();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              gateway::GatewayError::transport("the gw that arrived does not run there (sh: 1: ./gw: Exec format error)"));
}

TEST_F(TerminalPush, ADaemonWithoutTerminalsCannotOpenOne) {
    // This script turns on neither uploads nor terminals, so both routes are closed. The refusal
    // of pty.open is shown after the route's own prefix.
    start(fake_gw::Script{});
    auto answer = push();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), gateway::GatewayError::transport(
                                  "could not open a terminal on that machine: Update the gateway on this machine to use "
                                  "persistent terminals, then reconnect."));
}

TEST_F(TerminalPush, AnUnsignedBuildWarnsWithTheMachine) {
    // The capture has to exist before the push, whose log entries it collects.
    core::log::Capture logs;
    start(terminal_script());
    ASSERT_TRUE(push().has_value());
    auto warned = logs.find("sending an unsigned gw: this app carries no sidecar signature");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("host_id"), "m");
    auto running = logs.find("gw sent through a terminal; self-update running");
    ASSERT_EQ(running.size(), 1u);
    // TMPDIR points into the test's directory, so the path from mktemp must start there. A missing
    // field becomes an empty string, which fails the check instead of throwing.
    EXPECT_TRUE(running[0].field("dir").value_or("").starts_with((dir / "tmp").string()));
}

// Runs the registered command as the page would call it. The wrong types are rejected with the
// argument's name before the push begins; neither case needs a connected machine.
TEST(PushCommand, ArgumentsAreCheckedBeforeAnythingElse) {
    auto states = std::make_shared<kestrafin::testing::MapStates>();
    states->manage(std::make_shared<gateway::GatewayManager>());
    states->manage(std::make_shared<events::GwEvents>());
    kestrafin::CommandRegistry registry;
    ASSERT_TRUE(push_gw::register_commands(registry).has_value());
    // Each call gets a sink of its own, so the reply waited for belongs to that call.
    auto call = [&](nlohmann::json payload) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        auto app = std::make_shared<const kestrafin::AppServices>(
            kestrafin::AppServices{std::make_shared<kestrafin::testing::RecordingEvents>(), states});
        kestrafin::run_async_body(app, kestrafin::testing::make_call("gateway_push_gw", std::move(payload), sink),
                                  *registry.async_body(kestrafin::CommandId::gateway_push_gw));
        return sink->wait(10s).value();
    };
    EXPECT_EQ(kestrafin::testing::rejection_text(call({{"hostId", "m"}, {"whenIdle", "yes"}})),
              "invalid args `whenIdle` for command `gateway_push_gw`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(kestrafin::testing::rejection_text(call({{"hostId", "m"}, {"whenIdle", true}, {"allowDowngrade", 1}})),
              "invalid args `allowDowngrade` for command `gateway_push_gw`: invalid type: integer `1`, expected a boolean");
    // This test program has no gw next to it: the first step's failure, as the page gets it.
    auto reply = call({{"hostId", "m"}, {"whenIdle", true}, {"allowDowngrade", nullptr}});
    ASSERT_TRUE(std::holds_alternative<kestrafin::Rejection>(reply));
    EXPECT_EQ(std::get<kestrafin::Rejection>(reply).value.dump(),
              R"({"message":"this app carries no gw of its own to send","type":"transport"})");
}

} // namespace

namespace {

using kestrafin::testing::frame;

// Tests Term by itself, on hand-made frames and without a shell. The clock is a fake that moves
// when a test advances it, so the 60 second limit costs no real time and cannot run out by
// accident.
class TermWaits : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = fake_gw::FakeGw::start(dir / "gw");
        ASSERT_TRUE(started.has_value()) << started.error();
        gw = std::move(*started);
    }

    // A Term over a raw stream from the fake, which sends `bytes` right away.
    std::unique_ptr<push_gw::Term> term(std::string bytes) {
        // The fake accepts pty.open with an empty object and then sends the bytes as they are, so
        // a test decides how the output is cut into frames.
        gw->add_rule(Rule::raw_stream("pty.open", "{}", std::move(bytes)));
        terminal::UpgradeOptions options;
        auto opened = core::runtime::block_on(terminal::upgrade_request(
            gateway::SocketTarget{gw->socket_path()}, "pty.open", nlohmann::json::object(), options));
        // An ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(opened.has_value());
        return std::make_unique<push_gw::Term>(std::move(*opened), clock, 60s);
    }

    std::expected<std::string, std::string> until(push_gw::Term& t, std::string marker) {
        return core::runtime::block_on(t.until(std::move(marker)));
    }

    test_support::TempDir dir;
    std::unique_ptr<fake_gw::FakeGw> gw;
    std::shared_ptr<gateway_test::FakeClock> clock = std::make_shared<gateway_test::FakeClock>();
};

TEST_F(TermWaits, AnAnswerIsTheRestOfTheMarkersLineOnceItsLineFeedCame) {
    // The first frame repeats a typed line as an echoing terminal would, with \107W1 in place of
    // the marker, and it must not match. The answer is split over two frames with a frame of
    // another kind between them, and both carriage returns at its end are removed.
    auto t = term(frame(0, "Welcome!\r\n$ printf '\\107W1:..'\r\nGW1:Linux-") + frame(3, "skipped") +
                  frame(0, "x86_64\r\r\nGW2\nrest"));
    EXPECT_EQ(until(*t, "GW1:"), "Linux-x86_64");
    // This line came in the same frame as the previous answer, so it is taken from the buffer. The
    // marker ends the line, which makes the answer empty.
    EXPECT_EQ(until(*t, "GW2"), "");
    // "rest" has no line feed yet: the wait reads on until one comes.
    auto pending = test_support::spawn_future(core::runtime::executor(), t->until("GW3:"));
    gw->push_bytes(1, frame(0, "GW3:/tmp/tmp.x"));
    // The marker is there but its line is not complete, so the path must not be handed out cut
    // short.
    EXPECT_NE(pending.wait_for(100ms), std::future_status::ready);
    gw->push_bytes(1, frame(0, "Y\r\n"));
    EXPECT_EQ(pending.get(), "/tmp/tmp.xY");
}

TEST_F(TermWaits, AWaitEndsWithTheShellTheStreamOrTheTime) {
    // "GW1" lacks the colon and is no marker yet. The exit frame then ends the wait instead of
    // leaving it to the time limit.
    auto exited = term(frame(0, "GW1") + frame(2, std::string(4, '\0')));
    EXPECT_EQ(until(*exited, "GW1:"), std::unexpected(std::string("the terminal on that machine closed (the shell exited)")));

    auto ended = term(frame(0, "no marker"));
    // Closes the second terminal this test opened, which is `ended`. Its buffered output holds no
    // marker, so the wait reads on and meets the end of the stream.
    gw->close(2);
    EXPECT_EQ(until(*ended, "GW1:"), std::unexpected(std::string("the terminal on that machine closed (early eof)")));

    // A frame header with no payload behind it: the length alone is refused, or the wait would go
    // on for bytes that never come. The braces build the string from single characters, so the
    // zero bytes are kept.
    auto huge = term(std::string{0, 0, static_cast<char>(0x80), 0, 1});
    EXPECT_EQ(until(*huge, "GW1:"),
              std::unexpected(std::string("the terminal on that machine closed (frame exceeds byte limit)")));

    auto silent = term(frame(0, "GW1:"));
    auto pending = test_support::spawn_future(core::runtime::executor(), silent->until("GW1:"));
    // The wait must have fixed its deadline before the clock moves; otherwise the deadline would
    // be counted from the later time.
    ASSERT_TRUE(clock->wait_for_sleep_of(60s));
    clock->advance(59s);
    EXPECT_NE(pending.wait_for(50ms), std::future_status::ready);
    // This brings the total to exactly 60 seconds. The marker that arrived without its line feed
    // neither ended the wait nor extended it.
    clock->advance(1s);
    EXPECT_EQ(pending.get(), std::unexpected(std::string("the machine stopped answering in the terminal")));
}

// The resident memory of this process, from /proc/self/statm.
TEST_F(TermWaits, OutputBeforeTheMarkerIsNotKept) {
    // 256 MiB of output that never holds the marker, then the marker's line: the wait
    // keeps a marker's length of it at most, and this process stays within a few MiB of
    // where it began (the fake floods from this process too, a few frames ahead).
    constexpr std::uint64_t k_flood = 256ull << 20;
    auto rule = Rule::raw_stream("pty.open", "{}");
    // The flood is followed by the marker's line and a frame with "after", text the wait for GW1
    // has no use for.
    rule.flood = Rule::Flood{k_flood, 65'536, frame(0, "GW1:Linux-x86_64\r\n") + frame(0, "after")};
    gw->add_rule(rule);
    terminal::UpgradeOptions options;
    auto opened = core::runtime::block_on(terminal::upgrade_request(gateway::SocketTarget{gw->socket_path()}, "pty.open",
                                                                    nlohmann::json::object(), options));
    ASSERT_TRUE(opened.has_value());
    push_gw::Term t(std::move(*opened), clock, 60s);

    const std::size_t before = test_support::held_bytes();
    // Starting the peak at the first reading keeps the later subtraction from wrapping below zero.
    std::atomic<std::size_t> peak{before};
    std::atomic<bool> waiting{true};
    std::thread sampler([&] {
        while (waiting) {
            // The separate load and store are enough, since no other thread writes the peak while
            // the sampler runs.
            peak = std::max(peak.load(), test_support::held_bytes());
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    auto answer = until(t, "GW1:");
    waiting = false;
    sampler.join();
    EXPECT_EQ(answer, "Linux-x86_64");
    // 8 MiB leaves room for frames under way but is far below the 256 MiB sent, so a buffer that
    // kept the output would fail here.
    EXPECT_LT(peak - before, std::size_t{8} << 20) << "grew by " << (peak - before) << " bytes";
    // Measured on the real clock, because the fake one stands still. It bounds the cost of
    // searching and trimming the buffer over the whole flood.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // What followed the answer's line is there for the next wait.
    gw->push_bytes(1, frame(0, "GW2\n"));
    // The leftover "after" stands directly before this marker. It is skipped like any other output
    // and does not become part of the answer.
    EXPECT_EQ(until(t, "GW2"), "");
}

TEST_F(TermWaits, AnAnswerLongerThanItsBoundFails) {
    // The cases meet take()'s two length checks. Exactly the bound passes even though its line
    // feed comes a frame later. One byte more fails when the line feed is already in the buffer,
    // and also when none has come, so an endless line is not collected.
    const std::string bound(push_gw::k_max_answer_bytes, 'x');
    const auto too_long = std::unexpected(std::string("the machine's answer in the terminal is longer than 1 MiB"));
    struct Case {
        std::string name;
        std::string bytes;
        std::expected<std::string, std::string> answer;
    } cases[] = {
        {"as long as the bound", frame(0, "GW5:" + bound) + frame(0, "\n"), bound},
        {"longer, its line ending in the same frame", frame(0, "GW5:" + bound + "y\n"), too_long},
        {"longer, its line never ending", frame(0, "GW5:" + bound) + frame(0, "y"), too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new terminal for each case, so bytes left over from an overlong answer cannot reach
        // the next one.
        auto t = term(c.bytes);
        EXPECT_EQ(until(*t, "GW5:"), c.answer);
    }
}

} // namespace
