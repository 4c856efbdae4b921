// The browser agent end to end: the real program under Xvfb, GW_DATA_DIR where an
// in-process fake-gw serves and pushes "browser.request" questions, pages served by
// loopback fakes on 127.0.0.1 and 127.0.0.2, and "preview-agent" heard on a channel.
// One program runs the whole conversation: WebKit's processes take seconds to start.
#include "e2e/program.hpp"

#include "fake_gw/fake_gw.hpp"
#include "fake_http/fake_http.hpp"
#include "html_reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// Holds a conversation with the running program from both sides: questions go in through the fake
// gateway, user commands through the program's own calls, and answers and events are compared. The
// fixture listens for events before it connects, then waits for "browser.serve" to learn which
// connection to push on. `ask` blocks until the answer with its id arrives, so the steps run
// strictly one after another. In the long test each step starts from the page, history or Stop
// left by the one before, so steps cannot be reordered or removed on their own.
const std::string session = "chat-1";
const std::string long_stop_text =
    "The user took over the browser (Stop in the preview). Don't use it again until they write to you.";

using preview_e2e::html;

// Both servers use this handler, so a path gives the same page on either address and only the
// origin differs.
fake_http::Response serve(const fake_http::Request& request) {
    const std::string& t = request.target;
    if (t == "/form")
        return html(R"(<!doctype html><html><head><title>Form</title></head><body>
<form action="/submitted" method="get"><input id="q" name="q" aria-label="Query"><button type="submit">Search</button></form>
<a id="link" href="/next">Go next</a>
<div id="late"></div>
<script>setTimeout(function () { document.getElementById("late").textContent = "Ready now"; }, 600);</script>
</body></html>)");
    if (t == "/next") return html("<!doctype html><html><head><title>Next</title></head><body><p>The next page</p></body></html>");
    // Matched by prefix because submitting the form with GET appends the query, as in
    // "/submitted?q=kestrel". The fixed size of `#thanks` is what the screenshot step measures.
    if (t.starts_with("/submitted"))
        return html("<!doctype html><html><head><title>Submitted</title></head><body>"
                    "<p id='thanks' style='width:200px;height:80px;background:#00ff00'>Thanks</p></body></html>");
    return fake_http::Response::text("not here", 404);
}

// The test name and process id keep concurrent runs apart; clearing first removes what an earlier
// run with the same id may have left.
fs::path fresh_dir(const std::string& name) {
    auto dir = fs::temp_directory_path() / ("kf-agent-gui-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A failed ASSERT in `SetUp` makes gtest skip the test body but still call `TearDown`, so
// `TearDown` has to cope with members that were never set.
class AgentGui : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        local = fake_http::Server::http(serve, "127.0.0.1");
        other = fake_http::Server::http(serve, "127.0.0.2");
        fake_gw::Script script;
        // The hello reply announces the "browser" feature, and the two rules after it answer the
        // calls the program makes once connected.
        fake_gw::Rule hello;
        hello.method = "hello";
        hello.result = R"({"features":{"browser":1},"gateway_version":"0.1.10","protocol":1})";
        script.rules.push_back(hello);
        script.rules.push_back(fake_gw::Rule::answer("browser.serve", "true"));
        script.rules.push_back(fake_gw::Rule::answer("browser.focus", "true"));
        auto started = fake_gw::FakeGw::start(dir / "gw", std::move(script));
        ASSERT_TRUE(started.has_value()) << (started ? "" : started.error());
        gw = std::move(*started);

        e2e::Options options;
        options.probe = true;
        // The program gets the same directory the fake gateway was started in, which is how it
        // finds the fake; the gateway must therefore be running first.
        options.env["GW_DATA_DIR"] = (dir / "gw").string();
        auto program_started = e2e::Program::start(options);
        ASSERT_TRUE(program_started) << program_started.error();
        program.emplace(std::move(*program_started));

        // Taken before listening starts, so reading from this number on misses no event of the
        // test.
        events_seq = program->next_seq();
        auto listening = program->run(json{{"cmd", "plugin:event|listen"},
                                           {"args", {{"event", "preview-agent"}, {"target", {{"kind", "Any"}}}}},
                                           {"channel", "handler"}});
        ASSERT_TRUE(listening && listening->ok);

        auto connected = program->call("host_connect", {{"hostId", "local"}});
        ASSERT_TRUE(connected && connected->ok) << (connected ? connected->error.dump() : connected.error());
        // Waiting for this call shows that the program is ready for questions, and the received
        // record carries the connection id that `ask` needs.
        auto served = gw->wait_for_method("browser.serve", 10s);
        ASSERT_TRUE(served.has_value()) << program->output();
        conn = served->conn;
    }
    // The program goes first so that it does not see its gateway vanish, and the directory last
    // because both were using it.
    void TearDown() override {
        program.reset();
        gw.reset();
        fs::remove_all(dir);
    }

    // Pushes one "browser.request" and returns the program's answer line, parsed.
    json ask(const std::string& op, json args = json::object(), std::vector<std::string> origins = {},
             std::uint64_t deadline_ms = 15000) {
        // Ids run q1, q2 and so on, so a late answer to one question cannot be taken for the
        // answer to the next.
        const std::string id = "q" + std::to_string(++asked);
        json params = {{"session_id", session}, {"op", op}, {"args", std::move(args)}, {"deadline_ms", deadline_ms},
                       {"origins", std::move(origins)}};
        gw->push(conn, json{{"id", id}, {"method", "browser.request"}, {"params", std::move(params)}}.dump());
        auto answer = gw->wait_for(
            [&](const fake_gw::Received& r) {
                // Parsing without exceptions turns a malformed line into a non-object, which is
                // skipped. Lines with a "method" are the program's own requests, whose ids are not
                // answers.
                auto line = json::parse(r.line, nullptr, false);
                return line.is_object() && line.value("id", json()) == id && !line.contains("method");
            },
            30s);
        // After 30 s, twice the default deadline, the caller gets an object naming the unanswered
        // id, so its comparison fails with something readable instead of a throw.
        if (!answer) return json{{"missing", id}};
        return json::parse(answer->line);
    }
    // An error answer comes back wrapped under "no result", so a following `value("url", "")`
    // yields the empty string and the failure message prints the whole answer.
    static json result(const json& answer) { return answer.value("result", json{{"no result", answer}}); }
    // Returns everything since `events_seq` and uses nothing up, so the counts only grow during a
    // test.
    std::vector<json> agent_events() {
        std::vector<json> out;
        for (const auto& m : program->channel_messages(events_seq)) out.push_back(m["payload"]);
        return out;
    }
    // Checks every 50 ms for up to 10 s, then returns what there is even if it is fewer than
    // `count`; the caller has to check the size.
    std::vector<json> wait_events(std::size_t count) {
        std::vector<json> got;
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            got = agent_events();
            if (got.size() >= count) break;
            std::this_thread::sleep_for(50ms);
        }
        return got;
    }
    std::size_t requests_for(const std::string& target) {
        std::size_t n = 0;
        for (const auto& r : local->requests()) n += r.target == target;
        return n;
    }
    static std::string ref_of(const std::string& snapshot, const std::string& what) {
        std::smatch m;
        // The inner replace puts a backslash before regex characters in `what`, so it is matched
        // literally. The rest stays on the same line up to its ref: `link "Go next" [ref=e5]`
        // gives "e5". No match gives an empty string.
        std::regex line(std::regex_replace(what, std::regex(R"([.*+?^${}()|\[\]\\])"), R"(\$&)") + R"([^\n]*\[ref=(e\d+)\])");
        return std::regex_search(snapshot, m, line) ? std::string(m[1]) : std::string();
    }

    fs::path dir;
    std::unique_ptr<fake_http::Server> local;
    std::unique_ptr<fake_http::Server> other;
    std::unique_ptr<fake_gw::FakeGw> gw;
    std::optional<e2e::Program> program;
    // Lower bound for the channel messages that count as this test's events.
    std::uint64_t events_seq = 0;
    std::uint64_t conn = 0;
    // Also used to work out how many events to expect, two for each question, so every question
    // has to go through `ask`.
    int asked = 0;
};

TEST_F(AgentGui, TheAgentDrivesAParkedPreviewPage) {
    const std::string form = local->base_url() + "/form";

    // navigate makes the page: its own "start" with the address, then "end".
    auto opened = result(ask("navigate", {{"url", form}}));
    // Fatal on failure, since all later steps need this page to be open.
    ASSERT_EQ(opened.value("url", ""), form) << opened << program->output();
    EXPECT_EQ(opened["title"], "Form");
    // The flag is absent for the session's first page; it turns up at the end of the test, when a
    // page is opened after one was closed.
    EXPECT_FALSE(opened.contains("new_browser"));
    auto events = wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (json{{"host_id", "local"}, {"session_id", session}, {"op", "navigate"}, {"phase", "start"},
                               {"url", form}, {"element", nullptr}, {"error", nullptr}}));
    EXPECT_EQ(events[1]["phase"], "end");
    EXPECT_EQ(events[1]["url"], form);
    // One request only: creating the page and navigating it must not load the address twice.
    EXPECT_EQ(requests_for("/form"), 1u);
    // Parked: the page is not in a dock, and preview_show can dock it where it is.
    auto shown = program->call("preview_show", {{"sessionId", session}, {"rect", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}}});
    ASSERT_TRUE(shown && shown->ok);
    // The command returns the address of the page it docked, which shows that it took the agent's
    // page and did not open another.
    EXPECT_EQ(shown->value, form);
    ASSERT_TRUE(program->call("preview_hide", {{"sessionId", session}}));

    // Wait for text that shows later, then the snapshot names the link.
    auto waited = result(ask("wait", {{"text", "Ready now"}}));
    // The text is put in by a script 600 ms after loading, so an answer that contains it must have
    // waited.
    EXPECT_THAT(waited.value("snapshot", ""), HasSubstr("Ready now")) << waited;
    auto snap = result(ask("snapshot"));
    // Refs are handed out by the snapshot, so the click below has to take its ref from this
    // answer.
    const std::string link = ref_of(snap.value("snapshot", ""), "link \"Go next\"");
    ASSERT_FALSE(link.empty()) << snap;

    // An action on a link: the answer is the page it led to.
    auto clicked = result(ask("click", {{"ref", link}, {"element", "the Go next link"}}));
    EXPECT_EQ(clicked.value("url", ""), local->base_url() + "/next") << clicked;
    auto back = result(ask("navigate", {{"action", "back"}}));
    EXPECT_EQ(back.value("url", ""), form) << back;

    // A form: type, then submit.
    auto typed = result(ask("type", {{"selector", "#q"}, {"text", "kestrel"}}));
    EXPECT_EQ(typed.value("url", ""), form) << typed;
    auto submitted = result(ask("click", {{"selector", "button[type=submit]"}}));
    // The address is built by the browser from the field name "q" and the typed "kestrel", so it
    // proves both the typing and the submit.
    EXPECT_EQ(submitted.value("url", ""), local->base_url() + "/submitted?q=kestrel") << submitted;
    EXPECT_EQ(requests_for("/submitted?q=kestrel"), 1u);

    // A promise, polled to its value; an element's screenshot.
    auto evaluated = result(ask("eval", {{"expression", "new Promise(r => setTimeout(() => r(6 * 7), 300))"}}));
    // The promise resolves after 300 ms to 6 * 7; getting 42 shows that the answer carries the
    // settled value and not the promise.
    EXPECT_EQ(evaluated, (json{{"value", 42}, {"url", local->base_url() + "/submitted?q=kestrel"}}));
    auto shot = result(ask("screenshot", {{"selector", "#thanks"}}));
    // The dump is cut to 300 characters so that a failure does not print the whole encoded
    // picture.
    EXPECT_EQ(shot.value("media_type", ""), "image/jpeg") << shot.dump().substr(0, 300);
    // 200 by 80 is the CSS size of `#thanks`, so the picture covers the element alone and is not
    // scaled.
    EXPECT_EQ(shot.value("width", 0), 200);
    EXPECT_EQ(shot.value("height", 0), 80);
    EXPECT_EQ(shot.value("url", ""), local->base_url() + "/submitted?q=kestrel");
    EXPECT_FALSE(shot.value("base64", "").empty());

    // The element of the events is the args' "element".
    auto all = agent_events();
    // Searched for among all events instead of at a fixed index, as events reach the test
    // separately from the answers.
    bool named = false;
    for (const auto& e : all) named = named || (e["op"] == "click" && e["element"] == "the Go next link");
    EXPECT_TRUE(named);

    // 127.0.0.2 is no loopback host for the agent: the page goes there, but what it shows
    // does not come back unless the request allows the origin, and eval never runs.
    const std::string there = other->base_url() + "/next";
    const std::string origin = other->base_url();
    auto moved = ask("navigate", {{"url", there}});
    // The answer is an error although the navigation took place; its data names the origin, which
    // the caller can then send along to be allowed.
    ASSERT_TRUE(moved.contains("error")) << moved;
    EXPECT_EQ(moved["error"], (json{{"code", -32041}, {"message", "the page is on " + origin},
                                    {"data", {{"origin", origin}, {"url", there}}}}));
    EXPECT_EQ(ask("snapshot")["error"]["code"], -32041);
    // The same question succeeds once the origin is listed. The permission travels with the
    // request, so each later question about this page lists it again.
    EXPECT_EQ(result(ask("snapshot", json::object(), {origin})).value("url", ""), there);
    // Listing the origin does not help here, and the code differs from -32041, so a caller can
    // tell that asking for permission is no use.
    EXPECT_EQ(ask("eval", {{"expression", "1"}}, {origin})["error"],
              (json{{"code", -32000}, {"message", "browser_eval runs on localhost pages only."}}));

    // Stop: refused at once with no event; admitted again once lifted.
    const std::size_t before_stop = wait_events(2 * std::size_t(asked)).size();
    ASSERT_TRUE(program->call("preview_agent_stop", {{"sessionId", session}, {"stopped", true}}));
    EXPECT_EQ(ask("snapshot")["error"], (json{{"code", -32043}, {"message", long_stop_text}}));
    // That no event comes cannot be waited for, so this gives a wrongly sent one time to arrive
    // before the count is compared.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(agent_events().size(), before_stop);
    ASSERT_TRUE(program->call("preview_agent_stop", {{"sessionId", session}, {"stopped", false}}));
    // Stop left the page where it was, still on the other address, hence the origin again.
    EXPECT_EQ(result(ask("snapshot", json::object(), {origin})).value("url", ""), there);

    // Closed by the user: the agent hears of a closed page, then of a new browser.
    ASSERT_TRUE(program->call("preview_close", {{"sessionId", session}}));
    auto closed = ask("snapshot");
    EXPECT_EQ(closed["error"]["code"], -32000);
    EXPECT_THAT(closed["error"].value("message", ""), HasSubstr("The page was closed"));
    auto again = result(ask("navigate", {{"url", form}}));
    EXPECT_EQ(again.value("url", ""), form) << again;
    // Set because the session had a page before and this one replaces it, so the agent knows that
    // earlier state is gone.
    EXPECT_EQ(again.value("new_browser", false), true) << again;
}

// Sends each focus value twice and expects the gateway to hear only of changes, while every call
// still gets its reply.
TEST_F(AgentGui, FocusReachesTheDaemonOncePerChange) {
    // The connection itself sends a first focus; waiting for it puts it ahead of the calls below
    // and fixes the expected order.
    ASSERT_TRUE(gw->wait_for_method("browser.focus", 10s).has_value());
    // Reads the gateway's whole record, so the focus sent on connecting is in the list as well.
    auto sent = [&] {
        std::vector<json> out;
        for (const auto& r : gw->received())
            if (r.method() == "browser.focus") out.push_back(json::parse(r.line)["params"]);
        return out;
    };
    // Of these four values the second and fourth repeat the one before. That leaves two messages,
    // which with the first null makes three.
    for (const json& s : {json(session), json(session), json(nullptr), json(nullptr)}) {
        auto replied = program->call("preview_agent_focus", {{"hostId", "local"}, {"sessionId", s}});
        ASSERT_TRUE(replied && replied->ok) << (replied ? replied->error.dump() : replied.error());
        EXPECT_TRUE(replied->value.is_null());
    }
    // The handshake's none (nothing stored yet), then the two changes.
    EXPECT_EQ(sent(), (std::vector<json>{{{"session_id", nullptr}}, {{"session_id", session}}, {{"session_id", nullptr}}}));
    // A machine that is not connected: the reply still comes.
    auto nowhere = program->call("preview_agent_focus", {{"hostId", "p2p:none"}, {"sessionId", session}});
    ASSERT_TRUE(nowhere && nowhere->ok);
}

} // namespace
