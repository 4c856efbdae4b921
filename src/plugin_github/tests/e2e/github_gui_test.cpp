// The installer's GitHub commands through the real program and page, the fake Secret
// Service on its session bus and no network: token status of an older plain file and its
// clear, the refusals made before any request, and source locks set and read back with
// the file's exact form and mode.
#include "e2e/program.hpp"

#include <fake_session_bus/session_bus.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

namespace {

using nlohmann::json;

// Reads in binary so the byte-for-byte comparison below sees the file as written. A file that
// can't be opened gives "" and not an error, so it shows up as a mismatch there.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One running program serves every step, so order matters: the token file exists before the start,
// the refusals run before any lock is stored, and the clear comes after the status was read. A
// refused lock that was saved anyway would appear as an extra entry in the later listing. Locals
// are destroyed in reverse, so the program object goes before the directory and the bus.
TEST(GithubCommandsGui, TokenRefusalsAndSourceLocks) {
    fake_session_bus::PrivateBus bus(fake_session_bus::Activation::none);
    fake_session_bus::Child keyring({KF_FAKE_SECRET_SERVICE}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    // Blocks until the fake service reports itself, so the program is not started against a bus
    // that still lacks it.
    ASSERT_EQ(keyring.read_line(), "ready");

    test_support::TempDir dir;
    const std::filesystem::path data = dir.path() / "client-data";
    std::filesystem::create_directories(data);
    {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the program can read the file.
        std::ofstream(data / "plugin_github.json") << R"({"token":"ghp_older_plain","login":"old-login"})";
    }
    e2e::Options options;
    options.root = dir.path();
    options.probe = true;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    options.env["GW_CLIENT_DATA_DIR"] = data.string();
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

    auto status = program->call("plugin_github_token_status", json::object());
    // Two layers can fail: the call itself (no reply) and the command (a reply with ok false). The
    // message picks the error of the layer that failed.
    ASSERT_TRUE(status && status->ok) << (status ? status->error.dump() : status.error());
    EXPECT_EQ(status->value, json::parse(R"({"configured":true,"login":"old-login"})"));

    // Errors are compared whole, so an added "status" or "retryAfterS" key would also fail the
    // test.
    const json bad_token = json::parse(R"({"code":"invalid","message":"That doesn't look like a GitHub token"})");
    for (const std::string& token : std::vector<std::string>{"", "ghp with blank", std::string(513, 'a')}) {
        auto refused = program->call("plugin_github_token_set", {{"token", token}});
        ASSERT_TRUE(refused) << refused.error();
        EXPECT_FALSE(refused->ok);
        EXPECT_EQ(refused->error, bad_token);
    }
    struct Refusal {
        std::string command;
        json args;
        json error;
    };
    // Each row has one fault. A download path goes to the api command and an api path to the
    // download command, "%2e%2e" is an encoded "..", and the zero limit comes with a good path.
    // The two lock refusals are bare strings, not code and message objects.
    const Refusal refusals[] = {
        {"plugin_github_api", {{"path", "/repos/o/r/releases/assets/1"}},
         json::parse(R"({"code":"invalid","message":"Not a GitHub route the installer reads"})")},
        {"plugin_github_api", {{"path", "/repos/o/r/contents/%2e%2e/x"}},
         json::parse(R"({"code":"invalid","message":"Not a GitHub route the installer reads"})")},
        {"plugin_github_api", {{"path", "/repos/o/r"}, {"etag", std::string(257, 'e')}},
         json::parse(R"({"code":"invalid","message":"Bad cache tag"})")},
        {"plugin_github_download", {{"path", "/repos/o/r/releases/assets/1"}, {"maxBytes", 0}},
         json::parse(R"({"code":"invalid","message":"Bad download limit"})")},
        {"plugin_github_download", {{"path", "/repos/o/r"}, {"maxBytes", 10}},
         json::parse(R"({"code":"invalid","message":"Not a GitHub download the installer makes"})")},
        {"plugin_source_lock_set", {{"id", "Acme.tool"}, {"lock", json::object()}}, json("bad plugin id")},
        {"plugin_source_lock_set", {{"id", "acme.tool"}, {"lock", json::array()}}, json("a source lock is an object")},
    };
    for (const auto& r : refusals) {
        auto reply = program->call(r.command, r.args);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_FALSE(reply->ok) << r.command;
        EXPECT_EQ(reply->error, r.error) << r.command << " " << r.args.dump();
    }

    // "acme.tool" is stored before "acme.other" so that the sorted order in the file can't come
    // from the order of the calls.
    auto first = program->call("plugin_source_lock_set", {{"id", "acme.tool"}, {"lock", {{"version", "1.2.0"}, {"digest", "ab"}}}});
    ASSERT_TRUE(first && first->ok) << (first ? first->error.dump() : first.error());
    EXPECT_EQ(first->value, nullptr);
    auto second = program->call("plugin_source_lock_set", {{"id", "acme.other"}, {"lock", {{"repo", {{"owner", "o"}, {"name", "r"}}}}}});
    ASSERT_TRUE(second && second->ok);
    auto locks = program->call("plugin_source_locks", json::object());
    ASSERT_TRUE(locks && locks->ok);
    // JSON objects compare equal whatever their key order, so this checks content only; the text
    // comparison below checks the order.
    EXPECT_EQ(locks->value, json::parse(R"({"acme.other":{"repo":{"name":"r","owner":"o"}},"acme.tool":{"digest":"ab","version":"1.2.0"}})"));
    const std::filesystem::path file = data / "plugin_sources.json";
    // Pins sorted keys at each level, two-space indentation and no newline at the end.
    EXPECT_EQ(read_all(file), "{\n  \"acme.other\": {\n    \"repo\": {\n      \"name\": \"r\",\n      \"owner\": \"o\"\n"
                              "    }\n  },\n  \"acme.tool\": {\n    \"digest\": \"ab\",\n    \"version\": \"1.2.0\"\n  }\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto cleared = program->call("plugin_github_token_clear", json::object());
    ASSERT_TRUE(cleared && cleared->ok);
    EXPECT_EQ(cleared->value, json::parse(R"({"configured":false,"login":null})"));
    EXPECT_FALSE(std::filesystem::exists(data / "plugin_github.json"));
    // Checked last, so that output from all the calls above is covered.
    EXPECT_EQ(program->output().find("ghp_older_plain"), std::string::npos);
}

} // namespace
