// The device commands of the page through the dispatcher against the real device host:
// the store in a temporary GW_CLIENT_DATA_DIR, packages installed by the package store's
// install code with the fake device plugin as their native executable, and the plugin's
// process spawned by the host's supervisor.
#include "device/commands.hpp"

#include "device/device.hpp"

#include <core/runtime.hpp>
#include <dispatch/testing/fakes.hpp>
#include <gw_plugins/archive.hpp>
#include <hosts/data_dir.hpp>
#include <plugin_assets/plugin_assets.hpp>
#include <plugin_assets/store.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using kestrafin::Reply;
namespace fs = std::filesystem;

constexpr const char* TOOLS = "acme.tools";
constexpr const char* OTHER = "acme.other";

// Polls every 10 ms. The condition is tested before the deadline, so it runs at least once, and
// one that turns true during the last sleep still counts. The limit bounds the polling, not a
// condition that blocks by itself.
bool soon(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Binary mode keeps the bytes of the executable unchanged for the package. A file that can't be
// opened reads as an empty string.
std::string whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The manifest entry of one command. The id is the plugin's id, a dot and the local name, so "run"
// of acme.tools becomes acme.tools.run, the same form a_call() builds; the title becomes "Title
// run".
Json declared(const std::string& plugin, const std::string& local, bool remote) {
    return Json{{"id", plugin + "." + local}, {"title", "Title " + local}, {"handler", "device"}, {"remoteCallable", remote}};
}

// What a test installs.
struct Package {
    std::string id = TOOLS;
    std::string version = "1.0.0";
    // Device platforms; empty: no device part at all.
    std::vector<std::string> platforms = {"linux-x64"};
    bool remote = true;  // whether "<id>.run" is callable from elsewhere
    bool script = false;  // a script entry instead of the native executable
};

// The identity of the local user: a root origin without a "source". stored() builds its receipt
// key from the same value, so both must change together.
Json user_identity() { return Json{{"root", {{"origin", "user_admin"}}}}; }

// Takes the local command name and adds the plugin's prefix: a_call(TOOLS, "op-1") asks for
// acme.tools.run. The arguments default to null, and there is no "epoch" key, which a local call
// may leave out.
Json a_call(const std::string& plugin, const std::string& op, const std::string& command = "run", Json args = nullptr) {
    return Json{{"pluginId", plugin}, {"command", plugin + "." + command}, {"args", std::move(args)},
                {"identity", user_identity()}, {"operationId", op}};
}

// Works on its own copy, so several cases can be derived from one call without changing it. An
// existing key is overwritten, a new one is added.
Json with_key(Json call, const std::string& key, Json value) {
    call[key] = std::move(value);
    return call;
}
Json with_epoch(Json call, Json epoch) { return with_key(std::move(call), "epoch", std::move(epoch)); }
Json with_null_identity(Json call) { return with_key(std::move(call), "identity", nullptr); }

// Runs the commands as the page would: a payload goes through the dispatcher to the registered
// command, and the reply lands in a recording sink. The helpers that install packages, script the
// plugin, count its frames and read the store go around the commands, so a test can compare a
// reply with what really happened.
class LiveDeviceCommands : public ::testing::Test {
protected:
    // The variable has to be set before client_data_dir() is read below, or the store would land
    // outside the temporary directory. A failed ASSERT here skips the test's body, but TearDown
    // still runs.
    void SetUp() override {
        ::setenv("GW_CLIENT_DATA_DIR", (m_temp / "data").c_str(), 1);
        // Shorter than the defaults of 10 s and 5 s, so a plugin that doesn't start or doesn't
        // stop is given up well within the 30 s that send() waits.
        m_timing.activation_timeout = 3s;
        m_timing.exit_grace = 1s;
        // The lambda holds its own reference to the counter, so it stays valid as long as the
        // clock is kept. The atomic lets a test move the time while another thread reads it.
        m_timing.transfer_clock = [ahead = m_clock_ahead] { return std::chrono::steady_clock::now() + ahead->load(); };
        device_host::HostSources sources;
        // Fixed answers in place of the real screen and secret sources, so the results don't
        // depend on the computer that runs the tests.
        sources.peer.screen_query = []() -> std::expected<bool, std::string> { return false; };
        sources.peer.secret_values = [](std::string_view) { return std::vector<std::string>{}; };
        // The device goes into the same state container the dispatcher gets below, which is where
        // the commands look it up. The plugins directory must be the one install() writes to and
        // the PluginAssets below reads.
        m_device = m_states->manage(device::Device::start(hosts::client_data_dir(), m_temp / "plugins", m_events, m_timing,
                                                          std::move(sources)));
        m_states->manage(std::make_shared<plugin_assets::PluginAssets>(m_temp / "plugins"));
        // On a failed start the error holds the reason, which the assertion prints.
        auto host = m_device->running();
        ASSERT_TRUE(host) << host.error();
        m_host = *host;
        kestrafin::CommandRegistry registry;
        ASSERT_TRUE(device::register_commands(registry));
        // The dispatcher takes over the registry, so the commands have to be registered before
        // this line.
        m_dispatcher.emplace(kestrafin::AppServices{m_events, m_states}, std::move(registry));
    }
    // The dispatcher goes first, so no further command can be sent to a device that is shutting
    // down. The variable is removed at the end to keep it from reaching later tests in the same
    // process.
    void TearDown() override {
        m_dispatcher.reset();
        m_host.reset();
        if (m_device) m_device->shutdown();
        ::unsetenv("GW_CLIENT_DATA_DIR");
    }

    // Returns without waiting for the reply, so a test can act while the call is still running.
    // `text` is the payload as raw JSON; it can hold what a parsed object can't, such as one key
    // given twice.
    std::shared_ptr<kestrafin::testing::RecordingSink> dispatch(const std::string& command, Json payload,
                                                                std::optional<std::string> text = std::nullopt) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        auto call = kestrafin::testing::make_call(command, std::move(payload), sink);
        call.text = std::move(text);
        // Covers just the acceptance of the call; a refusal by the command itself arrives through
        // the sink.
        EXPECT_TRUE(m_dispatcher->dispatch(std::move(call)));
        return sink;
    }
    // Waits up to 30 s. Without a reply it returns a refusal reading "no reply", so the caller's
    // comparison fails with a readable text instead of dereferencing nothing.
    Reply send(const std::string& command, Json payload, std::optional<std::string> text = std::nullopt) {
        auto reply = dispatch(command, std::move(payload), std::move(text))->wait(30s);
        return reply ? *reply : Reply{kestrafin::Rejection{Json("no reply")}};
    }
    // A refusal comes back as a JSON string with its text, not as an object. Looking up a key in
    // it throws, which GoogleTest reports as a failure of the test.
    static Json body(const Reply& reply) {
        auto text = kestrafin::testing::json_body(reply);
        if (!text) return Json("not a JSON body: " + kestrafin::testing::rejection_text(reply).value_or("?"));
        return Json::parse(*text);
    }
    // The placeholder matches no expected text, so a command that succeeds where a refusal is due
    // fails the comparison.
    static std::string refusal(const Reply& reply) { return kestrafin::testing::rejection_text(reply).value_or("<no refusal>"); }
    // The reply's exact bytes, for tests that care about key order or about a key being present at
    // all.
    static std::string text(const Reply& reply) { return kestrafin::testing::json_body(reply).value_or("<no body>"); }

    Reply run(const Json& call) { return send("device_command", Json{{"call", call}}); }

    // Builds a package in memory and installs it in one of three shapes: client only when there
    // are no platforms, a device script, or the fake plugin as a native executable. A failed
    // ASSERT in here leaves this helper, not the test that called it.
    void install(const Package& what = {}) {
        // "quiet" is always callable from elsewhere, while "run" follows `remote`; changing that
        // flag is how a test gets an update with a different disclosure.
        Json commands = Json::array({declared(what.id, "run", what.remote), declared(what.id, "quiet", true)});
        Json section{{"schemaVersion", 2},
                     {"id", what.id},
                     {"engines", {{"api", "^1.0.0"}}},
                     {"contributes", {{"commands", commands}}}};
        // Each of the three shapes names this client file as an entry point, so it is packed in
        // all of them.
        pack::PackageFiles files{{"dist/client.js", "export {}"}};
        if (what.platforms.empty()) {
            section["platforms"] = {{"client", {"desktop"}}};
            section["entrypoints"] = {{"client", "dist/client.js"}};
            // The declared commands have the "device" handler, so a package without a device part
            // drops them.
            section["contributes"] = Json::object();
        } else if (what.script) {
            section["platforms"] = {{"client", {"desktop"}}, {"device", what.platforms}};
            section["entrypoints"] = {{"client", "dist/client.js"}, {"device", "dist/device.mjs"}};
            files["dist/device.mjs"] = "export {}";
        } else {
            Json native = Json::object();
            // Every listed platform points at the same file, so one copy of the executable serves
            // them all.
            for (const auto& p : what.platforms) native[p] = "bin/dev";
            section["platforms"] = {{"client", {"desktop"}}, {"device", what.platforms}};
            section["entrypoints"] = {{"client", "dist/client.js"}, {"device", {{"native", native}}}};
            files["bin/dev"] = whole_file(KF_FAKE_DEVICE_PLUGIN);
        }
        // Written once the section is complete, because dump() takes a snapshot and later changes
        // to it wouldn't reach the package.
        files["package.json"] = Json{{"name", what.id}, {"version", what.version}, {"kestrafin", section}}.dump();
        auto zip = archive::pack(files);
        ASSERT_TRUE(zip) << zip.error().message;
        auto installed = plugin_assets::store::install_client_package(m_temp / "plugins", *zip, false);
        ASSERT_TRUE(installed) << installed.error();
    }
    // The package as the host resolves it now, with its current digest and disclosure. If that
    // fails, the failure is recorded and an empty package lets the test go on to its own checks.
    device::DevicePackage package(const std::string& id = TOOLS) {
        auto p = m_host->core()->package(id);
        EXPECT_TRUE(p) << p.error().message;
        return p ? *p : device::DevicePackage{};
    }
    // Trusts the installed package through the command, as the page does after the review.
    void trust(const std::string& id = TOOLS) {
        // The digest is looked up anew on each call, so after a second install() this trusts the
        // new package and not the earlier one.
        EXPECT_EQ(text(send("device_trust", {{"pluginId", id}, {"digest", package(id).digest}})), "null");
    }

    // Holds both the script the fake plugin is given and the record of the frames it got.
    fs::path plugin_data(const std::string& id = TOOLS) const {
        return m_temp / "data" / "device-host" / "plugin-data" / id;
    }
    // Creates the directory first, since the plugin may not have run yet, and replaces an earlier
    // script. The tests write it before the plugin's first run.
    void script(const Json& s, const std::string& id = TOOLS) {
        fs::create_directories(plugin_data(id));
        std::ofstream(plugin_data(id) / "fake-device-plugin.json") << s.dump();
    }
    // Adds 1 for each recorded frame whose method is "command.invoke" and 0 for other frames, so
    // the start-up exchange isn't counted. It gives 0 while the file doesn't exist. This is how
    // tests prove that a call did or didn't reach the plugin.
    std::size_t invokes(const std::string& id = TOOLS) const {
        std::size_t n = 0;
        std::ifstream in(plugin_data(id) / "frames.jsonl");
        for (std::string line; std::getline(in, line);) n += Json::parse(line).value("method", "") == "command.invoke";
        return n;
    }
    // Empty when the host has no entry for the plugin, which differs from an entry in the state
    // "dormant".
    std::optional<gw_protocol::PluginProcessStatus> process(const std::string& id = TOOLS) const {
        for (auto& s : m_host->statuses())
            if (s.plugin_id == id) return s;
        return std::nullopt;
    }
    // Reads the row through a read-only connection of its own, to see what is really in the
    // database file and not what the host reports. An empty string stands for no row, and also for
    // a database that couldn't be read.
    std::string stored_items(const std::string& id) const {
        sqlite3* db = nullptr;
        std::string items;
        auto path = m_temp / "data" / "device-host" / "device.sqlite";
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT items FROM trust WHERE plugin_id = ?", -1, &st, nullptr) == SQLITE_OK) {
                sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                // SQLite owns the text and frees it with the statement, so it is copied into the
                // string before the finalize below.
                if (sqlite3_step(st) == SQLITE_ROW) items = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            }
            // Accepts the null statement a failed prepare leaves. It has to come before the close,
            // because sqlite3_close refuses a connection that still has open statements.
            sqlite3_finalize(st);
        }
        // Outside the check above because SQLite usually hands out a handle even when opening
        // fails, and that one must be closed too.
        sqlite3_close(db);
        return items;
    }
    device::DeviceState& store() { return m_host->core()->state(); }
    // The receipt stored for a local caller's operation.
    std::optional<nlohmann::ordered_json> stored(const std::string& op, const std::string& id = TOOLS) {
        // The host's own receipt_key computes the key, so the lookup follows its scheme. The
        // arguments can stay null: a replay with other arguments finds the same receipt, as the
        // replay test shows.
        device::DeviceCall call{id, op, id + ".run", user_identity(), std::nullopt, nullptr};
        return store().receipt(id, device_host::receipt_key(call));
    }

    // Declared first and so destroyed last: the device and the host are gone before their
    // directory is.
    test_support::TempDir m_temp;
    device::Timing m_timing;
    // How far the attachment table's clock runs ahead of the steady clock.
    std::shared_ptr<std::atomic<std::chrono::milliseconds>> m_clock_ahead =
        std::make_shared<std::atomic<std::chrono::milliseconds>>(std::chrono::milliseconds(0));
    std::shared_ptr<kestrafin::testing::MapStates> m_states = std::make_shared<kestrafin::testing::MapStates>();
    std::shared_ptr<kestrafin::testing::RecordingEvents> m_events = std::make_shared<kestrafin::testing::RecordingEvents>();
    std::shared_ptr<device::Device> m_device;
    std::shared_ptr<device_host::DeviceHost> m_host;
    // Optional because it can be built only once SetUp has filled the registry, and because
    // TearDown must drop it before the device shuts down.
    std::optional<kestrafin::Dispatcher> m_dispatcher;
};

// A script that makes the fake plugin register both commands that install() declares.
Json registers(const std::string& id = TOOLS) { return Json{{"register", {id + ".run", id + ".quiet"}}}; }

// Tries the limit of 200 from both sides: 200 bytes run, 201 are refused, and a text of 100
// characters is refused because its bytes are what counts. An id that is refused leaves no receipt
// behind.
TEST_F(LiveDeviceCommands, OperationIdsAreCountedInBytesAndOnlyRunsAreStored) {
    install();
    trust();
    script(registers());
    struct Case {
        std::string op;
        bool runs;
    };
    // The euro sign takes three bytes in UTF-8, so the 100 signs make 300 bytes. Counted as
    // characters they would pass.
    std::string euro;
    for (int i = 0; i < 100; ++i) euro += "\u20ac";
    for (const Case& c : {Case{std::string(200, 'a'), true}, Case{std::string(201, 'b'), false}, Case{euro, false}}) {
        SCOPED_TRACE(c.op.size());
        Json receipt = body(run(a_call(TOOLS, c.op)));
        EXPECT_EQ(receipt["operationId"], c.op);
        if (c.runs) {
            EXPECT_EQ(receipt["status"], "succeeded") << receipt;
            EXPECT_TRUE(stored(c.op));
        } else {
            // Json sorts its keys, so the two dumps can be compared as text whatever order the
            // reply used.
            const Json expected = {{"error", {{"code", "InvalidArgument"},
                                              {"message", "operationId must be 1..=200 characters"},
                                              {"retryable", false}}},
                                   {"operationId", c.op},
                                   {"status", "failed"}};
            EXPECT_EQ(receipt.dump(), expected.dump());
            EXPECT_FALSE(stored(c.op));
        }
    }
    // Of the three calls, the one with 200 bytes reached the plugin.
    EXPECT_EQ(invokes(), 1u);
}

// The operation id alone decides a replay within one caller and plugin. The count at the end shows
// that the second answer came from the store, since the plugin would have echoed n as 2.
TEST_F(LiveDeviceCommands, AReplayAnswersTheStoredReceiptWithoutASecondInvoke) {
    install();
    trust();
    script(registers());
    auto first = text(run(a_call(TOOLS, "op-1", "run", Json{{"n", 1}})));
    EXPECT_EQ(first, R"({"operationId":"op-1","result":{"args":{"n":1},"command":"acme.tools.run"},"status":"succeeded"})");
    // Other arguments, the same operation: the first receipt, and nothing runs.
    EXPECT_EQ(text(run(a_call(TOOLS, "op-1", "run", Json{{"n", 2}}))), first);
    EXPECT_EQ(invokes(), 1u);
}

// If the refusal were stored as the operation's receipt, the second call would get "turned off"
// again and the plugin would see no invoke. The same id therefore has to run once the plugin is
// on.
TEST_F(LiveDeviceCommands, ARefusalIsNotStoredAndRunsOnceThePluginIsOnAgain) {
    install();
    trust();
    script(registers());
    EXPECT_EQ(text(send("device_set_enabled", {{"pluginId", TOOLS}, {"enabled", false}})), "null");
    Json refused = body(run(a_call(TOOLS, "op-off")));
    EXPECT_EQ(refused["status"], "failed");
    EXPECT_EQ(refused["error"]["message"], "acme.tools is turned off on this computer") << refused;
    EXPECT_EQ(text(send("device_set_enabled", {{"pluginId", TOOLS}, {"enabled", true}})), "null");
    Json ran = body(run(a_call(TOOLS, "op-off")));
    EXPECT_EQ(ran["status"], "succeeded") << ran;
    EXPECT_EQ(invokes(), 1u);
}

// The operation id is the same but the plugins differ, so neither receipt may answer for the
// other. Each result names its own command, and each plugin records one invoke.
TEST_F(LiveDeviceCommands, OneOperationIdUnderTwoPluginsRunsInEach) {
    install();
    install(Package{.id = OTHER});
    trust(TOOLS);
    trust(OTHER);
    script(registers(TOOLS), TOOLS);
    script(registers(OTHER), OTHER);
    EXPECT_EQ(body(run(a_call(TOOLS, "shared")))["result"]["command"], "acme.tools.run");
    EXPECT_EQ(body(run(a_call(OTHER, "shared")))["result"]["command"], "acme.other.run");
    EXPECT_EQ(invokes(TOOLS), 1u);
    EXPECT_EQ(invokes(OTHER), 1u);
}

// Compares the raw text on purpose: looking up a missing key in a Json object also yields null, so
// a reply that lost "result" would pass a check by key.
TEST_F(LiveDeviceCommands, ANullResultIsKeptAsNull) {
    install();
    trust();
    script(Json{{"register", {"acme.tools.run", "acme.tools.quiet"}}, {"commands", {{"acme.tools.quiet", {{"result", nullptr}}}}}});
    EXPECT_EQ(text(run(a_call(TOOLS, "op-null", "quiet"))), R"({"operationId":"op-null","result":null,"status":"succeeded"})");
}

// Uses a plugin that isn't installed. A call that can be read then ends in a "not installed"
// receipt, and one that can't is refused before that, so no package or process is needed to tell
// the two apart.
TEST_F(LiveDeviceCommands, TheCallIsReadStrictly) {
    const std::string prefix = "invalid args `call` for command `device_command`: ";
    Json full = a_call("acme.none", "op-r");
    Json no_identity = full;
    no_identity.erase("identity");
    struct Case {
        std::string name;
        Json call;
        std::string refusal;  // empty: read, and answered with a receipt
    };
    // A call may also be an array, in the order plugin id, command, arguments, identity, operation
    // id, epoch. Four values lack the operation id and are refused; five are enough, since the
    // epoch may be absent; six are complete; seven are too many. The identity has to be given but
    // may be null.
    const std::vector<Case> cases = {
        {"identity missing", no_identity, "missing field `identity`"},
        {"identity null", with_null_identity(full), ""},
        {"epoch -1", with_epoch(full, -1), "invalid value: integer `-1`, expected u64"},
        {"epoch 1.5", with_epoch(full, 1.5), "invalid type: floating point `1.5`, expected u64"},
        {"epoch null", with_epoch(full, nullptr), ""},
        {"four values", Json::array({"acme.none", "acme.none.run", nullptr, nullptr}),
         "invalid length 4, expected struct DeviceCall with 6 elements"},
        {"five values", Json::array({"acme.none", "acme.none.run", nullptr, user_identity(), "op-r"}), ""},
        {"six values", Json::array({"acme.none", "acme.none.run", nullptr, user_identity(), "op-r", 3}), ""},
        {"seven values", Json::array({"acme.none", "acme.none.run", nullptr, user_identity(), "op-r", 3, 4}),
         "invalid length 7, expected fewer elements in array"},
        {"operation id a number", with_key(full, "operationId", 5), "invalid type: integer `5`, expected a string"},
        {"not a record", Json("call"), "invalid type: string \"call\", expected struct DeviceCall"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = run(c.call);
        // An accepted call still answers "failed" here, but inside a receipt; a refusal has no
        // receipt at all.
        if (c.refusal.empty()) {
            Json receipt = body(reply);
            EXPECT_EQ(receipt["status"], "failed") << receipt;
            EXPECT_EQ(receipt["error"]["message"], "acme.none is not installed on this computer") << receipt;
        } else {
            EXPECT_EQ(refusal(reply), prefix + c.refusal);
        }
    }
    // A key given twice, as the page wrote it.
    auto twice = send("device_command", Json{{"call", full}},
                      R"({"call":{"pluginId":"a","pluginId":"b","command":"c","identity":null,"operationId":"o"}})");
    EXPECT_EQ(refusal(twice), prefix + "duplicate field `pluginId`");
    // A payload without "call" gets the same prefix as one that can't be read.
    EXPECT_EQ(refusal(send("device_command", Json::object())),
              prefix + "command device_command missing required key call");
}

TEST_F(LiveDeviceCommands, AStoredReceiptAnswersOnlyItsCallersScope) {
    install();
    trust();
    script(registers());
    EXPECT_EQ(body(run(a_call(TOOLS, "op-scope")))["status"], "succeeded");
    // The same operation id from a machine is its own operation: it is checked (and
    // refused here, its machine is not connected) instead of answered from the local one.
    Json remote = a_call(TOOLS, "op-scope");
    // The "source" makes this a call from the machine gw-1, and such a call carries the epoch of
    // its connection. The test reports no connection for gw-1, so the call can't get through.
    remote["identity"] = Json{{"root", {{"origin", "agent"}, {"agentId", "a1"}}}, {"source", {{"gateway", "gw-1"}}}};
    remote["epoch"] = 4;
    Json receipt = body(run(remote));
    EXPECT_EQ(receipt["status"], "failed") << receipt;
    // A receipt taken from the local caller's operation would bring its result along.
    EXPECT_FALSE(receipt.contains("result")) << receipt;
    EXPECT_EQ(invokes(), 1u);
}

// A request that is too long has to fail before it is sent, and without using up its operation id,
// so that a smaller request under the same id can still run.
TEST_F(LiveDeviceCommands, ARequestOverTheFrameLimitIsNeverSentAndNotStored) {
    install();
    trust();
    script(registers());
    // The argument alone fills the limit of 1,048,576 bytes, and the JSON around it takes the
    // request over.
    Json big = a_call(TOOLS, "op-big", "run", std::string(1'048'576, 'x'));
    Json receipt = body(run(big));
    // Cut to 300 characters, so a failure doesn't print a megabyte of arguments.
    EXPECT_EQ(receipt["status"], "failed") << receipt.dump().substr(0, 300);
    EXPECT_EQ(receipt["error"], (Json{{"code", "InvalidArgument"},
                                      {"message", "command.invoke: request exceeds the 1048576-byte frame limit"},
                                      {"retryable", false}}));
    EXPECT_FALSE(stored("op-big"));
    // The same operation id with arguments that fit runs.
    EXPECT_EQ(body(run(a_call(TOOLS, "op-big")))["status"], "succeeded");
    EXPECT_EQ(invokes(), 1u);
}

// ---------------------------------------------------------------------------------------
// device_status

TEST_F(LiveDeviceCommands, StatusWithoutADevicePackageStillReportsTheRuntime) {
    // No platforms means a client-only package, which must show up neither under "plugins" nor
    // under "unavailable".
    install(Package{.id = "acme.plain", .platforms = {}});
    auto reply = send("device_status", Json::object());
    Json status = body(reply);
    EXPECT_EQ(status["plugins"], Json::array()) << status;
    EXPECT_EQ(status["unavailable"], Json::array());
    // Checks the shape and not the value, because whether a runtime is installed depends on the
    // computer.
    EXPECT_TRUE(status["runtime"].is_object()) << status;
    EXPECT_TRUE(status["runtime"].contains("installed")) << status;
    EXPECT_EQ(status["platform"], "linux-x64");
    EXPECT_EQ(status["supported"], true);
    EXPECT_EQ(status["deviceId"], store().device_id());
    // The keys read in byte order.
    EXPECT_TRUE(text(reply).starts_with(R"({"deviceId":)")) << text(reply);
    // Fixes the order of neighbouring keys as well as the empty list, which a comparison of parsed
    // objects wouldn't notice.
    EXPECT_NE(text(reply).find(R"("platform":"linux-x64","plugins":[],"runtime":{)"), std::string::npos) << text(reply);
}

// Follows one plugin from freshly installed, with nothing trusted, granted or running, to trusted,
// granted and active, and checks that a package for another platform is listed apart with its
// reason.
TEST_F(LiveDeviceCommands, StatusListsDevicePluginsAndThoseThisComputerCannotRun) {
    install();
    install(Package{.id = "acme.mac", .platforms = {"macos-arm64"}, .script = true});
    Json status = body(send("device_status", Json::object()));
    EXPECT_EQ(status["unavailable"],
              (Json::array({{{"pluginId", "acme.mac"}, {"reason", "acme.mac's device part doesn't support linux-x64"}}})));
    // Stops the test here if the list isn't exactly one long, since the next line reads its first
    // element.
    ASSERT_EQ(status["plugins"].size(), 1u) << status;
    Json plugin = status["plugins"][0];
    auto p = package();
    EXPECT_EQ(plugin["pluginId"], TOOLS);
    EXPECT_EQ(plugin["version"], "1.0.0");
    EXPECT_EQ(plugin["digest"], p.digest);
    EXPECT_EQ(plugin["trusted"], false);
    // Before any trust, what still needs the user's consent is the whole disclosure; after it, the
    // list is empty.
    EXPECT_EQ(plugin["needsTrust"], Json(p.disclosure));
    EXPECT_EQ(plugin["disclosure"], Json(p.disclosure));
    EXPECT_EQ(plugin["enabled"], true);
    EXPECT_EQ(plugin["commands"],
              (Json::array({{{"id", "acme.tools.run"}, {"remoteCallable", true}, {"title", "Title run"}},
                            {{"id", "acme.tools.quiet"}, {"remoteCallable", true}, {"title", "Title quiet"}}})));
    EXPECT_EQ(plugin["grants"], Json::array());
    // No process exists until a call needs one, and asking for the status doesn't start it.
    EXPECT_EQ(plugin["process"], nullptr);

    // Trusted, with a grant, after a first run.
    trust();
    ASSERT_TRUE(store().grant_add(TOOLS, "gw-1", "ws-1", "acme.tools.run", p.digest));
    script(registers());
    // This run starts the plugin's process, which the "process" checks below rely on.
    ASSERT_EQ(body(run(a_call(TOOLS, "op-st")))["status"], "succeeded");
    plugin = body(send("device_status", Json::object()))["plugins"][0];
    EXPECT_EQ(plugin["trusted"], true);
    EXPECT_EQ(plugin["needsTrust"], Json::array());
    ASSERT_EQ(plugin["grants"].size(), 1u) << plugin;
    EXPECT_EQ(plugin["grants"][0]["gateway"], "gw-1");
    EXPECT_EQ(plugin["grants"][0]["workspace"], "ws-1");
    EXPECT_EQ(plugin["grants"][0]["command"], "acme.tools.run");
    // The time and the process id differ from run to run, so just their types are checked.
    EXPECT_TRUE(plugin["grants"][0]["createdAtMs"].is_number_integer());
    ASSERT_TRUE(plugin["process"].is_object()) << plugin;
    EXPECT_EQ(plugin["process"]["plugin_id"], TOOLS);
    EXPECT_EQ(plugin["process"]["state"], "active");
    EXPECT_TRUE(plugin["process"]["pid"].is_number_unsigned()) << plugin;
}

// ---------------------------------------------------------------------------------------
// device_trust, device_untrust, device_set_enabled, device_grants_clear

TEST_F(LiveDeviceCommands, TrustNeedsTheInstalledDigestExactly) {
    install();
    auto p = package();
    std::string upper = p.digest;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Without a letter in the digest both texts would be equal, and the case check below would
    // prove nothing.
    ASSERT_NE(upper, p.digest);
    EXPECT_EQ(refusal(send("device_trust", {{"pluginId", TOOLS}, {"digest", upper}})),
              "acme.tools " + upper + " is not the installed package");
    // The added space is kept in the message, which is why two spaces follow the plugin's id.
    EXPECT_EQ(refusal(send("device_trust", {{"pluginId", TOOLS}, {"digest", " " + p.digest}})),
              "acme.tools  " + p.digest + " is not the installed package");
    EXPECT_EQ(refusal(send("device_trust", {{"pluginId", "acme.none"}, {"digest", p.digest}})),
              "acme.none is not installed on this computer");
    // Checked after three refusals, through the host's store as well as in the database file.
    EXPECT_EQ(store().trusted_digest(TOOLS), std::nullopt);
    EXPECT_EQ(stored_items(TOOLS), "");
    EXPECT_EQ(refusal(send("device_trust", {{"pluginId", TOOLS}})),
              "invalid args `digest` for command `device_trust`: command device_trust missing required key digest");
    EXPECT_EQ(refusal(send("device_set_enabled", {{"pluginId", TOOLS}, {"enabled", "no"}})),
              "invalid args `enabled` for command `device_set_enabled`: invalid type: string \"no\", expected a boolean");
}

// Grants and the clipboard permission belong to a digest. Trusting the same digest again keeps
// them; trusting a new one drops those of the old digest and keeps those already given under the
// new one.
TEST_F(LiveDeviceCommands, TrustStoresTheInstalledItemsAndKeepsOnlyThisDigestsGrants) {
    install();
    auto first = package();
    trust();
    EXPECT_EQ(store().trusted_digest(TOOLS), first.digest);
    EXPECT_EQ(Json::parse(stored_items(TOOLS)), Json(first.disclosure));
    ASSERT_TRUE(store().grant_add(TOOLS, "gw-1", "", "acme.tools.run", first.digest));
    ASSERT_TRUE(store().allow_clipboard(TOOLS, first.digest));
    // The same package again keeps what the user allowed.
    trust();
    EXPECT_EQ(store().grants(TOOLS).size(), 1u);
    EXPECT_TRUE(store().clipboard_allowed(TOOLS, first.digest));

    // An update that discloses more: the old grants go, those given under the new digest stay.
    install(Package{.version = "2.0.0", .remote = false});
    auto second = package();
    // Both must differ, or the update would look like the same package and the checks below would
    // say nothing.
    ASSERT_NE(second.digest, first.digest);
    ASSERT_NE(second.disclosure, first.disclosure);
    // Given before the trust below, to show that trusting removes grants by their digest and not
    // all of them. It names "quiet" because this version no longer lets "run" be called from
    // elsewhere.
    ASSERT_TRUE(store().grant_add(TOOLS, "gw-2", "", "acme.tools.quiet", second.digest));
    trust();
    EXPECT_EQ(store().trusted_digest(TOOLS), second.digest);
    EXPECT_EQ(Json::parse(stored_items(TOOLS)), Json(second.disclosure));
    auto grants = store().grants(TOOLS);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0]["gateway"], "gw-2");
    EXPECT_FALSE(store().clipboard_allowed(TOOLS, first.digest));
}

// Goes through the two ways to withdraw consent. Clearing grants also takes the clipboard
// permission but leaves trust; untrusting takes trust and grants. Neither touches the on/off flag.
TEST_F(LiveDeviceCommands, UntrustAndGrantsClearRemoveWhatTheyShould) {
    install();
    auto p = package();
    trust();
    ASSERT_TRUE(store().grant_add(TOOLS, "gw-1", "", "acme.tools.run", p.digest));
    ASSERT_TRUE(store().allow_clipboard(TOOLS, p.digest));
    // Off is not the default, so finding it off later shows that the flag was really kept.
    EXPECT_EQ(text(send("device_set_enabled", {{"pluginId", TOOLS}, {"enabled", false}})), "null");
    // Clearing grants keeps trust and the flag.
    EXPECT_EQ(text(send("device_grants_clear", {{"pluginId", TOOLS}})), "null");
    EXPECT_TRUE(store().grants(TOOLS).empty());
    EXPECT_FALSE(store().clipboard_allowed(TOOLS, p.digest));
    EXPECT_EQ(store().trusted_digest(TOOLS), p.digest);
    EXPECT_EQ(store().enabled(TOOLS), false);
    // Untrust removes trust and grants; the flag stays; trusting again brings no grant back.
    ASSERT_TRUE(store().grant_add(TOOLS, "gw-1", "", "acme.tools.run", p.digest));
    EXPECT_EQ(text(send("device_untrust", {{"pluginId", TOOLS}})), "null");
    EXPECT_EQ(store().trusted_digest(TOOLS), std::nullopt);
    trust();
    // Trusting an unchanged digest keeps its grants, so an empty list here means that untrusting
    // deleted them and didn't merely hide them.
    EXPECT_TRUE(store().grants(TOOLS).empty());
    EXPECT_EQ(store().enabled(TOOLS), false);
    // Nothing to delete is success.
    EXPECT_EQ(text(send("device_untrust", {{"pluginId", "acme.none"}})), "null");
    EXPECT_EQ(text(send("device_grants_clear", {{"pluginId", "acme.none"}})), "null");
}

TEST_F(LiveDeviceCommands, TurningOffFailsTheCallInFlightAndTurningOnLeavesTheProcessAlone) {
    install();
    trust();
    script(Json{{"register", {"acme.tools.run", "acme.tools.quiet"}}, {"commands", {{"acme.tools.quiet", {{"hang", true}}}}}});
    // Starts the process, so its id is known, and counts as the first invoke; the hanging call
    // below is the second.
    ASSERT_EQ(body(run(a_call(TOOLS, "op-warm")))["status"], "succeeded");
    auto before = process();
    ASSERT_TRUE(before && before->pid);
    // On while running: the same process goes on.
    EXPECT_EQ(text(send("device_set_enabled", {{"pluginId", TOOLS}, {"enabled", true}})), "null");
    auto still = process();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->state, "active");
    EXPECT_EQ(still->pid, before->pid);
    // Signal 0 sends nothing and only checks that the process exists.
    EXPECT_EQ(::kill(static_cast<pid_t>(*before->pid), 0), 0);

    // Uses dispatch() because send() would block on a reply that comes only after the plugin is
    // turned off.
    auto hanging = dispatch("device_command", Json{{"call", a_call(TOOLS, "op-hang", "quiet")}});
    // Waits until the invoke has reached the plugin. Turned off any earlier, the call could be
    // refused like a new one instead of failing in flight.
    ASSERT_TRUE(soon([&] { return invokes() == 2; }));
    EXPECT_EQ(text(send("device_set_enabled", {{"pluginId", TOOLS}, {"enabled", false}})), "null");
    auto reply = hanging->wait(10s);
    ASSERT_TRUE(reply);
    Json receipt = body(*reply);
    // "unknown" and not "failed": the plugin already had the command, so the host can't say
    // whether it took effect.
    EXPECT_EQ(receipt["status"], "unknown") << receipt;
    EXPECT_EQ(receipt["error"]["message"], "plugin acme.tools was disabled") << receipt;
    auto after = process();
    ASSERT_TRUE(after);
    // The plugin keeps its entry after the stop; only the process is gone.
    EXPECT_EQ(after->state, "dormant");
    // Off again: null, and the stop runs again on a dormant slot.
    EXPECT_EQ(text(send("device_set_enabled", {{"pluginId", TOOLS}, {"enabled", false}})), "null");
    // A new operation is refused now.
    EXPECT_EQ(body(run(a_call(TOOLS, "op-new")))["error"]["message"], "acme.tools is turned off on this computer");
}

// The store has to be written before the process is stopped. In the other order a failed write
// would leave the plugin stopped while still stored as on; an unchanged process id after both
// failures shows the order holds.
TEST_F(LiveDeviceCommands, AStoreThatFailsStopsNothing) {
    install();
    trust();
    script(registers());
    ASSERT_EQ(body(run(a_call(TOOLS, "op-lock")))["status"], "succeeded");
    auto before = process();
    ASSERT_TRUE(before && before->pid);
    // A second connection holds the database locked past the store's busy timeout.
    sqlite3* db = nullptr;
    auto path = m_temp / "data" / "device-host" / "device.sqlite";
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // An exclusive transaction keeps other connections from writing until the rollback below.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Both refusals are kept and compared after the rollback, so the lock is gone before the test
    // uses the store again.
    auto off = refusal(send("device_set_enabled", {{"pluginId", TOOLS}, {"enabled", false}}));
    auto untrusted = refusal(send("device_untrust", {{"pluginId", TOOLS}}));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_TRUE(off.starts_with("device state: ")) << off;
    EXPECT_TRUE(untrusted.starts_with("device state: ")) << untrusted;
    auto after = process();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, "active");
    EXPECT_EQ(after->pid, before->pid);
    EXPECT_EQ(store().enabled(TOOLS), true);
    // A new operation id, since "op-lock" would be answered from its stored receipt without
    // needing trust or a process.
    EXPECT_EQ(body(run(a_call(TOOLS, "op-after")))["status"], "succeeded");
}

// ---------------------------------------------------------------------------------------
// device_transfer_take

TEST_F(LiveDeviceCommands, AnAttachmentIsTakenOnceAndAnUnknownIdLeavesTheOthers) {
    // The eight signature bytes of a PNG file and six more, 14 in all, which Base64 turns into 20
    // characters with one "=" at the end.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    auto& transfers = m_host->core()->transfers();
    ASSERT_TRUE(transfers.hold(device::Offer{"t-1", TOOLS, "shot.png", "image/png", png.size(), {}, {}}, png));
    ASSERT_TRUE(transfers.hold(device::Offer{"t-2", TOOLS, "other.png", "image/png", png.size(), {}, {}}, png));
    EXPECT_EQ(refusal(send("device_transfer_take", {{"id", "t-unknown"}})), "that attachment is gone");
    // Compared as text because the keys keep this order and aren't sorted as in device_status.
    EXPECT_EQ(text(send("device_transfer_take", {{"id", "t-1"}})),
              R"({"name":"shot.png","media_type":"image/png","base64":"iVBORw0KGgpwaXhlbHM="})");
    // The first take removed the entry, so a repeated one gets the same answer as an unknown id.
    EXPECT_EQ(refusal(send("device_transfer_take", {{"id", "t-1"}})), "that attachment is gone");
    EXPECT_EQ(body(send("device_transfer_take", {{"id", "t-2"}}))["name"], "other.png");
    // "transferId" is the key in the offer's payload, but the command's argument is "id".
    EXPECT_EQ(refusal(send("device_transfer_take", {{"transferId", "t-2"}})),
              "invalid args `id` for command `device_transfer_take`: command device_transfer_take missing required key id");
}

TEST_F(LiveDeviceCommands, AnAttachmentIsHeldForTenMinutesOnTheTablesClock) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    auto& transfers = m_host->core()->transfers();
    // A lambda without a result, as ASSERT_TRUE needs to be able to return from it. The entry's
    // age counts from the table's clock at this moment.
    auto hold = [&](const char* id) {
        ASSERT_TRUE(transfers.hold(device::Offer{id, TOOLS, "shot.png", "image/png", png.size(), {}, {}}, png));
    };
    // Held with the clock 0 s ahead and taken with it 599 s ahead, which leaves just under a
    // second for the real time between the two.
    hold("t-599");
    *m_clock_ahead = 599s;
    EXPECT_EQ(body(send("device_transfer_take", {{"id", "t-599"}}))["name"], "shot.png");
    // Held at 599 s ahead and asked for at 1199 s. The age is 600 s plus the real time in between,
    // so the lifetime is over.
    hold("t-600");
    *m_clock_ahead = 599s + 600s;
    EXPECT_EQ(refusal(send("device_transfer_take", {{"id", "t-600"}})), "that attachment is gone");
}

// ---------------------------------------------------------------------------------------
// Without a host

class DeviceCommandsWithoutAHost : public ::testing::Test {
protected:
    // Builds a registry and a dispatcher for each call, so calls share nothing but the state
    // container and the events. The dispatcher lives until the wait is over.
    Reply send(const std::string& command, Json payload) {
        kestrafin::CommandRegistry registry;
        EXPECT_TRUE(device::register_commands(registry));
        kestrafin::Dispatcher dispatcher(kestrafin::AppServices{m_events, m_states}, std::move(registry));
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        EXPECT_TRUE(dispatcher.dispatch(kestrafin::testing::make_call(command, std::move(payload), sink)));
        auto reply = sink->wait(10s);
        return reply ? *reply : Reply{kestrafin::Rejection{Json("no reply")}};
    }
    // The arguments are complete and of the right types, so a refusal can come only from the
    // absent host and not from reading them. device_status is checked apart because it answers
    // with a body instead of a refusal.
    void expect_every_command_says(const std::string& reason) {
        const std::vector<std::pair<std::string, Json>> calls = {
            {"device_command", {{"call", a_call(TOOLS, "op-1")}}},
            {"device_transfer_take", {{"id", "t-1"}}},
            {"device_trust", {{"pluginId", TOOLS}, {"digest", "d"}}},
            {"device_untrust", {{"pluginId", TOOLS}}},
            {"device_set_enabled", {{"pluginId", TOOLS}, {"enabled", false}}},
            {"device_grants_clear", {{"pluginId", TOOLS}}},
        };
        for (const auto& [command, args] : calls) {
            SCOPED_TRACE(command);
            EXPECT_EQ(kestrafin::testing::rejection_text(send(command, args)), reason);
        }
        EXPECT_EQ(kestrafin::testing::json_body(send("device_status", Json::object())),
                  Json({{"reason", reason}, {"supported", false}}).dump());
    }

    test_support::TempDir m_temp;
    std::shared_ptr<kestrafin::testing::MapStates> m_states = std::make_shared<kestrafin::testing::MapStates>();
    std::shared_ptr<kestrafin::testing::RecordingEvents> m_events = std::make_shared<kestrafin::testing::RecordingEvents>();
};

TEST_F(DeviceCommandsWithoutAHost, EveryCommandGivesTheStartUpText) {
    // A plain file where the host's directory belongs, so the store can't be opened and the start
    // fails with a reason.
    m_temp.write("data/device-host", "a file, not a directory");
    // No timing or sources are passed, since no plugin gets to run. The failure is kept in the
    // device and not thrown, so the commands can repeat it.
    auto device = m_states->manage(device::Device::start(m_temp / "data", m_temp / "plugins", m_events));
    ASSERT_TRUE(device->error());
    EXPECT_TRUE(device->error()->starts_with("device state: ")) << *device->error();
    expect_every_command_says(*device->error());
    // The failed start must leave the file in its way as it was.
    EXPECT_EQ(test_support::TempDir::read(m_temp / "data/device-host"), "a file, not a directory");
}

TEST_F(DeviceCommandsWithoutAHost, ADeviceSideWithoutReasonSaysTheHostIsNotRunning) {
    // A device that was never started has neither a host nor an error, so the commands fall back
    // to their fixed text.
    m_states->manage(std::make_shared<device::Device>());
    expect_every_command_says("the device host isn't running");
}

} // namespace
