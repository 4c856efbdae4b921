// The device side in the real program under Xvfb: the device store is made at start-up
// and keeps its device id across a restart; a "device-host" that is a regular file leaves
// the program running with the warning logged; the two synchronous device commands answer
// null, and an unknown answer name is refused.
#include "e2e/page_calls.hpp"
#include "e2e/program.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the real program on a root directory chosen by the test and checks it from three sides:
// the SQLite file it writes, its captured output, and its replies to commands invoked through the
// page. A second start with the same root sees the files of the first, which is how the restart is
// tested. Start-up work is awaited by polling, so the first look at the store and at the log goes
// through wait_for. Where a test makes its own root, an inner scope ends the program before that
// root is removed.
e2e::Options options_for(const fs::path& root) {
    e2e::Options options;
    options.root = root;
    return options;
}

fs::path device_dir(const fs::path& root) { return root / "data/kestrafin-client/device-host"; }

// The device id stored in the device store, or empty.
std::string stored_device_id(const fs::path& db) {
    sqlite3* handle = nullptr;
    std::string id;
    // Opening read-only never creates the file, so a poll that comes before the program has made
    // the store fails here and returns an empty id, which the caller takes as "not yet".
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT value FROM meta WHERE key = 'device_id'", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // The text belongs to the statement, so it is copied into id before this call. Finalizing
        // must also come before the close, which refuses while a statement is open; a null
        // statement is a no-op.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return id;
}

// Tests the condition first and then after each 50 ms sleep, so it is called at least once even
// with a zero limit. It returns false once the limit has passed.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(DeviceGui, TheStoreIsMadeAtStartUpAndKeepsItsDeviceId) {
    auto root = e2e::fresh_root("device", "store");
    const fs::path db = device_dir(root) / "device.sqlite";
    std::string first;
    {
        auto program = e2e::Program::start(options_for(root));
        ASSERT_TRUE(program) << program.error();
        ASSERT_TRUE(wait_for([&] { return !stored_device_id(db).empty(); })) << program->output();
        first = stored_device_id(db);
        struct stat st{};
        ASSERT_EQ(::stat(device_dir(root).c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions: the owner has full access,
        // group and others none.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(program->output().find("the device host is unavailable"), std::string::npos) << program->output();
    }
    EXPECT_TRUE(std::regex_match(first, std::regex("dev-[0-9a-f]{32}"))) << first;
    {
        auto program = e2e::Program::start(options_for(root));
        ASSERT_TRUE(program) << program.error();
        EXPECT_EQ(e2e::invoke(*program, "device_connection", {{"hostId", "gw-1"}, {"epoch", 1}})["value"], nullptr);
        // The id was stored by the first run, so no polling is needed; an id made anew at this
        // start would differ from it.
        EXPECT_EQ(stored_device_id(db), first);
    }
    fs::remove_all(root);
}

TEST(DeviceGui, AnUnopenableStoreLeavesTheProgramRunning) {
    auto root = e2e::fresh_root("device", "blocked");
    // Only the parent is created, which leaves the directory's own path free for the regular file
    // written next.
    fs::create_directories(device_dir(root).parent_path());
    std::ofstream(device_dir(root)) << "not a directory";
    {
        auto program = e2e::Program::start(options_for(root));
        ASSERT_TRUE(program) << program.error();
        auto title = program->eval("return document.title;");
        ASSERT_TRUE(title) << title.error();
        ASSERT_TRUE(wait_for([&] { return program->output().find("the device host is unavailable") != std::string::npos; }))
            << program->output();
        // The log line without its colours.
        auto out = std::regex_replace(program->output(), std::regex("\x1b\\[[0-9;]*m"), "");
        auto at = out.find("the device host is unavailable");
        // Searches back from the message to the newline before it. With no newline the message is
        // on the first line, so the cut starts at 0.
        auto begin = out.rfind('\n', at);
        auto line = out.substr(begin == std::string::npos ? 0 : begin + 1);
        line = line.substr(0, line.find('\n'));
        EXPECT_NE(line.find("WARN"), std::string::npos) << line;
        EXPECT_NE(line.find("error=\"device state: "), std::string::npos) << line;
        auto connection = e2e::invoke(*program, "device_connection", {{"hostId", "gw-1"}, {"epoch", 2}});
        EXPECT_TRUE(connection.value("ok", false)) << connection;
        EXPECT_EQ(connection["value"], nullptr);
    }
    fs::remove_all(root);
}

TEST(DeviceGui, TheSynchronousCommandsAnswerNull) {
    auto program = e2e::Program::start();
    ASSERT_TRUE(program) << program.error();
    auto connected = e2e::invoke(*program, "device_connection", {{"hostId", "gw-1"}, {"epoch", 3}});
    EXPECT_TRUE(connected.value("ok", false)) << connected;
    EXPECT_EQ(connected["value"], nullptr);
    // Leaving out the epoch is accepted too and gives the same null value.
    auto gone = e2e::invoke(*program, "device_connection", {{"hostId", "gw-1"}});
    EXPECT_TRUE(gone.value("ok", false)) << gone;
    EXPECT_EQ(gone["value"], nullptr);
    auto answered = e2e::invoke(*program, "device_prompt_answer", {{"id", "dp-unknown"}, {"answer", "once"}});
    EXPECT_TRUE(answered.value("ok", false)) << answered;
    EXPECT_EQ(answered["value"], nullptr);
    // Only the answer name differs from the call before, so the refusal comes from reading the
    // arguments and not from the unknown id. The default of true below makes a reply without "ok"
    // fail the test.
    auto refused = e2e::invoke(*program, "device_prompt_answer", {{"id", "dp-unknown"}, {"answer", "later"}});
    EXPECT_FALSE(refused.value("ok", true)) << refused;
    EXPECT_EQ(refused["value"], "invalid args `answer` for command `device_prompt_answer`: unknown variant `later`, "
                                "expected one of `once`, `always`, `deny`");
}

} // namespace
