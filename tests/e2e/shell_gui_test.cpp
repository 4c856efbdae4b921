// The real program under Xvfb: its main window, the boot scripts, how the asset scheme
// answers the page (fallbacks, key rules, policy header), the policy refusing inline
// scripts, web storage across restarts, and the exit through closing "main".
#include "e2e/program.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A missing file reads as an empty string, so a wrong path shows up as a failed comparison with
// the served body. Binary mode keeps the bytes exactly as they are on disk.
std::string web_file(const std::string& rel) {
    std::ifstream in(fs::path(KF_WEB_DIR) / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Aborts the whole test binary when the program does not start, since there is no Program to hand
// back; the reason is recorded first.
e2e::Program start(e2e::Options options = {}) {
    auto p = e2e::Program::start(std::move(options));
    if (!p) {
        ADD_FAILURE() << p.error();
        std::abort();
    }
    return std::move(*p);
}

// A script that fails marks the test as failed but does not stop it: the caller gets JSON null,
// and fields looked up in it come out null and fail their own expectations.
nlohmann::json eval(e2e::Program& p, const std::string& body) {
    auto r = p.eval(body);
    EXPECT_TRUE(r) << r.error() << "\n" << p.output();
    return r ? *r : nlohmann::json();
}

// Fetches a URL of the page's origin: status, body text, content type and policy header.
nlohmann::json fetch(e2e::Program& p, const std::string& url) {
    // Dumping the URL as JSON yields a quoted and escaped JavaScript string literal. A header that
    // is absent arrives as null, which the policy checks rely on.
    return eval(p, "const r = await fetch(" + nlohmann::json(url).dump() + ");"
                   "return {status: r.status, body: await r.text(), type: r.headers.get('content-type'),"
                   " csp: r.headers.get('content-security-policy'), url: r.url};");
}

TEST(ShellGui, MainWindowOpensWithItsSettingsAndTheBootScriptsRun) {
    auto p = start();
    auto w = p.window("Kestrafin");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, 1100);
    EXPECT_EQ(w->height, 750);

    // The program counts as started once a first script answers, which can be before the page's
    // module has mounted; the 200 ms pause leaves time for that.
    auto state = eval(p, R"js(
        await new Promise(r => setTimeout(r, 200));
        const el = document.documentElement;
        return {
          theme: el.getAttribute("data-theme"),
          systemScheme: el.hasAttribute("data-system-scheme"),
          colorScheme: document.querySelector('meta[name="color-scheme"]').content,
          root: !!document.getElementById("root"),
          unsupported: !!document.getElementById("root-unsupported"),
          notice: !!document.querySelector('main[role="alert"]'),
          mounted: el.getAttribute("data-kf-mounted"),
          title: document.title,
          origin: location.origin,
        };
    )js");
    // Either theme is accepted here, because it depends on the desktop the test runs under; the
    // next check only ties the meta tag to whichever was chosen.
    EXPECT_TRUE(state["theme"] == "light" || state["theme"] == "dark") << state;
    EXPECT_EQ(state["colorScheme"], state["theme"]);
    EXPECT_EQ(state["systemScheme"], true);
    EXPECT_EQ(state["root"], true);
    EXPECT_EQ(state["unsupported"], false);
    EXPECT_EQ(state["notice"], false);
    EXPECT_EQ(state["mounted"], "main");
    EXPECT_EQ(state["title"], "Kestrafin");
    EXPECT_EQ(state["origin"], "kf://localhost");

    // Two animation frames: the mounted view has been painted.
    eval(p, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    fs::create_directories(KF_SCREENSHOT_DIR);
    EXPECT_TRUE(p.screenshot(fs::path(KF_SCREENSHOT_DIR) / "main-window.png"));
}

TEST(ShellGui, AnInlineScriptOutsideThePolicyIsRefused) {
    auto p = start();
    // The listener must be in place before the script element is appended, or the violation would
    // go unrecorded. The event is delivered later than the append, hence the pause before the list
    // is returned.
    auto r = eval(p, R"js(
        const violations = [];
        document.addEventListener("securitypolicyviolation", e => violations.push(e.violatedDirective));
        window.__kfInlineRan = false;
        const s = document.createElement("script");
        s.textContent = "window.__kfInlineRan = true;";
        document.head.appendChild(s);
        await new Promise(r => setTimeout(r, 100));
        return {ran: window.__kfInlineRan, violations};
    )js");
    EXPECT_EQ(r["ran"], false);
    ASSERT_FALSE(r["violations"].empty()) << r;
    // Only the start is compared, because browsers may report the narrower directive:
    // "script-src-elem" passes as well as "script-src".
    EXPECT_TRUE(r["violations"][0].get<std::string>().starts_with("script-src")) << r;
}

TEST(ShellGui, PathsResolveThroughTheKeyRulesAndFallbacks) {
    auto p = start();
    const std::string index = web_file("index.html");
    const std::string theme = web_file("boot/theme.js");

    // A page route without a file extension is answered with the index page and status 200, not
    // with an error.
    auto settings = fetch(p, "/settings");
    EXPECT_EQ(settings["status"], 200);
    EXPECT_EQ(settings["body"], index);
    ASSERT_TRUE(settings["csp"].is_string()) << settings;
    const std::string csp = settings["csp"];
    // The match stops right after "sha256-", so the test holds whatever the hash is and need not
    // change with the hashed script.
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
    EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("object-src 'none'"), std::string::npos) << csp;
    // The query must not take part in finding the file; the fragment is dropped by fetch before
    // the request is made.
    EXPECT_EQ(fetch(p, "/index.html?surface=menubar#x")["body"], index);
    EXPECT_EQ(fetch(p, "/")["body"], index);

    // Three spellings of one path, plain, with a trailing slash and with the inner slash
    // percent-encoded, have to reach the same file.
    for (auto url : {"/boot/theme.js", "/boot/theme.js/", "/boot%2Ftheme.js"}) {
        auto r = fetch(p, url);
        EXPECT_EQ(r["status"], 200) << url;
        EXPECT_EQ(r["body"], theme) << url;
        // The type check comes first because get<std::string>() throws on null, and && then skips
        // it.
        EXPECT_TRUE(r["type"].is_string() && r["type"].get<std::string>().starts_with("text/javascript")) << url << " " << r;
        EXPECT_TRUE(r["csp"].is_null()) << url;
    }
    EXPECT_TRUE(fetch(p, "/favicon.png")["csp"].is_null());

    auto bundle = fetch(p, "/web-bundle.json");
    EXPECT_EQ(bundle["body"], web_file("web-bundle.json"));
}

TEST(ShellGui, TheSurfaceQueryChoosesWhatTheModuleMounts) {
    auto p = start();
    eval(p, "location.href = '/index.html?surface=menubar'; return null;");
    // The pause is on the test's side because navigating discards the old page together with its
    // running scripts; the next script has to be picked up by the new page.
    std::this_thread::sleep_for(300ms);
    auto r = eval(p, "await new Promise(r => setTimeout(r, 100));"
                     "return document.documentElement.getAttribute('data-kf-mounted');");
    EXPECT_EQ(r, "menubar");
}

TEST(ShellGui, ClosingMainEndsTheProcessWithStatusZeroAndStorageSurvives) {
    // Declared outside the inner block so that the folder outlives both programs. A root passed in
    // through the options is not deleted by Program, which is what lets the second start find the
    // first one's storage.
    test_support::TempDir root;
    {
        auto p = start(e2e::Options{root.path(), {}});
        eval(p, "localStorage.setItem('kf.e2e.marker', 'kept'); return null;");
        ASSERT_TRUE(p.close_window("Kestrafin"));
        // Closing only sends a request, so the exit has to be waited for. Death by a signal is
        // reported as a negative number, so 0 can only mean a regular exit.
        auto status = p.wait_exit(10s);
        ASSERT_TRUE(status) << p.output();
        EXPECT_EQ(*status, 0) << p.output();
    }
    auto again = start(e2e::Options{root.path(), {}});
    EXPECT_EQ(eval(again, "return localStorage.getItem('kf.e2e.marker');"), "kept");
}

} // namespace

// A start that GTK cannot make (here: a backend with no display behind it) is tried a few
// times, and every failed start's output is written to the test's log under its number,
// so that none is hidden behind a later start that succeeds.
TEST(ProgramStart, EachFailedStartIsKeptInTheLogUnderItsNumber) {
    // Program::start writes its notes on failed starts to this process's stderr, so the capture
    // has to surround the call and be collected before the first assertion can leave the test.
    testing::internal::CaptureStderr();
    auto started = e2e::Program::start(e2e::Options{.env = {{"GDK_BACKEND", "wayland"}}});
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(started);
    // The 5 here and in the loop below repeats k_start_attempts of the driver; they have to change
    // together.
    EXPECT_NE(started.error().find("failed to initialize GTK at each of its 5 starts"), std::string::npos)
        << started.error();
    for (int n = 1; n <= 5; ++n) {
        const std::string head = "e2e: start " + std::to_string(n) + " of at most 5 of the program failed: ";
        const auto at = log.find(head);
        ASSERT_NE(at, std::string::npos) << head << "\n" << log;
        // The start's own output follows its number.
        const auto next = log.find("e2e: start ", at + head.size());
        // After the fifth start there is no further heading, so next is npos; the length is then
        // larger than what is left and substr stops at the end of the log.
        EXPECT_NE(log.substr(at, next - at).find("failed to initialize GTK"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("e2e: start 6 "), std::string::npos) << log;
}
