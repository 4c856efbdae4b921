// Device code's requests through the real host and channel: the fake device plugin sends
// them during a call (or while it activates, outside any call) and reports the answers and
// error frames. Storage lives in the device store, secrets in the program's secret store
// under a temporary GW_CLIENT_DATA_DIR with the fake keyring on a private session bus, and
// "process.run" runs real programs (sh, coreutils, scripts standing in for gh and glab).
#include "platform/device_host/broker.hpp"
#include "platform/device_host/host.hpp"

#include <client_request/secrets.hpp>
#include <core/log.hpp>
#include <core/runtime.hpp>
#include <dispatch/testing/fakes.hpp>
#include <fake_session_bus/session_bus.hpp>
#include <gw_plugins/archive.hpp>
#include <plugin_assets/store.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/other_process.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace device_host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The commands the tests call are this id with ".run" or ".remote" added.
constexpr const char* BROKER_PLUGIN = "acme.tools";

// Reads the bytes unchanged. A file that can't be opened gives an empty string, so a missing file
// shows up only in the caller's comparison.
std::string broker_read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The keyring of the program's secret store: one private bus with the fake Secret Service
// for the whole test process (the store keeps its connection and key once it has them).
void start_keyring() {
    // The bus is declared before the service, so at exit the service is destroyed first, while its
    // bus still exists.
    static std::unique_ptr<fake_session_bus::PrivateBus> bus;
    static std::unique_ptr<fake_session_bus::Child> service;
    if (bus) return;
    bus = std::make_unique<fake_session_bus::PrivateBus>(fake_session_bus::Activation::none);
    service = std::make_unique<fake_session_bus::Child>(std::vector<std::string>{KF_FAKE_SECRET_SERVICE},
                                                        std::map<std::string, std::optional<std::string>>{
                                                            {"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
    // The service prints this line once it is up. Waiting for it keeps the first secret request
    // from reaching the bus too early.
    ASSERT_EQ(service->read_line(), "ready");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
}

// What the installed package declares besides its commands.
struct Declared {
    // An empty list leaves the "permissions" section out of the manifest altogether.
    std::vector<std::string> permissions;
    // Names that process.run may start; each is written to the manifest with a reason made up from
    // it.
    std::vector<std::string> programs;
    std::string version = "1.0.0";  // another for each install of one test
};

// Gives each test its own directories, device core and host, while the keyring serves the whole
// process. A test normally calls install(), then send() with a list of requests, and compares the
// answers by their index. PATH and the token variables belong to the process, so TearDown puts
// them back.
class BrokerRequests : public ::testing::Test {
protected:
    void SetUp() override {
        // The keyring must be up and the data directory set before anything touches the secret
        // store, which keeps what it has once connected.
        start_keyring();
        ::setenv("GW_CLIENT_DATA_DIR", (m_dir.path() / "data").c_str(), 1);
        // Kept for TearDown and for scripts_first_on_path, which puts its own directory in front
        // of it.
        m_old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        m_timing.activation_timeout = 5s;
        m_timing.exit_grace = 1s;
        auto core = device::DeviceCore::open(m_dir / "device-host", m_dir / "plugins", nullptr, {}, m_timing);
        ASSERT_TRUE(core) << core.error();
        HostSources sources;
        // The real secret values are passed in so that the peer has something to mask with.
        sources.peer.secret_values = [](std::string_view plugin) { return secrets::values(plugin); };
        // An unlocked screen keeps requests from waiting for someone to unlock the machine.
        sources.peer.screen_query = []() -> std::expected<bool, std::string> { return false; };
        m_host = DeviceHost::create(*core, std::move(sources));
    }

    void TearDown() override {
        // The host is empty when SetUp failed early. Otherwise it has to finish here, because the
        // temporary directory under it is deleted with the fixture.
        if (m_host) core::runtime::block_on(m_host->shutdown());
        ::setenv("PATH", m_old_path.c_str(), 1);
        // Unset rather than restored, so the next test starts without these variables.
        for (const char* v : {"GH_TOKEN", "GH_HOST", "GITLAB_TOKEN", "GLAB_CONFIG_DIR"}) ::unsetenv(v);
    }

    // Packs the fake plugin, installs it and marks it trusted, as a user would have to before its
    // device part may run. An ASSERT in here returns from this helper only, so the test itself
    // goes on and fails at its next check.
    void install(const Declared& declared) {
        // The two commands differ in remoteCallable: ".run" is for local calls, while ".remote"
        // can also be granted to a connected machine.
        Json command{{"id", std::string(BROKER_PLUGIN) + ".run"}, {"title", "Run"}, {"handler", "device"},
                     {"remoteCallable", false}};
        Json remote{{"id", std::string(BROKER_PLUGIN) + ".remote"}, {"title", "Remote"}, {"handler", "device"},
                    {"remoteCallable", true}};
        Json section{{"schemaVersion", 2},
                     {"id", BROKER_PLUGIN},
                     {"engines", {{"api", "^1.0.0"}}},
                     {"platforms", {{"client", {"desktop"}}, {"device", {"linux-x64"}}}},
                     {"contributes", {{"commands", {command, remote}}}},
                     {"entrypoints", {{"client", "dist/client.js"}, {"device", {{"native", {{"linux-x64", "bin/dev"}}}}}}}};
        if (!declared.permissions.empty()) section["permissions"] = {{"device", declared.permissions}};
        if (!declared.programs.empty()) {
            Json programs = Json::array();
            for (const auto& p : declared.programs) programs.push_back({{"program", p}, {"why", "to test " + p}});
            section["programs"] = programs;
        }
        pack::PackageFiles files{{"dist/client.js", "export {}"}, {"bin/dev", broker_read_file(KF_FAKE_DEVICE_PLUGIN)}};
        // The version comes from the test, so a second install in one test can count as another
        // release.
        files["package.json"] = Json{{"name", "acme-tools"}, {"version", declared.version}, {"kestrafin", section}}.dump();
        auto zip = archive::pack(files);
        ASSERT_TRUE(zip) << zip.error().message;
        auto installed = plugin_assets::store::install_client_package(m_dir / "plugins", *zip, false);
        ASSERT_TRUE(installed) << installed.error();
        // The package is read back from the core because trust is recorded for the digest and
        // disclosure of what was really installed, not for the plugin's name alone.
        auto p = m_host->core()->package(BROKER_PLUGIN);
        ASSERT_TRUE(p) << p.error().message;
        ASSERT_TRUE(m_host->core()->state().set_trusted(BROKER_PLUGIN, p->digest, p->disclosure));
        // A machine's grant in send() names this digest, so install() must come first.
        m_digest = p->digest;
    }

    // The same path that the DevicePeer constructor builds from the core's root. The script, the
    // received frames and files written by test programs all meet here.
    fs::path data_dir() const { return m_dir / "device-host" / "plugin-data" / BROKER_PLUGIN; }

    // Starts the plugin afresh with the script, so that it sends `activate` (outside any
    // call) while activating and `requests` during one call, each once the one before it
    // was answered; the call's answers come back.
    // A machine's call (`from_machine`) comes over a connected machine with a stored grant
    // for the remote-callable command.
    Json send(const Json& requests, const Json& activate = Json::array(), bool from_machine = false) {
        // The plugin is stopped first so that the call below starts a new process, which reads the
        // new script. The host and its store stay, so stored entries last from one send() to the
        // next.
        core::runtime::block_on(m_host->stop(BROKER_PLUGIN));
        fs::create_directories(data_dir());
        const std::string command = std::string(BROKER_PLUGIN) + (from_machine ? ".remote" : ".run");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the plugin can start and read it.
        std::ofstream(data_dir() / "fake-device-plugin.json")
            << Json{{"initialize", {{"result", {{"protocol", 2}}}}},
                    {"register", {std::string(BROKER_PLUGIN) + ".run", std::string(BROKER_PLUGIN) + ".remote"}},
                    {"activateRequests", activate},
                    {"inOrder", true},
                    {"commands", {{command, {{"requests", requests}}}}}}
                   .dump();
        // The counter gives every call its own operation id. It is raised before use, so the first
        // is "op-1" and "op-0" never occurs.
        device::DeviceCall call{BROKER_PLUGIN, "op-" + std::to_string(++m_calls), command,
                                Json{{"root", {{"origin", "user_admin"}}}}, std::nullopt, nullptr};
        if (from_machine) {
            // Registers the machine as connected at epoch 7. The call below carries the same
            // epoch.
            m_host->core()->connection("gw-1", true, 7);
            EXPECT_TRUE(m_host->core()->state().grant_add(BROKER_PLUGIN, "gw-1", "", command, m_digest));
            // A machine's call has an agent at its root and names the gateway it came through,
            // where the local call has "user_admin".
            call.identity = Json{{"root", {{"origin", "agent"}, {"agentId", "a1"}, {"plugin", BROKER_PLUGIN}}},
                                 {"source", {{"gateway", "gw-1"}}}};
            call.epoch = 7;
        }
        auto receipt = core::runtime::block_on(m_host->invoke(std::move(call)));
        EXPECT_EQ(receipt.value("status", ""), "succeeded") << receipt.dump();
        // Without a result the caller gets an empty array, so its check of the number of answers
        // fails instead of an index reaching past the end.
        if (!receipt.contains("result")) return Json::array();
        // Parentheses, because braces could wrap the answers in another array.
        return Json(receipt["result"]["answers"]);
    }
    // A discarded Json leaves "params" out of the request, which is not the same as sending null.
    // Anything but exactly one answer comes back as null.
    Json send_one(std::string method, Json params) {
        Json request{{"method", std::move(method)}};
        if (!params.is_discarded()) request["params"] = std::move(params);
        auto answers = send(Json::array({request}));
        return answers.size() == 1 ? answers[0] : Json();
    }

    // Every line the plugin received, as written.
    std::string frames_text() const { return broker_read_file(data_dir() / "frames.jsonl"); }
    // The answers the plugin received to its own requests (ids it chose), in order.
    std::vector<Json> answer_frames() const {
        std::vector<Json> out;
        std::istringstream in(frames_text());
        for (std::string line; std::getline(in, line);) {
            auto frame = Json::parse(line);
            // A frame with a "method" is a request or notification from the host; what remains
            // answers the plugin's own requests.
            if (!frame.contains("method")) out.push_back(frame);
        }
        return out;
    }

    // The error frame's JSON-RPC code of its kind, its message, and "data" holding exactly
    // the kind's name and the flag.
    static void expect_refusal(const Json& answer, std::string_view code, std::string_view message, bool retryable = false) {
        // Both ASSERTs leave this helper only, so a loop over many answers reports each bad one.
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        const Json& error = answer["error"];
        auto kind = gw_protocol::plugin_call_error_code_from_name(std::string(code));
        ASSERT_TRUE(kind) << code;
        EXPECT_EQ(error.value("code", 0), gw_protocol::rpc_code(*kind)) << answer.dump();
        EXPECT_EQ(error.value("message", ""), message) << answer.dump();
        // The whole object is compared, so an additional member would fail too.
        EXPECT_EQ(error["data"], (Json{{"code", code}, {"retryable", retryable}})) << answer.dump();
    }

    // A bin directory first on PATH with these scripts.
    fs::path scripts_first_on_path(const std::map<std::string, std::string>& scripts) {
        // The directory goes in front of PATH, so a script called "gh" wins over an installed one,
        // while sh and the coreutils are still found behind it. Call this before send(), as
        // programs are looked up when a request is served.
        fs::path bin = m_dir / "bin";
        fs::create_directories(bin);
        for (const auto& [name, text] : scripts) {
            std::ofstream(bin / name) << text;
            // Without the execute bits the scripts couldn't be started.
            fs::permissions(bin / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        }
        ::setenv("PATH", (bin.string() + ":" + m_old_path).c_str(), 1);
        return bin;
    }

    // The members of "more" are merged in last, so they add to the params or replace "program" and
    // "args".
    static Json run(const std::string& program, std::vector<std::string> args, Json more = Json::object()) {
        Json params{{"program", program}, {"args", std::move(args)}};
        params.update(more);
        return Json{{"method", "process.run"}, {"params", params}};
    }

    // Declared first and so destroyed last, after the host that works inside it.
    test_support::TempDir m_dir;
    device::Timing m_timing;
    std::shared_ptr<DeviceHost> m_host;
    std::string m_old_path;
    std::string m_digest;
    int m_calls = 0;
};

// Many rows pair a missing permission with params that are also wrong, such as the number 5 for
// device.files.pick. PermissionDenied there proves that the params weren't read. The openFile row
// has its permission and does reach the missing "handle".
TEST_F(BrokerRequests, ThePermissionIsCheckedBeforeAnyParamsAreRead) {
    install({{"device.openFile"}, {"sh"}});
    struct Row {
        Json request;
        std::string code, message;
    };
    auto req = [](const char* method, Json params) { return Json{{"method", method}, {"params", std::move(params)}}; };
    // One storage row carries "invocationId" beside an unknown field and is refused for the
    // unknown one alone, so "invocationId" is accepted on any record read here. The last two rows
    // keep apart a method that exists only for the client worker and one that doesn't exist.
    const std::vector<Row> rows = {
        {Json{{"method", "device.openUrl"}}, "PermissionDenied", "acme.tools doesn't declare the device permission device.openUrl"},
        {req("device.openUrl", Json::object()), "PermissionDenied", "acme.tools doesn't declare the device permission device.openUrl"},
        {req("device.files.pick", 5), "PermissionDenied", "acme.tools doesn't declare the device permission device.files"},
        {req("device.screen.capture", Json::object()), "PermissionDenied", "acme.tools doesn't declare the device permission device.screen"},
        {req("device.clipboard.read", Json::object()), "PermissionDenied", "acme.tools doesn't declare the device permission device.clipboard.read"},
        {req("device.clipboard.write", "x"), "PermissionDenied", "acme.tools doesn't declare the device permission device.clipboard.write"},
        {req("device.launchApp", Json::object()), "PermissionDenied", "acme.tools doesn't declare the device permission device.launchApp"},
        {req("device.attach", Json::object()), "PermissionDenied", "acme.tools doesn't declare the device permission device.attach"},
        {req("secrets.list", Json::object()), "PermissionDenied", "acme.tools doesn't declare the device permission secrets.store"},
        {req("secrets.store", "garbage"), "PermissionDenied", "acme.tools doesn't declare the device permission secrets.store"},
        {req("secrets.delete", Json()), "PermissionDenied", "acme.tools doesn't declare the device permission secrets.store"},
        // A present secret environment needs the permission, even an empty one.
        {run("sh", {"-c", "true"}, {{"secretEnv", Json::object()}}), "PermissionDenied",
         "acme.tools doesn't declare the device permission secrets.store"},
        // The declared permission lets the params be read.
        {req("device.openFile", Json::object()), "InvalidArgument", "invalid params: missing field `handle`"},
        {req("storage.get", Json{{"key", "k"}, {"invocationId", "x"}, {"other", 1}}), "InvalidArgument",
         "invalid params: unknown field `other`, expected `key`"},
        {req("storage.set", Json::array({"k"})), "InvalidArgument",
         "invalid params: invalid length 1, expected struct StorageSetParams with 3 elements"},
        {req("sessions.list", Json()), "Unsupported", "sessions.list isn't served to device code: call it from the plugin's client worker"},
        {req("workspace.list", Json()), "Unsupported", "workspace.list is not a device host method"},
    };
    Json requests = Json::array();
    for (const auto& row : rows) requests.push_back(row.request);
    auto answers = send(requests);
    // A short list must stop the test here, since the loop below indexes both lists together.
    ASSERT_EQ(answers.size(), rows.size()) << answers.dump();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].request.dump());
        expect_refusal(answers[i], rows[i].code, rows[i].message);
    }
    // The error frames carry the JSON-RPC code of their kind and "data".
    for (const auto& frame : answer_frames()) {
        // Successful answers are passed over; this looks only at how the errors were written to
        // the plugin.
        if (!frame.contains("error")) continue;
        EXPECT_TRUE(frame["error"]["code"].is_number_integer()) << frame.dump();
        EXPECT_EQ(frame["error"]["data"].size(), 2u) << frame.dump();
    }
}

// All requests run in order against one store, so each revision follows from those before it. Key
// "n" is created at revision 1, refuses a second write that expects 0, goes to 2 and is then
// deleted, which answers 0.
TEST_F(BrokerRequests, StorageKeepsRevisionsAndNamesTheQuotedKeyOfAConflict) {
    install({});
    auto set = [](Json params) { return Json{{"method", "storage.set"}, {"params", std::move(params)}}; };
    auto get = [](Json params) { return Json{{"method", "storage.get"}, {"params", std::move(params)}}; };
    auto answers = send(Json::array({
        get(Json{{"key", "k"}}),                                                      // 0: never set
        set(Json{{"key", "k"}, {"value", 5}}),                                        // 1
        get(Json::array({"k"})),                                                      // 2: positional
        set(Json{{"key", "n"}, {"value", {{"b", true}}}, {"expectedRevision", 0}}),   // 3: new at 0
        set(Json{{"key", "n"}, {"value", 1}, {"expectedRevision", 0}}),               // 4: conflict
        set(Json{{"key", "a\"b\\c"}, {"value", 1}, {"expectedRevision", 2}}),         // 5: absent key at 2
        set(Json::array({"n", 2, nullptr})),                                          // 6: null counts as absent
        set(Json{{"key", "n"}, {"value", nullptr}}),                                  // 7: delete
        get(Json{{"key", "n"}}),                                                      // 8
        set(Json{{"key", "never"}, {"value", nullptr}}),                              // 9: delete of nothing
        set(Json{{"key", ""}, {"value", 1}}),                                         // 10
        set(Json{{"key", "big"}, {"value", std::string(70'000, 'x')}}),               // 11
    }));
    ASSERT_EQ(answers.size(), 12u) << answers.dump();
    // A key that was never set answers null, which is no error; so does "n" at index 8 after its
    // deletion.
    EXPECT_EQ(answers[0], Json());
    EXPECT_EQ(answers[1], (Json{{"revision", 1}}));
    EXPECT_EQ(answers[2], (Json{{"revision", 1}, {"value", 5}}));
    EXPECT_EQ(answers[3], (Json{{"revision", 1}}));
    expect_refusal(answers[4], "Conflict", "storage key \"n\" is at revision 1");
    // The message quotes the key as JSON does, so the quote and the backslash in it each get a
    // backslash.
    expect_refusal(answers[5], "Conflict", "storage key \"a\\\"b\\\\c\" is at revision 0");
    // An expectedRevision of null means no expectation, so the write goes through although "n" is
    // already at revision 1.
    EXPECT_EQ(answers[6], (Json{{"revision", 2}}));
    EXPECT_EQ(answers[7], (Json{{"revision", 0}}));
    EXPECT_EQ(answers[8], Json());
    EXPECT_EQ(answers[9], (Json{{"revision", 0}}));
    expect_refusal(answers[10], "InvalidArgument", "a storage key is 1-256 bytes");
    // 70,000 characters are over the limit of 65,536 bytes.
    expect_refusal(answers[11], "InvalidArgument", "a storage value is at most 65536 bytes");
    // The entry went to the plugin with its keys in byte order.
    EXPECT_NE(frames_text().find(R"("result":{"revision":1,"value":5})"), std::string::npos) << frames_text();
}

// Storage written while activating must be readable from a later call, as both belong to the same
// plugin. An invocation id that isn't running is refused even though the same read without it
// works.
TEST_F(BrokerRequests, RequestsOutsideACallAreThePluginsOwnAndAFinishedInvocationIsStale) {
    install({});
    // The second request names its invocation itself. The fixture's operation numbers start at 1,
    // so this id belongs to no running call.
    auto answers = send(Json::array({Json{{"method", "storage.get"}, {"params", {{"key", "early"}}}},
                                     Json{{"method", "storage.get"}, {"params", {{"key", "early"}}}, {"invocation", "dinv-op-0"}}}),
                        Json::array({Json{{"method", "storage.set"}, {"params", {{"key", "early"}, {"value", "set in activate"}}}}}));
    ASSERT_EQ(answers.size(), 2u) << answers.dump();
    // The request sent while activating was served without a call.
    EXPECT_EQ(answers[0], (Json{{"revision", 1}, {"value", "set in activate"}}));
    expect_refusal(answers[1], "StaleContext", "that invocation has already finished");
}

// Breaks the database behind the host's back to show that a storage failure becomes a retryable
// error for the plugin. Only the start of the message is compared, because the rest is SQLite's
// own wording.
TEST_F(BrokerRequests, AFailingStoreIsUnavailableAndRetryable) {
    install({});
    // A first write proves that the store works and that the table is there to be renamed.
    ASSERT_EQ(send_one("storage.set", Json{{"key", "k"}, {"value", 1}}), (Json{{"revision", 1}}));
    {
        // This is a second connection to the same file. The host keeps its own open throughout,
        // since send() restarts only the plugin.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir.path() / "device-host" / "device.sqlite").c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        // The table goes under the host's connection, which then fails as a broken disk would.
        EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE kv RENAME TO kv_gone", nullptr, nullptr, &error), SQLITE_OK) << error;
        // Without an error the pointer is still null, and sqlite3_free accepts that.
        sqlite3_free(error);
        sqlite3_close(db);
    }
    auto answers = send(Json::array({Json{{"method", "storage.set"}, {"params", {{"key", "k"}, {"value", 2}}}},
                                     Json{{"method", "storage.get"}, {"params", {{"key", "k"}}}}}));
    ASSERT_EQ(answers.size(), 2u) << answers.dump();
    // The write and the read must fail in the same way.
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with("device state: ")) << answer.dump();
        EXPECT_EQ(answer["error"]["code"], gw_protocol::rpc_code(PluginCallErrorCode::Unavailable));
        EXPECT_EQ(answer["error"]["data"], (Json{{"code", "Unavailable"}, {"retryable", true}}));
    }
}

// The params as the plugin wrote them, keys given twice and all.
Json broker_raw_request(const char* method, std::string params) {
    return Json{{"method", method}, {"rawParams", std::move(params)}};
}

// Repeats are refused only among the keys that a record reads, and only after the permission.
// Elsewhere the last one counts: the stored value {"x":1,"x":2} at index 4 comes back as {"x":2}
// at index 5.
TEST_F(BrokerRequests, AKeyGivenTwiceIsRefusedOnceThePermissionIsChecked) {
    install({{"secrets.store"}, {"sh"}});
    const std::string twice = "invalid params: duplicate field ";
    auto answers = send(Json::array({
        broker_raw_request("storage.get", R"({"key":"a","key":"b"})"),                                    // 0
        broker_raw_request("storage.set", R"({"key":"k","value":1,"value":2})"),                           // 1
        broker_raw_request("storage.get", R"({"key":"k"})"),                                               // 2: nothing written
        broker_raw_request("storage.get", R"({"key":"k","invocationId":"x","invocationId":"y"})"),         // 3: dropped unread
        broker_raw_request("storage.set", R"({"key":"n","value":{"x":1,"x":2}})"),                         // 4: a value's own keys
        broker_raw_request("storage.get", R"(["n"])"),                                                     // 5
        broker_raw_request("commands.register", R"({"id":"acme.tools.run","id":"acme.tools.run"})"),       // 6
        broker_raw_request("device.openFile", R"({"handle":"h","handle":"h"})"),                          // 7: permission first
        broker_raw_request("secrets.list", R"({"a":1,"a":2})"),                                            // 8: params not read
        broker_raw_request("secrets.store", R"({"name":"n","value":"v","operationId":"o","name":"m"})"),   // 9
        broker_raw_request("secrets.delete", R"({"name":"n","operationId":"o","operationId":"p"})"),      // 10
        broker_raw_request("secrets.list", R"("anything")"),                                               // 11
        broker_raw_request("process.run", R"({"program":"sh","args":["-c","echo hi"],"env":{"A":"1"},"env":{"A":"2"}})"),  // 12
        // "secretEnv" is taken out before the record is read: its last value counts.
        broker_raw_request("process.run", R"({"program":"sh","args":["-c","printf %s \"$T\""],"secretEnv":{"T":"nope"},"secretEnv":null})"),  // 13
        // The secret environment is looked at before the record.
        broker_raw_request("process.run", R"({"program":"sh","args":[],"args":[],"secretEnv":5})"),       // 14
        broker_raw_request("workspaces.list", R"({"a":1,"a":2})"),                                         // 15
    }));
    ASSERT_EQ(answers.size(), 16u) << answers.dump();
    expect_refusal(answers[0], "InvalidArgument", twice + "`key`");
    expect_refusal(answers[1], "InvalidArgument", twice + "`value`");
    // Null shows that the refused write at index 1 left nothing behind.
    EXPECT_EQ(answers[2], Json());
    // A repeated "invocationId" is no fault, as that key is dropped before the record is read.
    EXPECT_EQ(answers[3], Json());
    EXPECT_EQ(answers[4], (Json{{"revision", 1}}));
    EXPECT_EQ(answers[5], (Json{{"revision", 1}, {"value", {{"x", 2}}}}));
    expect_refusal(answers[6], "InvalidArgument", twice + "`id`");
    expect_refusal(answers[7], "PermissionDenied", "acme.tools doesn't declare the device permission device.openFile");
    // The list ignores its params, so neither the repeated key nor the bare string at index 11
    // matters.
    EXPECT_EQ(answers[8], (Json{{"secrets", Json::array()}}));
    expect_refusal(answers[9], "InvalidArgument", twice + "`name`");
    expect_refusal(answers[10], "InvalidArgument", twice + "`operationId`");
    EXPECT_EQ(answers[11], (Json{{"secrets", Json::array()}}));
    expect_refusal(answers[12], "InvalidArgument", twice + "`env`");
    // The last "secretEnv" is null, so nothing is resolved, T stays unset and the program prints
    // nothing. Had the first one counted, the secret "nope" would have ended the run.
    EXPECT_EQ(answers[13], (Json{{"exitCode", 0}, {"stderr", ""}, {"stdout", ""}, {"timedOut", false}, {"truncated", false}}));
    // Both faults are present, a repeated "args" and a number as "secretEnv"; the answer names the
    // one that is checked first.
    expect_refusal(answers[14], "InvalidArgument", "secretEnv: invalid type: integer `5`, expected a map");
    expect_refusal(answers[15], "Unsupported", "workspaces.list isn't served to device code: call it from the plugin's client worker");

    // Without the permission, the same repeated secret params meet the permission first; a
    // declared desktop permission lets the repeat be found.
    install({{"device.openFile"}, {"sh"}, "1.0.1"});
    auto refused = send(Json::array({broker_raw_request("secrets.store", R"({"name":"n","name":"m"})"),
                                     broker_raw_request("secrets.delete", R"({"name":"n","name":"m"})"),
                                     broker_raw_request("device.openFile", R"({"handle":"h","handle":"h"})")}));
    ASSERT_EQ(refused.size(), 3u) << refused.dump();
    // These params also repeat a key and lack fields, yet only the permission is reported.
    for (int i : {0, 1})
        expect_refusal(refused[i], "PermissionDenied", "acme.tools doesn't declare the device permission secrets.store");
    expect_refusal(refused[2], "InvalidArgument", twice + "`handle`");
}

// Each row sits on or next to a limit, such as keys of 256 and 257 bytes. The rows share one store
// and run in order: "e" goes to revision 1, then 2, refuses a write that expects 3, and still
// holds the value 2 afterwards.
TEST_F(BrokerRequests, StorageSecretAndProgramRecordsAtTheirEdges) {
    install({{"secrets.store"}, {"sh"}});
    const std::string key256(256, 'k');
    auto req = [](const char* method, Json params) { return Json{{"method", method}, {"params", std::move(params)}}; };
    struct Row {
        // Sent as it stands, so a row may leave "params" out altogether, which reads like null
        // params.
        Json request;
        Json answer;            // when it succeeds
        // An empty code marks a row that should succeed, in which case "answer" is compared, null
        // included.
        std::string code = {};  // else its refusal
        std::string message = {};
    };
    // Positional params are accepted for a record with one field, but one element too many is
    // refused. A bare string or number is named together with the record that was expected.
    const std::vector<Row> rows = {
        {Json{{"method", "storage.get"}}, {}, "InvalidArgument", "invalid params: missing field `key`"},
        {req("storage.get", nullptr), {}, "InvalidArgument", "invalid params: missing field `key`"},
        {req("storage.get", Json::array({"k"})), Json()},
        {req("storage.get", Json::array({"k", "x"})), {}, "InvalidArgument",
         "invalid params: invalid length 2, expected fewer elements in array"},
        {req("storage.get", "k"), {}, "InvalidArgument", "invalid params: invalid type: string \"k\", expected struct StorageGetParams"},
        {req("storage.set", 7), {}, "InvalidArgument", "invalid params: invalid type: integer `7`, expected struct StorageSetParams"},
        {req("commands.register", true), {}, "InvalidArgument", "invalid params: invalid type: boolean `true`, expected struct IdParams"},
        // A delete at revision 0 of a key without an entry deletes nothing.
        {req("storage.set", {{"key", "z"}, {"value", nullptr}, {"expectedRevision", 0}}), {{"revision", 0}}},
        {req("storage.set", {{"key", "e"}, {"value", 1}}), {{"revision", 1}}},
        {req("storage.set", {{"key", "e"}, {"value", 2}}), {{"revision", 2}}},
        {req("storage.set", {{"key", "e"}, {"value", 3}, {"expectedRevision", 3}}), {}, "Conflict", "storage key \"e\" is at revision 2"},
        {req("storage.get", {{"key", "e"}}), {{"revision", 2}, {"value", 2}}},
        {req("storage.set", {{"key", key256 + "k"}, {"value", 1}}), {}, "InvalidArgument", "a storage key is 1-256 bytes"},
        {req("storage.set", {{"key", key256}, {"value", 1}}), {{"revision", 1}}},
        // Served as if there were no params, whatever their shape.
        {req("secrets.list", "garbage"), {{"secrets", Json::array()}}},
        {req("secrets.list", 5), {{"secrets", Json::array()}}},
        {req("secrets.list", Json::array({1, 2})), {{"secrets", Json::array()}}},
        {req("secrets.list", {{"unknown", true}}), {{"secrets", Json::array()}}},
        {req("secrets.store", true), {}, "InvalidArgument",
         "invalid params: invalid type: boolean `true`, expected struct SecretStoreParams"},
        {req("secrets.delete", "n"), {}, "InvalidArgument",
         "invalid params: invalid type: string \"n\", expected struct SecretDeleteParams"},
        {req("process.run", "sh"), {}, "InvalidArgument", "invalid params: invalid type: string \"sh\", expected struct ProcessParams"},
        {run("sh", {}, {{"timeoutMs", 1.5}}), {}, "InvalidArgument", "invalid params: invalid type: floating point `1.5`, expected u64"},
        // The program check comes before the refusal of a cwd.
        {run("ls", {}, {{"cwd", "/tmp"}}), {}, "PermissionDenied", "ls is not a program this plugin declares (`kestrafin.programs`)"},
        // Outside activation.
        {req("commands.register", {{"id", "acme.tools.run"}}), {}, "InvalidContext", "handlers are registered during activate()"},
    };
    Json requests = Json::array();
    for (const auto& row : rows) requests.push_back(row.request);
    auto answers = send(requests);
    ASSERT_EQ(answers.size(), rows.size()) << answers.dump();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].request.dump());
        // SCOPED_TRACE above prints the request of the failing row, since a line number alone
        // would be the same for all of them.
        if (rows[i].code.empty()) EXPECT_EQ(answers[i], rows[i].answer);
        else expect_refusal(answers[i], rows[i].code, rows[i].message);
    }
}

// Sends 65 stores with different names against a limit of 64, so the last one, index 64, is
// refused. That error is retryable because deleting a secret makes room.
TEST_F(BrokerRequests, AFullSecretStoreIsRateLimitedAndAMissingSecretNotFound) {
    install({{"secrets.store"}, {"sh"}});
    Json requests = Json::array();
    for (int i = 0; i < 65; ++i)
        requests.push_back(Json{{"method", "secrets.store"},
                                {"params", {{"name", "s" + std::to_string(i)}, {"value", "v"}, {"operationId", "o"}}}});
    // The secret is missing, so the run ends before sh is started, although the program itself is
    // declared.
    requests.push_back(run("sh", {"-c", "true"}, {{"secretEnv", {{"T", "never-stored"}}}}));
    auto answers = send(requests);
    ASSERT_EQ(answers.size(), 66u) << answers.dump();
    // Indexes 0 to 63 are the 64 that fit.
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(answers[i].contains("handle")) << answers[i].dump();
    expect_refusal(answers[64], "RateLimited", "at most 64 secrets per plugin; delete one first", true);
    expect_refusal(answers[65], "NotFound", "acme.tools holds no secret named \"never-stored\" on this device");
}

// The same kind of run is made once through a connected machine and once locally, and the log has
// to tell them apart.
TEST_F(BrokerRequests, AMachinesProgramRunIsLoggedAsRemote) {
    install({{}, {"sh"}});
    // Log records are collected only while this object lives, so it comes before the first send.
    core::log::Capture capture;
    auto remote = send(Json::array({run("sh", {"-c", "printf from-afar"})}), Json::array(), true);
    ASSERT_EQ(remote.size(), 1u) << remote.dump();
    EXPECT_EQ(remote[0]["stdout"], "from-afar");
    auto local = send(Json::array({run("sh", {"-c", "printf here"})}));
    ASSERT_EQ(local.size(), 1u) << local.dump();
    auto logged = capture.find("device process.run");
    // One record per run, in the order of the runs, so index 0 is the machine's.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].field("remote"), "true");
    EXPECT_EQ(logged[0].field("plugin"), BROKER_PLUGIN);
    EXPECT_EQ(logged[1].field("remote"), "false");
}

// Follows two secrets through storing, listing and deleting, and searches everything the plugin or
// the log was given for their values.
TEST_F(BrokerRequests, SecretsAreNamedByHandlesAndTheirValuesNeverComeBack) {
    install({{"secrets.store"}, {}});
    core::log::Capture capture;
    // The second secret's value begins with this text, so one search finds a leak of either.
    const std::string value = "v4lue-never-shown";
    auto store = [](Json params) { return Json{{"method", "secrets.store"}, {"params", std::move(params)}}; };
    auto del = [](Json params) { return Json{{"method", "secrets.delete"}, {"params", std::move(params)}}; };
    const Json list{{"method", "secrets.list"}};
    std::string four_byte;
    // Each round adds one character of four bytes. The 70 characters make 280 bytes, over the
    // limit of 200 although there are fewer than 200 characters.
    for (int i = 0; i < 70; ++i) four_byte += "\xF0\x9F\x98\x80";
    auto answers = send(Json::array({
        list,                                                                              // 0
        store(Json{{"name", "zeta"}, {"value", value}, {"operationId", "o"}}),             // 1
        store(Json::array({"api", value + "-2", std::string(200, 'o')})),                   // 2
        list,                                                                              // 3
        store(Json{{"name", "x"}, {"value", "v"}, {"operationId", std::string(201, 'o')}}),  // 4
        store(Json{{"name", "x"}, {"value", "v"}, {"operationId", four_byte}}),             // 5
        store(Json{{"name", "x"}, {"value", "v"}, {"operationId", ""}}),                    // 6
        store(Json{{"name", "x"}, {"value", "v"}, {"operationId", "o"}, {"more", 1}}),      // 7
        store(Json()),                                                                     // 8
        del(Json{{"name", "secret:zeta"}, {"operationId", ""}}),                          // 9
        del(Json{{"name", "never-stored"}, {"operationId", "o"}}),                         // 10
        del(Json{{"name", "api"}}),                                                        // 11
        list,                                                                              // 12
        store(Json{{"name", "bad name"}, {"value", "v"}, {"operationId", "o"}}),           // 13
    }));
    ASSERT_EQ(answers.size(), 14u) << answers.dump();
    // What every handle must look like. The generation is 1 because the plugin is started once in
    // this test.
    auto handle = [](const std::string& name) {
        return Json{{"handle", "secret:" + name},
                    {"kind", "secret"},
                    {"label", name},
                    {"scope", {{"generation", 1}, {"plugin", BROKER_PLUGIN}, {"realm", "device"}}}};
    };
    EXPECT_EQ(answers[0], (Json{{"secrets", Json::array()}}));
    EXPECT_EQ(answers[1], (Json{{"handle", handle("zeta")}}));
    // The operation id of exactly 200 bytes is accepted, and the params may be positional: name,
    // value, operation id.
    EXPECT_EQ(answers[2], (Json{{"handle", handle("api")}}));
    // "api" comes first although "zeta" was stored before it, because the list is sorted by name.
    EXPECT_EQ(answers[3], (Json{{"secrets", {{{"handle", handle("api")}, {"name", "api"}},
                                             {{"handle", handle("zeta")}, {"name", "zeta"}}}}}));
    // In order: 201 bytes, 280 bytes in 70 characters, and an empty id.
    for (int i : {4, 5, 6}) expect_refusal(answers[i], "InvalidArgument", "operationId must be 1..=200 characters");
    expect_refusal(answers[7], "InvalidArgument",
                   "invalid params: unknown field `more`, expected one of `name`, `value`, `operationId`");
    expect_refusal(answers[8], "InvalidArgument", "invalid params: missing field `name`");
    // Deleting accepts the handle form "secret:zeta" as well as the bare name, and even an empty
    // operation id, which storing refuses.
    EXPECT_EQ(answers[9], Json::object());
    // Deleting a name that was never stored succeeds as well, so a repeated delete does no harm.
    EXPECT_EQ(answers[10], Json::object());
    expect_refusal(answers[11], "InvalidArgument", "invalid params: missing field `operationId`");
    EXPECT_EQ(answers[12], (Json{{"secrets", {{{"handle", handle("api")}, {"name", "api"}}}}}));
    ASSERT_TRUE(answers[13].contains("error")) << answers[13].dump();
    // Only the kind is compared; the wording for a bad name isn't fixed here.
    EXPECT_EQ(answers[13]["error"]["data"]["code"], "InvalidArgument");

    // No answer shows a value, so the store is asked directly whether the right one arrived.
    EXPECT_EQ(secrets::resolve(BROKER_PLUGIN, "api").value(), value + "-2");
    auto stored = capture.find("device part stored a secret");
    // Of the eight store requests only two succeeded, and only those are logged.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].field("plugin"), BROKER_PLUGIN);
    EXPECT_EQ(stored[0].field("name"), "zeta");
    EXPECT_EQ(stored[1].field("name"), "api");
    // Every record is searched, not just those about secrets, in its message and in all its
    // fields.
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.message.find(value), std::string::npos) << record.message;
        for (const auto& field : record.fields) EXPECT_EQ(field.value.find(value), std::string::npos) << record.message;
    }
    // Nothing the plugin was sent holds a value.
    EXPECT_EQ(frames_text().find(value), std::string::npos);
}

// The secret environment on the peer itself: its order, its refusals and what it returns.
TEST_F(BrokerRequests, TheSecretEnvironmentResolvesInNameOrderAndStopsAtTheFirstFault) {
    ASSERT_TRUE(secrets::store(BROKER_PLUGIN, "a", "value-a"));
    ASSERT_TRUE(secrets::store(BROKER_PLUGIN, "b", "value-b"));
    device::DevicePackage package;
    package.plugin_id = BROKER_PLUGIN;
    package.permissions = {"secrets.store"};
    // The constructor takes the package by value, so clearing the permissions afterwards leaves
    // this peer with its own and gives only the next one none.
    DevicePeer peer(m_host->core(), 3, package, PeerSources{});
    package.permissions.clear();
    DevicePeer without(m_host->core(), 3, package, PeerSources{});

    // One reference is a bare name and the other has the "secret:" prefix; both must resolve. The
    // ordinary variable X stays beside them.
    auto applied = peer.with_secret_env(Json{{"program", "sh"}, {"secretEnv", {{"B", "b"}, {"A", "secret:a"}}}, {"env", {{"X", "1"}}}});
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->params, (Json{{"program", "sh"}, {"env", {{"A", "value-a"}, {"B", "value-b"}, {"X", "1"}}}}));
    // The values follow the variable names, A before B, although B was written first.
    EXPECT_EQ(applied->values, (std::vector<std::string>{"value-a", "value-b"}));

    // Not an object, or no secret environment: unchanged, and no permission needed.
    EXPECT_EQ(without.with_secret_env(Json::array({1})).value().params, Json::array({1}));
    // A null "secretEnv" is removed from the params too, so the record that is read later never
    // meets it.
    auto dropped = without.with_secret_env(Json{{"program", "sh"}, {"secretEnv", nullptr}});
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->params, (Json{{"program", "sh"}}));
    EXPECT_TRUE(dropped->values.empty());
    auto empty = peer.with_secret_env(Json{{"program", "sh"}, {"secretEnv", Json::object()}});
    // An empty object still goes the whole way and leaves an empty "env", where null adds none.
    EXPECT_EQ(empty.value().params, (Json{{"program", "sh"}, {"env", Json::object()}}));

    struct Row {
        Json params;
        PluginCallErrorCode kind;
        std::string message;
    };
    const std::vector<Row> rows = {
        {Json{{"secretEnv", Json::object()}}, PluginCallErrorCode::PermissionDenied,
         "acme.tools doesn't declare the device permission secrets.store"},
        {Json{{"secretEnv", {{"A", 5}}}}, PluginCallErrorCode::InvalidArgument,
         "secretEnv: invalid type: integer `5`, expected a string"},
        {Json{{"secretEnv", "a"}}, PluginCallErrorCode::InvalidArgument, "secretEnv: invalid type: string \"a\", expected a map"},
        {Json{{"secretEnv", {{"A", "a"}}}, {"env", Json::array()}}, PluginCallErrorCode::InvalidArgument,
         "env: invalid type: sequence, expected a map"},
        // Found before the unknown secret of that variable would be looked up.
        {Json{{"secretEnv", {{"A", "a"}, {"TOKEN", "missing"}}}, {"env", {{"TOKEN", "t"}}}},
         PluginCallErrorCode::InvalidArgument, "TOKEN is in both env and secretEnv"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].params.dump());
        // Only the first row is about the missing permission, so only that one uses the peer
        // without it.
        auto got = (i == 0 ? without : peer).with_secret_env(rows[i].params);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, rows[i].kind);
        EXPECT_EQ(got.error().message, rows[i].message);
        // None of these faults goes away by trying again.
        EXPECT_FALSE(got.error().retryable);
    }
    // A resolves, then B's unknown secret ends it with nothing but the error.
    auto unknown = peer.with_secret_env(Json{{"secretEnv", {{"A", "a"}, {"B", "nope"}}}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, PluginCallErrorCode::NotFound);
    EXPECT_FALSE(unknown.error().retryable);
    EXPECT_NE(unknown.error().message.find("nope"), std::string::npos) << unknown.error().message;
}

// Standard output is kept up to 524,288 bytes and standard error up to 65,536, each with its own
// limit but with one "truncated" flag for both.
TEST_F(BrokerRequests, ProgramOutputIsCappedPerStreamWithItsExitStatus) {
    install({{}, {"sh", "head", "cat"}});
    core::log::Capture capture;
    auto big = send(Json::array({run("sh", {"-c", "yes | head -c 600000"})}));
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0]["stdout"].get<std::string>().size(), 524'288u);
    EXPECT_EQ(big[0]["truncated"], true);
    // The status is that of head, which ended normally. It could therefore write all 600,000
    // bytes, so what lies past the limit is read and thrown away rather than blocking or breaking
    // the pipe.
    EXPECT_EQ(big[0]["exitCode"], 0);
    EXPECT_EQ(big[0]["timedOut"], false);

    auto answers = send(Json::array({
        run("sh", {"-c", "yes | head -c 70000 >&2"}),
        run("sh", {"-c", "printf 'hi\\n'; printf 'oops' >&2; exit 3"}),
        run("sh", {"-c", "kill -9 $$"}),
        run("cat", {}, {{"stdin", "fed on standard input"}}),
        run("sh", {"-c", "pwd"}, {{"cwd", nullptr}, {"timeoutMs", nullptr}}),
        run("sh", {"-c", "yes | head -c 524288"}),
        run("sh", {"-c", "printf 'ab\\377c'"}),
    }));
    ASSERT_EQ(answers.size(), 7u) << answers.dump();
    // 70,000 bytes were written to standard error, so this stream is cut while standard output
    // stays empty.
    EXPECT_EQ(answers[0]["stderr"].get<std::string>().size(), 65'536u);
    EXPECT_EQ(answers[0]["stdout"], "");
    EXPECT_EQ(answers[0]["truncated"], true);
    EXPECT_EQ(answers[1], (Json{{"exitCode", 3}, {"stderr", "oops"}, {"stdout", "hi\n"}, {"timedOut", false}, {"truncated", false}}));
    // A program killed by a signal has no exit status, so "exitCode" is absent rather than some
    // made-up number.
    EXPECT_EQ(answers[2], (Json{{"stderr", ""}, {"stdout", ""}, {"timedOut", false}, {"truncated", false}}));
    EXPECT_EQ(answers[3]["stdout"], "fed on standard input");
    // The last character is the newline printed by pwd. The expected path is made canonical
    // because the temporary directory may be reached through a link.
    EXPECT_EQ(fs::path(answers[4]["stdout"].get<std::string>().substr(0, answers[4]["stdout"].get<std::string>().size() - 1)),
              fs::canonical(data_dir()));
    EXPECT_EQ(answers[5]["stdout"].get<std::string>().size(), 524'288u);
    // Output of exactly the limit is complete and must not count as truncated.
    EXPECT_EQ(answers[5]["truncated"], false);
    // The byte 0xFF isn't valid UTF-8 and becomes U+FFFD, three bytes. The literal is split
    // because the "c" would otherwise be read as one more hex digit.
    EXPECT_EQ(answers[6]["stdout"], "ab\xEF\xBF\xBD" "c");
    // The answer's text has its keys in byte order.
    EXPECT_NE(frames_text().find(R"("result":{"exitCode":3,"stderr":"oops","stdout":"hi\n","timedOut":false,"truncated":false})"),
              std::string::npos);

    auto logged = capture.find("device process.run");
    // Several runs were logged; the first is the large one above.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].field("plugin"), BROKER_PLUGIN);
    // The program as resolved, with its links followed.
    EXPECT_EQ(logged[0].field("program"), host::exec::resolve_local_program("sh").value().string());
    EXPECT_EQ(logged[0].field("remote"), "false");
}

// Each request shows which check speaks first. Together with the undeclared "ls" that has a cwd in
// the edge test, the order is: the program must be declared, no cwd may be given, and only then is
// the program looked up on PATH.
TEST_F(BrokerRequests, ProgramRunsAreRefusedInTheirOrder) {
    // This script exists and is executable, but its interpreter doesn't exist, so the lookup
    // succeeds and starting it fails.
    scripts_first_on_path({{"kf-broken", "#!/nonexistent/interpreter\n"}});
    install({{}, {"sh", "kf-missing-tool", "kf-broken"}});
    auto answers = send(Json::array({
        run("kf-missing-tool", {}, {{"cwd", "/tmp"}}),
        run("kf-missing-tool", {}, {{"cwd", nullptr}}),
        run("ls", {}),
        run("sh", {}, {{"env", {{"LD_PRELOAD", "x"}}}}),
        Json{{"method", "process.run"}, {"params", {{"program", "sh"}}}},
        run("sh", {}, {{"cwd", 5}}),
        run("kf-broken", {}),
        // Within the declared bounds, but one argument longer than the system passes on.
        run("sh", {"-c", "true", std::string(200'000, 'x')}),
    }));
    ASSERT_EQ(answers.size(), 8u) << answers.dump();
    // The tool isn't installed either, yet the cwd is what gets reported.
    expect_refusal(answers[0], "InvalidArgument", "device process.run runs in the plugin's data directory; it takes no cwd");
    // A null cwd counts as none, so this time the lookup is reached.
    expect_refusal(answers[1], "NotFound", "kf-missing-tool isn't installed on this computer (PATH)");
    expect_refusal(answers[2], "PermissionDenied", "ls is not a program this plugin declares (`kestrafin.programs`)");
    expect_refusal(answers[3], "PermissionDenied", "LD_PRELOAD can't be set for a child process");
    expect_refusal(answers[4], "InvalidArgument", "invalid params: missing field `args`");
    expect_refusal(answers[5], "InvalidArgument", "invalid params: invalid type: integer `5`, expected a string");
    // The system reports a missing interpreter as a missing file, which is why this is NotFound
    // too.
    expect_refusal(answers[6], "NotFound", "the program isn't installed here");
    // Linux limits a single argument to 128 KiB, and 200,000 bytes are more. The failure comes
    // from the system, so it is Unavailable and retryable rather than a fault in the params.
    expect_refusal(answers[7], "Unavailable", "could not run the program: Argument list too long (os error 7)", true);
}

// The directory has to be created by the run itself, open to its owner only, and it must be there
// even if the program then fails.
TEST_F(BrokerRequests, TheDataDirectoryIsMadePrivateEvenWhenTheProgramFails) {
    // A peer of its own, before any plugin process made the directory.
    device::DevicePackage package;
    package.plugin_id = BROKER_PLUGIN;
    package.programs = {"sh"};
    // A shared_ptr, because handle_with shares ownership of the peer. The sources can stay empty:
    // this run needs no screen query, and there is nothing to mask.
    auto peer = std::make_shared<DevicePeer>(m_host->core(), 1, package, PeerSources{});
    // Without this check the test could pass on a directory that something else had made.
    ASSERT_FALSE(fs::exists(peer->data_dir()));
    auto answer = core::runtime::block_on(
        handle_with(peer, "process.run", Json{{"program", "sh"}, {"args", {"-c", "exit 1"}}}, std::nullopt));
    ASSERT_TRUE(answer) << answer.error().message;
    // A program that exits with 1 still gives an answer; only a run that couldn't take place is an
    // error.
    EXPECT_EQ((*answer)["exitCode"], 1);
    struct stat st {};
    ASSERT_EQ(::stat(peer->data_dir().c_str(), &st), 0);
    // The mask removes the file type bits and leaves the nine permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The first program starts a child and waits for it, so ending only the shell would leave a
// sleeping process behind. The child's id is written to a file, as the answer of a timed-out run
// carries no output.
TEST_F(BrokerRequests, ARunPastItsLimitAnswersTimedOutAndLeavesNoChildBehind) {
    install({{}, {"sh"}});
    auto started = std::chrono::steady_clock::now();
    auto answers = send(Json::array({
        run("sh", {"-c", "sleep 30 & echo $! > child.pid; echo before; wait"}, {{"timeoutMs", 1500}}),
        // At the floor: 0 ms runs for 100 ms.
        run("sh", {"-c", "sleep 30"}, {{"timeoutMs", 0}}),
    }));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(answers.size(), 2u) << answers.dump();
    // The "before" that was printed ahead of the limit isn't returned, and there is no "exitCode"
    // either.
    for (const auto& answer : answers)
        EXPECT_EQ(answer, (Json{{"stderr", ""}, {"stdout", ""}, {"timedOut", true}, {"truncated", false}}));
    // Less than the 30 s that either sleep would have taken, so both runs were really cut short.
    EXPECT_LT(took, 20s);
    // The script wrote to a relative path, which lands in the data directory because programs run
    // there.
    const int child = std::stoi(broker_read_file(data_dir() / "child.pid"));
    // The child may take a moment to disappear after the answer, so it gets up to 5 s before the
    // test fails.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!test_support::pid_ended(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(test_support::pid_ended(child)) << "the sleeping child " << child << " outlived its run";
}

// A limit of 50 ms must be raised to 100 ms. The lower bound shows that it was raised, and the
// upper one, well under the 5 s of the sleep, that the program was still stopped.
TEST_F(BrokerRequests, TheFloorOfTheLimitIsATenthOfASecond) {
    device::DevicePackage package;
    package.plugin_id = BROKER_PLUGIN;
    package.programs = {"sleep"};
    auto peer = std::make_shared<DevicePeer>(m_host->core(), 1, package, PeerSources{});
    auto started = std::chrono::steady_clock::now();
    auto answer = core::runtime::block_on(
        handle_with(peer, "process.run", Json{{"program", "sleep"}, {"args", {"5"}}, {"timeoutMs", 50}}, std::nullopt));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["timedOut"], true);
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 3s);
}

// The host's tokens reach only the tool they belong to: gh gets the GH_ variables, glab its own,
// and any other program neither.
TEST_F(BrokerRequests, GhAndGlabSeeOnlyTheirOwnTokenVariables) {
    scripts_first_on_path({{"gh", "#!/bin/sh\nexec env\n"}, {"glab", "#!/bin/sh\nexec env\n"}});
    ::setenv("GH_TOKEN", "gh-token-from-host", 1);
    ::setenv("GH_HOST", "ghe.test", 1);
    ::setenv("GITLAB_TOKEN", "gitlab-token-from-host", 1);
    ::setenv("GLAB_CONFIG_DIR", "/tmp/glab", 1);
    install({{}, {"gh", "glab", "env"}});
    auto answers = send(Json::array({
        run("gh", {}),
        run("glab", {}),
        run("env", {}),
        run("gh", {}, {{"env", {{"GH_TOKEN", "from-the-call"}}}}),
    }));
    ASSERT_EQ(answers.size(), 4u) << answers.dump();
    // The lines go into a set because env promises no order.
    auto lines = [](const Json& answer) {
        std::set<std::string> out;
        std::istringstream in(answer.value("stdout", ""));
        for (std::string line; std::getline(in, line);) out.insert(line);
        return out;
    };
    auto gh = lines(answers[0]);
    EXPECT_TRUE(gh.contains("GH_TOKEN=gh-token-from-host"));
    EXPECT_TRUE(gh.contains("GH_HOST=ghe.test"));
    EXPECT_FALSE(gh.contains("GITLAB_TOKEN=gitlab-token-from-host"));
    auto glab = lines(answers[1]);
    EXPECT_TRUE(glab.contains("GITLAB_TOKEN=gitlab-token-from-host"));
    EXPECT_TRUE(glab.contains("GLAB_CONFIG_DIR=/tmp/glab"));
    EXPECT_FALSE(glab.contains("GH_TOKEN=gh-token-from-host"));
    auto other = lines(answers[2]);
    // The names are compared up to the "=", so a token would be found whatever its value.
    for (const auto& line : other) {
        EXPECT_FALSE(line.starts_with("GH_TOKEN=")) << line;
        EXPECT_FALSE(line.starts_with("GITLAB_TOKEN=")) << line;
    }
    auto replaced = lines(answers[3]);
    // A variable given with the call wins over the one taken from the host.
    EXPECT_TRUE(replaced.contains("GH_TOKEN=from-the-call"));
    EXPECT_FALSE(replaced.contains("GH_TOKEN=gh-token-from-host"));
}

// The program receives the real value and prints it, but its output is masked before it goes back
// to the plugin.
TEST_F(BrokerRequests, ASecretHandedToAProgramComesBackMasked) {
    install({{"secrets.store"}, {"sh"}});
    const std::string value = "s3cr3t-t0ken-value";
    auto answers = send(Json::array({
        Json{{"method", "secrets.store"}, {"params", {{"name", "tok"}, {"value", value}, {"operationId", "o"}}}},
        run("sh", {"-c", "echo \"$TOKEN\"; echo \"$TOKEN\"; printf 'x%sy' \"$TOKEN\" >&2; printf '%s%s' \"$TOKEN\" \"$TOKEN\""},
            {{"secretEnv", {{"TOKEN", "secret:tok"}}}}),
        run("sh", {"-c", "printf %s \"$TOKEN\""}, {{"secretEnv", {{"TOKEN", "not-stored"}}}}),
        run("sh", {"-c", "printf %s plain"}, {{"secretEnv", nullptr}}),
    }));
    ASSERT_EQ(answers.size(), 4u) << answers.dump();
    // The last printf writes the value twice with nothing between, and the two together become a
    // single mask.
    EXPECT_EQ(answers[1]["stdout"], "<redacted>\n<redacted>\n<redacted>");
    // The value is found inside other text as well, and the letters around it are kept.
    EXPECT_EQ(answers[1]["stderr"], "x<redacted>y");
    EXPECT_EQ(answers[1]["exitCode"], 0);
    // An unknown secret stops the run before the program starts.
    expect_refusal(answers[2], "NotFound", "acme.tools holds no secret named \"not-stored\" on this device");
    EXPECT_EQ(answers[3]["stdout"], "plain");
    // The value went from the plugin to the host in the store request, so the frames the plugin
    // received must not contain it anywhere.
    EXPECT_EQ(frames_text().find(value), std::string::npos) << "a secret value reached device code";
}

} // namespace
} // namespace device_host
