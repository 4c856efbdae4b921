// The crash-report client against a fake collector on loopback: what arrives, what is
// dropped, how long closing waits, and the crash record of a process that died.
#include "gw_telemetry/telemetry.hpp"

#include <fake_http/fake_http.hpp>
#include <test_support/hostile_files.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>

extern char** environ;

namespace gw_telemetry {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::unique_ptr<fake_http::Server> collector(bool answers = true) {
    return fake_http::Server::http([answers](const fake_http::Request&) {
        return answers ? fake_http::Response::json("{}") : fake_http::Response::never_answered();
    });
}

TelemetryOptions options_for(const fake_http::Server& server, bool consent = true) {
    TelemetryOptions options;
    options.release = "kestrafin-app@0.1.10";
    options.install_id = "11111111-2222-4333-8444-555555555555";
    options.endpoint = "  " + server.base_url() + "/api/events\n";
    options.environment = "production";
    options.crash_reports = consent;
    return options;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::filesystem::path temp_dir(std::string_view name) {
    auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Runs first: before any init the process has no install id, so the user goes.
TEST(ClientTest, BeforeInitUserIsRemovedAndNothingReports) {
    ::setenv("HOME", "/home/builder", 1);  // the local names are taken once, maybe here
    const json scrubbed = scrub_event({{"user", {{"email", "me@mail.example"}}}, {"server_name", "h"}});
    EXPECT_FALSE(scrubbed.contains("user"));
    EXPECT_FALSE(scrubbed.contains("server_name"));
    EXPECT_FALSE(reporting_enabled());
}

TEST(ClientTest, EmptyOrUnusableEndpointGivesNoGuard) {
    for (std::string endpoint : {"", " \t\xE3\x80\x80", "http://crash.example/x", "not a url"}) {
        TelemetryOptions options;
        options.endpoint = endpoint;
        options.crash_reports = true;
        EXPECT_FALSE(init(options)) << endpoint;
    }
    EXPECT_FALSE(reporting_enabled());
    EXPECT_TRUE(capture_event({{"message", "m"}}).empty());
}

TEST(ClientTest, EventsArriveScrubbedWithTheInstallId) {
    ::setenv("HOME", "/home/builder", 1);
    auto server = collector();
    {
        auto guard = init(options_for(*server));
        ASSERT_TRUE(guard);
        EXPECT_TRUE(reporting_enabled());
        bound_client()->add_breadcrumb({{"message", "clicked"}});
        const std::string id = capture_event({{"message", "open /home/builder/notes.txt failed"},
                                              {"user", {{"email", "me@mail.example"}, {"ip_address", "10.0.0.1"}}},
                                              {"server_name", "workbox"},
                                              {"tags", {{"surface", "webview"}, {"os.name", "Linux"}}}});
        EXPECT_EQ(id.size(), 32u);
    }
    ASSERT_EQ(server->request_count(), 1u);
    const fake_http::Request request = server->requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/events");
    EXPECT_EQ(request.header("content-type"), "application/json");
    const json event = json::parse(request.body);
    EXPECT_EQ(event["message"], "open <path> failed");
    EXPECT_EQ(event["user"], json({{"id", "11111111-2222-4333-8444-555555555555"}}));
    EXPECT_EQ(event["tags"], json({{"surface", "webview"}}));
    EXPECT_FALSE(event.contains("server_name"));
    EXPECT_FALSE(event.contains("breadcrumbs"));
    EXPECT_EQ(event["release"], "kestrafin-app@0.1.10");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
    EXPECT_TRUE(event["timestamp"].get<std::string>().ends_with("Z"));
}

// The install id and the local names are fixed by the first usable init; a later one
// changes neither.
TEST(ClientTest, ASecondInitKeepsTheFirstInstallId) {
    auto server = collector();
    {
        auto guard = init(options_for(*server));
        ASSERT_TRUE(guard);
    }
    {
        TelemetryOptions later = options_for(*server);
        later.install_id = "99999999-8888-4777-a666-555555555555";
        auto guard = init(later);
        ASSERT_TRUE(guard);
        EXPECT_FALSE(capture_event({{"message", "m"}}).empty());
    }
    ASSERT_EQ(server->request_count(), 1u);
    EXPECT_EQ(json::parse(server->requests().front().body)["user"],
              json({{"id", "11111111-2222-4333-8444-555555555555"}}));
}

TEST(ClientTest, WithoutConsentNothingIsSentUntilItIsGiven) {
    auto server = collector();
    {
        auto guard = init(options_for(*server, false));
        ASSERT_TRUE(guard);
        EXPECT_FALSE(reporting_enabled());
        EXPECT_TRUE(capture_event({{"message", "dropped"}}).empty());
        set_enabled(true);
        EXPECT_TRUE(reporting_enabled());
        EXPECT_FALSE(capture_event({{"message", "sent"}}).empty());
        set_enabled(false);
        EXPECT_TRUE(capture_event({{"message", "dropped again"}}).empty());
    }
    ASSERT_EQ(server->request_count(), 1u);
    EXPECT_EQ(json::parse(server->requests().front().body)["message"], "sent");
}

TEST(ClientTest, FullQueueDrops) {
    auto server = collector(false);
    ClientOptions options;
    options.endpoint = server->base_url() + "/e";
    options.queue_capacity = 2;
    Client client(options);
    EXPECT_FALSE(client.capture({{"message", "1"}}).empty());
    ASSERT_TRUE(wait_for([&] { return server->request_count() == 1; }));  // the sender holds it
    EXPECT_FALSE(client.capture({{"message", "2"}}).empty());
    EXPECT_FALSE(client.capture({{"message", "3"}}).empty());
    EXPECT_TRUE(client.capture({{"message", "4"}}).empty());
    client.close(0ms);
    EXPECT_EQ(server->request_count(), 1u);
}

TEST(ClientTest, GuardFlushesAtMostTwoSeconds) {
    auto server = collector(false);
    auto guard = init(options_for(*server));
    ASSERT_TRUE(guard);
    ASSERT_FALSE(capture_event({{"message", "m"}}).empty());
    ASSERT_TRUE(wait_for([&] { return server->request_count() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    guard.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_TRUE(capture_event({{"message", "after"}}).empty());
}

// Started by CrashRecordIsSentByTheNextInit as a child process of its own.
TEST(CrashChild, CrashesAfterInit) {
    const char* record = std::getenv("KF_TELEMETRY_CRASH_RECORD");
    if (!record) GTEST_SKIP() << "runs only as the child of CrashRecordIsSentByTheNextInit";
    // Its init reads the record an earlier child left: one that reads without end stops here.
    test_support::limit_heap();
    TelemetryOptions options;
    options.endpoint = "http://127.0.0.1:9/e";
    options.install_id = "child";
    options.crash_reports = true;
    options.crash_record = record;
    auto guard = init(options);
    std::fflush(nullptr);
    // A store to a page without access: a real fault in every build (a store through a
    // null pointer is undefined behaviour, which the sanitizer build stops before it runs).
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    *static_cast<volatile int*>(page) = 1;
}

// Starts CrashChild.CrashesAfterInit with the record at `record` and returns its wait
// status; a child still running after 20 s is killed (and reported as SIGKILL).
int crash_child(const std::filesystem::path& record) {
    const std::string env = "KF_TELEMETRY_CRASH_RECORD=" + record.string();
    std::vector<char*> child_env;
    for (char** e = environ; *e; ++e) child_env.push_back(*e);
    child_env.push_back(const_cast<char*>(env.c_str()));
    child_env.push_back(nullptr);
    std::string filter = "--gtest_filter=CrashChild.CrashesAfterInit";
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, child_env.data()) != 0) return -1;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status;
}

TEST(ClientTest, CrashRecordIsSentByTheNextInit) {
    const auto dir = temp_dir("gw-telemetry-crash");
    const auto record = dir / "telemetry.crash";
    int status = crash_child(record);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto server = collector();
    {
        TelemetryOptions options = options_for(*server);
        options.crash_record = record;
        auto guard = init(options);
        ASSERT_TRUE(guard);
    }
    EXPECT_FALSE(std::filesystem::exists(record));
    ASSERT_EQ(server->request_count(), 1u);
    const json event = json::parse(server->requests().front().body);
    EXPECT_EQ(event["level"], "fatal");
    const json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "SIGSEGV");
    EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
    EXPECT_TRUE(event.contains("user"));  // through the event hook
    std::filesystem::remove_all(dir);
}

// A FIFO, a link to /dev/zero or an oversized file at the record's path: a crash still ends
// the process at once (its handler waits for no reader and writes through no link), and
// the next init neither waits for nor reads such a record, sends nothing and leaves it.
TEST(ClientTest, RecordPathThatIsNoRegularFileBlocksNeitherTheCrashNorTheNextInit) {
    const auto dir = temp_dir("gw-telemetry-hostile-record");
    const auto record = dir / "telemetry.crash";
    const auto target = dir / "kept.txt";
    // One collector, started before the first crash: its thread is then parked in its
    // wait whenever a bounded init is forked. A child forked while another thread is
    // inside AddressSanitizer's allocator (a thread starting up) inherits that lock held
    // and its own first thread waits on it for good.
    auto server = collector();
    const std::string endpoint = server->base_url() + "/api/events";
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        test_support::make_hostile_file(record, kind, k_max_crash_record_bytes + 1);
        int status = crash_child(record);
        ASSERT_TRUE(WIFSIGNALED(status)) << describe(kind);
        EXPECT_EQ(WTERMSIG(status), SIGSEGV) << describe(kind);

        test_support::make_hostile_file(record, kind, k_max_crash_record_bytes + 1);
        std::string outcome = test_support::run_bounded(5s, [&] {
            TelemetryOptions options;
            options.endpoint = endpoint;
            options.crash_reports = true;
            options.crash_record = record;
            auto guard = init(options);
            return std::string(guard ? "started" : "no guard");
        });
        EXPECT_EQ(outcome, "started") << describe(kind);
        EXPECT_EQ(server->request_count(), 0u) << describe(kind);
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(record))) << describe(kind);
    }
    // A link at the record's path is not followed: its target is not truncated.
    std::ofstream(target) << "kept";
    std::filesystem::remove(record);
    std::filesystem::create_symlink(target, record);
    int status = crash_child(record);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    std::ifstream in(target);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "kept");
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace gw_telemetry
