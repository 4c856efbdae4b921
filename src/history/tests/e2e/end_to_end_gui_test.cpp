// Local history end to end: the real program under Xvfb with fake-gw as this computer's
// daemon, holding two chat sessions. Once the page connects "local", the sync task's next
// pass copies both sessions, the index makes them searchable, and the page reads, forgets
// and clears them through the history commands.
#include "e2e/program.hpp"

#include <fake_gw/fake_gw.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The sync task passes every 30 seconds from the end of the last pass; here, through the
// test program's seam, every 2 seconds. A wait for the next pass allows far more than one.
constexpr auto pass_period_ms = "2000";
constexpr auto pass_limit = 20s;

std::string line(std::uint64_t seq, const std::string& payload) {
    return R"({"seq":)" + std::to_string(seq) + R"(,"at_ms":)" + std::to_string(seq * 10) + R"(,"payload":)" + payload + "}";
}

fake_gw::SessionStore two_sessions() {
    fake_gw::SessionStore store;
    store.list_version = 3;
    store.sessions.push_back(
        {"s.1", R"({"title":"Greeting"})",
         {line(1, R"({"type":"item_started","item_id":"i1"})"),
          line(2, R"({"type":"item_completed","item_id":"i1","payload":{"type":"user_message",)"
                  R"("content":[{"type":"text","text":"hello world"}]}})")}});
    store.sessions.push_back(
        {"s.2", R"({"title":"Other"})",
         {line(1, R"({"type":"item_started","item_id":"j1"})"),
          line(2, R"({"type":"item_completed","item_id":"j1","payload":{"type":"user_message",)"
                  R"("content":[{"type":"text","text":"goodbye"}]}})")}});
    return store;
}

class HistoryEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fake_gw::Script script;
        script.sessions = two_sessions();
        auto started = fake_gw::FakeGw::start(gw_dir.path(), script);
        ASSERT_TRUE(started) << started.error();
        gw = std::move(*started);

        e2e::Options options;
        options.root = root.path();
        options.probe = true;
        options.env = {{"GW_CLIENT_DATA_DIR", data.path().string()},
                       {"GW_DATA_DIR", gw_dir.path().string()},
                       {"KF_TEST_HISTORY_PERIOD_MS", pass_period_ms}};
        auto program = e2e::Program::start(options);
        ASSERT_TRUE(program) << program.error();
        this->program.emplace(std::move(*program));
    }

    json ok(const std::string& cmd, const json& args = json::object()) {
        auto r = program->call(cmd, args);
        EXPECT_TRUE(r) << cmd << ": " << (r ? "" : r.error());
        if (!r) return nullptr;
        EXPECT_TRUE(r->ok) << cmd << ": " << r->error << "\n" << program->output();
        return r->value;
    }

    // Asks until `done` holds for the reply, up to `limit`; the last reply.
    json until(const std::string& cmd, const json& args, const std::function<bool(const json&)>& done,
               std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        json reply = ok(cmd, args);
        while (!done(reply) && Clock::now() < end) {
            std::this_thread::sleep_for(250ms);
            reply = ok(cmd, args);
        }
        return reply;
    }

    std::size_t lines_received(std::string_view method) const {
        std::size_t n = 0;
        for (const auto& r : gw->received()) n += r.method() == method;
        return n;
    }

    test_support::TempDir root;
    test_support::TempDir data;
    test_support::TempDir gw_dir;
    std::unique_ptr<fake_gw::FakeGw> gw;
    std::optional<e2e::Program> program;
};

TEST_F(HistoryEndToEnd, ThePageSearchesReadsForgetsAndClearsTheDaemonsChats) {
    auto connected = program->call("host_connect", {{"hostId", "local"}});
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_TRUE(connected->ok) << connected->error << "\n" << program->output();

    // 1. Both sessions are copied within a pass.
    auto status = until("history_status", json::object(), [](const json& s) { return s["chats"] == 2; }, pass_limit);
    ASSERT_EQ(status["chats"], 2) << status << "\n" << program->output();
    EXPECT_EQ(status["enabled"], true);

    // 2. The index makes the user's message searchable, with its place and marks.
    const json hello = {{"query", "hello"}};
    auto found = until("history_search", hello, [](const json& r) { return !r["hits"].empty(); }, 20s);
    ASSERT_EQ(found["hits"].size(), 1u) << found;
    const json& hit = found["hits"][0];
    EXPECT_EQ(hit["host_id"], "local");
    EXPECT_EQ(hit["session_id"], "s.1");
    EXPECT_EQ(hit["title"], "Greeting");
    ASSERT_EQ(hit["items"].size(), 1u) << hit;
    EXPECT_EQ(hit["items"][0]["item_id"], "i1");
    EXPECT_EQ(hit["items"][0]["ordinal"], 0);
    EXPECT_EQ(hit["items"][0]["kind"], "user");
    EXPECT_EQ(hit["items"][0]["snippet"], "hello world");
    EXPECT_EQ(hit["items"][0]["marks"], json::parse("[[0,5]]"));

    // 3. The copy as the daemon sent it.
    auto copy = ok("history_read", {{"hostId", "local"}, {"sessionId", "s.1"}});
    ASSERT_TRUE(copy.is_object()) << copy;
    ASSERT_TRUE(copy["synced_at_ms"].is_number_unsigned()) << copy;
    json expected = json::parse(R"({"meta":{"id":"s.1","last_seq":2,"title":"Greeting"},"events":[)" + line(1, R"({"type":"item_started","item_id":"i1"})") +
                                "," +
                                line(2, R"({"type":"item_completed","item_id":"i1","payload":{"type":"user_message",)"
                                        R"("content":[{"type":"text","text":"hello world"}]}})") +
                                R"(],"last_seq":2,"unlisted_ms":null})");
    expected["synced_at_ms"] = copy["synced_at_ms"];
    EXPECT_EQ(copy, expected);

    // 4. Forgotten, the hit goes and the next pass does not copy the session again.
    EXPECT_TRUE(ok("history_forget", {{"hostId", "local"}, {"sessionId", "s.1"}}).is_null());
    auto gone = until("history_search", hello, [](const json& r) { return r["hits"].empty(); }, 20s);
    EXPECT_TRUE(gone["hits"].empty()) << gone;
    EXPECT_TRUE(ok("history_read", {{"hostId", "local"}, {"sessionId", "s.1"}}).is_null());
    const std::size_t lists = lines_received("session.list");
    const std::size_t pages = lines_received("session.events");
    const auto end = Clock::now() + pass_limit;
    while (lines_received("session.list") == lists && Clock::now() < end) std::this_thread::sleep_for(100ms);
    ASSERT_GT(lines_received("session.list"), lists) << program->output();
    std::this_thread::sleep_for(2s);  // the pass runs to its end
    EXPECT_EQ(lines_received("session.events"), pages);
    EXPECT_TRUE(ok("history_read", {{"hostId", "local"}, {"sessionId", "s.1"}}).is_null());
    EXPECT_EQ(ok("history_status")["chats"], 1);
    EXPECT_FALSE(ok("history_read", {{"hostId", "local"}, {"sessionId", "s.2"}}).is_null());

    // 5. Cleared, nothing is left.
    EXPECT_TRUE(ok("history_clear").is_null());
    EXPECT_EQ(ok("history_status")["chats"], 0);
    auto cleared = until("history_search", {{"query", "goodbye"}}, [](const json& r) { return r["hits"].empty(); }, 20s);
    EXPECT_TRUE(cleared["hits"].empty()) << cleared;
}

} // namespace
