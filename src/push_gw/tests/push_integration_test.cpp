// Sending the gw to a machine against fake-gw on a Unix socket, through the real gateway
// manager and actor: the package, the upload route's requests and progress events, its
// failures, and the terminal route typed into a real shell (with shims on its PATH), the
// pushed file being the fake sidecar.
#include "push_gw/push_gw.hpp"

#include "gateway_fakes.hpp"

#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"
#include "fake_gw/sidecar.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fake_gw::Rule;

std::string gunzip(const std::vector<std::uint8_t>& data) {
    z_stream z{};
    inflateInit2(&z, 31);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<not gzip>";
}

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
    EXPECT_EQ(package->sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(package->version, "1.2.3");
    // Magic, deflate, no flags (no name, comment or extra field), modification time 0.
    const std::vector<std::uint8_t> head(package->compressed.begin(), package->compressed.begin() + 8);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0x1f, 0x8b, 8, 0, 0, 0, 0, 0}));
    EXPECT_EQ(gunzip(package->compressed), "hello");

    auto missing = push_gw::prepare_package(dir / "none", "1");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "reading " + (dir / "none").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(push_gw::base64(std::vector<std::uint8_t>{'a', 'b'}), "YWI=");
}

class RecordingPage final : public events::PageChannel {
public:
    std::expected<void, std::string> send_json(std::string body) override {
        std::lock_guard lock(m_mutex);
        for (auto& e : nlohmann::json::parse(body)) events.push_back(e);
        return {};
    }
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

// One request on a connection of its own to the daemon's socket: its raw result or its
// error. (The connection actor's serving loop is not part of this build.)
gateway::Answer ask(const std::filesystem::path& socket, const std::string& method, const nlohmann::json& params) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::unexpected(gateway::GatewayError::transport("connect failed"));
    }
    const std::string line = nlohmann::json{{"id", 1}, {"method", method}, {"params", params}}.dump() + "\n";
    (void)::write(fd, line.data(), line.size());
    std::string in;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        if (in.find('\n') != std::string::npos) break;
    }
    ::close(fd);
    auto reply = nlohmann::json::parse(in.substr(0, in.find('\n')), nullptr, false);
    if (!reply.is_object()) return std::unexpected(gateway::GatewayError::transport("connection closed"));
    if (reply.contains("error"))
        return std::unexpected(gateway::GatewayError::rpc(reply["error"]["code"], reply["error"]["message"]));
    return gateway::raw_json(reply.contains("result") ? reply["result"] : nlohmann::json(nullptr));
}

// A stand-in for the connection actor: every request goes to the daemon's socket.
gateway::ActorRunner relaying_actor(std::filesystem::path socket) {
    return [socket](gateway::ActorContext context) -> asio::awaitable<gateway::AttachTable> {
        for (;;) {
            auto command = co_await context.commands.receive();
            if (!command) break;
            auto* request = std::get_if<gateway::RequestCommand>(&*command);
            if (!request) continue;
            auto job = [socket, method = request->method, params = request->params] { return ask(socket, method, params); };
            auto answer = co_await core::runtime::spawn_blocking(std::move(job));
            (void)std::move(request->reply).send(std::move(answer));
        }
        co_return std::move(context.subscriptions);
    };
}

class Push : public ::testing::Test {
protected:
    void start(fake_gw::Script script) {
        auto started = fake_gw::FakeGw::start(dir / "gw", std::move(script));
        ASSERT_TRUE(started.has_value()) << started.error();
        gw = std::move(*started);
        gateway::GatewayManager::Options options;
        options.runner = relaying_actor(gw->socket_path());
        services.gateway = std::make_shared<gateway::GatewayManager>(std::move(options));
        services.events = std::make_shared<events::GwEvents>();
        services.events->register_channel(page);
        core::runtime::block_on(services.gateway->connect("m", gateway::SocketTarget{gw->socket_path()},
                                                          std::make_shared<gateway_test::RecordingSink>()));
    }

    // Lines received with this method, as JSON.
    std::vector<nlohmann::json> requests(const std::string& method) {
        std::vector<nlohmann::json> out;
        for (auto& r : gw->received())
            if (r.method() == method) out.push_back(nlohmann::json::parse(r.line));
        return out;
    }

    gateway::Answer run_upload(const push_gw::Package& package) {
        auto progress = push_gw::events_progress(services.events, "m", package.version);
        return core::runtime::block_on(
            push_gw::upload(services, "m", package, std::nullopt, push_gw::PushOptions{true, false}, progress));
    }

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
    push_gw::Services services;
};

TEST_F(Push, UploadSendsChunksOneAtATimeWithProgressAndPassesTheInstallAnswerThrough) {
    fake_gw::Script script;
    script.uploads = true;
    start(script);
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
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0]["params"]["offset"], 0);
    EXPECT_EQ(chunks[0]["params"]["upload_id"], "u1");
    EXPECT_EQ(chunks[0]["params"]["data"].get<std::string>().size(), 349'528u);
    EXPECT_EQ(chunks[1]["params"]["offset"], 0);
    EXPECT_EQ(chunks[2]["params"]["offset"], 262'144);
    EXPECT_EQ(chunks[2]["params"]["data"], "Wg==");
    auto installs = requests("gateway.install_upload");
    ASSERT_EQ(installs.size(), 2u);
    EXPECT_EQ(installs[1]["params"].dump(), R"({"allow_downgrade":false,"upload_id":"u2","when_idle":true})");
    ASSERT_TRUE(eventually([&] { return page->progress().size() == 5; }));
    const std::vector<nlohmann::json> expected{
        {{"sent", 0}, {"total", 262'144}, {"version", "9.9.9"}},      {{"sent", 262'144}, {"total", 262'144}, {"version", "9.9.9"}},
        {{"sent", 0}, {"total", 262'145}, {"version", "9.9.9"}},      {{"sent", 262'144}, {"total", 262'145}, {"version", "9.9.9"}},
        {{"sent", 262'145}, {"total", 262'145}, {"version", "9.9.9"}},
    };
    EXPECT_EQ(page->progress(), expected);
}

TEST_F(Push, UploadFailuresAreTheGatewaysOwnOrTheMissingUploadId) {
    fake_gw::Script script;
    script.uploads = true;
    start(script);
    push_gw::Package package{std::vector<std::uint8_t>(10, 1), "d", "1"};
    struct Case {
        std::string name;
        Rule rule;
        gateway::GatewayError error;
    } cases[] = {
        {"no upload id", Rule::answer("gateway.upload_begin", R"({"id":5})"),
         gateway::GatewayError::transport("the gateway answered upload_begin without an upload_id")},
        {"chunk refused", Rule::fail("gateway.upload_chunk", -32601, "no chunks"), gateway::GatewayError::rpc(-32601, "no chunks")},
        {"install refused", Rule::fail("gateway.install_upload", -32000, "busy"), gateway::GatewayError::rpc(-32000, "busy")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.rule.times = 1;
        gw->add_rule(c.rule);
        auto answer = run_upload(package);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.error);
    }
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
        auto made = fake_gw::FakeSidecar::create(
            dir / "app", nlohmann::json{{"version", "0.1.10"}, {"self_update", {{"lines", {"self-update: staged", "restarting"}}}}});
        ASSERT_TRUE(made.has_value()) << made.error();
        sidecar_gw = made->path();
        services.sidecar = std::make_shared<bundled_gw::Sidecar>([d = dir / "app"] { return std::optional(d); },
                                                                 [] { return std::chrono::steady_clock::now(); });
    }

    void shim(const std::string& name, const std::string& body) {
        auto p = dir.write("shims/" + name, "#!/bin/sh\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
    }

    fake_gw::Script terminal_script() {
        fake_gw::Script script;
        script.terminal = true;
        const char* path = std::getenv("PATH");
        script.terminal_env = {{"PATH", (dir / "shims").string() + ":" + (path ? path : "/usr/bin:/bin")},
                               {"HOME", dir.path().string()}};
        return script;
    }

    gateway::Answer push() {
        return core::runtime::block_on(push_gw::push_gw(services, "m", push_gw::PushOptions{false, false}));
    }

    std::filesystem::path sidecar_gw;
};

TEST_F(TerminalPush, ADaemonWithoutUploadsGetsTheFileTypedInAndItsSelfUpdateStarted) {
    start(terminal_script());
    auto answer = push();
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->text, R"({"state":"started"})");
    EXPECT_EQ(requests("gateway.upload_begin").size(), 1u);
    auto open = requests("pty.open");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["params"].dump(), R"({"cols":200,"rows":50})");
    auto progress = page->progress();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front()["sent"], 0);
    EXPECT_EQ(progress.back()["sent"], progress.back()["total"]);
}

TEST_F(TerminalPush, AMachineOfAnotherPlatformIsRefused) {
    shim("uname", R"(case "$1" in -s) echo Darwin ;; -m) echo arm64 ;; esac)");
    start(terminal_script());
    auto answer = push();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), gateway::GatewayError::transport(
                                  "that machine is macos-aarch64; this app's gw is built for linux-x86_64, so it can't run there"));
}

TEST_F(TerminalPush, ADamagedFileIsCaught) {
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
    script.terminal_close_after_lines = 5;
    start(script);
    auto answer = push();
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->text, R"({"state":"started"})");
}

} // namespace
