// The sync through the real gateway manager and its serving loop, against fake-gw's session
// store on a Unix socket: the requests as the daemon receives them, the copy left on disk,
// the unchanged list on the next pass, and a session that grew afterwards.
#include "history/sync.hpp"

#include "history_fixture.hpp"

#include "gateway/gateway_manager.hpp"

#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace history {
namespace {

using namespace std::chrono_literals;
using history_index::Job;
using Json = nlohmann::json;

// Connecting needs a sink, but these tests look at requests and files only. It drops events,
// offers no browser and answers page requests with nothing.
class NullSink final : public gateway::EventSink {
public:
    void emit(gateway::GwEventPayload) override {}
    std::shared_ptr<gateway::BrowserProvider> browser() override { return nullptr; }
    std::optional<gateway::PendingOutcome> page_request(const std::string&, const std::string&, Json) override {
        return std::nullopt;
    }
};

// Holds one session, "s.1". Its JSON carries just the title; the id and last_seq seen later in the
// saved meta are added by the fake daemon, last_seq being 2 for two events.
fake_gw::SessionStore store(std::uint64_t version, std::vector<std::string> events) {
    fake_gw::SessionStore s;
    s.list_version = version;
    s.sessions.push_back({"s.1", R"({"title":"Greeting"})", std::move(events)});
    return s;
}

// The daemon, the manager and the loop live as long as the test, so a second pass() builds on what
// the first one learned. Members are destroyed in reverse order: the loop goes first, then the
// manager, then the daemon, and the base class's directory after them all.
class HistorySync : public testing::HistoryFixture {
protected:
    void start(fake_gw::SessionStore sessions) {
        fake_gw::Script script;
        script.sessions = std::move(sessions);
        auto started = fake_gw::FakeGw::start(m_dir.path() / "gw", script);
        ASSERT_TRUE(started.has_value()) << (started ? "" : started.error());
        gw = std::move(*started);
        manager = std::make_shared<gateway::GatewayManager>(gateway::GatewayManager::Options{});
        // The name "sock" becomes the host id of the copies, which is why the test looks under
        // copy_dir("sock", "s.1").
        core::runtime::block_on(
            manager->connect("sock", gateway::SocketTarget{gw->socket_path()}, std::make_shared<NullSink>()));
        auto until = std::chrono::steady_clock::now() + 10s;
        // Waits until the manager lists a serving machine, since a pass over an empty list would
        // copy nothing and the test would fail for the wrong reason. It gives up after ten
        // seconds.
        while (core::runtime::block_on(manager->serving_machines()).empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the daemon never served";
            std::this_thread::sleep_for(10ms);
        }
    }

    void pass() { core::runtime::block_on(loop.pass(*manager)); }

    // The params of every request with this method, as the daemon received them.
    std::vector<Json> params_of(std::string_view method) const {
        std::vector<Json> out;
        // Parsing the raw line makes the comparisons independent of the order of keys in the
        // request.
        for (const auto& r : gw->received())
            if (r.method() == method) out.push_back(Json::parse(r.line)["params"]);
        return out;
    }

    std::unique_ptr<fake_gw::FakeGw> gw;
    std::shared_ptr<gateway::GatewayManager> manager;
    SyncLoop loop;
};

TEST_F(HistorySync, CopiesASessionFromTheDaemonThenAsksSinceItsVersion) {
    start(store(7, {R"({"seq":1,"type":"item_started","item_id":"i1"})", R"({"seq":2,"type":"item_completed","item_id":"i1"})"}));
    pass();

    EXPECT_EQ(params_of("session.list"), (std::vector<Json>{Json::parse(R"({"include_heads":true})")}));
    // Without a copy on disk the request starts after sequence number 0 and has no offset to
    // resume from.
    EXPECT_EQ(params_of("session.events"),
              (std::vector<Json>{Json::parse(R"({"after_seq":0,"max_bytes":262144,"offset":null,"session_id":"s.1"})")}));

    const auto dir = copy_dir("sock", "s.1");
    auto state = load_state(dir);
    ASSERT_TRUE(state);
    const auto gz_len = std::filesystem::file_size(dir / "events.jsonl.gz");
    // Compared as text, which also fixes the key order and spacing of the record. gz_len must
    // equal the file size, meaning that the record covers every byte of the events file.
    EXPECT_EQ(slurp(dir / "state.json"),
              R"({"host_id":"sock","session_id":"s.1","last_seq":2,"next_offset":2,"gz_len":)" + std::to_string(gz_len) +
                  R"(,"meta":{"id":"s.1","last_seq":2,"title":"Greeting"},"synced_at_ms":)" +
                  std::to_string(state->synced_at_ms) + R"(,"unlisted_ms":null})");
    EXPECT_GT(state->synced_at_ms, 0u);
    // Each event is kept as one compact line of the decoded answer.
    auto copy = read_copy("sock", "s.1");
    ASSERT_TRUE(copy) << copy.error().message;
    // The events were sent with seq first but come back with sorted keys, because they are parsed
    // and written anew. host_id, session_id, next_offset and gz_len stay in the record and are not
    // part of the copy's text.
    EXPECT_EQ(*copy, R"({"meta":{"id":"s.1","last_seq":2,"title":"Greeting"},"events":[)"
                     R"({"item_id":"i1","seq":1,"type":"item_started"},{"item_id":"i1","seq":2,"type":"item_completed"}],)"
                     R"("last_seq":2,"synced_at_ms":)" + std::to_string(state->synced_at_ms) + R"(,"unlisted_ms":null})");
    EXPECT_EQ(drain_jobs(), (std::vector<Job>{Job::Changed{"sock", "s.1"}}));

    // The next pass: the daemon's list is unchanged since version 7, so nothing is fetched.
    pass();
    EXPECT_EQ(params_of("session.list").back(), Json::parse(R"({"include_heads":true,"since_version":7})"));
    // The count covers both passes, so 1 means that the second pass sent no events request.
    EXPECT_EQ(params_of("session.events").size(), 1u);
    EXPECT_TRUE(drain_jobs().empty());

    // The session grows: only the new event is asked for and appended.
    gw->set_script([] {
        fake_gw::Script script;
        // Version 8 differs from the 7 the loop knows, so the list no longer counts as unchanged.
        // Events 1 and 2 are repeated because the store describes the whole session, not an
        // addition to it.
        script.sessions = store(8, {R"({"seq":1,"type":"item_started","item_id":"i1"})",
                                    R"({"seq":2,"type":"item_completed","item_id":"i1"})",
                                    R"({"seq":3,"type":"user_message","text":"again"})"});
        return script;
    }());
    pass();
    // Still 7, because the request goes out before the loop has learned of version 8.
    EXPECT_EQ(params_of("session.list").back(), Json::parse(R"({"include_heads":true,"since_version":7})"));
    ASSERT_EQ(params_of("session.events").size(), 2u);
    // Both after_seq and offset come from the record saved by the first pass, so the fetch resumes
    // where that one ended.
    EXPECT_EQ(params_of("session.events").back(),
              Json::parse(R"({"after_seq":2,"max_bytes":262144,"offset":2,"session_id":"s.1"})"));
    EXPECT_EQ(load_state(dir)->last_seq, 3u);
    auto grown = read_copy("sock", "s.1");
    ASSERT_TRUE(grown);
    EXPECT_EQ(Json::parse(*grown)["events"].back(), Json::parse(R"({"seq":3,"type":"user_message","text":"again"})"));
    // Three events and not five: the first two were not appended a second time.
    EXPECT_EQ(Json::parse(*grown)["events"].size(), 3u);
    EXPECT_EQ(drain_jobs(), (std::vector<Job>{Job::Changed{"sock", "s.1"}}));
}

} // namespace
} // namespace history
