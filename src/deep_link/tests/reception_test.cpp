// Reception: the log lines of each outcome, the "deep-link" event, the order of start
// (subscribe, then launch links) and the link-arrival payload rules; and the shell's
// deep-link service that takes launch links and a second launch's link.
#include "deep_link/reception.hpp"

#include "core/log.hpp"

#include <gtest/gtest.h>

namespace deep_link {
namespace {

// These tests drive `start` and `receive` through an in-memory application, and the link service
// on its own. The fake holds the link queue and the subscribed handlers, and records the calls and
// emitted events, so a test can compare order as well as content. A test usually runs `start`
// first, because that installs both the queue and the handler that `arrive` feeds. It then
// delivers links and checks three results: the captured log records, the events, and what `take`
// returns from the queue.
class FakeApplication final : public Application {
public:
    std::shared_ptr<DeepLinks> manage(std::shared_ptr<DeepLinks> l) override {
        // The first queue wins: a later call gets the existing one back and its own argument is
        // dropped.
        if (!links) links = std::move(l);
        return links;
    }
    std::shared_ptr<DeepLinks> deep_links() override { return links; }
    void listen(std::string_view event, std::function<void(std::string_view)> handler) override {
        // Only the event name goes into `calls`; the handler is stored whatever the name, so
        // `arrive` reaches each one.
        calls.push_back("listen " + std::string(event));
        listeners.push_back(std::move(handler));
    }
    std::expected<std::vector<url::Url>, std::string> launch_links() override {
        calls.push_back("launch_links");
        // A link that arrives while the launch links are read must not be missed.
        if (arrive_during_launch)
            for (auto& l : listeners) l(R"(["kestrafin://plugin/acme.tool/during"])");
        // Checked after the simulated arrival, so a test can combine an arriving link with a
        // failed read.
        if (launch_error) return std::unexpected(*launch_error);
        std::vector<url::Url> out;
        // Texts in `launch` must be parseable URLs, since the parse result is dereferenced without
        // a check.
        for (auto& t : launch) out.push_back(*url::Url::parse(t));
        return out;
    }
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override {
        // Recorded before the failure check, so a refused emit still shows up in `events`.
        events.push_back(std::string(event) + " " + payload.dump());
        if (emit_fails) return std::unexpected(std::string("no window"));
        return {};
    }
    void arrive(std::string_view payload) {
        for (auto& l : listeners) l(payload);
    }

    std::shared_ptr<DeepLinks> links;
    std::vector<std::function<void(std::string_view)>> listeners;
    std::vector<std::string> calls, events, launch;
    std::optional<std::string> launch_error;
    bool emit_fails = false;
    bool arrive_during_launch = false;
};

TEST(Reception, StartSubscribesBeforeReadingLaunchLinks) {
    FakeApplication app;
    // The second link is the same one the fake delivers during the read, which makes it the
    // duplicate; the first also covers an upper-case scheme.
    app.launch = {"KESTRAFIN://plugin/acme.tool/launch", "kestrafin://plugin/acme.tool/during"};
    app.arrive_during_launch = true;
    core::log::Capture capture;
    start(app);
    EXPECT_EQ(app.calls, (std::vector<std::string>{"listen deep-link://new-url", "launch_links"}));
    // The link that arrived during start-up is announced once; as a launch link it is a duplicate.
    EXPECT_EQ(app.events, (std::vector<std::string>{"deep-link null", "deep-link null"}));
    // The queue gives links in order of receipt: "during" came through the handler while the
    // launch links were still being read, so it precedes "launch".
    auto taken = app.links->take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].path, "during");
    EXPECT_EQ(taken[1].path, "launch");
    auto received = capture.find("deep link received");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].level, core::log::Level::info);
    EXPECT_EQ(received[0].field("plugin"), "acme.tool");
    // The logged "link" field is the id of the queued link, which lets a log line be matched to
    // its queue entry.
    EXPECT_EQ(received[1].field("link"), taken[1].id);
}

TEST(Reception, StartKeepsAnAlreadyManagedQueue) {
    FakeApplication app;
    auto existing = std::make_shared<DeepLinks>();
    app.manage(existing);
    start(app);
    EXPECT_EQ(app.links, existing);
}

TEST(Reception, LaunchLinkErrorIsLogged) {
    FakeApplication app;
    app.launch_error = "no launch link today";
    core::log::Capture capture;
    start(app);
    auto lines = capture.find("reading the launch deep link failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::log::Level::warn);
    EXPECT_EQ(lines[0].field("error"), "no launch link today");
}

TEST(Reception, OutcomesAreLoggedAsTheyShouldBe) {
    FakeApplication app;
    start(app);
    // Leaves only the events caused by the four links below.
    app.events.clear();
    core::log::Capture capture;
    receive(app, "kestrafin://Settings/general");
    receive(app, "kestrafin://plugin/NoId");
    receive(app, "kestrafin://plugin/acme.tool/x");
    receive(app, "kestrafin://plugin/acme.tool/x");
    auto own = capture.find("deep link for the app itself; not a plugin's");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].level, core::log::Level::info);
    // The host is logged in lower case although the link spelled it "Settings".
    EXPECT_EQ(own[0].field("host"), "settings");
    auto refused = capture.find("deep link refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, core::log::Level::warn);
    EXPECT_EQ(refused[0].field("e"), R"(Invalid("no plugin id after /plugin/"))");
    EXPECT_EQ(capture.find("deep link received").size(), 1u);  // the duplicate is silent
    // Of the four links only the first acme.tool one is announced; the app's own link, the refused
    // one and the repeat emit nothing.
    EXPECT_EQ(app.events, (std::vector<std::string>{"deep-link null"}));
}

TEST(Reception, RateLimitedLinkIsLoggedAtWarn) {
    FakeApplication app;
    start(app);
    core::log::Capture capture;
    // Each path differs, so no link is dropped as a duplicate: 0 to 9 are accepted and the
    // eleventh, 10, hits the limit.
    for (int i = 0; i < 11; ++i) receive(app, "kestrafin://plugin/acme.tool/" + std::to_string(i));
    auto refused = capture.find("deep link refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("e"), "RateLimited");
    EXPECT_EQ(app.events.size(), 10u);
}

TEST(Reception, FailedEmitIsDropped) {
    FakeApplication app;
    start(app);
    app.emit_fails = true;
    receive(app, "kestrafin://plugin/acme.tool/x");
    // The link is queued even though the emit failed, so a later `take` still finds it.
    EXPECT_EQ(app.links->take().size(), 1u);
}

TEST(Reception, ArrivingLinksAreReceivedAsTheirUrlSerialisation) {
    FakeApplication app;
    start(app);
    app.links->take();
    // Whitespace around the JSON array is accepted, and one payload may carry several links.
    app.arrive(R"(  ["KESTRAFIN://plugin/acme.tool/a", "kestrafin://plugin/acme.tool/b"] )");
    auto taken = app.links->take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].path, "a");
    EXPECT_EQ(taken[1].path, "b");
}

TEST(Reception, BadArrivalPayloadIsIgnoredSilently) {
    FakeApplication app;
    start(app);
    app.links->take();
    core::log::Capture capture;
    // An array is taken whole or not at all: the second and third payloads begin with a valid
    // link, yet nothing is queued because a later element is bad.
    for (auto payload : {R"("kestrafin://plugin/acme.tool/a")", R"(["kestrafin://plugin/acme.tool/a", 5])",
                         R"(["kestrafin://plugin/acme.tool/a", "not a url"])", "[", R"({"a":1})"}) {
        app.arrive(payload);
    }
    EXPECT_TRUE(app.links->take().empty());
    EXPECT_TRUE(capture.records().empty());
}

TEST(LinkService, TakesExactlyOneLinkArgumentOfTheScheme) {
    LinkService service({"kestrafin"});
    EXPECT_TRUE(service.link_of({"/usr/bin/kestrafin", "kestrafin://plugin/a.b"}).has_value());
    EXPECT_TRUE(service.link_of({"/usr/bin/kestrafin", "KESTRAFIN://plugin/a.b"}).has_value());
    EXPECT_FALSE(service.link_of({"/usr/bin/kestrafin"}).has_value());
    // Two links are refused outright rather than the first being picked.
    EXPECT_FALSE(service.link_of({"/usr/bin/kestrafin", "kestrafin://a", "kestrafin://b"}).has_value());
    EXPECT_FALSE(service.link_of({"/usr/bin/kestrafin", "https://example.com/"}).has_value());
    EXPECT_FALSE(service.link_of({"/usr/bin/kestrafin", "--flag"}).has_value());
    service.set_launch_args({"/usr/bin/kestrafin", "kestrafin://plugin/a.b/x"});
    ASSERT_EQ(service.current().size(), 1u);
    EXPECT_EQ(service.current()[0].href(), "kestrafin://plugin/a.b/x");
}

TEST(LinkService, HandOverRaisesTheEventWithOneUrl) {
    LinkService service({"kestrafin"});
    std::vector<std::string> payloads;
    service.listen([&](std::string_view p) { payloads.emplace_back(p); });
    service.hand_over({"/usr/bin/kestrafin", "https://example.com/"});
    service.hand_over({"/usr/bin/kestrafin"});
    service.hand_over({"/usr/bin/kestrafin", "kestrafin://plugin/a.b/x"});
    // Only the third hand-over raises the event; the payload is a JSON array even for a single
    // link, the same shape the arrival handler reads.
    EXPECT_EQ(payloads, (std::vector<std::string>{R"(["kestrafin://plugin/a.b/x"])"}));
    EXPECT_EQ(service.current().at(0).href(), "kestrafin://plugin/a.b/x");
}

} // namespace
} // namespace deep_link
