// The road a call into device code takes, end to end: the Node.js runtime installed from
// the local distribution host, the host script written out, the plugin's entry resolved
// and started under node through the process launch and the channel, activated by the
// supervisor, a command invoked under a call guard whose handler calls the host back and
// logs a secret that the program log shows masked, a killed process replaced by a new
// generation, and the stop at exit. Then plugins that misbehave in ordinary ways under the
// same road: one that stops reading its standard input, one that exits while a child of
// its own holds its output, and one that answers a string cut inside a surrogate pair.
#include "kestrafin_plugin_host/bootstrap.hpp"
#include "kestrafin_plugin_host/process.hpp"
#include "kestrafin_plugin_host/runtime.hpp"
#include "kestrafin_plugin_host/supervisor.hpp"

#include "supervisor_support.hpp"

#include "core/log.hpp"
#include "fake_node_dist/node_dist.hpp"
#include "test_support/other_process.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <future>

namespace {

using namespace supervisor_test;
namespace bootstrap = kestrafin_plugin_host::bootstrap;
namespace process = kestrafin_plugin_host::process;
namespace runtime = kestrafin_plugin_host::runtime;

constexpr const char* k_secret = "tok-5f3a9c1e";

// A device plugin: its command asks the host for two stored values and logs the token
// both through the plugin API and on its console.
constexpr const char* k_device_plugin = R"(
export async function activate(ctx) {
  ctx.commands.register('greet', async (args, invocation) => {
    const name = await ctx.storage.get('name');
    const token = await ctx.storage.get('token');
    ctx.log.info(`token for ${name}: ${token}`);
    console.log(`console token ${token}`);
    return { hello: name, punctuation: args.punctuation, invocation: invocation.invocationId, tokenLength: token.length };
  });
}
)";

struct DevicePackage {
    std::string plugin_id;
    std::string digest;
    fs::path dir;
    std::string entry;
};

// Does what the device side's start does: the entry inside the package, the runtime, the
// host script, the process labelled "node" in the plugin's data directory, the channel
// with a new peer, the process held until it has answered "initialize" and "activate".
class DeviceRoadBackend {
public:
    using Package = DevicePackage;
    using Peer = TestPeer;

    DeviceRoadBackend(fs::path data_dir, std::shared_ptr<runtime::NodeRuntime> node, DevicePackage package)
        : m_data_dir(std::move(data_dir)), m_node(std::move(node)), m_package(std::move(package)) {}

    std::expected<DevicePackage, PluginCallError> resolve(const std::string& id) {
        if (id != m_package.plugin_id)
            return std::unexpected(PluginCallError::make(Code::NotFound, false, "no device package for " + id));
        return m_package;
    }

    asio::awaitable<host::StartResult> start(const DevicePackage& package, std::uint64_t n, host::Limits limits) {
        auto file = process::package_file(package.dir, package.entry, "device entry");
        if (!file) co_return std::unexpected(file.error());
        auto node = m_node->ready();
        if (!node) co_return std::unexpected(node.error());
        auto script = bootstrap::materialize(m_data_dir);
        if (!script)
            co_return std::unexpected(PluginCallError::make(Code::Unavailable, true, "host script: " + script.error().text()));

        auto peer = std::make_shared<TestPeer>(package.plugin_id);
        peer->secrets.push_back(k_secret);
        peer->handler = [](std::string method, Json params, std::string) -> asio::awaitable<Answer> {
            if (method == "commands.register") co_return Json::object();
            if (method == "storage.get" && params["key"] == "name") co_return Json("Ada");
            if (method == "storage.get" && params["key"] == "token") co_return Json(k_secret);
            co_return std::unexpected(PluginCallError::make(Code::NotFound, false, "unexpected " + method));
        };
        process::SpawnRequest request;
        request.data_dir = m_data_dir / "plugin-data" / package.plugin_id;
        request.plugin_id = package.plugin_id;
        request.label = "node";
        request.generation = n;
        request.redact = [peer](std::string text) { return peer->redact_log(std::move(text)); };
        auto spawned = process::spawn_plugin(process::node_command(*node, *script, file->dir, file->relative), request);
        if (!spawned) co_return std::unexpected(spawned.error());
        process::KillOnDrop guard(spawned->process);
        {
            std::lock_guard lock(m_mutex);
            m_peers.push_back(peer);
        }
        auto started = host::Channel::start(peer, std::move(spawned->stdout_pipe), std::move(spawned->stdin_pipe));

        Json plugin = Json::object();
        plugin["id"] = package.plugin_id;
        plugin["version"] = "1.0.0";
        Json init = Json::object();
        init["protocols"] = Json::array();
        init["protocols"].push_back(1);
        init["protocols"].push_back(2);
        init["protocol"] = 2;
        init["plugin"] = std::move(plugin);
        init["runtime"] = Json::object();
        init["runtime"]["generation"] = n;
        init["realm"] = "device";
        auto initialized = co_await started.channel->request("initialize", std::move(init), limits.start_timeout);
        if (!initialized) co_return std::unexpected(initialized.error());
        peer->level = (*initialized)["protocol"].get<std::uint64_t>();
        auto activated = co_await started.channel->request("activate", Json::object(), limits.start_timeout);
        if (!activated) co_return std::unexpected(activated.error());

        host::Started out{started.channel, std::move(started.reader), guard.take(), {}};
        for (const auto& [method, params] : peer->requests()) {
            if (method == "commands.register") out.handlers.insert(params["id"].get<std::string>());
        }
        co_return out;
    }

    std::string host() const { return "device-7"; }
    std::string realm() const { return "device"; }

    std::vector<std::shared_ptr<TestPeer>> peers() const {
        std::lock_guard lock(m_mutex);
        return m_peers;
    }

private:
    fs::path m_data_dir;
    std::shared_ptr<runtime::NodeRuntime> m_node;
    DevicePackage m_package;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<TestPeer>> m_peers;
};

static_assert(host::Backend<DeviceRoadBackend>);

bool mentions(const core::log::Record& record, std::string_view text) {
    if (record.message.find(text) != std::string::npos) return true;
    for (const auto& f : record.fields) {
        if (f.value.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(DeviceCall, ReachesAPluginHandlerThroughTheRuntimeTheHostScriptAndTheSupervisor) {
    if (std::string(KF_NODE).empty()) GTEST_SKIP() << "no node on this machine";
    core::log::Capture log;
    test_support::TempDir dir;
    fake_node_dist::NodeDist dist(dir / "dist");
    ::setenv("GW_NODE_DIST_BASE", dist.base().c_str(), 1);
    auto node = runtime::NodeRuntime::create(dir / "data/runtimes/node",
                                             runtime::NodePlatform{"linux-x64", dist.sha256(), dist.size(), false});
    dir.write("package/dist/main.mjs", k_device_plugin);
    auto backend = std::make_shared<DeviceRoadBackend>(dir / "data", node,
                                                       DevicePackage{"acme.greeter", "sha-1", dir / "package", "dist/main.mjs"});
    host::Limits limits;
    limits.start_timeout = 20s;
    limits.stop_grace = 2s;
    host::Supervisor<DeviceRoadBackend> supervisor(backend, limits);
    auto ensure = [&] { return core::runtime::block_on(supervisor.ensure_active("acme.greeter")); };

    // The first call finds no runtime: it starts the install and the plugin stays dormant.
    auto first = ensure();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, Code::Unavailable);
    auto s = supervisor.statuses().at(0);
    EXPECT_EQ(s.state, "dormant");
    EXPECT_EQ(s.recent_crashes, 0u);
    EXPECT_EQ(s.last_error, "Unavailable: " + first.error().message);
    ASSERT_TRUE(eventually([&] { return node->installed().has_value(); }, 60s)) << node->last_error().value_or("");

    auto gen = ensure();
    ASSERT_TRUE(gen) << gen.error().message;
    EXPECT_EQ((*gen)->generation, 2u);
    EXPECT_EQ((*gen)->handlers, (std::set<std::string>{"greet"}));
    EXPECT_TRUE(fs::exists(dir / "data/runtimes/plugin-host" / bootstrap::version_of(bootstrap::script()) / "bootstrap.mjs"));
    {
        host::CallGuard guard(*gen);
        Json params = Json::object();
        params["command"] = "greet";
        params["args"] = Json::object({{"punctuation", "!"}});
        params["invocation"] = Json::object({{"invocationId", "inv-1"}});
        auto reply = core::runtime::block_on(
            (*gen)->channel->request_meta("command.invoke", std::move(params), Json::object({{"invocation", "inv-1"}}), 20s));
        ASSERT_TRUE(reply) << reply.error().message;
        ASSERT_TRUE(*reply) << reply->error().message;
        EXPECT_EQ(**reply, (Json{{"hello", "Ada"}, {"punctuation", "!"}, {"invocation", "inv-1"},
                                 {"tokenLength", std::string(k_secret).size()}}));
    }
    auto peer = backend->peers().at(0);
    EXPECT_EQ(peer->protocol(), 2u);
    auto asked = peer->requests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1], (std::pair<std::string, Json>{"storage.get", Json{{"key", "name"}}}));
    EXPECT_EQ(asked[2], (std::pair<std::string, Json>{"storage.get", Json{{"key", "token"}}}));

    // Both the API's log line and the console line reach the program log masked.
    auto find = [&](std::string_view text) {
        for (const auto& r : log.records()) {
            if (mentions(r, text)) return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually([&] { return find("token for Ada: [redacted]"); }));
    EXPECT_TRUE(eventually([&] { return find("stderr: console token [redacted]"); }));
    EXPECT_FALSE(find(k_secret));

    // A killed process is replaced by a new generation on the next call.
    const auto pid = *(*gen)->process->pid();
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return supervisor.statuses().at(0).state == "dormant"; }));
    EXPECT_EQ(supervisor.statuses().at(0).last_error, "process exited unexpectedly (signal: 9 (SIGKILL))");
    auto next = ensure();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ((*next)->generation, 3u);
    EXPECT_NE(*(*next)->process->pid(), pid);

    core::runtime::block_on(supervisor.stop_all());
    EXPECT_EQ(core::runtime::block_on((*next)->process->exited()), "exit status: 0");
    ASSERT_TRUE(eventually([&] { return supervisor.statuses().at(0).state == "dormant"; }));
    EXPECT_EQ(supervisor.statuses().at(0).recent_crashes, 1u);
}

// Commands that misbehave: "pause" stops reading standard input and stays, "leave" starts a `sleep`
// that inherits the standard streams and then exits 70, "cut" answers a string cut inside
// an emoji (which JSON.stringify writes as a lone surrogate escape).
constexpr const char* k_unruly_plugin = R"(
import { spawn } from 'node:child_process';
export async function activate(ctx) {
  ctx.commands.register('echo', async (args) => args);
  ctx.commands.register('pause', async () => {
    setInterval(() => {}, 1 << 30);
    process.stdin.pause();
    return { paused: true };
  });
  ctx.commands.register('leave', async () => {
    const child = spawn('sleep', ['30'], { stdio: 'inherit' });
    setTimeout(() => process.exit(70), 100);
    return { child: child.pid };
  });
  ctx.commands.register('cut', async () => ({ text: 'cut ' + '\u{1F600}'.slice(0, 1) }));
}
)";

class UnrulyPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(KF_NODE).empty()) GTEST_SKIP() << "no node on this machine";
        dist.emplace(dir / "dist");
        ::setenv("GW_NODE_DIST_BASE", dist->base().c_str(), 1);
        node = runtime::NodeRuntime::create(dir / "data/runtimes/node",
                                            runtime::NodePlatform{"linux-x64", dist->sha256(), dist->size(), false});
        auto installed = core::runtime::block_on(node->install_download());
        ASSERT_TRUE(installed) << installed.error().message;
        dir.write("package/main.mjs", k_unruly_plugin);
        backend = std::make_shared<DeviceRoadBackend>(dir / "data", node,
                                                      DevicePackage{"acme.unruly", "sha-1", dir / "package", "main.mjs"});
        host::Limits limits;
        limits.start_timeout = 20s;
        limits.stop_grace = 1s;
        supervisor.emplace(backend, limits);
    }
    void TearDown() override {
        if (supervisor) core::runtime::block_on(supervisor->stop_all());
    }

    host::Activated ensure() { return core::runtime::block_on(supervisor->ensure_active("acme.unruly")); }
    static Json invoke_params(const std::string& command, Json args = Json::object()) {
        Json params = Json::object();
        params["command"] = command;
        params["args"] = std::move(args);
        params["invocation"] = Json::object({{"invocationId", "inv"}});
        return params;
    }
    std::future<host::Answer> invoke(const std::shared_ptr<host::Generation>& gen, const std::string& command,
                                     Json args = Json::object(), std::chrono::nanoseconds limit = 20s) {
        return test_support::spawn_future(core::runtime::executor(),
                                          gen->channel->request("command.invoke", invoke_params(command, std::move(args)), limit));
    }
    host::PluginProcessStatus status() { return supervisor->statuses().at(0); }

    test_support::TempDir dir;
    std::optional<fake_node_dist::NodeDist> dist;
    std::shared_ptr<runtime::NodeRuntime> node;
    std::shared_ptr<DeviceRoadBackend> backend;
    std::optional<host::Supervisor<DeviceRoadBackend>> supervisor;
};

TEST_F(UnrulyPlugin, OneThatStopsReadingUnderManyRequestsIsRevokedWithinTheStopBound) {
    auto gen = ensure();
    ASSERT_TRUE(gen) << gen.error().message;
    const auto pid = static_cast<pid_t>(*(*gen)->process->pid());
    auto held = test_support::OtherProcess::open(pid);
    ASSERT_TRUE(held);
    auto paused = invoke(*gen, "pause").get();
    ASSERT_TRUE(paused) << paused.error().message;

    // Frames of 8 KiB each: the pipe, the ordered queue of 256 and then the requests'
    // waits for room fill up.
    std::vector<std::future<host::Answer>> calls;
    for (int i = 0; i < 500; ++i) calls.push_back(invoke(*gen, "echo", Json{{"pad", std::string(8192, 'x')}}, 60s));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE((*gen)->channel->has_pending());
    int done = 0;
    for (auto& c : calls) done += c.wait_for(0s) == std::future_status::ready;
    ASSERT_EQ(done, 0);

    // Neither "shutdown" nor anything else can be queued: SIGTERM comes after one
    // stop_grace, well within stop_grace + stop_grace + 1 s.
    const auto began = std::chrono::steady_clock::now();
    auto revoking = test_support::spawn_future(core::runtime::executor(), supervisor->revoke("acme.unruly"));
    const bool revoked = revoking.wait_for(3s + 500ms) == std::future_status::ready;
    // A revocation that hangs must not leave the process behind the test.
    if (!revoked) held->signal_group(SIGKILL);
    ASSERT_TRUE(revoked);
    EXPECT_LE(std::chrono::steady_clock::now() - began, 3s + 500ms);
    EXPECT_TRUE(held->wait_ended(1s));
    EXPECT_EQ(status().state, "stopped");
    EXPECT_EQ(status().recent_crashes, 0u);

    // Every call ends: cancelled by the revocation, or refused once the process is gone.
    for (auto& c : calls) {
        ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
        auto answer = c.get();
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().kind == Code::Cancelled || answer.error().kind == Code::PluginFailed)
            << answer.error().message;
    }
}

TEST_F(UnrulyPlugin, OneThatExitsWhileItsChildHoldsTheOutputIsRetiredAsACrash) {
    auto gen = ensure();
    ASSERT_TRUE(gen) << gen.error().message;
    const auto first = (*gen)->generation;
    auto left = invoke(*gen, "leave").get();
    ASSERT_TRUE(left) << left.error().message;
    const auto child = static_cast<pid_t>((*left)["child"].get<int>());

    const bool retired = eventually([&] { return status().state == "dormant"; });
    // A generation left active must not leave its child behind the test.
    if (!retired) ::kill(child, SIGKILL);
    ASSERT_TRUE(retired);
    EXPECT_EQ(status().recent_crashes, 1u);
    EXPECT_EQ(status().last_error, "process exited unexpectedly (exit status: 70)");
    EXPECT_TRUE((*gen)->retired.load());
    // The child went with the process group, and the next call starts a new generation.
    EXPECT_TRUE(eventually([&] { return test_support::pid_ended(child); }, 5s));
    auto next = ensure();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_GT((*next)->generation, first);
    EXPECT_EQ(invoke(*next, "echo", Json{{"n", 1}}).get(), host::Answer(Json{{"n", 1}}));
}

TEST_F(UnrulyPlugin, AStringCutInsideASurrogatePairArrivesWithAReplacementCharacter) {
    auto gen = ensure();
    ASSERT_TRUE(gen) << gen.error().message;
    EXPECT_EQ(invoke(*gen, "cut").get(), host::Answer(Json{{"text", "cut \xEF\xBF\xBD"}}));
}

} // namespace
