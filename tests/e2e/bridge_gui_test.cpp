// The IPC bridge as the page sees it, through the end-to-end driver: the page calls
// commands through the real bridge, access check and dispatcher. Also the shell's core
// areas, channels, events and raw-bytes bodies.
#include "e2e/program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// One program with the probe on serves every case of this file.
class BridgeGui : public ::testing::Test {
protected:
    // A failed start is kept as text here and reported by SetUp in each test, so every case shows
    // the reason.
    static void SetUpTestSuite() {
        // The options are given by position: an empty root for a fresh one, no extra environment,
        // and the probe on, without which call() doesn't work.
        auto p = e2e::Program::start(e2e::Options{{}, {}, true});
        if (!p) {
            setup_error = new std::string(p.error());
            return;
        }
        program = new e2e::Program(std::move(*p));
    }
    // Deleting the Program kills the process if it is still running; after a failed start the
    // pointer is null and the delete does nothing.
    static void TearDownTestSuite() {
        delete program;
        program = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests may use
        // `program` without checking it.
        if (!program) GTEST_FAIL() << *setup_error;
    }

    // Keeps two kinds of failure apart. When the instruction gets no result at all, the test is
    // marked as failed with the program's output, and an empty result with ok false is returned. A
    // command that the bridge rejects is a normal result, for the test to judge.
    static e2e::CallResult run(const nlohmann::json& instruction) {
        auto r = program->run(instruction);
        EXPECT_TRUE(r) << r.error() << "\n" << program->output();
        return r ? *r : e2e::CallResult{};
    }
    static e2e::CallResult call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        return run(nlohmann::json{{"cmd", cmd}, {"args", args}});
    }

    // Static because GoogleTest makes a new fixture object for every test while the program has to
    // outlive them. Whatever a test leaves behind in the page or the program is still there for
    // the next one, so listeners, resources and frames are removed by the test that made them.
    static inline e2e::Program* program = nullptr;
    static inline std::string* setup_error = nullptr;
};

TEST_F(BridgeGui, AnApplicationCommandRunsThroughTheDispatcher) {
    auto r = call("app_update_blocker");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null()) << r.value;
}

TEST_F(BridgeGui, RefusedKeysNeverReachTheirHandler) {
    // A key that doesn't exist gets the same text as one that is merely not granted, so the access
    // check answers before any handler is looked up. "Gw_request" shows that keys are compared
    // with their case.
    for (const std::string key : {"plugin:window|close", "plugin:window|set_size", "plugin:process|exit",
                                  "plugin:webview|create_webview_window", "no_such_command", "Gw_request"}) {
        auto r = call(key);
        EXPECT_FALSE(r.ok) << key;
        EXPECT_EQ(r.error, "Command " + key + " not allowed by ACL");
    }
}

TEST_F(BridgeGui, AGrantedKeyWithoutAHandlerIsNotFound) {
    // Granted to "main", but the plugin answers no commands on this platform.
    auto r = call("plugin:kestrafin-insets|insets");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Command plugin:kestrafin-insets|insets not found");
}

TEST_F(BridgeGui, ArgumentFailuresComeFromTheDispatcher) {
    auto r = call("perf_probe", nlohmann::json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "invalid args `op` for command `perf_probe`: command perf_probe missing required key op");
    // The same missing argument, but sent as a raw body: there is no object to look in, so the
    // second half of the text differs.
    auto bytes = run(nlohmann::json{{"cmd", "perf_probe"}, {"bytes", {1, 2, 3}}});
    EXPECT_FALSE(bytes.ok);
    EXPECT_EQ(bytes.error, "invalid args `op` for command `perf_probe`: command perf_probe expected a value for key op "
                           "but the IPC call used a bytes payload");
}

TEST_F(BridgeGui, ARawBytesBodyArrivesIntact) {
    // The favicon's PNG bytes as a raw body: any changed byte breaks the decode.
    std::ifstream in(fs::path(KF_WEB_DIR) / "favicon.png", std::ios::binary);
    std::vector<int> png;
    // get() reads every byte, whitespace included. The cast keeps high bytes positive: the PNG
    // signature starts with 0x89, which has to be sent as 137 and not as -119.
    for (char c; in.get(c);) png.push_back(static_cast<unsigned char>(c));
    auto rid = run(nlohmann::json{{"cmd", "plugin:image|from_bytes"}, {"bytes", png}});
    ASSERT_TRUE(rid.ok) << rid.error;
    auto size = call("plugin:image|size", {{"rid", rid.value}});
    ASSERT_TRUE(size.ok) << size.error;
    EXPECT_EQ(size.value, (nlohmann::json{{"width", 32}, {"height", 32}}));
    auto rgba = call("plugin:image|rgba", {{"rid", rid.value}});
    ASSERT_TRUE(rgba.ok) << rgba.error;
    // 32 by 32 pixels with four bytes each, red, green, blue and alpha, make 4096.
    ASSERT_EQ(rgba.value["bytes"].size(), 4096u);
    EXPECT_EQ(rgba.value["bytes"][3], 0);                      // the transparent margin
    // Row 16, column 4 is pixel 516; its alpha is byte 516 * 4 + 3 = 2067.
    EXPECT_EQ(rgba.value["bytes"][(16 * 32 + 4) * 4 + 3], 255);  // inside the square
    EXPECT_TRUE(call("plugin:resources|close", {{"rid", rid.value}}).ok);
    // Once closed, the id must no longer lead to the image.
    auto gone = call("plugin:image|size", {{"rid", rid.value}});
    EXPECT_FALSE(gone.ok);
}

TEST_F(BridgeGui, AnEventRoundTripsAndChannelMessagesArriveInOrder) {
    // Read before run(), which uses this number up; the channel's messages are later looked up by
    // it.
    const std::uint64_t listen_seq = program->next_seq();
    auto listening = run(nlohmann::json{{"cmd", "plugin:event|listen"},
                                         {"args", {{"event", "kf-e2e"}, {"target", {{"kind", "Any"}}}}},
                                         {"channel", "handler"}});
    ASSERT_TRUE(listening.ok) << listening.error;

    // Small payloads are evaluated into the page, large ones fetched by it; they must
    // still come out in the order emitted.
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 12; ++i) {
        // Messages 1, 4, 7 and 10 carry 20000 characters of padding, so large ones are followed
        // and preceded by small ones that could overtake them.
        nlohmann::json payload = (i % 3 == 1) ? nlohmann::json{{"i", i}, {"pad", std::string(20000, 'x')}}
                                              : nlohmann::json{{"i", i}};
        list.push_back({{"event", "kf-e2e"}, {"payload", payload}});
    }
    // All twelve events go out in one instruction, so the driver's own round trips don't space
    // them apart.
    auto emitted = run(nlohmann::json{{"cmd", "plugin:event|emit"}, {"argsList", list}});
    ASSERT_TRUE(emitted.ok) << emitted.error;

    std::vector<nlohmann::json> messages;
    // The reply to the emit doesn't mean that the messages have arrived, so they are polled for up
    // to 200 times 20 ms, about four seconds. Each poll returns the full list so far and replaces
    // the previous one.
    for (int tries = 0; tries < 200 && messages.size() < 12; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        messages = program->channel_messages(listen_seq);
    }
    // Fatal on purpose: the loop below indexes twelve messages.
    ASSERT_EQ(messages.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(messages[i]["event"], "kf-e2e");
        // The reply to the listen call is the id that its messages carry, and the one unlisten
        // needs.
        EXPECT_EQ(messages[i]["id"], listening.value);
        EXPECT_EQ(messages[i]["payload"]["i"], i);
    }
    EXPECT_EQ(messages[1]["payload"]["pad"].get<std::string>().size(), 20000u);

    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "kf-e2e"}, {"eventId", listening.value}}).ok);
    EXPECT_TRUE(call("plugin:event|emit", {{"event", "kf-e2e"}, {"payload", {{"i", 99}}}}).ok);
    // That nothing arrives can't be waited for, so a late message gets 200 ms to show up before
    // the count is checked to be still 12.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(program->channel_messages(listen_seq).size(), 12u);

    auto bad = call("plugin:event|emit", {{"event", "no spaces"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
}

TEST_F(BridgeGui, KeysAndArgumentsThatAreNotUtf8NeverEndTheProgram) {
    // The page's own fetch: a key may decode to any bytes, a body may hold any bytes.
    struct Case {
        std::string path;      // after "ipc://localhost/", as the page writes it
        std::string body;      // JavaScript expression of the body
        std::string expected;  // the rejection, as the page parses it
    };
    const std::string replacement = "\xEF\xBF\xBD";
    // Invalid bytes in a key turn into U+FFFD before the access check names the key. In %C3%28 the
    // first byte wants a continuation byte and gets "(", so only C3 is replaced and the bracket
    // stays. The cut-off sequence %E2%82 becomes one replacement character, not two. The last body
    // spells {"op":"…"} with the byte 255 as the string's content; its key is fine, so the failure
    // comes from parsing the JSON.
    const std::vector<Case> cases = {
        {"%FF", "'{}'", "Command " + replacement + " not allowed by ACL"},
        {"plugin:x%7C%C3%28", "'{}'", "Command plugin:x|" + replacement + "( not allowed by ACL"},
        {"plugin:notification%7C%FFnotify", "'{}'", "Command plugin:notification|" + replacement + "notify not allowed by ACL"},
        {"gw_request%E2%82", "'{}'", "Command gw_request" + replacement + " not allowed by ACL"},
        {"perf_probe", "new Uint8Array([123, 34, 111, 112, 34, 58, 34, 255, 34, 125])",
         "invalid unicode code point at line 1 column 7"},
    };
    for (const auto& c : cases) {
        // The path is inserted already percent-encoded and the body as an expression, so neither
        // is encoded again on the way to the bridge.
        auto r = program->eval(R"js(
            const response = await fetch("ipc://localhost/)js" + c.path + R"js(", {
                method: "POST", headers: {"Content-Type": "application/json"}, body: )js" + c.body + R"js(});
            return {reply: response.headers.get("KF-Reply"), value: JSON.parse(await response.text())};
        )js");
        ASSERT_TRUE(r) << c.path << ": " << r.error() << "\n" << program->output();
        EXPECT_EQ((*r)["reply"], "error") << c.path;
        EXPECT_EQ((*r)["value"], c.expected) << c.path;
    }
    // Still running and answering.
    EXPECT_FALSE(program->wait_exit(std::chrono::milliseconds(0)));
    // A command known to succeed shows that the dispatcher still works, beyond the process merely
    // being alive.
    EXPECT_TRUE(call("app_update_blocker").ok);
}

TEST_F(BridgeGui, WindowWebviewAndAppAreasAnswerForMain) {
    EXPECT_EQ(call("plugin:window|inner_size").value, (nlohmann::json{{"width", 1100}, {"height", 750}}));
    EXPECT_EQ(call("plugin:window|title").value, "Kestrafin");
    EXPECT_EQ(call("plugin:window|scale_factor").value, 1.0);
    EXPECT_EQ(call("plugin:window|get_all_windows").value, nlohmann::json::array({"main"}));
    EXPECT_EQ(call("plugin:window|is_resizable").value, true);
    EXPECT_EQ(call("plugin:window|is_maximized").value, false);
    EXPECT_EQ(call("plugin:window|is_visible").value, true);
    // Only the presence of a size is checked, since its value depends on the display the tests run
    // on.
    EXPECT_TRUE(call("plugin:window|primary_monitor").value.contains("size"));
    EXPECT_TRUE(call("plugin:window|start_dragging").ok);
    // Toggled after the size and the maximized state have been read, because both could change
    // with it.
    EXPECT_TRUE(call("plugin:window|internal_toggle_maximize").ok);

    EXPECT_EQ(call("plugin:webview|get_all_webviews").value,
              nlohmann::json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
    EXPECT_EQ(call("plugin:webview|webview_position").value, (nlohmann::json{{"x", 0}, {"y", 0}}));

    EXPECT_EQ(call("plugin:app|version").value, "0.1.10");
    EXPECT_EQ(call("plugin:app|name").value, "Kestrafin");
    EXPECT_EQ(call("plugin:app|supports_multiple_windows").value, true);
}

TEST_F(BridgeGui, PathAreaResolvesAgainstTheProgramsDirectories) {
    auto data = call("plugin:path|resolve_directory", {{"directory", "appData"}});
    ASSERT_TRUE(data.ok) << data.error;
    // The expected path lies in the data home that the program was started with, so the user's own
    // directories play no part.
    EXPECT_EQ(data.value, (program->data_dir() / "com.kestrafin.client").string());
    // The parts are joined and then normalized: "/a/b/../c" becomes "/a/c".
    EXPECT_EQ(call("plugin:path|join", {{"paths", {"/a", "b", "../c"}}}).value, "/a/c");
    // Only the given ending is cut off, so "y.tar.gz" keeps its ".tar".
    EXPECT_EQ(call("plugin:path|basename", {{"path", "/x/y.tar.gz"}, {"ext", ".gz"}}).value, "y.tar");
    EXPECT_EQ(call("plugin:path|extname", {{"path", "/x/y.txt"}}).value, "txt");
    EXPECT_EQ(call("plugin:path|dirname", {{"path", "/x/y.txt"}}).value, "/x");
    EXPECT_EQ(call("plugin:path|is_absolute", {{"path", "rel"}}).value, false);
}

// The refusals have texts of their own, neither the ACL one nor "not found", so the page can tell
// that the feature is absent from this shell.
TEST_F(BridgeGui, MenuAndTrayRefuseClearly) {
    auto menu = call("plugin:menu|new");
    EXPECT_FALSE(menu.ok);
    EXPECT_EQ(menu.error, "menus are not available in this shell");
    auto tray = call("plugin:tray|new");
    EXPECT_FALSE(tray.ok);
    EXPECT_EQ(tray.error, "the tray icon is not available in this shell");
}

// What counts is the frame's load event, not the content of the page it asks for. The race against
// a five-second timer turns a scheme that never answers into false instead of a script that hangs,
// and the frame is removed because later tests share the page.
TEST_F(BridgeGui, ThePluginSchemeAnswersOffTheMainThread) {
    // The policy lets pages frame the plugin scheme only; a frame that loads shows that the
    // scheme answered.
    auto r = program->eval(R"js(
        const frame = document.createElement("iframe");
        const loaded = new Promise(resolve => frame.addEventListener("load", () => resolve(true)));
        frame.src = "kf-plugin://localhost/missing.html";
        document.body.appendChild(frame);
        const result = await Promise.race([loaded, new Promise(r => setTimeout(() => r(false), 5000))]);
        frame.remove();
        return result;
    )js");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, true);
}

TEST_F(BridgeGui, TheProbeMarksThePageAndOnboarding) {
    // The page's own script marks the onboarding once it runs, which on a busy machine can
    // come after the first script the driver evaluates.
    auto r = program->eval(
        "for (let i = 0; i < 100 && localStorage.getItem('gw.onboarded') === null; ++i)"
        "  await new Promise(r => setTimeout(r, 50));"
        "return {probe: window.__GW_PERF_PROBE__ === true, onboarded: localStorage.getItem('gw.onboarded')};");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["probe"], true);
    // localStorage holds strings only, so this is the text "true", whereas the probe mark above is
    // a boolean.
    EXPECT_EQ((*r)["onboarded"], "true");
}

// Uses a program of its own, as the shared one has the probe on. Without the probe call() isn't
// available, but eval() is, and the local Program ends its process when the test returns.
TEST(BridgeGuiProbeOff, WithoutTheProbeThePageIsNotMarked) {
    auto p = e2e::Program::start();
    ASSERT_TRUE(p) << p.error();
    auto r = p->eval("return window.__GW_PERF_PROBE__ === undefined;");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, true);
}

} // namespace
