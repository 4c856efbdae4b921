// The fake daemon's session store: "session.list" rows, heads and the unchanged answer,
// "session.events" pages by after_seq, offset and max_bytes, the script-file form, and
// rules that still come first.
#include "fake_gw/fake_gw.hpp"

#include "core/json_read.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using fake_gw::FakeGw;
using fake_gw::Script;

// A blocking line client: one request, one answer.
class LineClient {
public:
    // A constructor cannot use the fatal ASSERT macros, so a failed connect is only recorded and
    // the test goes on to its first `ask`.
    explicit LineClient(const std::filesystem::path& socket) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; as `addr` starts zeroed, the last
        // byte remains the terminator.
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect failed";
        // After ten seconds without data `read` fails, which ends the loop in `ask` instead of
        // hanging the test.
        timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~LineClient() { ::close(m_fd); }

    // The "result" (or "error") of one request, as compact JSON text.
    std::string ask(const std::string& method, const std::string& params) {
        // `params` is pasted in as it stands, so it must be valid JSON on one line; a line feed
        // inside it would end the request early.
        std::string line = "{\"id\":" + std::to_string(++m_id) + ",\"method\":\"" + method + "\",\"params\":" + params + "}\n";
        if (::write(m_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "<write failed>";
        // Reading byte by byte takes nothing beyond the line feed, so the next `ask` starts at a
        // clean boundary. End of stream or a timeout also ends the loop, and the partial text then
        // normally shows up as "<not json: ...>".
        std::string in;
        char c;
        while (::read(m_fd, &c, 1) == 1 && c != '\n') in.push_back(c);
        auto v = core::json::parse(in);
        if (!v) return "<not json: " + in + ">";
        // Callers compare the exact text, so key order counts. The "error " prefix keeps a refusal
        // from being mistaken for a result.
        return v->contains("result") ? (*v)["result"].dump() : "error " + (*v)["error"].dump();
    }

private:
    int m_fd = -1;
    int m_id = 0;
};

// One session with three events and one with none, so the tests cover both a last_seq taken from
// events and the 0 of an empty session. The event texts are 17, 18 and 19 bytes long, which the
// max_bytes cases rely on.
Script store_script() {
    Script s;
    fake_gw::SessionStore store;
    store.list_version = 7;
    store.sessions.push_back({"s.1", R"({"title":"Greeting"})", {R"({"a":"x","seq":1})", R"({"a":"yy","seq":2})", R"({"a":"zzz","seq":3})"}});
    store.sessions.push_back({"s.2", "{}", {}});
    s.sessions = store;
    return s;
}

TEST(FakeGwSessionStore, ListsRowsWithHeadsAndAnswersUnchangedForTheCurrentVersion) {
    test_support::TempDir dir;
    // The directory is declared before the gateway and the client last, so at the end the client
    // closes first and the directory goes after the server that uses it.
    auto gw = FakeGw::start(dir / "gw", store_script()).value();
    LineClient client(gw->socket_path());
    EXPECT_EQ(client.ask("session.list", "{}"),
              R"({"list_version":7,"sessions":[{"id":"s.1","last_seq":3,"title":"Greeting"},{"id":"s.2","last_seq":0}]})");
    EXPECT_EQ(client.ask("session.list", R"({"include_heads":true})"),
              R"({"heads":[{"id":"s.1","last_seq":3},{"id":"s.2","last_seq":0}],"list_version":7,"sessions":[{"id":"s.1","last_seq":3,"title":"Greeting"},{"id":"s.2","last_seq":0}]})");
    // Version 7 is the store's current one, so "unchanged" replaces the session rows, while the
    // heads asked for are still sent.
    EXPECT_EQ(client.ask("session.list", R"({"include_heads":true,"since_version":7})"),
              R"({"heads":[{"id":"s.1","last_seq":3},{"id":"s.2","last_seq":0}],"list_version":7,"unchanged":true})");
    EXPECT_EQ(client.ask("session.list", R"({"include_heads":true,"since_version":6})").substr(0, 9), R"({"heads":)");
}

TEST(FakeGwSessionStore, PagesEventsByAfterSeqOffsetAndMaxBytes) {
    test_support::TempDir dir;
    auto gw = FakeGw::start(dir / "gw", store_script()).value();
    LineClient client(gw->socket_path());
    // In the expected pages next_offset is a position in the session's whole event list, not in
    // the page: after_seq 1 returns two events, yet next_offset is 3. A limit of 40 holds the last
    // two events (18 + 19 bytes), while 30 is too small for the first two (17 + 18).
    struct Case {
        std::string params;
        std::string page;
    } cases[] = {
        {R"({"session_id":"s.1","after_seq":0,"offset":null,"max_bytes":262144})",
         R"({"events":[{"a":"x","seq":1},{"a":"yy","seq":2},{"a":"zzz","seq":3}],"more":false,"next_offset":3})"},
        {R"({"session_id":"s.1","after_seq":1,"offset":null,"max_bytes":262144})",
         R"({"events":[{"a":"yy","seq":2},{"a":"zzz","seq":3}],"more":false,"next_offset":3})"},
        // Every event is 17 or 18 bytes with its line feed: 30 bytes hold one.
        {R"({"session_id":"s.1","after_seq":0,"offset":null,"max_bytes":30})",
         R"({"events":[{"a":"x","seq":1}],"more":true,"next_offset":1})"},
        {R"({"session_id":"s.1","after_seq":1,"offset":1,"max_bytes":40})",
         R"({"events":[{"a":"yy","seq":2},{"a":"zzz","seq":3}],"more":false,"next_offset":3})"},
        // Smaller than one event: still one per page.
        {R"({"session_id":"s.1","after_seq":2,"offset":2,"max_bytes":1})",
         R"({"events":[{"a":"zzz","seq":3}],"more":false,"next_offset":3})"},
        {R"({"session_id":"s.2","after_seq":0,"offset":null,"max_bytes":100})", R"({"events":[],"more":false,"next_offset":0})"},
        {R"({"session_id":"nope","after_seq":0,"offset":null,"max_bytes":100})",
         R"(error {"code":-32001,"message":"no such session"})"},
    };
    // All cases share one connection, so the "no such session" error also has to arrive as an
    // ordinary answer line.
    for (const auto& c : cases) EXPECT_EQ(client.ask("session.events", c.params), c.page) << c.params;
}

TEST(FakeGwSessionStore, RulesComeFirstAndTheScriptFileCarriesTheStore) {
    // The only event has seq 4, so a last_seq of 4 must come from the event's own number and not
    // from a count of events.
    auto script = Script::from_json(R"({"list_version":3,"sessions":[{"id":"s","meta":{"title":"T"},"events":[{"seq":4}]}],
        "rules":[{"method":"session.events","error":{"code":-32601,"message":"no"},"times":1}]})");
    ASSERT_TRUE(script) << script.error();
    test_support::TempDir dir;
    auto gw = FakeGw::start(dir / "gw", *script).value();
    LineClient client(gw->socket_path());
    EXPECT_EQ(client.ask("session.list", "{}"), R"({"list_version":3,"sessions":[{"id":"s","last_seq":4,"title":"T"}]})");
    const std::string params = R"({"session_id":"s","after_seq":0,"offset":null,"max_bytes":100})";
    // The rule applies once, so the order of these two identical requests matters: the first uses
    // it up and the second reaches the store. The "session.list" before them does not match the
    // rule and leaves it intact.
    EXPECT_EQ(client.ask("session.events", params), R"(error {"code":-32601,"message":"no"})");
    // One event with seq 4 gives next_offset 1: offsets count events, not sequence numbers.
    EXPECT_EQ(client.ask("session.events", params), R"({"events":[{"seq":4}],"more":false,"next_offset":1})");

    // Loading rejects a negative seq and, in the next line, a session without an id, rather than
    // accepting a partial store.
    EXPECT_FALSE(Script::from_json(R"({"sessions":[{"id":"s","events":[{"seq":-1}]}]})"));
    EXPECT_FALSE(Script::from_json(R"({"sessions":[{"events":[]}]})"));
}

// Having no store is different from having an empty one: the method itself is unknown, and the
// error names it.
TEST(FakeGwSessionStore, WithoutAStoreTheMethodsAreUnknown) {
    test_support::TempDir dir;
    auto gw = FakeGw::start(dir / "gw").value();
    LineClient client(gw->socket_path());
    EXPECT_EQ(client.ask("session.list", "{}"), R"(error {"code":-32601,"message":"method not found: session.list"})");
}

} // namespace
