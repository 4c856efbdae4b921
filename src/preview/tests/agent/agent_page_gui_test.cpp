// The agent page script and its bridge on real pages under Xvfb: a small application with
// the main window and one preview page made by preview::ensure (so the page carries the
// scripts every preview page gets), pages served by loopback fakes on 127.0.0.1 and on
// 127.0.0.2 (reachable, but no loopback host for the agent), and tables of op and args
// against the page's answer. WebKit's processes take seconds to start, so each test
// runs many cases in one page.
#include "preview/agent/bridge.hpp"
#include "preview/agent/provider.hpp"

#include "preview/app_shell.hpp"
#include "preview/shell.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/select.hpp"
#include "fake_http/fake_http.hpp"
#include "webshell/app.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace preview::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string session = "agent-gui";

std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 512> buf{};
        while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
        ::pclose(pipe);
    }
    return out;
}

template <class T>
struct Box {
    std::mutex mutex;
    std::optional<T> value;
};

template <class T>
asio::awaitable<void> into(asio::awaitable<T> task, std::shared_ptr<Box<T>> box) {
    T value = co_await std::move(task);
    {
        std::lock_guard lock(box->mutex);
        box->value.emplace(std::move(value));
    }
    g_main_context_wakeup(nullptr);
}

asio::awaitable<bool> done_after(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

// Runs the task on the runtime while the main thread turns the GTK loop.
template <class T>
T pump(asio::awaitable<T> task) {
    auto box = std::make_shared<Box<T>>();
    asio::co_spawn(core::runtime::executor(), into(std::move(task), box), asio::detached);
    for (;;) {
        {
            std::lock_guard lock(box->mutex);
            if (box->value) return std::move(*box->value);
        }
        g_main_context_iteration(nullptr, TRUE);
    }
}

void pump_void(asio::awaitable<void> task) { (void)pump(done_after(std::move(task))); }

// Turns the GTK loop until the box holds a value, for at most `limit`: the value, or
// nothing when it has not come by then.
template <class T>
std::optional<T> turn_until(const std::shared_ptr<Box<T>>& box, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(box->mutex);
            if (box->value) return std::move(*box->value);
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// Runs the task on the runtime while the main thread turns the GTK loop, for at most
// `limit`: its value, or nothing when it has not ended by then.
template <class T>
std::optional<T> pump_within(asio::awaitable<T> task, std::chrono::milliseconds limit) {
    auto box = std::make_shared<Box<T>>();
    asio::co_spawn(core::runtime::executor(), into(std::move(task), box), asio::detached);
    return turn_until(box, limit);
}

// A main-thread step that throws: the main loop logs what it threw and goes on.
asio::awaitable<std::optional<std::string>> throwing_step(std::shared_ptr<Shell> shell) {
    co_await shell->on_main([] { throw std::runtime_error("a failing step"); });
    co_return std::string("step");
}

asio::awaitable<std::optional<std::string>> deadline_after(std::chrono::milliseconds after) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, after);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::string("deadline");
}

// The throwing step bounded by a deadline, as an agent request bounds its operation: the
// first branch to end names the outcome; the wait ends once both have.
asio::awaitable<std::string> throwing_step_before(std::shared_ptr<Shell> shell, std::chrono::milliseconds deadline) {
    std::vector<asio::awaitable<std::optional<std::string>>> branches;
    branches.push_back(throwing_step(std::move(shell)));
    branches.push_back(deadline_after(deadline));
    auto ended = co_await core::select(std::move(branches));
    if (ended.empty()) co_return std::string("nothing");
    co_return std::move(ended.front().value);
}

// Turns the loop for a while (timers of the page, loads).
void idle(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
}

// The pages the tests load; "{other}" becomes the base of the 127.0.0.2 server.
std::map<std::string, std::string> pages() {
    std::map<std::string, std::string> p;
    p["/roles"] = R"(<!doctype html><html><head><title>Roles "page"</title></head><body>
<h1>Welcome</h1>
<nav aria-label="Main"><a href="/next">Next   page</a> <a href="javascript:void 0">Nowhere</a></nav>
<p>Some <b>bold</b> text</p>
<label for="name">Your name</label> <input id="name" value="Ann" required>
<label>Secret <input type="password" id="pw" value="hunter2"></label>
<input type="checkbox" aria-label="Agree" checked>
<input type="submit" value="Go">
<input type="hidden" value="x">
<input type="range" aria-labelledby="missing lbl1 lbl2"><span id="lbl1">Volume</span><span id="lbl2">level</span>
<select id="one"><option value="a">Apple</option><option value="b" selected>Banana</option></select>
<select id="many" multiple><option selected>Red</option><option label="Verde" selected>Green</option><option>Blue</option></select>
<button disabled>Send</button>
<div>plain <span>inner</span></div>
<div style="display:none"><button>Hidden one</button></div>
<div style="visibility:hidden"><button>Hidden two</button></div>
<div aria-hidden="true"><button>Hidden three</button></div>
<div hidden><button>Hidden four</button></div>
<div style="display:contents"><button>No box</button></div>
<div role="tab button" tabindex="0" aria-selected="true" aria-expanded="false">Custom tab</div>
<div onclick="void 0">Clickable</div>
<div role="group" tabindex="0" aria-label="Tools"><button>Inner one</button></div>
<div contenteditable="true">Editable</div>
<section aria-label="Extra"><div role="heading" aria-level="5">Deep</div><h3>Third</h3></section>
<img alt="A picture" src="data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==">
<ul><li>One</li><li>Two <a href="#two">link</a></li></ul>
<iframe src="/inner" title="Same"></iframe>
<iframe src="{other}/inner" title="Other"></iframe>
</body></html>)";
    p["/inner"] = R"(<!doctype html><html><body><button>Inside</button></body></html>)";
    p["/next"] = R"(<!doctype html><html><head><title>Next</title></head><body><p>The next page</p></body></html>)";
    std::string big = R"(<!doctype html><html><head><title>Big</title></head><body>)";
    for (int i = 0; i < 800; ++i) big += fmt::format("<button>Button number {:04}</button>\n", i);
    big += "</body></html>";
    p["/big"] = big;
    p["/form"] = R"(<!doctype html><html><head><title>Form</title></head><body>
<form action="/submitted" method="get"><input id="q" name="q"><input type="password" id="pw" name="pw"><button type="submit">Search</button></form>
<a id="link" href="/next">Go next</a>
<select id="fruit"><option value="a">Apple</option><option value="b" selected>Banana</option><option value="c"> Cherry </option></select>
<select id="colours" multiple><option value="r" selected>Red</option><option value="g">Green</option><option value="b">Blue</option></select>
<button id="first">First</button><input id="middle"><button id="last">Last</button><button id="off" disabled>Off</button>
<div id="out"></div>
<script>
  var seen = [];
  document.addEventListener("keydown", function (e) { seen.push("down:" + e.key + ":" + e.code); }, true);
  document.getElementById("q").addEventListener("input", function (e) { seen.push("input:" + e.inputType + ":" + e.data); });
</script>
</body></html>)";
    p["/submitted"] = R"(<!doctype html><html><head><title>Submitted</title></head><body><p>Thanks</p></body></html>)";
    p["/logs"] = R"(<!doctype html><html><head><title>Logs</title></head><body><p>Logs</p>
<img src="/missing.png">
<script>
  console.log("hello", {a: 1}, [2]);
  console.warn("careful");
  console.error(new TypeError("bad thing"));
  console.error('Command x not allowed on window "main", webview "preview-abc"');
  fetch("/data.json").then(function (r) { return r.text(); });
  fetch("/nothing", {method: "post"}).catch(function () {});
  var x = new XMLHttpRequest(); x.open("get", "/data.json"); x.send();
  setTimeout(function () { throw new Error("late failure"); }, 0);
  Promise.reject(new Error("nobody caught"));
</script></body></html>)";
    p["/data.json"] = R"({"ok":true})";
    p["/plain"] = R"(<!doctype html><html><head><title>Plain</title></head><body><p>Plain page</p><button>Plain button</button></body></html>)";
    p["/busy"] = R"(<!doctype html><html><head><title>Busy</title></head><body><p>Busy</p>
<button id="spin" onclick="var end = Date.now() + 8000; while (Date.now() < end) {}">Spin</button></body></html>)";
    // A frame from the application's dev server ("{dev}"), then the main frame sent there
    // by a script and by a form with a body, then a word to this server that it is done.
    p["/to-dev"] = R"(<!doctype html><html><head><title>To dev</title></head><body>
<iframe src="{dev}/framed"></iframe>
<form id="f" method="post" action="{dev}/posted"><input name="secret" value="s3"></form>
<script>
  setTimeout(function () { location.href = "{dev}/moved"; }, 300);
  setTimeout(function () { document.getElementById("f").submit(); }, 900);
  setTimeout(function () { fetch("/to-dev-done", {method: "post", body: "done"}); }, 1500);
</script></body></html>)";
    p["/to-dev-done"] = "ok";
    return p;
}

// One application for the whole test program, made on first use.
struct Harness {
    std::unique_ptr<fake_http::Server> here;
    std::unique_ptr<fake_http::Server> other;
    // The application's own dev server (the configuration's dev_url), which a preview's
    // main frame never reaches.
    std::unique_ptr<fake_http::Server> dev;
    std::optional<webshell::App> app;
    std::shared_ptr<PreviewState> preview = std::make_shared<PreviewState>();
    std::shared_ptr<AgentState> agent = std::make_shared<AgentState>();
    std::shared_ptr<Shell> shell;
    Page page{label_for(session)};
    std::string error;

    Harness() {
        auto served = std::make_shared<std::map<std::string, std::string>>(pages());
        auto other_base = std::make_shared<std::string>();
        auto dev_base = std::make_shared<std::string>();
        auto handler = [served, other_base, dev_base](const fake_http::Request& request) {
            std::string path = request.target.substr(0, request.target.find('?'));
            auto it = served->find(path);
            if (it == served->end()) return fake_http::Response::text("not here", 404);
            std::string body = std::regex_replace(it->second, std::regex("\\{other\\}"), *other_base);
            body = std::regex_replace(body, std::regex("\\{dev\\}"), *dev_base);
            fake_http::Response r = fake_http::Response::text(body);
            r.headers = {{"Content-Type", path.ends_with(".json") ? "application/json" : "text/html; charset=utf-8"}};
            return r;
        };
        here = fake_http::Server::http(handler);
        other = fake_http::Server::http(handler, "127.0.0.2");
        *other_base = other->base_url();
        dev = fake_http::Server::http([](const fake_http::Request&) {
            fake_http::Response r = fake_http::Response::text("<!doctype html><b>the dev server</b>");
            r.headers = {{"Content-Type", "text/html"}};
            return r;
        });
        *dev_base = dev->base_url();

        webshell::WindowSettings window;
        window.label = "main";
        window.title = "Agent page test";
        window.url = webshell::WebviewUrl{webshell::WebviewUrl::Kind::external, "about:blank"};
        window.width = 1200;
        window.height = 900;
        webshell::Context context;
        context.config.product_name = "agent-page-test";
        context.config.identifier = "test.kestrafin.agent";
        context.config.app.windows.push_back(window);
        context.config.build.dev_url = dev->base_url() + "/";

        webshell::Builder builder;
        (void)builder.states().manage(preview);
        (void)builder.states().manage(agent);
        auto built = builder.build(std::move(context));
        if (!built) {
            error = built.error().message;
            return;
        }
        app.emplace(std::move(*built));
        app->start([](webshell::AppHandle&, const webshell::RunEvent&) {});
        install_shell(app->handle());
        shell = preview->shell();
    }

    // Makes the page or moves it to `path` of the 127.0.0.1 server, and waits for the load.
    void load(const std::string& path, const std::string& base = {}) {
        std::string address = (base.empty() ? here->base_url() : base) + path;
        auto before = loads(*preview, session);
        if (!before) {
            auto made = pump(ensure(*preview, session, *url::Url::parse(address), Rect{0, 0, 1100, 800}));
            ASSERT_TRUE(made) << made.error();
            {
                std::lock_guard lock(agent->mutex);
                agent->opened.insert(session);
            }
            pump_void(wait_loaded(*preview, session, PageLoads{}, std::chrono::steady_clock::now() + 15s));
            return;
        }
        PageLoads was = before->get();
        std::optional<std::expected<void, std::string>> moved;
        pump_void(shell->on_main([&] { moved = shell->navigate(page.label, address); }));
        ASSERT_TRUE(moved && *moved);
        pump_void(wait_loaded(*preview, session, was, std::chrono::steady_clock::now() + 15s));
    }

    std::expected<nlohmann::json, RpcFailure> op(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                                                 Timing timing = {}) {
        return pump(run_js(*shell, page, name, std::move(args), timing));
    }
    // The value of the op, or a failure of the test.
    nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto got = op(name, args);
        EXPECT_TRUE(got) << name << " " << args.dump() << ": " << (got ? "" : got.error().message);
        return got ? *got : nlohmann::json();
    }
    // An expression's value in the page, through the script's eval op.
    nlohmann::json js(const std::string& expression) {
        auto got = ok("eval", {{"expression", expression}});
        return got.is_object() ? got.value("value", nlohmann::json()) : nlohmann::json();
    }
    std::string snapshot() { return ok("page").value("snapshot", std::string()); }
};

// Never destroyed: the process ends with WebKit's processes still up.
Harness& harness() {
    static Harness* h = new Harness;
    return *h;
}

class AgentPageGui : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness().error.empty()) << harness().error;
        ASSERT_TRUE(harness().shell);
    }
    Harness& h = harness();
};

// The ref the line of the snapshot naming `what` carries.
std::string ref_of(const std::string& snapshot, const std::string& what) {
    std::smatch m;
    std::regex line(std::regex_replace(what, std::regex(R"([\[\]\(\)\.\*\+\?\^\$\|\\\{\}])"), R"(\$&)") +
                    R"([^\n]*\[ref=(e\d+)\])");
    if (std::regex_search(snapshot, m, line)) return m[1];
    return "";
}

// An agent request whose deadline passes while the main loop is held busy: the steps of
// its operation that wait for the main thread keep waiting (what they post refers to the
// operation's frame) and run once the loop is free, so the page the operation attaches on
// the way is made whole, counted towards the two pages with its load counters, and the
// answer is the time-out.
TEST_F(AgentPageGui, ARequestCutOffWhileTheMainLoopIsBusyStillMakesItsPageWhole) {
    const std::string cut = "agent-gui-cut-off";
    auto provider = preview::agent::provider(h.app->handle().shared_states());
    const nlohmann::json params{{"session_id", cut},
                                {"op", "navigate"},
                                {"args", {{"url", h.here->base_url() + "/plain"}}},
                                {"deadline_ms", 0}};
    auto box = std::make_shared<Box<gateway::QuestionOutcome>>();
    asio::co_spawn(core::runtime::executor(), into(provider->request("local", params.dump()), box), asio::detached);
    // The request's look for its page is queued by now; behind it, the loop is held busy
    // for longer than the deadline (a deadline_ms of 0 gives one second), while the
    // operation posts its first steps.
    std::this_thread::sleep_for(300ms);
    h.app->handle().post_to_main([] { std::this_thread::sleep_for(2500ms); });
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::optional<gateway::QuestionOutcome> answer;
    while (!answer && std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, TRUE);
        std::lock_guard lock(box->mutex);
        if (box->value) answer = std::move(box->value);
    }
    ASSERT_TRUE(answer) << "no answer";
    ASSERT_FALSE(*answer) << answer->value().dump();
    EXPECT_EQ(answer->error().code, -32000);
    EXPECT_EQ(answer->error().message, "`navigate` didn't finish in 0 s.");
    bool counted = false;
    {
        std::lock_guard lock(h.preview->views_mutex);
        counted = std::find(h.preview->views.order.begin(), h.preview->views.order.end(), cut) != h.preview->views.order.end();
    }
    EXPECT_TRUE(counted);
    EXPECT_TRUE(loads(*h.preview, cut));
    bool live = false;
    pump_void(h.shell->on_main([&] { live = h.shell->has_page(label_for(cut)); }));
    EXPECT_TRUE(live);
    pump_void(h.shell->on_main([&] { close_webview(*h.preview, *h.shell, cut); }));
}

// A main-thread step that throws ends its wait as one that returns does: the sender of
// its answer goes with the closure, so the agent session's lane does not stay busy. Under
// a deadline that passes while the step still waits in the main loop's queue, the
// deadline's outcome ends the wait once the loop has run (and dropped) the step.
TEST_F(AgentPageGui, AMainThreadStepThatThrowsEndsItsWaitAlsoPastItsDeadline) {
    core::log::Capture logs;
    auto shell = h.shell;
    EXPECT_EQ(pump_within(throwing_step(shell), 10s), std::optional<std::optional<std::string>>(std::string("step")));

    auto box = std::make_shared<Box<std::string>>();
    asio::co_spawn(core::runtime::executor(), into(throwing_step_before(shell, 100ms), box), asio::detached);
    // The main loop does not turn until the deadline has passed.
    std::this_thread::sleep_for(400ms);
    {
        std::lock_guard lock(box->mutex);
        EXPECT_FALSE(box->value) << "the wait ended before the main thread ran its step";
    }
    EXPECT_EQ(turn_until(box, 10s), std::optional<std::string>("deadline"));
    auto stopped = logs.find("an exception stopped at the main loop");
    ASSERT_EQ(stopped.size(), 2u);  // both steps ran, and threw
    EXPECT_EQ(stopped[1].field("err"), "a failing step");
}

// The main frame's moves to the application's own dev server are stopped before their
// requests go out, as those to a host under ".localhost" are: the dev server gets only the
// subframe's load, neither the script's move nor the form with its body, and the page
// stays where it was.
TEST_F(AgentPageGui, TheDevServerGetsNoRequestFromAPreviewsMainFrame) {
    h.load("/to-dev");
    const auto until = std::chrono::steady_clock::now() + 15s;
    auto done = [&] {
        for (const auto& r : h.here->requests())
            if (r.target == "/to-dev-done") return true;
        return false;
    };
    while (!done() && std::chrono::steady_clock::now() < until) idle(50ms);
    ASSERT_TRUE(done()) << "the page's script did not finish";
    idle(500ms);
    std::vector<std::string> reached;
    for (const auto& r : h.dev->requests()) reached.push_back(r.method + " " + r.target);
    EXPECT_EQ(reached, std::vector<std::string>{"GET /framed"});
    std::optional<std::string> address;
    pump_void(h.shell->on_main([&] { address = h.shell->url(h.page.label); }));
    EXPECT_EQ(address, h.here->base_url() + "/to-dev");
}

TEST_F(AgentPageGui, SnapshotTextOfRolesNamesHiddenPartsAndFrames) {
    h.load("/roles");
    idle(300ms);  // the frames load
    std::string text = h.snapshot();
    // Hidden parts (display none, visibility hidden, aria-hidden, the hidden attribute, no
    // box at all) give no line; elements without a role give none either, their children
    // standing in at their depth; the password's value never shows.
    const std::string expected = R"(- page "Roles \"page\"" )" + h.here->base_url() + R"(/roles
  - heading "Welcome" [ref=e1] [level=1]
  - navigation "Main"
    - link "Next page" [ref=e2] -> /next
    - link "Nowhere" [ref=e3]
  - paragraph "Some bold text"
    - text: "bold"
  - label "Your name"
  - textbox "Your name" [ref=e4] [required]: "Ann"
  - label "Secret"
    - textbox "Secret" [ref=e5]
  - checkbox "Agree" [ref=e6] [checked]
  - button "Go" [ref=e7]
  - slider "Volume level" [ref=e8]: "50"
  - text: "Volume"
  - text: "level"
  - combobox [ref=e9]: "Banana"
  - listbox [ref=e10]: "Red, Verde"
  - button "Send" [ref=e11] [disabled]
  - text: "plain"
  - text: "inner"
  - tab "Custom tab" [ref=e12] [expanded=false] [selected]
  - text: "Clickable"
  - group "Tools" [ref=e13]
    - button "Inner one" [ref=e14]
  - textbox [ref=e15]
  - region "Extra"
    - heading "Deep" [ref=e16] [level=5]
    - heading "Third" [ref=e17] [level=3]
  - img "A picture"
  - list
    - listitem "One"
    - listitem "Two link"
      - link "link" [ref=e18] -> #two
  - iframe "Same" [ref=e19]
    - button "Inside" [ref=e20]
  - iframe [cross-origin, not inspectable])";
    EXPECT_EQ(text, expected);
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    // The page summary around it.
    auto summary = h.ok("page");
    EXPECT_EQ(summary.value("url", std::string()), h.here->base_url() + "/roles");
    EXPECT_EQ(summary.value("title", std::string()), "Roles \"page\"");
    EXPECT_EQ(summary["viewport"], (nlohmann::json{{"width", 1100}, {"height", 800}}));
    // A focused element says so.
    h.js("document.getElementById('name').focus()");
    EXPECT_THAT(h.snapshot(), HasSubstr("- textbox \"Your name\" [ref=e4] [required] [focused]: \"Ann\""));
}

TEST_F(AgentPageGui, BigPageEndsWithTheCutLineAndLaterElementsGetNoRefs) {
    h.load("/big");
    std::string text = h.snapshot();
    const std::string cut_line = "- (snapshot cut at 30 KB: call browser_snapshot with a ref for one part)";
    ASSERT_THAT(text, testing::EndsWith("\n" + cut_line));
    // Lines after the page line, each counted with its line feed, stop just past the limit.
    std::string body = text.substr(text.find('\n') + 1);
    body = body.substr(0, body.size() - cut_line.size());
    EXPECT_GT(body.size(), 30720u);
    std::size_t last_line = body.rfind('\n', body.size() - 2) + 1;
    EXPECT_LE(body.size() - (body.size() - last_line), 30720u + 1);
    // The buttons described got refs e1, e2, ...; the rest none.
    std::size_t described = 0;
    for (std::size_t at = text.find("- button \"Button number"); at != std::string::npos;
         at = text.find("- button \"Button number", at + 1))
        ++described;
    EXPECT_GT(described, 100u);
    EXPECT_LT(described, 800u);
    EXPECT_THAT(text, HasSubstr(fmt::format("[ref=e{}]", described)));
    EXPECT_THAT(text, Not(HasSubstr(fmt::format("[ref=e{}]", described + 1))));
    auto later = h.op("click", {{"ref", fmt::format("e{}", described + 1)}});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().code, -32042);
    // An element past the cut is still reachable by selector.
    EXPECT_TRUE(h.op("rect", {{"selector", "button:last-of-type"}}));
}

TEST_F(AgentPageGui, RefsStayWithTheirElementsAndOnlyTheLatestSnapshotAnswers) {
    h.load("/roles");
    idle(300ms);
    std::string first = h.snapshot();
    std::string welcome = ref_of(first, "- heading \"Welcome\"");
    std::string next = ref_of(first, "- link \"Next page\"");
    ASSERT_FALSE(welcome.empty()) << first;
    ASSERT_FALSE(next.empty()) << first;
    std::string second = h.snapshot();
    EXPECT_EQ(ref_of(second, "- heading \"Welcome\""), welcome);
    EXPECT_EQ(ref_of(second, "- link \"Next page\""), next);

    // A snapshot of one part: what it describes answers, the rest is stale.
    std::string tools = ref_of(second, "- group \"Tools\"");
    std::string inner = ref_of(second, "- button \"Inner one\"");
    ASSERT_FALSE(tools.empty()) << second;
    auto part = h.ok("snapshot", {{"ref", tools}});
    EXPECT_EQ(part.value("snapshot", std::string()), "- button \"Inner one\" [ref=" + inner + "]");
    EXPECT_EQ(part.value("title", std::string()), "Roles \"page\"");
    EXPECT_EQ(part.value("url", std::string()), h.here->base_url() + "/roles");
    auto stale = h.op("rect", {{"ref", welcome}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, -32042);
    EXPECT_EQ(stale.error().message, "stale ref " + welcome + ": take a new browser_snapshot and use its refs");
    EXPECT_FALSE(h.op("rect", {{"ref", next}}));
    EXPECT_TRUE(h.op("rect", {{"ref", inner}}));
    // Back in a whole snapshot, the old refs answer again.
    std::string third = h.snapshot();
    EXPECT_EQ(ref_of(third, "- heading \"Welcome\""), welcome);
    EXPECT_TRUE(h.op("rect", {{"ref", welcome}}));

    struct Case {
        nlohmann::json args;
        std::string message;
    };
    const Case naming[] = {
        {{{"ref", "e999"}}, "stale ref e999: take a new browser_snapshot and use its refs"},
        {{{"selector", "[["}}, "`[[` isn't a valid CSS selector"},
        {{{"selector", "#nothing-here"}}, "nothing matches `#nothing-here`"},
        {nlohmann::json::object(), "name the element with `ref` (from browser_snapshot) or `selector`"},
        {{{"ref", ""}, {"selector", ""}}, "name the element with `ref` (from browser_snapshot) or `selector`"},
    };
    for (const auto& c : naming) {
        auto got = h.op("click", c.args);
        ASSERT_FALSE(got) << c.args.dump();
        EXPECT_EQ(got.error().code, -32042) << c.args.dump();
        EXPECT_EQ(got.error().message, c.message);
    }
    auto unknown = h.op("zap");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, -32602);
    EXPECT_EQ(unknown.error().message, "the page doesn't know op zap");
}

TEST_F(AgentPageGui, ActsOnFormsLinksAndKeys) {
    h.load("/form");
    auto value_of = [&](const std::string& id) { return h.js("document.getElementById('" + id + "').value"); };

    // Typing: one keydown and input per character, the value through the prototype's setter.
    ASSERT_EQ(h.ok("type", {{"selector", "#q"}, {"text", "ab"}}), (nlohmann::json{{"done", true}}));
    EXPECT_EQ(value_of("q"), "ab");
    EXPECT_EQ(h.js("seen.join(',')"), "input:deleteContentBackward:null,down:a:,input:insertText:a,"
                                      "down:b:,input:insertText:b");
    h.ok("type", {{"selector", "#q"}, {"text", "c"}, {"clear", false}});
    EXPECT_EQ(value_of("q"), "abc");

    // The mark of the last action: drawn on timers, gone after its fade; never described.
    const std::string mark = "document.getElementById('__kestrafin-agent-mark')";
    EXPECT_EQ(h.js(mark + ".children.length"), 2);
    EXPECT_THAT(h.snapshot(), Not(HasSubstr("__kestrafin")));
    idle(900ms);
    EXPECT_EQ(h.js(mark + " === null"), true);
    h.ok("type", {{"selector", "#q"}, {"text", ""}, {"clear", false}});
    EXPECT_EQ(h.ok("clear_marks"), (nlohmann::json{{"done", true}}));
    EXPECT_EQ(h.js(mark + " === null"), true);

    // A typed password never shows.
    h.ok("type", {{"selector", "#pw"}, {"text", "s3cret-word"}});
    EXPECT_EQ(value_of("pw"), "s3cret-word");
    std::string text = h.snapshot();
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
    EXPECT_THAT(text, HasSubstr("- textbox [ref=e1]: \"abc\"\n    - textbox [ref=e2] [focused]\n"));

    // Select: no match keeps the selection; values, labels and trimmed texts match.
    auto none = h.op("select", {{"selector", "#fruit"}, {"values", {"Durian", 3}}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, -32042);
    EXPECT_EQ(none.error().message, R"(no option matches ["Durian","3"])");
    EXPECT_EQ(value_of("fruit"), "b");
    h.ok("select", {{"selector", "#fruit"}, {"values", {"Cherry"}}});
    EXPECT_EQ(value_of("fruit"), "c");
    h.ok("select", {{"selector", "#colours"}, {"values", {"g", "Blue"}}});
    EXPECT_EQ(h.js("Array.from(document.getElementById('colours').options).map(o => o.selected).join()"),
              "false,true,true");
    auto not_select = h.op("select", {{"selector", "#q"}, {"values", {"x"}}});
    ASSERT_FALSE(not_select);
    EXPECT_EQ(not_select.error().message, "that element isn't a <select>: click its options instead");

    // Keys: Space is " " typed into the focused field; an empty key is refused.
    h.js("document.getElementById('q').focus(), seen.length = 0");
    h.ok("press", {{"key", "Space"}});
    EXPECT_EQ(value_of("q"), "abc ");
    EXPECT_EQ(h.js("seen.join(',')"), "down: :Key ,down: :,input:insertText: ");
    h.ok("press", {{"key", "Backspace"}});
    EXPECT_EQ(value_of("q"), "abc");
    auto empty_key = h.op("press", {{"key", ""}});
    ASSERT_FALSE(empty_key);
    EXPECT_EQ(empty_key.error().code, -32042);
    EXPECT_EQ(empty_key.error().message, "name a key, e.g. Enter");

    // Tab: document order, disabled elements left out, wrapping to the first.
    h.js("document.getElementById('first').focus()");
    h.ok("press", {{"key", "Tab"}});
    EXPECT_EQ(h.js("document.activeElement.id"), "middle");
    h.js("document.getElementById('last').focus()");
    h.ok("press", {{"key", "Tab"}});
    EXPECT_EQ(h.js("document.activeElement.id"), "q");

    // The script's own events are not the user's.
    auto summary = h.ok("page");
    EXPECT_FALSE(summary.contains("user_acted")) << summary.dump();

    // Enter in a field submits its form; settle waits for the new page.
    auto before = loads(*h.preview, session)->get();
    h.ok("press", {{"key", "Enter"}});
    pump_void(settle(*h.preview, session, before, std::chrono::steady_clock::now() + 15s));
    auto ready = h.ok("ready");
    EXPECT_EQ(ready.value("state", std::string()), "complete");
    EXPECT_THAT(ready.value("url", std::string()), HasSubstr("/submitted?q=abc&pw=s3cret-word"));

    // A click through a link.
    h.load("/form");
    before = loads(*h.preview, session)->get();
    auto started = std::chrono::steady_clock::now();
    h.ok("click", {{"selector", "#link"}});
    pump_void(settle(*h.preview, session, before, std::chrono::steady_clock::now() + 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);  // the pause, the load, 100 ms
    EXPECT_THAT(h.ok("ready").value("url", std::string()), testing::EndsWith("/next"));
    EXPECT_EQ(loads(*h.preview, session)->get().finished, before.finished + 1);
}

TEST_F(AgentPageGui, RecordsConsoleNetworkAndUncaughtErrors) {
    h.load("/logs");
    idle(500ms);  // the requests and the timer of the page
    auto console_all = h.ok("logs", {{"kind", "console"}, {"errors_only", false}, {"since", 0}});
    std::vector<std::string> lines = console_all["entries"];
    ASSERT_GE(lines.size(), 5u) << console_all.dump();
    EXPECT_EQ(lines[0], R"([log] hello {"a":1} [2])");
    EXPECT_EQ(lines[1], "[warn] careful");
    EXPECT_EQ(lines[2], "[error] TypeError: bad thing");
    EXPECT_THAT(console_all.dump(), Not(HasSubstr("not allowed on window")));
    EXPECT_THAT(console_all.dump(), HasSubstr("[error] Unhandled rejection: Error: nobody caught"));
    EXPECT_THAT(console_all.dump(), HasSubstr("[error] Uncaught Error: late failure (" + h.here->base_url() + "/logs:11)"));

    // Addresses as the page gave them (a failed resource's as its element resolved it).
    auto network = h.ok("logs", {{"kind", "network"}, {"errors_only", false}, {"since", 0}});
    std::string base = h.here->base_url();
    EXPECT_THAT(network["entries"], testing::UnorderedElementsAre(
                                        "GET " + base + "/missing.png → failed (img failed to load)",
                                        "GET /data.json → 200", "POST /nothing → 404", "GET /data.json → 200"));
    // One shared sequence: every entry took the next number; the refusal took none.
    EXPECT_EQ(network["next"], console_all["next"]);
    EXPECT_EQ(network["next"].get<int>(), static_cast<int>(lines.size() + 4));

    // Errors only, from where the last read stopped: nothing new.
    auto errors = h.ok("logs", {{"kind", "network"}, {"since", 0}});
    EXPECT_THAT(errors["entries"], testing::UnorderedElementsAre(
                                       "GET " + base + "/missing.png → failed (img failed to load)",
                                       "POST /nothing → 404"));
    EXPECT_EQ(h.ok("logs", {{"kind", "network"}})["entries"], nlohmann::json::array());

    // A summary lists the console errors once.
    auto first = h.ok("page");
    ASSERT_TRUE(first.contains("console_errors_since")) << first.dump();
    EXPECT_THAT(first["console_errors_since"].dump(), HasSubstr("TypeError: bad thing"));
    EXPECT_FALSE(h.ok("page").contains("console_errors_since"));

    // 501 more: the buffer keeps the last 500, numbers go on.
    int next = console_all["next"];
    h.js("for (let i = 1; i <= 501; i++) console.log('n' + i)");
    auto many = h.ok("logs", {{"errors_only", false}, {"since", 0}});
    ASSERT_EQ(many["entries"].size(), 500u);
    EXPECT_EQ(many["entries"][0], "[log] n2");
    EXPECT_EQ(many["entries"][499], "[log] n501");
    EXPECT_EQ(many["next"], next + 501);
}

TEST_F(AgentPageGui, EvaluatesValuesPromisesAndForgetsThemOnReload) {
    h.load("/plain");
    struct Case {
        std::string expression;
        nlohmann::json answer;
    };
    const Case cases[] = {
        {"1 + 2", {{"value", 3}}},
        {"undefined", {{"value", nullptr}}},
        {"", {{"value", nullptr}}},
        {"(function () {})", {{"value", nullptr}}},
        {"({a: [1, 'x']})", {{"value", {{"a", {1, "x"}}}}}},
        {"var topLevel = 5; topLevel", {{"value", 5}}},
        {"(() => { const o = {}; o.self = o; return o; })()", {{"value", "[object Object]"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(h.ok("eval", {{"expression", c.expression}}), c.answer) << c.expression;
    // Indirect eval: the page's global scope.
    EXPECT_EQ(h.js("window.topLevel"), 5);

    auto big = h.ok("eval", {{"expression", "'x'.repeat(40000)"}});
    EXPECT_EQ(big["truncated"], true);
    EXPECT_EQ(big["value"], "\"" + std::string(30719, 'x') + "… (cut at 30 KB)");

    auto thrown = h.op("eval", {{"expression", "throw new RangeError('too far')"}});
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().code, -32000);
    EXPECT_EQ(thrown.error().message, "RangeError: too far");

    auto poll = [&](int id) {
        return pump([](Shell& shell, Page page, int id) -> asio::awaitable<std::expected<nlohmann::json, RpcFailure>> {
            auto text = co_await eval(shell, page, fmt::format("window.__kestrafinAgent.poll({})", id));
            if (!text) co_return std::unexpected(text.error());
            auto decoded = decode(*text);
            if (!decoded) co_return std::unexpected(decoded.error());
            co_return answer(*decoded);
        }(*h.shell, h.page, id));
    };
    auto pending = h.ok("eval", {{"expression", "new Promise(r => setTimeout(() => r({x: 1}), 300))"}});
    ASSERT_TRUE(pending.contains("pending")) << pending.dump();
    int id = pending["pending"];
    EXPECT_EQ(*poll(id), (nlohmann::json{{"pending", id}}));
    idle(500ms);
    EXPECT_EQ(*poll(id), (nlohmann::json{{"value", {{"x", 1}}}}));
    auto again = poll(id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "the page reloaded before the promise settled");

    auto rejected = h.ok("eval", {{"expression", "Promise.reject(new Error('no'))"}});
    EXPECT_EQ(rejected["pending"], id + 1);
    idle(50ms);
    auto refused = poll(id + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, -32000);
    EXPECT_EQ(refused.error().message, "Error: no");

    // Running the script again in the same document keeps the first instance.
    h.js("console.log('kept')");
    auto waiting = h.ok("eval", {{"expression", "new Promise(() => {})"}});
    pump_void(h.shell->on_main([&] { (void)h.shell->eval(h.page.label, agent_script); }));
    EXPECT_THAT(h.ok("logs", {{"errors_only", false}, {"since", 0}})["entries"].dump(), HasSubstr("[log] kept"));
    EXPECT_EQ(*poll(waiting["pending"]), (nlohmann::json{{"pending", waiting["pending"]}}));

    // A reload forgets refs, buffers and promises.
    h.ok("eval", {{"expression", "document.body.insertBefore(document.createElement('button'), document.body.firstChild).textContent = 'Added'"}});
    std::string ref = ref_of(h.snapshot(), "- button \"Plain button\"");
    EXPECT_EQ(ref, "e2");
    auto before = loads(*h.preview, session)->get();
    pump_void(h.shell->on_main([&] { (void)h.shell->reload(h.page.label); }));
    pump_void(wait_loaded(*h.preview, session, before, std::chrono::steady_clock::now() + 15s));
    auto forgotten = poll(waiting["pending"]);
    ASSERT_FALSE(forgotten);
    EXPECT_EQ(forgotten.error().message, "the page reloaded before the promise settled");
    EXPECT_EQ(h.ok("logs", {{"errors_only", false}, {"since", 0}})["entries"], nlohmann::json::array());
    auto stale = h.op("click", {{"ref", ref}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "stale ref e2: take a new browser_snapshot and use its refs");
    // The new document counts its refs from e1 again.
    EXPECT_EQ(ref_of(h.snapshot(), "- button \"Plain button\""), "e1");
    EXPECT_EQ(h.ok("eval", {{"expression", "1"}}), (nlohmann::json{{"value", 1}}));
    EXPECT_EQ(h.ok("eval", {{"expression", "Promise.resolve(1)"}})["pending"], 1);
}

TEST_F(AgentPageGui, RealKeyPressIsTheUsersAction) {
    h.load("/form");
    std::string window = run_command("xdotool search --name '^Agent page test$' | head -1");
    if (window.empty()) GTEST_SKIP() << "xdotool finds no window";
    window.erase(window.find_last_not_of("\n ") + 1);
    EXPECT_FALSE(h.ok("page").contains("user_acted"));
    h.ok("click", {{"selector", "#q"}});
    h.ok("type", {{"selector", "#q"}, {"text", "x"}});
    EXPECT_FALSE(h.ok("page").contains("user_acted"));
    pump_void(h.shell->on_main([&] { (void)h.shell->focus(h.page.label); }));
    run_command("xdotool windowfocus --sync " + window + " key --window " + window + " z");
    idle(300ms);
    auto summary = h.ok("page");
    EXPECT_EQ(summary.value("user_acted", false), true) << summary.dump();
    // Cleared by the summary that reported it.
    EXPECT_FALSE(h.ok("page").contains("user_acted"));
}

TEST_F(AgentPageGui, BridgeReinjectsTimesOutSettlesAndTellsClosedPages) {
    h.load("/busy");
    // A page that lost its agent object gets the script again: a fresh instance.
    h.js("console.log('before')");
    h.js("delete window.__kestrafinAgent");
    auto gone = pump(eval(*h.shell, h.page, "typeof window.__kestrafinAgent"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, "\"undefined\"");
    auto summary = h.ok("page");
    EXPECT_EQ(summary.value("title", std::string()), "Busy");
    EXPECT_EQ(h.ok("logs", {{"errors_only", false}, {"since", 0}})["entries"], nlohmann::json::array());

    // A throwing evaluation hands back empty text.
    auto thrown = pump(eval(*h.shell, h.page, "throw new Error('x')"));
    ASSERT_TRUE(thrown);
    EXPECT_EQ(*thrown, "");
    auto decoded = decode(*thrown);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "The page didn't answer (a script error, or it navigated away). Take a snapshot.");

    // The origin check on a page served from 127.0.0.2.
    EXPECT_EQ(pump(check_origin(*h.shell, h.page, {})), std::nullopt);

    // settle after an action that loads nothing: the pause only.
    auto before = loads(*h.preview, session)->get();
    auto started = std::chrono::steady_clock::now();
    pump_void(settle(*h.preview, session, before, std::chrono::steady_clock::now() + 15s));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1s);

    // A page busy in a loop: the shortened answer limit gives the loading message.
    pump_void(h.shell->on_main([&] {
        (void)h.shell->eval(h.page.label, "setTimeout(() => { const end = Date.now() + 2500; while (Date.now() < end) {} }, 0)");
    }));
    idle(100ms);
    auto busy = h.op("page", nlohmann::json::object(), Timing{.eval_limit = 700ms});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, -32000);
    EXPECT_EQ(busy.error().message, "The page didn't answer (it may be loading another page). Take a snapshot.");
    idle(2500ms);
    EXPECT_TRUE(h.op("page"));

    h.load("/plain", h.other->base_url());
    auto refused = pump(check_origin(*h.shell, h.page, {"http://127.0.0.2"}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, -32041);
    EXPECT_EQ(refused->message, "the page is on " + h.other->base_url());
    EXPECT_EQ(refused->data, (nlohmann::json{{"origin", h.other->base_url()}, {"url", h.other->base_url() + "/plain"}}));
    EXPECT_EQ(pump(check_origin(*h.shell, h.page, {h.other->base_url()})), std::nullopt);

    // page_of: the page, a page closed after the agent opened it, a page never opened.
    EXPECT_TRUE(pump(page_of(*h.preview, *h.agent, session)));
    pump_void(h.shell->on_main([&] { close_webview(*h.preview, *h.shell, session); }));
    auto closed = pump(page_of(*h.preview, *h.agent, session));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message,
              "The page was closed (by the user, or to make room for another). Call browser_navigate to open one again.");
    auto never = pump(page_of(*h.preview, *h.agent, "another-chat"));
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().message, "No page is open in this chat's browser yet: call browser_navigate first.");
}

} // namespace
} // namespace preview::agent
