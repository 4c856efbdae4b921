// `plugin:opener|open_url` from the page of the main webview, decided by the program's
// own scopes (command scope 1 and the global scope "opener") and handed to a fake
// desktop handler: what is opened, what is refused and with which text.
#include "startup/opener_decision.hpp"

#include <gtest/gtest.h>

namespace {

using webshell::plugins::opener::DesktopOpener;
using webshell::plugins::opener::Done;

// Sends `open_url` invocations through the access check, the scope decision and the opener plugin,
// with a desktop handler that records URLs in place of opening them. `call` drives that path: it
// resolves the access, hands the kept entries on as the grant, catches the reply and returns the
// refusal text together with the recorded URLs. Every call gets its own desktop and reply, so
// results do not mix between cases; only the authority is shared. The handler completes each
// request before it returns, which is why `call` can read the reply without waiting.
class FakeDesktop final : public DesktopOpener {
public:
    std::vector<std::string> opened;
    void open_url(const std::string& url, Done done) override {
        opened.push_back(url);
        done({});
    }
    void open_file(const std::string&, Done done) override { done({}); }
    void reveal(const std::vector<std::string>&, Done done) override { done({}); }
};

// The function-local static loads the generated authority on first use and keeps it for the whole
// test program, so every case is decided by the same data and the load is paid for once.
std::shared_ptr<const authority::CommandAuthority> program_authority() {
    static auto built = [] {
        auto authority = authority::CommandAuthority::from_generated();
        EXPECT_TRUE(authority.has_value());
        return std::make_shared<const authority::CommandAuthority>(std::move(*authority));
    }();
    return built;
}

struct Outcome {
    std::optional<std::string> refusal;  // none: opened
    std::vector<std::string> opened;
};

// One call as the shell makes it: the access check first, its kept entries as the grant.
Outcome call(const std::string& url, std::optional<std::string> with) {
    // The same authority serves twice: here for the access check, and below inside the decision
    // that `open_url` consults.
    auto authority = program_authority();
    auto kept = authority->resolve_access("plugin:opener|open_url", "main", "main", authority::Origin::local());
    EXPECT_TRUE(kept.has_value());
    webshell::Invoke invoke;
    invoke.key = "plugin:opener|open_url";
    nlohmann::json body{{"url", url}};
    // The key is left out when there is no `with`, so an absent value and an empty string reach
    // the plugin as different requests: for the same https URL the table expects the first to open
    // and the second to be refused.
    if (with) body["with"] = *with;
    invoke.body = body;
    invoke.grant = std::move(*kept);
    std::optional<webshell::InvokeReply> reply;
    // The lambda writes to the local `reply` by reference, so the responder has to be used before
    // `call` returns.
    invoke.responder = webshell::make_detached_responder([&](webshell::InvokeReply r) { reply = std::move(r); });
    auto desktop = std::make_shared<FakeDesktop>();
    webshell::plugins::opener::open_url(desktop, startup::opener_decision(authority), std::move(invoke));
    Outcome out;
    out.opened = desktop->opened;
    EXPECT_TRUE(reply.has_value());
    // With no reply the pointer is null and the test fails at the expectation above instead of
    // reading an empty optional. A rejection carries JSON text holding one string, so parsing it
    // removes the quotes and escapes before the comparison.
    if (auto* rejection = reply ? std::get_if<webshell::ReplyRejection>(&*reply) : nullptr)
        out.refusal = nlohmann::json::parse(rejection->json).get<std::string>();
    return out;
}

struct Case {
    std::string url;
    std::optional<std::string> with;
    bool opens;
};

TEST(OpenerScopes, DecideEveryCaseOfTheProgramData) {
    const std::string notifications = "x-apple.systempreferences:com.apple.Notifications-Settings.extension";
    const std::vector<Case> cases{
        {"https://example.com/a/b?c=d#e", std::nullopt, true},
        {"https://example.com/a/b?c=d#e", "inAppBrowser", true},
        {"http://example.com/x", std::nullopt, true},
        {"http://example.com/x", "inAppBrowser", false},
        {"http://localhost:5173/app?x=1", "inAppBrowser", true},
        {"http://127.0.0.1:8080/", "inAppBrowser", true},
        {"http://localhost/app", "inAppBrowser", false},
        {"http://localhost/app", std::nullopt, true},
        {"mailto:someone@example.com", std::nullopt, true},
        {"mailto:someone@example.com", "inAppBrowser", false},
        {"tel:+4912345", std::nullopt, true},
        {"tel:+4912345", "inAppBrowser", false},
        {"file:///etc/passwd", std::nullopt, false},
        {"file:///etc/passwd", "inAppBrowser", false},
        {"ftp://example.com/f", std::nullopt, false},
        {"javascript:alert(1)", std::nullopt, false},
        {"HTTPS://example.com/", std::nullopt, false},
        {"HTTPS://example.com/", "inAppBrowser", false},
        {notifications, std::nullopt, true},
        {notifications + "?x", std::nullopt, false},
        {notifications, "inAppBrowser", false},
        {"https://example.com/", "", false},
        {"https://example.com/", "firefox", false},
    };
    for (const auto& c : cases) {
        auto out = call(c.url, c.with);
        std::string label = c.url + (c.with ? " with `" + *c.with + "`" : "");
        if (c.opens) {
            EXPECT_EQ(out.refusal, std::nullopt) << label;
            // "inAppBrowser" is dropped: the default handler opens the URL as given.
            EXPECT_EQ(out.opened, std::vector<std::string>{c.url}) << label;
        } else {
            std::string text = "Not allowed to open url " + c.url + (c.with ? " with " + *c.with : "");
            EXPECT_EQ(out.refusal, std::optional<std::string>(text)) << label;
            EXPECT_TRUE(out.opened.empty()) << label;
        }
    }
}

TEST(OpenerScopes, FileUrlRefusalText) {
    auto out = call("file:///etc/passwd", std::nullopt);
    EXPECT_EQ(out.refusal, std::optional<std::string>("Not allowed to open url file:///etc/passwd"));
    EXPECT_TRUE(out.opened.empty());
}

// Both calls use the shared authority, so this would catch a refusal that left a mark there and
// changed a later answer for the same URL.
TEST(OpenerScopes, ARefusedCallChangesNothingAndTheSameCallWithoutWithOpens) {
    EXPECT_TRUE(call("http://example.com/", "inAppBrowser").refusal.has_value());
    auto again = call("http://example.com/", std::nullopt);
    EXPECT_EQ(again.refusal, std::nullopt);
    EXPECT_EQ(again.opened, std::vector<std::string>{"http://example.com/"});
}

} // namespace
