// One device call from invocation to receipt through the real host: packages installed by
// the package store's install code with the fake device plugin as their native executable
// (or a script under the runtime of the fake distribution host), the supervisor, the
// channel, the device peer and the webview prompter over recorded events.
#include "platform/device_host/host.hpp"

#include <device/device.hpp>
#include <hosts/data_dir.hpp>
#include <core/log.hpp>
#include <core/runtime.hpp>
#include <dispatch/testing/fakes.hpp>
#include <fake_node_dist/node_dist.hpp>
#include <gw_plugins/archive.hpp>
#include <plugin_assets/store.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/asio.hpp>
#include <test_support/other_process.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace device_host {
namespace {

using namespace std::chrono_literals;
using device::Answer;
using device::DeviceCall;
using kestrafin::testing::RecordingEvents;
using Ordered = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The literal command ids in the tests and in k_registers begin with this id, so they have to
// change together with it.
constexpr const char* ID = "acme.tools";

// Polls on the calling thread every 10 ms. The condition is tested before the clock, so it runs at
// least once, and a slow condition can carry the wait past the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A file that can't be opened gives an empty string, not an error, so a missing env.json shows up
// later as a JSON parse failure in env().
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The local name gives both the full id and the title: "run" becomes "acme.tools.run" with "Title
// run", the texts that the prompts and refusals are compared with.
Json command(const std::string& local, bool remote) {
    return Json{{"id", std::string(ID) + "." + local}, {"title", "Title " + local}, {"handler", "device"},
                {"remoteCallable", remote}};
}

// What a test installs: its commands, and its device entry (the fake executable, or a
// script).
struct Install {
    std::string version = "1.0.0";
    // "local" is the one command not callable from elsewhere; the refusal tests depend on it.
    // "quiet" is the command most tests script to exit, hang or fail, which leaves "run" working
    // beside it.
    std::vector<Json> commands = {command("run", true), command("local", false), command("quiet", true)};
    // When set, the package's device entry is this module; when absent, install() packs the fake
    // executable as a native entry.
    std::optional<std::string> script;  // the text of dist/device.mjs
};

class DeviceHostTest : public ::testing::Test {
protected:
    // The limits are shortened before open(), because the prompter and the core are given m_timing
    // there. A test that changes m_timing afterwards has to call open() again.
    void SetUp() override {
        m_timing.activation_timeout = 2s;
        m_timing.exit_grace = 1s;
        m_timing.screen_wait = 600ms;
        m_timing.screen_poll = 50ms;
        open();
    }

    // Builds prompter, core and host over the same temporary directories, so it can be repeated
    // with other timing or sources. Reopen before the first call: TearDown shuts down just the
    // host held last, and a process started by an earlier one would not be stopped by it.
    void open(HostSources sources = {}) {
        m_prompter = std::make_shared<device::WebviewPrompter>(m_events, m_timing);
        auto core = device::DeviceCore::open(m_dir / "device-host", m_dir / "plugins", m_prompter,
                                             device::main_window_emitter(m_events), m_timing);
        ASSERT_TRUE(core) << core.error();
        // A source the test supplied is kept; the default reads the fixture's two flags on each
        // query, so a test can lock or unlock the screen while a call is waiting.
        if (!sources.peer.screen_query)
            sources.peer.screen_query = [this]() -> std::expected<bool, std::string> {
                if (m_screen_error) return std::unexpected(std::string("no session bus"));
                return m_locked.load();
            };
        if (!sources.peer.secret_values) sources.peer.secret_values = [](std::string_view) { return std::vector<std::string>{}; };
        m_host = DeviceHost::create(*core, std::move(sources));
    }

    void TearDown() override {
        // The host is null when open() failed its assertion, since that ends open() and not the
        // fixture. A test that already shut the host down gets a second shutdown here, which
        // returns quickly.
        if (m_host) core::runtime::block_on(m_host->shutdown());
    }

    // Packs a package in memory and installs it through the store. Calling it again with another
    // version is how the tests update a plugin; the new package has another digest, so trust given
    // earlier doesn't cover it.
    void install(const Install& what = {}) {
        Json section{{"schemaVersion", 2},
                     {"id", ID},
                     {"engines", {{"api", "^1.0.0"}}},
                     {"platforms", {{"client", {"desktop"}}, {"device", {"linux-x64"}}}},
                     {"contributes", {{"commands", what.commands}}}};
        pack::PackageFiles files{{"dist/client.js", "export {}"}};
        if (what.script) {
            // A script entry is a plain path, while a native entry maps a platform key to the
            // executable's path in the package.
            section["entrypoints"] = {{"client", "dist/client.js"}, {"device", "dist/device.mjs"}};
            files["dist/device.mjs"] = *what.script;
        } else {
            section["entrypoints"] = {{"client", "dist/client.js"}, {"device", {{"native", {{"linux-x64", "bin/dev"}}}}}};
            files["bin/dev"] = read_file(KF_FAKE_DEVICE_PLUGIN);
        }
        // The manifest is written last because the entry points are added to the section just
        // above.
        files["package.json"] = Json{{"name", "acme-tools"}, {"version", what.version}, {"kestrafin", section}}.dump();
        auto zip = archive::pack(files);
        ASSERT_TRUE(zip) << zip.error().message;
        auto installed = plugin_assets::store::install_client_package(m_dir / "plugins", *zip, false);
        ASSERT_TRUE(installed) << installed.error();
    }

    // ASSERT can't be used in a function that returns a value, so a failure is recorded and an
    // empty package returned.
    device::DevicePackage package() {
        auto p = m_host->core()->package(ID);
        EXPECT_TRUE(p) << p.error().message;
        return p ? *p : device::DevicePackage{};
    }
    // Stores trust for the digest and disclosure of the package installed now, which skips the
    // trust prompt. Call it after install(), and again after installing an update.
    void trust() {
        auto p = package();
        ASSERT_TRUE(m_host->core()->state().set_trusted(ID, p.digest, p.disclosure));
    }

    fs::path data_dir() const { return m_dir / "device-host" / "plugin-data" / ID; }
    // Tells the fake executable how to behave. The tests write it while no plugin process runs,
    // before the call that starts one. TempDir takes a path relative to its root, hence the
    // conversion.
    void script(const Json& s) { m_dir.write(fs::relative(data_dir() / "fake-device-plugin.json", m_dir.path()).string(), s.dump()); }
    // The fake logs the frames it receives, one JSON text per line. Before the plugin's first
    // start there is no file and the list is empty, which the tests also use as proof that nothing
    // was started.
    std::vector<Json> frames() const {
        std::vector<Json> out;
        std::ifstream in(data_dir() / "frames.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    // Frames without a method, such as responses to the plugin's own requests, are left out, so
    // positions here can differ from those in frames().
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& f : frames())
            if (f.contains("method")) out.push_back(f["method"].get<std::string>());
        return out;
    }
    Json env() const { return Json::parse(read_file(data_dir() / "env.json")); }

    // A call from this computer: no epoch and no source gateway. The epoch's absence is what makes
    // the host treat it as the local user's.
    static DeviceCall user_call(std::string op, std::string cmd = "acme.tools.run", Json args = nullptr) {
        return DeviceCall{ID, std::move(op), std::move(cmd), Json{{"root", {{"origin", "user_admin"}}}}, std::nullopt,
                          std::move(args)};
    }
    // A call that came through a gateway: it carries the epoch of that connection, and a workspace
    // only when one is named. The fixed arguments {"n":1} reappear in the prompt text and in the
    // results.
    DeviceCall machine_call(std::string op, std::string cmd = "acme.tools.run", std::string gateway = "gw-1",
                            std::string workspace = "", std::string origin = "agent") {
        Json identity{{"root", {{"origin", origin}, {"agentId", "a1"}, {"plugin", ID}}}, {"source", {{"gateway", gateway}}}};
        if (!workspace.empty()) identity["source"]["workspace"] = {{"workspaceId", workspace}};
        return DeviceCall{ID, std::move(op), std::move(cmd), std::move(identity), m_epoch, Json{{"n", 1}}};
    }
    // Reports the gateway as connected under the epoch that machine_call() stamps on its calls;
    // without it they are refused as coming from a machine that isn't connected.
    void connect(std::string gateway = "gw-1") { m_host->core()->connection(gateway, true, m_epoch); }

    // Blocks the test thread until the receipt is there. A call that will raise a prompt has to go
    // through invoke_async(), or nothing would be left to answer it.
    Ordered invoke(DeviceCall call) { return core::runtime::block_on(m_host->invoke(std::move(call))); }
    std::future<Ordered> invoke_async(DeviceCall call) {
        return test_support::spawn_future(core::runtime::executor(), m_host->invoke(std::move(call)));
    }

    // The n-th "device-prompt" payload (from 1), once it was emitted.
    Json prompt(std::size_t n) {
        Json found;
        bool seen = eventually([&] {
            // Counted afresh on each poll, because the whole list of emissions is walked again.
            std::size_t count = 0;
            for (const auto& e : m_events->emissions()) {
                if (e.event == "device-prompt" && ++count == n) {
                    found = e.payload;
                    return true;
                }
            }
            return false;
        });
        // After a timeout the failure is recorded and a null value returned, so the checks that
        // follow in the test fail too.
        EXPECT_TRUE(seen) << "no prompt " << n;
        return found;
    }
    std::size_t prompts() const {
        std::size_t count = 0;
        for (const auto& e : m_events->emissions()) count += e.event == "device-prompt";
        return count;
    }
    void answer(const Json& prompt, Answer a) { m_prompter->answer(prompt.value("id", ""), a); }

    // The ASSERT here ends just this helper; the calling test goes on. Messages are compared
    // whole, so changing a user-visible text means changing these tests.
    static void expect_error(const Ordered& receipt, std::string_view status, std::string_view code, std::string_view message) {
        EXPECT_EQ(receipt.value("status", ""), status) << receipt.dump();
        ASSERT_TRUE(receipt.contains("error")) << receipt.dump();
        EXPECT_EQ(receipt["error"].value("code", ""), code) << receipt.dump();
        EXPECT_EQ(receipt["error"].value("message", ""), message) << receipt.dump();
    }

    // Declared first and so destroyed last: the directory outlives the host and core that keep
    // files in it.
    test_support::TempDir m_dir;
    device::Timing m_timing;
    std::shared_ptr<RecordingEvents> m_events = std::make_shared<RecordingEvents>();
    std::shared_ptr<device::WebviewPrompter> m_prompter;
    std::shared_ptr<DeviceHost> m_host;
    // Atomic because the test thread sets the flags while a call running on the executor may query
    // the screen.
    std::atomic<bool> m_locked{false};
    std::atomic<bool> m_screen_error{false};
    // Stands for one connection of a gateway. A call passes the connection check when its epoch
    // equals the one last reported, so tests use m_epoch + 1 for a reconnect or a stale call.
    std::uint64_t m_epoch = 7;
};

const Json k_registers = Json{{"register", {"acme.tools.run", "acme.tools.local", "acme.tools.quiet"}}};

// Replaces whole top-level keys; nested objects aren't merged. The script is taken by value, which
// leaves k_registers unchanged for the next use.
Json with(Json script, const Json& more) {
    script.update(more);
    return script;
}

TEST_F(DeviceHostTest, TheFirstCallStartsTheExecutableWithTheInitializeFrameAndItsTwoVariables) {
    install();
    trust();
    script(k_registers);
    auto receipt = invoke(user_call("op-1", "acme.tools.run", Json{{"x", 1}}));
    // The text is compared, not the value, so the order of the receipt's keys is checked as well.
    EXPECT_EQ(receipt.dump(),
              R"({"operationId":"op-1","result":{"args":{"x":1},"command":"acme.tools.run"},"status":"succeeded"})");

    auto p = package();
    auto f = frames();
    // Initialize, activate and the command itself; the assertion also guards the indexing below.
    ASSERT_GE(f.size(), 3u);
    const std::string device_id = m_host->core()->state().device_id();
    // The host offers protocols 1 and 2 while "protocol" says 1. Its api version, 1.1.0, is newer
    // than the 1.0.0 of the package's "^1.0.0" range, which still admits it.
    Json expected{{"api", "1.1.0"},
                  {"declared",
                   {{"commands", {"acme.tools.run", "acme.tools.local", "acme.tools.quiet"}},
                    {"providers", Json::array()}, {"events", Json::array()}, {"jobs", Json::array()},
                    {"tools", Json::array()}, {"hooks", Json::array()}, {"agents", Json::array()}}},
                  {"host", {{"device", device_id}}},
                  {"hostMethods",
                   {"commands.register", "storage.get", "storage.set", "process.run", "log", "device.openUrl",
                    "device.openFile", "device.launchApp", "device.screen.capture", "device.files.pick",
                    "device.clipboard.read", "device.clipboard.write", "device.attach"}},
                  {"maxFrameBytes", 1048576},
                  {"plugin", {{"id", ID}, {"version", "1.0.0"}, {"digest", p.digest}}},
                  {"protocol", 1},
                  {"protocols", {1, 2}},
                  {"realm", "device"},
                  {"runtime", {{"id", "native-linux-x64"}, {"generation", 1}}}};
    EXPECT_EQ(f[0]["method"], "initialize");
    EXPECT_EQ(f[0]["params"], expected);
    // The frame's text carries the keys sorted.
    auto line = read_file(data_dir() / "frames.jsonl");
    // Comparing parsed values can't see key order, so the raw line is searched for the start of
    // the params.
    EXPECT_NE(line.find(R"("params":{"api":"1.1.0","declared":{"agents":[],"commands":[)"), std::string::npos) << line;
    EXPECT_EQ(f[1]["method"], "activate");
    EXPECT_EQ(f[1]["params"], Json::object());

    Json e = env();
    // The single entry is the program itself: a native plugin is started without arguments, and
    // what it needs comes through the environment and the initialize frame.
    EXPECT_EQ(e["argv"].size(), 1u);
    EXPECT_EQ(e["env"].value("KESTRAFIN_PLUGIN_PACKAGE_DIR", ""), fs::canonical(p.dir).string());
    EXPECT_EQ(e["env"].value("KESTRAFIN_PLUGIN_PROTOCOL", ""), "1");
    EXPECT_EQ(e["env"].value("KESTRAFIN_PLUGIN_ID", ""), ID);
    // Both sides are canonical paths, so a temporary directory reached through a symbolic link
    // still compares equal.
    EXPECT_EQ(fs::path(e["cwd"].get<std::string>()), fs::canonical(data_dir()));

    // "command.invoke": the invocation object and the identity with this computer's hop.
    Json invoke_frame;
    for (const auto& fr : f)
        if (fr.value("method", "") == "command.invoke") invoke_frame = fr;
    ASSERT_FALSE(invoke_frame.is_null());
    EXPECT_EQ(invoke_frame["params"]["invocation"],
              (Json{{"invocationId", "dinv-op-1"}, {"command", "acme.tools.run"}, {"operationId", "op-1"},
                    {"origin", "user_admin"}, {"source", "device"}, {"host", {{"deviceId", device_id}}}}));
    EXPECT_EQ(invoke_frame["meta"]["deadlineMs"], 120000);
    const Json& identity = invoke_frame["meta"]["identity"];
    EXPECT_EQ(identity["invocationId"], "dinv-op-1");
    EXPECT_EQ(identity["target"], (Json{{"device", device_id}}));
    // The hop of this computer is the last in the delegation and carries the generation of the
    // process that served the call.
    EXPECT_EQ(identity["delegation"].back()["realm"], "device");
    EXPECT_EQ(identity["delegation"].back()["generation"], 1);

    // A repeat answers the stored receipt without running; the invocation is gone.
    auto before = methods().size();
    // The repeat names another command and other arguments and still gets the first receipt:
    // neither is part of what finds a stored receipt.
    EXPECT_EQ(invoke(user_call("op-1", "acme.tools.quiet", Json{{"other", true}})), receipt);
    EXPECT_EQ(methods().size(), before);
    auto gen = core::runtime::block_on(m_host->supervisor().ensure_active(ID));
    ASSERT_TRUE(gen);
    // The channel hands out its peer by a base type; looking up a caller by invocation id needs
    // the device's own class.
    auto peer = std::dynamic_pointer_cast<DevicePeer>((*gen)->channel->peer());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->protocol(), 1u);
    // The invocation id stops resolving once the call has ended, so the plugin can't go on using
    // that caller's identity.
    EXPECT_FALSE(peer->caller(std::string("dinv-op-1")));
    EXPECT_EQ((*gen)->in_flight.load(), 0u);
}

TEST_F(DeviceHostTest, TheChosenProtocolIsOneOrTwoAndAnythingElseKillsTheProcess) {
    install();
    trust();
    struct Row {
        Json answer;
        std::string error;  // empty: the call runs
    };
    // Anything but a non-negative number counts as no protocol at all: a string, an array in place
    // of the object, and -1 are reported as "None", while 3 is named as it stands.
    const std::vector<Row> rows = {{Json{{"protocol", 2}}, ""},
                                   {Json{{"protocol", 3}}, "the plugin host speaks protocol 3"},
                                   {Json{{"protocol", "1"}}, "the plugin host speaks protocol None"},
                                   {Json::array({1}), "the plugin host speaks protocol None"},
                                   {Json{{"protocol", -1}}, "the plugin host speaks protocol None"}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer.dump());
        // Ends the process left from the row before; otherwise the next call would reuse it and
        // the new initialize answer would not be read.
        core::runtime::block_on(m_host->stop(ID));
        script(with(k_registers, {{"initialize", {{"result", row.answer}}}}));
        auto receipt = invoke(user_call("p-" + std::to_string(++n)));
        if (row.error.empty()) {
            EXPECT_EQ(receipt.value("status", ""), "succeeded") << receipt.dump();
            auto gen = core::runtime::block_on(m_host->supervisor().ensure_active(ID));
            ASSERT_TRUE(gen);
            // The plugin's choice replaces the default: the peer speaks 2 although the host's
            // frame proposed 1.
            EXPECT_EQ((*gen)->channel->peer()->protocol(), 2u);
            continue;
        }
        expect_error(receipt, "failed", "Incompatible", row.error);
        EXPECT_FALSE(receipt["error"]["retryable"].get<bool>());
        int pid = env()["pid"].get<int>();
        EXPECT_TRUE(eventually([&] { return test_support::pid_ended(pid); })) << "process " << pid << " still runs";
        // A call that failed before reaching the plugin leaves no receipt, so its operation id can
        // be tried again.
        EXPECT_FALSE(m_host->core()->state().receipt(ID, receipt_key(user_call("p-" + std::to_string(n)))));
    }
}

TEST_F(DeviceHostTest, APluginThatNeverAnswersInitializeFailsAfterTheActivationLimit) {
    install();
    trust();
    // The process starts and stays alive but sends no answer to initialize, so the activation
    // limit alone ends the wait.
    script(Json{{"initialize", {{"silent", true}}}});
    auto started = std::chrono::steady_clock::now();
    auto receipt = invoke(user_call("op-1"));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(receipt.value("status", ""), "failed");
    EXPECT_EQ(receipt["error"]["message"], "plugin acme.tools did not activate within 2 s") << receipt.dump();
    // The limit is the 2 s from SetUp. The lower bound proves that the host waited for it, and the
    // upper one leaves time for starting and killing the process.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 6s);
    int pid = env()["pid"].get<int>();
    EXPECT_TRUE(eventually([&] { return test_support::pid_ended(pid); }));
}

TEST_F(DeviceHostTest, ALocalCallerIsAskedToTrustOnceAndTheAnswerIsStored) {
    install();
    script(k_registers);
    // Denied: nothing stored, so the same operation asks again.
    auto denied = invoke_async(user_call("op-1"));
    Json first = prompt(1);
    EXPECT_EQ(first["kind"], "trust");
    EXPECT_EQ(first["title"], "Let acme.tools run on this computer?");
    EXPECT_EQ(first["lines"], Json(package().disclosure));
    // A trust prompt offers no "always". As the rest of the test shows, allowing it is remembered
    // for the package anyway.
    EXPECT_EQ(first["canAlways"], false);
    EXPECT_FALSE(first.contains("gateway"));
    answer(first, Answer::deny);
    expect_error(denied.get(), "failed", "PermissionDenied", "acme.tools wasn't allowed to run on this computer");

    // The operation id of the denied call is used again on purpose: had the refusal been stored as
    // a receipt, no second prompt would come.
    auto allowed = invoke_async(user_call("op-1"));
    answer(prompt(2), Answer::always);
    EXPECT_EQ(allowed.get().value("status", ""), "succeeded");
    EXPECT_EQ(m_host->core()->state().trusted_digest(ID), package().digest);
    EXPECT_EQ(invoke(user_call("op-2")).value("status", ""), "succeeded");
    // The count is still two after op-2, so the stored digest was enough to let it through without
    // asking.
    EXPECT_EQ(prompts(), 2u);

    // An update that discloses more asks for the new lines only.
    Install more;
    more.version = "1.1.0";
    more.commands.push_back(command("extra", true));
    install(more);
    auto again = invoke_async(user_call("op-3"));
    Json third = prompt(3);
    EXPECT_EQ(third["title"], "acme.tools 1.1.0 asks for more on this computer");
    // Compared with the disclosure trusted before, the update adds one command, so one line is
    // shown.
    EXPECT_EQ(third["lines"], Json::array({"remote-callable command acme.tools.extra"}));
    answer(third, Answer::once);
    EXPECT_EQ(again.get().value("status", ""), "succeeded");
}

TEST_F(DeviceHostTest, CallersFromElsewhereAreRefusedInOrder) {
    install();
    script(k_registers);
    connect();
    // Not trusted: never a trust prompt for them.
    expect_error(invoke(machine_call("o-1")), "failed", "PermissionDenied",
                 "acme.tools isn't trusted to run on this computer; open it here once to review it");
    // A remote caller can't make the trust question appear on this computer; the user has to open
    // the plugin here first.
    EXPECT_EQ(prompts(), 0u);
    trust();
    struct Row {
        DeviceCall call;
        std::string code, message;
    };
    // Neither epoch nor gateway, but the origin isn't the user's, so this too is a caller from
    // elsewhere and there is no connection to vouch for it.
    DeviceCall no_gateway{ID, "o-3", "acme.tools.run", Json{{"root", {{"origin", "external_link"}}}}, std::nullopt, nullptr};
    DeviceCall stale = machine_call("o-4");
    // The gateway is connected under epoch 7 and the call says 8, which counts the same as not
    // being connected.
    stale.epoch = m_epoch + 1;
    const std::vector<Row> rows = {
        {machine_call("o-2", "acme.tools.local"), "PermissionDenied", "Title local can only be run from this computer (an agent (a1) asked)"},
        {no_gateway, "Unavailable", "the machine this call came from isn't connected (or reconnected since)"},
        {stale, "Unavailable", "the machine this call came from isn't connected (or reconnected since)"},
        {machine_call("o-5", "acme.tools.run", "gw-9"), "Unavailable", "the machine this call came from isn't connected (or reconnected since)"},
        {machine_call("o-6", "acme.tools.nothing"), "NotFound", "acme.tools declares no device command acme.tools.nothing for this computer"},
    };
    // Trust is in place by now, so each row gets as far as the check it is meant for.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call.operation_id);
        expect_error(invoke(row.call), "failed", row.code, row.message);
    }
    // Turning the plugin off wins over trust that is still stored.
    ASSERT_TRUE(m_host->core()->state().set_enabled(ID, false));
    expect_error(invoke(machine_call("o-7")), "failed", "PermissionDenied", "acme.tools is turned off on this computer");
    EXPECT_EQ(prompts(), 0u);
    // None of them started the plugin.
    EXPECT_FALSE(fs::exists(data_dir() / "frames.jsonl"));
}

TEST_F(DeviceHostTest, AlwaysStoresAGrantThatAnotherWorkspaceDoesNotShare) {
    install();
    trust();
    script(k_registers);
    connect();
    // The grant given below is for this gateway together with workspace ws-a.
    auto first = invoke_async(machine_call("m-1", "acme.tools.run", "gw-1", "ws-a"));
    Json asked = prompt(1);
    EXPECT_EQ(asked["kind"], "call");
    EXPECT_EQ(asked["title"], "Run \u201cTitle run\u201d (acme.tools) on this computer?");
    EXPECT_EQ(asked["lines"], Json::array({"Asked by an agent (a1)", "From machine gw-1, project ws-a", "On this computer",
                                           "With {\"n\":1}"}));
    EXPECT_EQ(asked["canAlways"], true);
    // The prompt names the gateway for a machine's call; a trust prompt for a local call has no
    // such key.
    EXPECT_EQ(asked["gateway"], "gw-1");
    answer(asked, Answer::always);
    EXPECT_EQ(first.get().value("status", ""), "succeeded");

    // Same gateway, workspace and command, but a new operation id, so this is answered by the
    // grant and not by a stored receipt.
    EXPECT_EQ(invoke(machine_call("m-2", "acme.tools.run", "gw-1", "ws-a")).value("status", ""), "succeeded");
    EXPECT_EQ(prompts(), 1u);

    // Leaving the workspace out makes another scope, not a wider one, so the grant for ws-a
    // doesn't apply and the user is asked again.
    auto other = invoke_async(machine_call("m-3", "acme.tools.run", "gw-1"));
    Json second = prompt(2);
    EXPECT_EQ(second["lines"][1], "From machine gw-1");
    answer(second, Answer::deny);
    expect_error(other.get(), "failed", "PermissionDenied", "you declined this call");
}

// A granted machine's calls, one after another on one plugin process: every one races the
// machine moving, and none may cost the process a reference (the third used to kill it
// mid-call).
TEST_F(DeviceHostTest, GrantedCallsFromAnotherMachineRunOneAfterAnotherOnOneProcess) {
    install();
    trust();
    script(k_registers);
    connect();
    auto first = invoke_async(machine_call("n-1"));
    // The answer "always" stores the grant, which lets the calls below run without a prompt.
    answer(prompt(1), Answer::always);
    ASSERT_EQ(first.get().value("status", ""), "succeeded");
    const int pid = env()["pid"].get<int>();
    for (const char* op : {"n-2", "n-3", "n-4", "n-5"}) {
        SCOPED_TRACE(op);
        auto receipt = invoke(machine_call(op));
        EXPECT_EQ(receipt.value("status", ""), "succeeded") << receipt.dump();
    }
    EXPECT_EQ(prompts(), 1u);
    // The fake records its pid in env.json, so a restart between the calls would show here, as
    // well as in the count of initialize frames.
    EXPECT_EQ(env()["pid"].get<int>(), pid);
    auto calls = methods();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "initialize"), 1);
    // Five is n-1 and the four calls of the loop.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "command.invoke"), 5);
    auto gen = core::runtime::block_on(m_host->supervisor().ensure_active(ID));
    ASSERT_TRUE(gen);
    EXPECT_EQ((*gen)->generation, 1u);
    // Each finished call has to give back its place; a count left above zero would make an idle
    // process look busy.
    EXPECT_EQ((*gen)->in_flight.load(), 0u);
}

TEST_F(DeviceHostTest, AReconnectWhileTheCallPromptIsOpenEndsTheCall) {
    install();
    trust();
    script(k_registers);
    connect();
    auto call = invoke_async(machine_call("r-1"));
    (void)prompt(1);
    // The gateway is connected again at once, but under a new epoch. The waiting call belongs to
    // the old one, so it ends without an answer to its prompt.
    m_host->core()->connection("gw-1", true, m_epoch + 1);
    expect_error(call.get(), "failed", "Unavailable", "the machine this call came from disconnected");
    // The plugin is started after the user's consent, so a call that ends at the prompt leaves no
    // process behind.
    EXPECT_FALSE(fs::exists(data_dir() / "frames.jsonl"));
}

TEST_F(DeviceHostTest, AProcessKilledDuringTheCallLeavesAnUnknownReceiptThatIsKept) {
    install();
    trust();
    // The process exits in the middle of the command. Nobody can tell how much of it was done, so
    // the status is "unknown" and not "failed".
    script(with(k_registers, {{"commands", {{"acme.tools.quiet", {{"exit", 9}}}}}}));
    auto receipt = invoke(user_call("k-1", "acme.tools.quiet"));
    EXPECT_EQ(receipt.value("status", ""), "unknown") << receipt.dump();
    EXPECT_EQ(receipt["error"]["code"], "PluginFailed");
    // Running it again might do the work twice, so the repeat gets the kept receipt.
    EXPECT_EQ(invoke(user_call("k-1", "acme.tools.quiet")), receipt);
    // An error the plugin answered is a stored "failed".
    script(with(k_registers, {{"commands", {{"acme.tools.quiet", {{"error", {{"code", "Conflict"}, {"message", "busy"}}}}}}}}));
    // The plugin starts again for this call, with the new script. Its own error answer is a
    // definite outcome, so the status is "failed", and this receipt is stored too.
    auto failed = invoke(user_call("k-2", "acme.tools.quiet"));
    expect_error(failed, "failed", "Conflict", "busy");
    EXPECT_EQ(m_host->core()->state().receipt(ID, receipt_key(user_call("k-2"))), failed);
}

// A plugin that stops reading fills its pipe and then the channel's queue. The calls whose
// frame found room may have run there ("unknown", kept); those whose wait for room ran out
// never reached the plugin: "failed", not kept, so the same operation id runs once the
// plugin reads again.
TEST_F(DeviceHostTest, ACallWhoseRequestNeverFoundRoomIsFailedAndRunsWhenTriedAgain) {
    // The limit is set before open() because the host takes its timing there. 3 s lets the calls
    // run out soon.
    m_timing.invoke_limit = 3s;
    open();
    install();
    trust();
    script(with(k_registers, {{"commands", {{"acme.tools.quiet", {{"pauseReading", "resume"}, {"result", "paused"}}}}}}));
    // This call succeeds, and from then on the fake reads nothing until the file "resume" appears.
    ASSERT_EQ(invoke(user_call("pause", "acme.tools.quiet")).value("status", ""), "succeeded");

    // Frames of about 16 KiB: the pipe holds a few dozen, the queue a few hundred.
    constexpr int k_calls = 500;
    // 16 << 10 is 16384 bytes, so 500 frames come to about 8 MB, far more than the pipe and the
    // queue hold together.
    const Json bulk{{"fill", std::string(16 << 10, 'x')}};
    std::vector<std::future<Ordered>> calls;
    // All calls are started before the first is awaited; run one by one they would not fill the
    // queue.
    for (int i = 0; i < k_calls; ++i) calls.push_back(invoke_async(user_call("f-" + std::to_string(i), "acme.tools.run", bulk)));
    std::vector<std::string> unsent, unanswered;
    for (int i = 0; i < k_calls; ++i) {
        ASSERT_EQ(calls[i].wait_for(60s), std::future_status::ready) << i;
        const std::string op = "f-" + std::to_string(i);
        Ordered receipt = calls[i].get();
        ASSERT_TRUE(receipt.contains("error")) << receipt.dump();
        EXPECT_EQ(receipt["error"].value("code", ""), "DeadlineExceeded") << receipt.dump();
        // The store is asked directly, since invoking the id again would run an unsent call
        // instead of showing that nothing was kept.
        const auto stored = m_host->core()->state().receipt(ID, receipt_key(user_call(op)));
        if (receipt.value("status", "") == "failed") {
            unsent.push_back(op);
            EXPECT_EQ(stored, std::nullopt) << op;
        } else {
            EXPECT_EQ(receipt.value("status", ""), "unknown") << receipt.dump();
            unanswered.push_back(op);
            EXPECT_EQ(stored, receipt) << op;
        }
    }
    // Both kinds have to occur, or the run has not reached the limit it is about and the checks in
    // the loop prove too little.
    ASSERT_FALSE(unsent.empty());
    ASSERT_FALSE(unanswered.empty());

    m_dir.write(fs::relative(data_dir() / "resume", m_dir.path()).string(), "");
    // Once the plugin has read what was queued (the "$/cancel" of each call whose time ran
    // out comes last), a new request finds room at once.
    ASSERT_TRUE(eventually(
        [&] {
            std::ifstream in(data_dir() / "frames.jsonl");
            std::size_t cancels = 0;
            // Lines are searched as text, not parsed, because each poll reads the whole log with
            // its 16 KiB frames.
            for (std::string line; std::getline(in, line);) cancels += line.find("\"$/cancel\"") != std::string::npos;
            return cancels == static_cast<std::size_t>(k_calls);
        },
        30s));
    // The same operation id now runs, which is possible because its "failed" receipt was not kept.
    auto again = invoke(user_call(unsent.front()));
    EXPECT_EQ(again.value("status", ""), "succeeded") << again.dump();
    EXPECT_EQ(again["result"]["command"], "acme.tools.run");
    // A call that may have run answers its kept receipt.
    EXPECT_EQ(invoke(user_call(unanswered.front())).value("status", ""), "unknown");
}

TEST_F(DeviceHostTest, AReceiptTheStoreCannotKeepIsStillAnsweredAndTheCallRunsAgain) {
    core::log::Capture log;
    install();
    trust();
    script(k_registers);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir / "device-host" / "device.sqlite").c_str(), &db), SQLITE_OK);
    // Dropped through a second connection while the host has the database open, so from here on
    // both looking up and storing a receipt meet a missing table.
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE receipts", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto receipt = invoke(user_call("n-1"));
    EXPECT_EQ(receipt.value("status", ""), "succeeded");
    auto warned = log.find("device receipt not stored");
    // Checked before the second call, which would log the same warning once more.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), "device state: no such table: receipts");
    EXPECT_EQ(invoke(user_call("n-1")).value("status", ""), "succeeded");
    int runs = 0;
    for (const auto& m : methods()) runs += m == "command.invoke";
    // With nothing stored, the repeat has no receipt to answer from and reaches the plugin a
    // second time.
    EXPECT_EQ(runs, 2);
}

TEST_F(DeviceHostTest, StopDuringACallCancelsItAndLeavesTheSlotDormant) {
    install();
    trust();
    script(with(k_registers, {{"commands", {{"acme.tools.quiet", {{"hang", true}}}}}}));
    auto call = invoke_async(user_call("s-1", "acme.tools.quiet"));
    // Stop has to come after the command has reached the plugin; any earlier and the call would
    // not be one that may have run.
    ASSERT_TRUE(eventually([&] {
        auto m = methods();
        return std::find(m.begin(), m.end(), "command.invoke") != m.end();
    }));
    core::runtime::block_on(m_host->stop(ID));
    auto receipt = call.get();
    // The command had been delivered, so its outcome is "unknown", even though the stop was asked
    // for.
    expect_error(receipt, "unknown", "Cancelled", "plugin acme.tools was disabled");
    auto m = methods();
    auto cancel = std::find(m.begin(), m.end(), "$/cancel");
    auto shutdown = std::find(m.begin(), m.end(), "shutdown");
    EXPECT_NE(cancel, m.end());
    // The plugin is told that the call is cancelled before it is told to shut down, so it can
    // still end that work in order.
    EXPECT_LT(cancel, shutdown);
    auto statuses = m_host->statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].state, "dormant");
    // An ordered stop isn't counted as a crash, so stopping a plugin repeatedly doesn't lead to
    // quarantine.
    EXPECT_EQ(statuses[0].recent_crashes, 0u);
}

TEST_F(DeviceHostTest, ThreeCrashesQuarantineThePluginUntilItIsStopped) {
    install();
    trust();
    script(with(k_registers, {{"commands", {{"acme.tools.quiet", {{"exit", 3}}}}}}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(invoke(user_call("q-" + std::to_string(i), "acme.tools.quiet")).value("status", ""), "unknown");
        // The crash is counted once the process was reaped.
        ASSERT_TRUE(eventually([&] {
            // The receipt can arrive before the exit has been counted. Without this wait the next
            // call could start too early and the crash count would be off.
            auto s = m_host->statuses();
            return !s.empty() && s[0].recent_crashes == static_cast<std::uint32_t>(i + 1);
        }));
    }
    auto refused = invoke(user_call("q-9"));
    // The refused call was not handed to a process, so it is "failed" and not "unknown" like the
    // three before it.
    EXPECT_EQ(refused.value("status", ""), "failed");
    EXPECT_EQ(refused["error"]["code"], "PluginFailed");
    // The text after "last:" describes the latest crash, so just the fixed beginning is compared.
    EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with(
        "plugin acme.tools is quarantined after 3 crashes within 5 minutes (last: "))
        << refused.dump();
    EXPECT_EQ(m_host->statuses()[0].state, "quarantined");
    // Stop clears the quarantine as well as ending a process. The next call uses "run", which the
    // script lets succeed.
    core::runtime::block_on(m_host->stop(ID));
    EXPECT_EQ(m_host->statuses()[0].state, "dormant");
    EXPECT_EQ(invoke(user_call("q-10")).value("status", ""), "succeeded");
}

TEST_F(DeviceHostTest, ExitKillsAPluginThatIgnoresShutdownAfterAboutTwoSeconds) {
    // The stop sequence of one process alone would take longer (5 s for "shutdown", 5 s to
    // exit, 1 s after SIGTERM): the exit's own budget ends it.
    m_timing.exit_grace = 5s;
    open();
    install();
    trust();
    script(with(k_registers, {{"ignoreShutdown", true}}));
    ASSERT_EQ(invoke(user_call("x-1")).value("status", ""), "succeeded");
    int pid = env()["pid"].get<int>();
    auto started = std::chrono::steady_clock::now();
    core::runtime::block_on(m_host->shutdown());
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the plugin is given its time, the upper one that the sum of the
    // single steps isn't waited for.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_TRUE(eventually([&] { return test_support::pid_ended(pid); }, 2s));
    auto m = methods();
    // The request was sent before the kill; the fake received it and went on running.
    EXPECT_NE(std::find(m.begin(), m.end(), "shutdown"), m.end());
    // With nothing running it returns at once.
    started = std::chrono::steady_clock::now();
    core::runtime::block_on(m_host->shutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

TEST_F(DeviceHostTest, ACallWaitsForTheScreenToBeUnlocked) {
    install();
    trust();
    script(k_registers);
    m_locked = true;
    // The screen stays locked for the whole screen_wait of 600 ms, so the call gives up.
    expect_error(invoke(user_call("l-1")), "failed", "Unavailable", "this computer's screen is locked");
    std::thread unlock([&] {
        // 300 ms lies inside the 600 ms wait, and with a poll every 50 ms the unlocking is noticed
        // well before it ends.
        std::this_thread::sleep_for(300ms);
        m_locked = false;
    });
    EXPECT_EQ(invoke(user_call("l-2")).value("status", ""), "succeeded");
    // Joined before m_locked is set again below, so the thread can't undo that.
    unlock.join();
    m_screen_error = true;
    // When the lock state can't be read the call is refused: an error isn't taken for an unlocked
    // screen.
    expect_error(invoke(user_call("l-3")), "failed", "Unavailable", "checking the screen lock: no session bus");
    m_screen_error = false;

    // A machine's call waiting for the screen ends when the machine reconnects.
    connect();
    // The grant is stored directly, so no prompt comes before the screen check. The empty
    // workspace matches machine_call(), which names none by default.
    ASSERT_TRUE(m_host->core()->state().grant_add(ID, "gw-1", "", "acme.tools.run", package().digest));
    m_locked = true;
    auto waiting = invoke_async(machine_call("l-4"));
    // Long enough for the call to reach its wait, and short of the 600 ms after which it would
    // fail with the message about the locked screen.
    std::this_thread::sleep_for(150ms);
    m_host->core()->connection("gw-1", true, m_epoch + 1);
    expect_error(waiting.get(), "failed", "Unavailable", "the machine this call came from disconnected");
}

TEST_F(DeviceHostTest, AMachinesCallIsACallerFromElsewhereWhateverItsIdentityClaims) {
    install();
    trust();
    script(k_registers);
    connect();
    // As the user through a gateway plugin, and as the plugin itself: neither skips the
    // remote-callable check, the connection check or the call prompt.
    expect_error(invoke(machine_call("c-1", "acme.tools.local", "gw-1", "", "user_admin")), "failed", "PermissionDenied",
                 "Title local can only be run from this computer (you, through a gateway plugin asked)");
    expect_error(invoke(machine_call("c-2", "acme.tools.local", "gw-1", "", "plugin")), "failed", "PermissionDenied",
                 "Title local can only be run from this computer (the plugin acme.tools asked)");
    // Even with the user's own origin the call is held to its epoch, 8 against the 7 reported by
    // connect().
    auto stale = machine_call("c-3", "acme.tools.run", "gw-1", "", "user_admin");
    stale.epoch = m_epoch + 1;
    expect_error(invoke(stale), "failed", "Unavailable",
                 "the machine this call came from isn't connected (or reconnected since)");
    auto asked = invoke_async(machine_call("c-4", "acme.tools.run", "gw-1", "", "user_admin"));
    Json p = prompt(1);
    EXPECT_EQ(p["lines"][0], "Asked by you, through a gateway plugin");
    answer(p, Answer::deny);
    expect_error(asked.get(), "failed", "PermissionDenied", "you declined this call");
    // Without an epoch the page's own call stays the user's.
    EXPECT_EQ(invoke(user_call("c-5", "acme.tools.local")).value("status", ""), "succeeded");
}

TEST_F(DeviceHostTest, AStoredReceiptAnswersOnlyItsOwnCallerScope) {
    install();
    trust();
    script(k_registers);
    connect("gw-1");
    connect("gw-2");
    // This call runs first and leaves a receipt under the id "same", which the machines' calls
    // below must not be given.
    auto local = invoke(user_call("same", "acme.tools.run", Json{{"who", "user"}}));
    ASSERT_EQ(local.value("status", ""), "succeeded");

    // A machine naming the same operation id runs on its own (and is asked).
    auto remote = invoke_async(machine_call("same", "acme.tools.run", "gw-1"));
    answer(prompt(1), Answer::always);
    auto first = remote.get();
    EXPECT_EQ(first.value("status", ""), "succeeded");
    // The machine's own arguments come back, not {"who":"user"}, so the command really ran for it.
    EXPECT_EQ(first["result"]["args"], (Json{{"n", 1}}));
    EXPECT_EQ(first["operationId"], "same");
    // Its repeat gets its own receipt; another machine's runs again.
    EXPECT_EQ(invoke(machine_call("same", "acme.tools.run", "gw-1")), first);
    auto other = invoke_async(machine_call("same", "acme.tools.run", "gw-2"));
    answer(prompt(2), Answer::once);
    EXPECT_EQ(other.get().value("status", ""), "succeeded");
    // The local receipt is untouched; a call of the plugin itself from here shares it.
    DeviceCall own{ID, "same", "acme.tools.run", Json{{"root", {{"origin", "plugin"}, {"plugin", ID}}}}, std::nullopt, nullptr};
    EXPECT_EQ(invoke(own), local);
    auto count = 0;
    for (const auto& m : methods()) count += m == "command.invoke";
    // One run each for the local user, gw-1 and gw-2; the two repeats added none.
    EXPECT_EQ(count, 3);
}

TEST_F(DeviceHostTest, OperationIdsAreOneTo200Bytes) {
    install();
    trust();
    script(k_registers);
    std::string longest;
    // 100 characters of two bytes each. One more byte makes 201 bytes but only 101 characters and
    // is refused, so the limit counts bytes, whatever the message says.
    for (int i = 0; i < 100; ++i) longest += "\xC3\xA9";  // 200 bytes
    EXPECT_EQ(invoke(user_call(longest)).value("status", ""), "succeeded");
    for (const std::string& op : {longest + "x", std::string()}) {
        auto receipt = invoke(user_call(op));
        Ordered expected{{"error", {{"code", "InvalidArgument"}, {"message", "operationId must be 1..=200 characters"},
                                    {"retryable", false}}},
                         {"operationId", op},
                         {"status", "failed"}};
        EXPECT_EQ(receipt.dump(), expected.dump());
        // A refused id isn't used as a key for a receipt either.
        EXPECT_FALSE(m_host->core()->state().receipt(ID, receipt_key(user_call(op))));
    }
}

TEST_F(DeviceHostTest, OnlyHandlersRegisteredDuringActivateCount) {
    install();
    trust();
    // "quiet" is declared but registered too early; "nothing" is registered in time but not
    // declared. The four requests further down are sent while the command runs, and their answers
    // come back in its result.
    script(Json{{"early", {"acme.tools.quiet"}},
                {"register", {"acme.tools.run", "acme.tools.nothing"}},
                {"commands",
                 {{"acme.tools.run",
                   {{"requests",
                     {{{"method", "commands.register"}, {"params", {{"id", "acme.tools.local"}}}},
                      {{"method", "storage.get"}, {"params", {{"key", "k"}, {"invocationId", "x"}}}},
                      {{"method", "sessions.list"}},
                      {{"method", "session.list"}}}}}}}}});
    auto receipt = invoke(user_call("h-1"));
    ASSERT_EQ(receipt.value("status", ""), "succeeded") << receipt.dump();
    const Json& answers = receipt["result"]["answers"];
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0]["error"]["message"], "handlers are registered during activate()");
    EXPECT_EQ(answers[0]["error"]["data"]["code"], "InvalidContext");
    // "invocationId" in the params is dropped before they are read: an absent key is null.
    EXPECT_EQ(answers[1], Json()) << answers.dump();
    // A method the host knows but doesn't serve to device code gets advice on where to call it; an
    // unknown name, as in the next check, is plainly refused.
    EXPECT_EQ(answers[2]["error"]["message"], "sessions.list isn't served to device code: call it from the plugin's client worker");
    EXPECT_EQ(answers[3]["error"]["message"], "session.list is not a device host method");
    // The early registration and the undeclared one were refused.
    expect_error(invoke(user_call("h-2", "acme.tools.quiet")), "failed", "PluginFailed",
                 "acme.tools did not register a handler for acme.tools.quiet");
    auto gen = core::runtime::block_on(m_host->supervisor().ensure_active(ID));
    ASSERT_TRUE(gen);
    // Of the declared commands just "run" came through both conditions, registered during activate
    // and declared in the package.
    EXPECT_EQ((*gen)->handlers, std::set<std::string>{"acme.tools.run"});
}

TEST_F(DeviceHostTest, StatusesAreInByteOrderAndStopOfAnUnknownPluginLeavesADormantSlot) {
    for (const char* id : {"b.x", "B.x", "ab", "a"}) core::runtime::block_on(m_host->stop(id));
    std::vector<std::string> ids;
    for (const auto& s : m_host->statuses()) {
        ids.push_back(s.plugin_id);
        EXPECT_EQ(s.state, "dormant");
        EXPECT_FALSE(s.pid);
    }
    // Upper case sorts before lower case by byte value, and a prefix before the longer id, so
    // "B.x" comes first and "a" precedes "ab".
    EXPECT_EQ(ids, (std::vector<std::string>{"B.x", "a", "ab", "b.x"}));
    auto status = m_host->runtime_status();
    EXPECT_EQ(status.value("installed", true), false);
    // The first key is checked because an ordered object keeps the order in which it was built.
    EXPECT_EQ(status.begin().key(), "installed");
    // The four dormant slots made above don't show up in this list, although statuses() reports
    // them.
    EXPECT_EQ(status["plugins"], Ordered::array());
}

TEST_F(DeviceHostTest, AnUpdateWhileTheCallWaitsIsStale) {
    install();
    trust();
    script(k_registers);
    connect();
    auto call = invoke_async(machine_call("u-1"));
    Json asked = prompt(1);
    Install next;
    next.version = "1.0.1";
    install(next);
    // The update is trusted as well, so the missing trust can't be the reason for the refusal: the
    // call was approved for a package that is no longer installed.
    trust();
    answer(asked, Answer::once);
    expect_error(call.get(), "failed", "StaleContext", "acme.tools was updated while the call waited; run it again");
    // Run again, it goes through on the new package.
    auto again = invoke_async(machine_call("u-1"));
    answer(prompt(2), Answer::once);
    EXPECT_EQ(again.get().value("status", ""), "succeeded");
    auto gen = core::runtime::block_on(m_host->supervisor().ensure_active(ID));
    ASSERT_TRUE(gen);
    EXPECT_EQ((*gen)->digest, package().digest);
}

TEST_F(DeviceHostTest, LogLinesAndStandardErrorAreMaskedWithTheSecretsOfThatMoment) {
    core::log::Capture log;
    // Shared with the source below, which copies the current list at each query; the test can
    // therefore add a secret after the host was built.
    auto secrets = std::make_shared<std::vector<std::string>>();
    HostSources sources;
    sources.peer.secret_values = [secrets](std::string_view plugin) {
        EXPECT_EQ(plugin, ID);
        return *secrets;
    };
    open(std::move(sources));
    install();
    trust();
    const std::string token = "tok-5f3a9c1e-live";
    Json loud{{"stderr", "stderr has " + token},
              {"notify", {{{"method", "log"}, {"params", {{"level", "warn"}, {"message", "log has " + token}}}}}},
              {"result", true}};
    script(with(k_registers, {{"commands", {{"acme.tools.quiet", loud}}}}));
    // Stored a moment before the line: masked at once, no cache in between.
    *secrets = {token};
    ASSERT_EQ(invoke(user_call("g-1", "acme.tools.quiet")).value("status", ""), "succeeded");
    // Looks through the message and the fields of each record, since a secret may turn up in
    // either.
    auto logged = [&](std::string_view needle) {
        for (const auto& r : log.records()) {
            if (r.message.find(needle) != std::string::npos) return true;
            for (const auto& f : r.fields)
                if (f.value.find(needle) != std::string::npos) return true;
        }
        return false;
    };
    // Both lines travel apart from the command's answer, so they may be logged after the receipt
    // has arrived.
    EXPECT_TRUE(eventually([&] { return logged("stderr has <redacted>") && logged("log has <redacted>"); }));
    // Checked after both masked lines were seen; before that, finding nothing would prove nothing.
    EXPECT_FALSE(logged(token));
}

TEST_F(DeviceHostTest, AnAbandonedCallCancelsTheRequestAndRemovesItsInvocation) {
    install();
    trust();
    script(with(k_registers, {{"commands", {{"acme.tools.quiet", {{"hang", true}}}}}}));
    asio::cancellation_signal abandon;
    // Spawned directly instead of through invoke_async(), because the cancellation slot has to be
    // bound to the completion token.
    auto call = asio::co_spawn(core::runtime::executor(), m_host->invoke(user_call("a-1", "acme.tools.quiet")),
                               asio::bind_cancellation_slot(abandon.slot(), asio::use_future));
    ASSERT_TRUE(eventually([&] {
        auto m = methods();
        return std::find(m.begin(), m.end(), "command.invoke") != m.end();
    }));
    // The command still hangs, so this gives the generation already running and starts no other.
    auto gen = core::runtime::block_on(m_host->supervisor().ensure_active(ID));
    ASSERT_TRUE(gen);
    auto peer = std::dynamic_pointer_cast<DevicePeer>((*gen)->channel->peer());
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->caller(std::string("dinv-a-1")));
    EXPECT_EQ((*gen)->in_flight.load(), 1u);
    // Posted to the executor because asio's cancellation signals aren't thread-safe and the call
    // isn't running on the test thread.
    asio::post(core::runtime::executor(), [&] { abandon.emit(asio::cancellation_type::all); });
    EXPECT_EQ(call.wait_for(5s), std::future_status::ready);
    // Whether an abandoned call throws or returns is left open; the test is about what it leaves
    // behind.
    try {
        (void)call.get();
    } catch (...) {
    }
    // The clean-up may still be going on when the future is ready, so both the invocation and the
    // in-flight count are waited for.
    EXPECT_TRUE(eventually([&] { return !peer->caller(std::string("dinv-a-1")) && (*gen)->in_flight.load() == 0; }));
    EXPECT_TRUE(eventually([&] {
        auto m = methods();
        return std::find(m.begin(), m.end(), "$/cancel") != m.end();
    }));
    // No receipt was written.
    EXPECT_FALSE(m_host->core()->state().receipt(ID, receipt_key(user_call("a-1"))));
}

TEST_F(DeviceHostTest, TheRuntimeLivesUnderTheDeviceDirectoryWithTheBuiltInRow) {
    EXPECT_EQ(m_host->runtime()->root(), m_dir / "device-host" / "runtimes" / "node");
    ASSERT_TRUE(m_host->runtime()->platform());
    EXPECT_EQ(*m_host->runtime()->platform(), builtin_node_platform());
    EXPECT_EQ(builtin_node_platform().key, "linux-x64");
    EXPECT_EQ(builtin_node_platform().sha256.size(), 64u);
    // Building the host creates no runtime directory; installing is left to the first call that
    // needs it.
    EXPECT_FALSE(fs::exists(m_dir / "device-host" / "runtimes"));
    const auto& limits = m_host->supervisor().limits();
    // The default timing is mapped to limits apart from the fixture's, whose activation limit was
    // shortened to 2 s and is compared last.
    device::Timing defaults;
    auto expected = supervisor_limits(defaults);
    EXPECT_EQ(expected.crash_limit, 3u);
    EXPECT_EQ(expected.crash_window, 300s);
    EXPECT_EQ(expected.start_timeout, 10s);
    EXPECT_EQ(expected.stop_grace, 5s);
    EXPECT_EQ(expected.idle_timeout, 300s);
    EXPECT_EQ(expected.idle_check, 15s);
    EXPECT_EQ(limits.start_timeout, m_timing.activation_timeout);
}

// The managed state: Device::start builds the host in the program's data directory, and
// Device::shutdown blocks until the host has stopped its plugin processes.
TEST(DeviceSide, StartBuildsTheHostAndShutdownWaitsForItsProcesses) {
    test_support::TempDir dir;
    ::setenv("GW_CLIENT_DATA_DIR", dir.path().c_str(), 1);
    const fs::path data = hosts::client_data_dir();
    // The rest of the test writes below this directory, so it stops here if the variable was not
    // taken up.
    ASSERT_EQ(data, dir.path());
    auto events = std::make_shared<RecordingEvents>();
    HostSources sources;
    sources.peer.secret_values = [](std::string_view) { return std::vector<std::string>{}; };
    auto device = device::Device::start(data, data / "plugins", events, {}, sources);
    auto host = device->running();
    ASSERT_TRUE(host) << host.error();
    EXPECT_EQ((*host)->core()->root(), data / "device-host");
    EXPECT_EQ((*host)->runtime()->root(), data / "device-host" / "runtimes" / "node");
    EXPECT_TRUE((*host)->statuses().empty());
    // Starting the device side makes no plugin data; the script further down is the first file
    // there.
    EXPECT_FALSE(fs::exists(data / "device-host" / "plugin-data"));

    pack::PackageFiles files{{"dist/client.js", "export {}"}, {"bin/dev", read_file(KF_FAKE_DEVICE_PLUGIN)}};
    Json section{{"schemaVersion", 2},
                 {"id", ID},
                 {"engines", {{"api", "^1.0.0"}}},
                 {"entrypoints", {{"client", "dist/client.js"}, {"device", {{"native", {{"linux-x64", "bin/dev"}}}}}}},
                 {"platforms", {{"client", {"desktop"}}, {"device", {"linux-x64"}}}},
                 {"contributes", {{"commands", {command("run", true)}}}}};
    files["package.json"] = Json{{"name", "acme-tools"}, {"version", "1.0.0"}, {"kestrafin", section}}.dump();
    auto zip = archive::pack(files);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(plugin_assets::store::install_client_package(data / "plugins", *zip, false));
    auto p = (*host)->core()->package(ID);
    ASSERT_TRUE(p);
    ASSERT_TRUE((*host)->core()->state().set_trusted(ID, p->digest, p->disclosure));
    // Ignoring shutdown makes the plugin use up the whole exit budget, so a shutdown() that didn't
    // wait would return too early for the lower bound below.
    dir.write(std::string("device-host/plugin-data/") + ID + "/fake-device-plugin.json",
              Json{{"register", {"acme.tools.run"}}, {"ignoreShutdown", true}}.dump());
    auto receipt = core::runtime::block_on((*host)->invoke(
        DeviceCall{ID, "d-1", "acme.tools.run", Json{{"root", {{"origin", "user_admin"}}}}, std::nullopt, nullptr}));
    ASSERT_EQ(receipt.value("status", ""), "succeeded") << receipt.dump();
    int pid = Json::parse(read_file(data / "device-host" / "plugin-data" / ID / "env.json"))["pid"].get<int>();

    auto started = std::chrono::steady_clock::now();
    device->shutdown();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_TRUE(eventually([&] { return test_support::pid_ended(pid); }, 2s));

    // A device side that could not start has nothing to stop.
    dir.write("blocked", "a file");
    auto failed = device::Device::start(dir / "blocked", dir / "plugins", events);
    EXPECT_FALSE(failed->running());
    started = std::chrono::steady_clock::now();
    failed->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
    ::unsetenv("GW_CLIENT_DATA_DIR");
}

// A script entry under the managed runtime from the fake distribution host: installed by
// the first call, and without the two variables of a native entry.
TEST(DeviceHostScript, AScriptEntryRunsUnderTheRuntimeTheCallInstalls) {
    // The fake distribution stands in for the download, but running the script needs a real Node
    // program.
    if (std::string(KF_NODE).empty()) GTEST_SKIP() << "no node on this machine";
    core::log::Capture log;
    test_support::TempDir dir;
    fake_node_dist::NodeDist dist(dir / "dist");
    ::setenv("GW_NODE_DIST_BASE", dist.base().c_str(), 1);

    auto events = std::make_shared<RecordingEvents>();
    device::Timing timing;
    // A real Node process has to start here, so the limit is far above the 2 s the fixture uses
    // for the fake executable.
    timing.activation_timeout = 20s;
    timing.exit_grace = 1s;
    auto prompter = std::make_shared<device::WebviewPrompter>(events, timing);
    auto core = device::DeviceCore::open(dir / "device-host", dir / "plugins", prompter, device::main_window_emitter(events), timing);
    ASSERT_TRUE(core) << core.error();
    HostSources sources;
    // Takes the place of the built-in row, with the checksum and size of the archive that the fake
    // distribution serves.
    sources.node_platform = kestrafin_plugin_host::runtime::NodePlatform{"linux-x64", dist.sha256(), dist.size(), false};
    sources.peer.secret_values = [](std::string_view) { return std::vector<std::string>{}; };
    auto host = DeviceHost::create(*core, sources);

    Json section{{"schemaVersion", 2},
                 {"id", ID},
                 {"engines", {{"api", "^1.0.0"}}},
                 {"entrypoints", {{"client", "dist/client.js"}, {"device", "dist/device.mjs"}}},
                 {"platforms", {{"client", {"desktop"}}, {"device", {"linux-x64"}}}},
                 {"contributes", {{"commands", {command("run", true)}}}}};
    pack::PackageFiles files{{"dist/client.js", "export {}"},
                             {"dist/device.mjs", R"(
export async function activate(ctx) {
  ctx.commands.register('acme.tools.run', async (args, invocation) => ({
    packageDir: process.env.KESTRAFIN_PLUGIN_PACKAGE_DIR ?? null,
    protocol: process.env.KESTRAFIN_PLUGIN_PROTOCOL ?? null,
    invocation: invocation.invocationId,
    args,
  }));
}
)"},
                             {"package.json", Json{{"name", "acme-tools"}, {"version", "1.0.0"}, {"kestrafin", section}}.dump()}};
    auto zip = archive::pack(files);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(plugin_assets::store::install_client_package(dir / "plugins", *zip, false));
    auto p = host->core()->package(ID);
    ASSERT_TRUE(p);
    ASSERT_TRUE(host->core()->state().set_trusted(ID, p->digest, p->disclosure));

    auto receipt = core::runtime::block_on(host->invoke(
        DeviceCall{ID, "js-1", "acme.tools.run", Json{{"root", {{"origin", "user_admin"}}}}, std::nullopt, Json{{"a", 1}}}));
    EXPECT_EQ(receipt.value("status", ""), "succeeded") << receipt.dump();
    // The script turns a missing variable into null, so the nulls show that neither was set.
    // Ordered objects compare in key order: the result comes back sorted, though the script
    // returns packageDir first.
    EXPECT_EQ(receipt["result"], (Ordered{{"args", {{"a", 1}}}, {"invocation", "dinv-js-1"}, {"packageDir", nullptr},
                                          {"protocol", nullptr}}));
    bool logged = false;
    for (const auto& r : log.records())
        logged = logged || (r.message == "installing the Node runtime for device code");
    EXPECT_TRUE(logged);
    EXPECT_TRUE(host->runtime()->installed());
    // This test has no fixture, so it stops its plugin process itself before the directories go.
    core::runtime::block_on(host->shutdown());
}

// The same from a machine for a script entry: the first call installs the runtime while
// racing the machine moving, and the calls after it keep the one process.
TEST_F(DeviceHostTest, AMachinesCallInstallsTheRuntimeAndTheCallsAfterItKeepTheOneProcess) {
    if (std::string(KF_NODE).empty()) GTEST_SKIP() << "no node on this machine";
    fake_node_dist::NodeDist dist(m_dir / "dist");
    ::setenv("GW_NODE_DIST_BASE", dist.base().c_str(), 1);
    // Both the timing and the runtime row have to be in place before the host is built again, and
    // SetUp has already built one without them.
    m_timing.activation_timeout = 20s;
    HostSources sources;
    sources.node_platform = kestrafin_plugin_host::runtime::NodePlatform{"linux-x64", dist.sha256(), dist.size(), false};
    open(std::move(sources));
    Install what;
    what.script = R"(
export async function activate(ctx) {
  ctx.commands.register('acme.tools.run', async (args, invocation) => ({pid: process.pid, invocation: invocation.invocationId}));
}
)";
    install(what);
    trust();
    connect();
    auto first = invoke_async(machine_call("s-1"));
    answer(prompt(1), Answer::always);
    auto receipt = first.get();
    ASSERT_EQ(receipt.value("status", ""), "succeeded") << receipt.dump();
    EXPECT_TRUE(m_host->runtime()->installed());
    // The script reports its own pid in the result; the env.json that other tests read is written
    // by the fake executable.
    const auto pid = receipt["result"]["pid"];
    for (const char* op : {"s-2", "s-3", "s-4"}) {
        SCOPED_TRACE(op);
        auto next = invoke(machine_call(op));
        EXPECT_EQ(next.value("status", ""), "succeeded") << next.dump();
        // An equal pid shows that no call restarted the process. The grant from the first prompt
        // lets these calls through without another.
        EXPECT_EQ(next["result"], (Ordered{{"invocation", std::string("dinv-") + op}, {"pid", pid}}));
    }
    ::unsetenv("GW_NODE_DIST_BASE");
}

} // namespace
} // namespace device_host
