// The opener's commands over a fake desktop handler: arguments, the decision's refusal
// reaching the page unchanged, what is handed to the desktop, and open failures.
#include "webshell_plugins/opener.hpp"

#include "test_invoke.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

using webshell::plugins::opener::DesktopOpener;
using webshell::plugins::opener::Done;
using webshell::plugins::opener::OpenTarget;

// Runs the opener's commands against a fake desktop that records what it is given and completes
// before returning, so a test can read the reply right after the call. The URL tests go through
// `call_open` with a decision function, which in most of them logs its input; comparing that log,
// the desktop's records and the reply shows how far a request got. The reveal test uses a real
// temporary file, because the command checks the file system itself.
class FakeDesktop final : public DesktopOpener {
public:
    std::vector<std::string> opened;
    std::vector<std::vector<std::string>> revealed;
    // When set, `open_url` fails with this text; the other two methods ignore it and succeed.
    std::optional<std::string> fail;

    void open_url(const std::string& url, Done done) override {
        opened.push_back(url);
        if (fail) done(std::unexpected(*fail));
        else done({});
    }
    void open_file(const std::string& path, Done done) override {
        opened.push_back(path);
        done({});
    }
    void reveal(const std::vector<std::string>& paths, Done done) override {
        revealed.push_back(paths);
        done({});
    }
};

struct Seen {
    std::string url;
    std::optional<std::string> with;
};

// Admits https URLs only, naming no application, and records what it was asked.
webshell::plugins::opener::UrlDecision https_only(std::vector<Seen>& seen) {
    // `seen` is captured by reference, so the caller's vector must outlive the returned function.
    return [&seen](const webshell::Invoke&, std::string_view url,
                   std::optional<std::string_view> with) -> std::expected<OpenTarget, std::string> {
        // The views may end with the call, so both values are copied into owned strings.
        seen.push_back({std::string(url), with ? std::optional<std::string>(std::string(*with)) : std::nullopt});
        if (url.starts_with("https://") && !with) return OpenTarget{std::string(url), std::nullopt};
        return std::unexpected("Not allowed to open url " + std::string(url));
    };
}

// Calls the command directly, without the plugin's registration, and returns a copy of the reply;
// this works because the fake completes synchronously.
test_invoke::Reply call_open(const std::shared_ptr<FakeDesktop>& desktop,
                             const webshell::plugins::opener::UrlDecision& decide, nlohmann::json body) {
    auto reply = std::make_shared<test_invoke::Reply>();
    webshell::plugins::opener::open_url(desktop, decide, test_invoke::make("plugin:opener|open_url", std::move(body), reply));
    return *reply;
}

TEST(OpenerOpenUrl, AdmittedUrlGoesToTheDesktopHandler) {
    auto desktop = std::make_shared<FakeDesktop>();
    std::vector<Seen> seen;
    auto reply = call_open(desktop, https_only(seen), {{"url", "https://example.com/a?b#c"}});
    EXPECT_TRUE(reply.resolved());
    // Success resolves with `nullptr`, which the page receives as JSON null.
    EXPECT_EQ(reply.text(), "null");
    EXPECT_EQ(desktop->opened, std::vector<std::string>{"https://example.com/a?b#c"});
}

// The wanted text is the decision's own, with nothing put before it, and the empty `opened` shows
// that the refusal came before the desktop.
TEST(OpenerOpenUrl, RefusalTextReachesThePageAndNothingOpens) {
    auto desktop = std::make_shared<FakeDesktop>();
    std::vector<Seen> seen;
    auto reply = call_open(desktop, https_only(seen), {{"url", "file:///etc/passwd"}});
    EXPECT_TRUE(reply.rejected());
    EXPECT_EQ(reply.text(), "Not allowed to open url file:///etc/passwd");
    EXPECT_TRUE(desktop->opened.empty());
}

TEST(OpenerOpenUrl, PassesWithToTheDecisionAndNullAsAbsent) {
    auto desktop = std::make_shared<FakeDesktop>();
    std::vector<Seen> seen;
    (void)call_open(desktop, https_only(seen), {{"url", "https://a"}, {"with", "inAppBrowser"}});
    (void)call_open(desktop, https_only(seen), {{"url", "https://a"}, {"with", nullptr}});
    // Replies are ignored above, as this decision refuses the first call because of `with`; what
    // counts is that both calls reached it, the JSON null arriving as no value.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].with, std::optional<std::string>("inAppBrowser"));
    EXPECT_EQ(seen[1].with, std::nullopt);
}

TEST(OpenerOpenUrl, ArgumentFailures) {
    struct Case {
        nlohmann::json body;
        std::string text;
    };
    const std::vector<Case> cases{
        {nlohmann::json::object(), "invalid args `url` for command `open_url`: command open_url missing required key url"},
        {{{"url", 5}}, "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
        {{{"url", "https://a"}, {"with", true}},
         "invalid args `with` for command `open_url`: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        auto desktop = std::make_shared<FakeDesktop>();
        std::vector<Seen> seen;
        auto reply = call_open(desktop, https_only(seen), c.body);
        EXPECT_TRUE(reply.rejected()) << c.body;
        EXPECT_EQ(reply.text(), c.text) << c.body;
        // Empty in all three cases: both arguments are parsed before the decision is asked, so
        // even a valid `url` with a bad `with` does not reach it.
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(desktop->opened.empty());
    }
}

TEST(OpenerOpenUrl, FailureOfTheDesktopHandlerRejects) {
    auto desktop = std::make_shared<FakeDesktop>();
    // Set before the call, since the fake reads it while opening; the command must pass the text
    // on unchanged.
    desktop->fail = "failed to open https://a: no handler";
    std::vector<Seen> seen;
    auto reply = call_open(desktop, https_only(seen), {{"url", "https://a"}});
    EXPECT_TRUE(reply.rejected());
    EXPECT_EQ(reply.text(), "failed to open https://a: no handler");
}

// The decision approves but leaves `with` set, which the command itself turns down before the
// desktop is called.
TEST(OpenerOpenUrl, NamedApplicationLeftByTheDecisionIsRefused) {
    auto desktop = std::make_shared<FakeDesktop>();
    auto decide = [](const webshell::Invoke&, std::string_view url,
                     std::optional<std::string_view>) -> std::expected<OpenTarget, std::string> {
        return OpenTarget{std::string(url), std::string("firefox")};
    };
    auto reply = call_open(desktop, decide, {{"url", "https://a"}, {"with", "firefox"}});
    EXPECT_EQ(reply.text(), "opening a URL with `firefox` is not supported on this system");
    EXPECT_TRUE(desktop->opened.empty());
}

TEST(OpenerPlugin, NeedsADecisionAndCarriesThePageScript) {
    // Empty options carry no decision, and that alone makes building fail; a missing desktop would
    // get the GIO one.
    EXPECT_FALSE(webshell::plugins::opener::plugin({}).has_value());
    std::vector<Seen> seen;
    auto plugin = webshell::plugins::opener::plugin({std::make_shared<FakeDesktop>(), https_only(seen)});
    ASSERT_TRUE(plugin.has_value());
    EXPECT_EQ(plugin->name(), "opener");
    EXPECT_EQ(plugin->commands().count("open_url"), 1u);
    EXPECT_EQ(plugin->commands().count("reveal_item_in_dir"), 1u);
    ASSERT_EQ(plugin->scripts().size(), 1u);
    EXPECT_EQ(plugin->scripts()[0], webshell::plugins::opener::click_script());
}

TEST(OpenerReveal, ChecksPathsBeforeTheFileManager) {
    // The process id keeps parallel runs of the test program out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("kf-reveal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = (dir / "shown.txt").string();
    { std::ofstream(file) << "x"; }
    struct Case {
        nlohmann::json body;
        // No value means the paths must reach the desktop; otherwise this is the whole rejection
        // text.
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases{
        {{{"paths", {file}}}, std::nullopt},
        {{{"paths", nlohmann::json::array()}}, "no path to reveal"},
        {{{"paths", {"relative/x"}}}, "not an absolute path: relative/x"},
        {{{"paths", {(dir / "missing").string()}}}, "no such file: " + (dir / "missing").string()},
        {nlohmann::json::object(),
         "invalid args `paths` for command `reveal_item_in_dir`: command reveal_item_in_dir missing required key paths"},
    };
    for (const auto& c : cases) {
        auto desktop = std::make_shared<FakeDesktop>();
        auto reply = std::make_shared<test_invoke::Reply>();
        // The name `k` plays no part: the function is called directly, and its error texts carry
        // their own command name.
        webshell::plugins::opener::reveal_item_in_dir(desktop, test_invoke::make("k", c.body, reply));
        if (c.refusal) {
            EXPECT_EQ(reply->text(), *c.refusal);
            // A refused list must not reach the file manager, not even in part.
            EXPECT_TRUE(desktop->revealed.empty());
        } else {
            EXPECT_TRUE(reply->resolved());
            ASSERT_EQ(desktop->revealed.size(), 1u);
            EXPECT_EQ(desktop->revealed[0], std::vector<std::string>{file});
        }
    }
    std::filesystem::remove_all(dir);
}

} // namespace
