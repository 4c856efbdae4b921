// The telemetry commands in the real program: a fresh data directory gets its
// telemetry.json, consent changes reach the file, and, with a collector given through the
// test program's environment seam, a page error arrives scrubbed until consent is withdrawn.
#include "e2e/program.hpp"

#include <fake_http/fake_http.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One command through the page's end-to-end driver: {"ok", "value"} with the reply, or
// the rejection as the value.
json ipc_call(e2e::Program& program, const std::string& key, const json& args = json::object()) {
    auto result = program.call(key, args);
    // Only a driver failure fails the test here. A command the program rejects is an ordinary
    // reply with "ok" false, which the caller judges.
    EXPECT_TRUE(result) << (result ? "" : result.error()) << "\n" << program.output();
    if (!result) return json();
    return {{"ok", result->ok}, {"value", result->ok ? result->value : result->error}};
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Spelled out by hand rather than dumped from JSON, so that indentation, key order and the missing
// final line feed are compared too. The id goes in unescaped, which holds for ids without quotes
// or backslashes.
std::string file_form(bool crash_reports, bool usage, const std::string& id) {
    return std::string("{\n  \"crash_reports\": ") + (crash_reports ? "true" : "false") + ",\n  \"usage\": " +
           (usage ? "true" : "false") + ",\n  \"install_id\": \"" + id + "\"\n}";
}

TEST(TelemetryGui, FreshDataDirectoryThisBuild) {
    test_support::TempDir data;
    e2e::Options options;
    options.probe = true;
    options.env = {{"GW_CLIENT_DATA_DIR", data.path().string()}};
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    const auto file = data.path() / "telemetry.json";
    // This build has no endpoint: start-up does not read or write the file.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(ipc_call(*program, "last_gateway_update_failure"), json({{"ok", true}, {"value", nullptr}}));

    // The first command here that needs the settings: the file that was absent above exists with
    // the defaults once it has answered.
    const json status = ipc_call(*program, "telemetry_status");
    ASSERT_TRUE(status.value("ok", false)) << status;
    // The id is new in every fresh directory, so it is taken from the reply, checked for the 36
    // characters of a UUID's text form and then used in the expected values below.
    const std::string id = status["value"].value("install_id", "");
    ASSERT_EQ(id.size(), 36u) << status;
    EXPECT_EQ(status["value"], json({{"crash_reports", true}, {"usage", false}, {"crash_reports_available", false},
                                     {"usage_config", nullptr}, {"install_id", id}}));
    EXPECT_EQ(file_text(file), file_form(true, false, id));
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Only one of the two consents is given. The absent usage must keep its stored value, and the
    // id must survive the rewrite.
    const json set = ipc_call(*program, "telemetry_set", {{"crashReports", false}});
    ASSERT_TRUE(set.value("ok", false)) << set;
    EXPECT_EQ(set["value"]["crash_reports"], false);
    EXPECT_EQ(set["value"]["usage"], false);
    EXPECT_EQ(set["value"]["install_id"], id);
    EXPECT_EQ(file_text(file), file_form(false, false, id));

    // A report is answered with null even though this build has no endpoint and consent was just
    // withdrawn, so the page cannot tell from the reply that nothing was sent.
    EXPECT_EQ(ipc_call(*program, "telemetry_report_error", {{"name", "E"}, {"message", "m"}, {"stack", nullptr}, {"handled", true}}),
              json({{"ok", true}, {"value", nullptr}}));
    // The text "false" is not taken for the boolean: the command is rejected instead of converting
    // it.
    const json wrong = ipc_call(*program, "telemetry_set", {{"crashReports", "false"}});
    EXPECT_FALSE(wrong.value("ok", true)) << wrong;
}

TEST(TelemetryGui, PageErrorReachesTheCollectorScrubbedUntilConsentIsWithdrawn) {
    auto collector = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::json("{}"); });
    test_support::TempDir data;
    e2e::Options options;
    options.probe = true;
    options.env = {{"GW_CLIENT_DATA_DIR", data.path().string()},
                   {"KF_TEST_CRASH_REPORT_ENDPOINT", " " + collector->base_url() + "/api/events "},
                   {"KF_TEST_ANALYTICS_KEY", "key-1"},
                   {"KF_TEST_ANALYTICS_HOST", "https://usage.example//"}};
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    // With an endpoint, start-up reads (and here creates) the file.
    EXPECT_TRUE(std::filesystem::exists(data.path() / "telemetry.json"));

    const json status = ipc_call(*program, "telemetry_status");
    EXPECT_EQ(status["value"]["crash_reports_available"], true) << status;
    EXPECT_EQ(status["value"]["usage_config"], json({{"key", "key-1"}, {"host", "https://usage.example"}}));
    const std::string id = status["value"].value("install_id", "");

    // The first line is no frame. The other two carry a home directory in different forms, a file
    // URL with a query and a dev server's /@fs/ path; both must come out starting at app/src, the
    // second with its origin kept.
    const std::string stack = "TypeError: boom\n    at inner (file:///home/someone/app/src/a.js?v=1:1:2)\n"
                              "    at outer (http://localhost:5173/@fs/home/someone/app/src/b.js:3:4)";
    EXPECT_EQ(ipc_call(*program, "telemetry_report_error",
                     {{"name", "TypeError"}, {"message", "open /home/someone/notes.txt as me@mail.example"},
                      {"stack", stack}, {"handled", false}}),
              json({{"ok", true}, {"value", nullptr}}));
    // The reply to the command does not show that the event has arrived, so the collector is
    // polled, for at most 100 times 50 ms, or five seconds.
    for (int i = 0; i < 100 && collector->request_count() == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(collector->request_count(), 1u) << program->output();
    const json event = json::parse(collector->requests().front().body);
    EXPECT_EQ(event["platform"], "javascript");
    // rfind with position 0 matches at the start only, so this tests the prefix and leaves the
    // version open.
    EXPECT_EQ(event["release"].get<std::string>().rfind("kestrafin-app@", 0), 0u) << event;
    EXPECT_EQ(event["environment"], "production");
    // Compared as a whole object: the install id is the only thing that may be said about the
    // user.
    EXPECT_EQ(event["user"], json({{"id", id}}));
    EXPECT_EQ(event["tags"], json({{"surface", "webview"}}));
    EXPECT_FALSE(event.contains("server_name"));
    const json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "TypeError");
    EXPECT_EQ(exception["value"], "open <path> as <email>");
    EXPECT_EQ(exception["mechanism"], json({{"type", "webview"}, {"handled", false}}));
    const json& frames = exception["stacktrace"]["frames"];
    ASSERT_EQ(frames.size(), 2u) << event;
    // The stack names inner first, the event lists the outermost call first, so the order is
    // reversed.
    EXPECT_EQ(frames[0]["function"], "outer");
    EXPECT_EQ(frames[0]["filename"], "http://localhost:5173/app/src/b.js");
    EXPECT_EQ(frames[1]["function"], "inner");
    EXPECT_EQ(frames[1]["filename"], "app/src/a.js");

    const json set = ipc_call(*program, "telemetry_set", {{"crashReports", false}});
    ASSERT_TRUE(set.value("ok", false)) << set;
    (void)ipc_call(*program, "telemetry_report_error", {{"name", "E"}, {"message", "m"}, {"handled", true}});
    // That nothing is sent can only be seen by waiting. The count must still be 1 afterwards, the
    // event from before consent was withdrawn.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(collector->request_count(), 1u);
}

} // namespace
