// The whole start-up of the real program under Xvfb: a launch link reaches the page's
// deep-link queue and a plain argument does not; the opener refuses what its scopes do
// not admit; the opener's page script hands new-tab links to the desktop's handler (a
// fake one, registered for http and https in the program's own XDG directories); and a
// restart through the process plugin starts a new process while the old one ends.
#include "e2e/desktop.hpp"
#include "e2e/page_calls.hpp"
#include "e2e/program.hpp"

#include <gtest/gtest.h>
#include <test_support/other_process.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StartupGui, LaunchLinkIsQueuedForThePage) {
    e2e::Options options;
    options.args = {"kestrafin://plugin/acme.tool/open?x=1"};
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    auto taken = e2e::invoke(*program, "deep_link_take");
    ASSERT_TRUE(taken.value("ok", false)) << taken;
    const auto& links = taken["value"];
    ASSERT_TRUE(links.is_array()) << taken;
    ASSERT_EQ(links.size(), 1u) << taken << "\n" << program->output();
    EXPECT_EQ(links[0]["pluginId"], "acme.tool");
    EXPECT_EQ(links[0]["path"], "open");
    EXPECT_EQ(links[0]["query"], nlohmann::json({{"x", "1"}}));
    EXPECT_NE(program->output().find("deep link received"), std::string::npos) << program->output();
    // Taken once: the queue is empty afterwards.
    EXPECT_EQ(e2e::invoke(*program, "deep_link_take")["value"], nlohmann::json::array());
}

TEST(StartupGui, PlainArgumentsAreNoLaunchLink) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--verbose"}, std::vector<std::string>{"https://example.com/"},
          std::vector<std::string>{"kestrafin://plugin/a", "kestrafin://plugin/b"}}) {
        e2e::Options options;
        options.args = args;
        auto program = e2e::Program::start(options);
        ASSERT_TRUE(program) << program.error();
        auto taken = e2e::invoke(*program, "deep_link_take");
        EXPECT_TRUE(taken.value("ok", false)) << taken;
        EXPECT_EQ(taken["value"], nlohmann::json::array()) << args.front();
    }
}

TEST(StartupGui, TheOpenerRefusesWhatItsScopesDoNotAdmit) {
    auto program = e2e::Program::start();
    ASSERT_TRUE(program) << program.error();
    auto refused = e2e::invoke(*program, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
    EXPECT_FALSE(refused.value("ok", true)) << refused;
    EXPECT_EQ(refused["value"], "Not allowed to open url file:///etc/passwd");
    auto with_app = e2e::invoke(*program, "plugin:opener|open_url", {{"url", "http://example.com/"}, {"with", "inAppBrowser"}});
    EXPECT_EQ(with_app["value"], "Not allowed to open url http://example.com/ with inAppBrowser");
    // A command on a state registered at start-up finds it.
    auto snapshot = e2e::invoke(*program, "menubar_snapshot");
    EXPECT_TRUE(snapshot.value("ok", false)) << snapshot;
    // The updater answers with its refusal, not "not found".
    auto updater = e2e::invoke(*program, "plugin:updater|check");
    EXPECT_EQ(updater["value"], "updates of the program itself are not available in this build (updater `check`)");
}

void check_clicks(const e2e::Options& options, const fs::path& opened);

TEST(StartupGui, NewTabLinksGoToTheDesktopHandler) {
    auto root = e2e::fresh_root("startup", "click");
    auto opened = e2e::install_fake_browser(root);
    e2e::Options options;
    options.root = root;
    check_clicks(options, opened);
    fs::remove_all(root);
}

void check_clicks(const e2e::Options& options, const fs::path& opened) {
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    // Each click is dispatched like a user's; a listener added after the opener's records
    // whether the opener cancelled it, then cancels it itself so the page stays.
    auto clicks = program->eval(R"JS(
        function click(href, target, init) {
            const a = document.createElement('a');
            a.href = href;
            if (target) a.target = target;
            a.textContent = 'link';
            document.body.appendChild(a);
            let cancelled = null;
            const after = (e) => { cancelled = e.defaultPrevented; e.preventDefault(); };
            window.addEventListener('click', after);
            a.dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, button: 0}, init || {})));
            window.removeEventListener('click', after);
            a.remove();
            return cancelled;
        }
        return {
            blank: click('https://example.com/kf-e2e?q=1', '_blank'),
            plain: click('https://example.com/plain', ''),
            ctrl: click('http://example.com/kf-ctrl', '', {ctrlKey: true}),
            ftp: click('ftp://example.com/file', '_blank'),
        };
    )JS");
    ASSERT_TRUE(clicks) << clicks.error();
    EXPECT_EQ(*clicks, nlohmann::json({{"blank", true}, {"plain", false}, {"ctrl", true}, {"ftp", false}}));
    std::vector<std::string> urls;
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
        urls = e2e::lines_of(opened);
        if (urls.size() >= 2) break;
        std::this_thread::sleep_for(50ms);
    }
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{"http://example.com/kf-ctrl", "https://example.com/kf-e2e?q=1"}))
        << program->output();
}

TEST(StartupGui, RestartStartsANewProcessAndTheOldOneEnds) {
    e2e::Options options;
    options.env["NO_COLOR"] = "1";
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    // The reply never comes: the process ends while answering.
    auto asked = program->eval(
        "fetch('ipc://localhost/' + encodeURIComponent('plugin:process|restart'), {method: 'POST', headers: "
        "{'Content-Type': 'application/json'}, body: '{}'}).catch(() => {}); return true;");
    // The script's own result may not come back either: the program may end first. The
    // new process starts with the same environment, so its script runner would run the
    // restart script again: the scripts go before it can.
    (void)asked;
    auto status = program->wait_exit(20s);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(program->root(), ec))
        if (entry.path().filename().string().starts_with("scripts-")) fs::remove_all(entry.path(), ec);
    ASSERT_TRUE(status.has_value()) << program->output();
    EXPECT_EQ(*status, 0);

    // The old process logged the new one's id; the new one logs its own start.
    std::smatch match;
    std::string output;
    pid_t restarted = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        output = program->output();
        static const std::regex restarting(R"(restarting.*pid=(\d+))");
        if (!restarted && std::regex_search(output, match, restarting)) restarted = std::stoi(match[1]);
        // Two start lines: the first process's and the new one's.
        static const std::regex start_line(R"(\bstarting\b)");
        auto starts = std::distance(std::sregex_iterator(output.begin(), output.end(), start_line), std::sregex_iterator());
        bool started_again = starts >= 2;
        if (restarted && started_again) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(restarted, 0) << output;
    EXPECT_NE(restarted, program->pid());
    // Held from here on, so that the check and the kill reach this process only.
    auto started = test_support::OtherProcess::open(restarted);
    ASSERT_TRUE(started) << "the new process has already gone\n" << output;
    std::ifstream cmdline("/proc/" + std::to_string(restarted) + "/cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    ASSERT_FALSE(started->ended()) << output;
    ASSERT_EQ(fs::path(argv0).filename(), "kestrafin") << output;
    // The new process is this test's to end.
    started->signal(SIGKILL);
}

} // namespace
