// The backend commands through the dispatcher's roads: arguments read by key, managed
// peers found by their interface types, the reply and the "backend-changed" event.
#include "backend/ipc.hpp"

#include <dispatch/testing/fakes.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace kestrafin;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

class CountingAccount final : public backend::AccountSignOut {
public:
    asio::awaitable<void> sign_out_for_new_site() override {
        ++calls;
        co_return;
    }
    std::atomic<int> calls{0};
};

// The page's form of the configuration, written out key by key in the record's order.
std::string page_form(std::string_view site, std::string_view site_source, std::string_view relay,
                      std::string_view relay_source) {
    const std::string site_default(backend::default_site_origin()), relay_default(backend::default_relay_url());
    return "{\"site_origin\":{\"value\":\"" + std::string(site) + "\",\"source\":\"" + std::string(site_source) +
           "\",\"fallback\":\"" + site_default + "\"},\"relay_url\":{\"value\":\"" + std::string(relay) +
           "\",\"source\":\"" + std::string(relay_source) + "\",\"fallback\":\"" + relay_default + "\"}}";
}

Reply run_async(std::shared_ptr<const AppServices> app, Payload payload) {
    auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
    run_async_body(app, kestrafin::testing::make_call("backend_config_set", std::move(payload), sink),
                   backend::backend_config_set_command);
    auto reply = sink->wait();
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : Reply{Rejection{nlohmann::json("no reply")}};
}

// One process-wide configuration: the whole story runs in one test.
TEST(BackendIpc, ArgumentsStatesReplyAndEvent) {
    test_support::TempDir dir;
    ::setenv("GW_CLIENT_DATA_DIR", dir.path().c_str(), 1);
    ::unsetenv("KESTRAFIN_SITE_ORIGIN");
    ::unsetenv("KESTRAFIN_RELAY_URL");

    auto states = std::make_shared<kestrafin::testing::MapStates>();
    auto account = std::make_shared<CountingAccount>();
    states->manage<backend::AccountSignOut>(account);
    auto events = std::make_shared<kestrafin::testing::RecordingEvents>();
    auto app = std::make_shared<AppServices>(AppServices{events, states});

    // backend_config ignores its payload, bytes included.
    auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
    run_sync_body(app, kestrafin::testing::make_call("backend_config", Bytes{1, 2}, sink), backend::backend_config_command);
    auto first = sink->wait();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(json_body(*first), page_form(backend::default_site_origin(), "default", backend::default_relay_url(), "default"));

    // A site of the wrong type is the dispatcher's argument error; nothing changes.
    auto wrong = run_async(app, nlohmann::json{{"siteOrigin", 5}});
    ASSERT_TRUE(rejection_text(wrong).has_value());
    EXPECT_NE(rejection_text(wrong)->find("siteOrigin"), std::string::npos);
    EXPECT_EQ(account->calls.load(), 0);
    EXPECT_TRUE(events->emissions().empty());

    // A refusal is a JSON string.
    auto refused = run_async(app, nlohmann::json{{"siteOrigin", "ftp://a.example"}});
    EXPECT_EQ(rejection_text(refused), "Site URL must be an https URL");

    // Null is absent; a new site signs out, saves, replies and tells every page.
    auto changed = run_async(app, nlohmann::json{{"siteOrigin", "https://new.example"}, {"relayUrl", nullptr}});
    ASSERT_TRUE(json_body(changed).has_value()) << rejection_text(changed).value_or("");
    const std::string expected = page_form("https://new.example", "saved", backend::default_relay_url(), "default");
    EXPECT_EQ(backend::config().site_origin.value, "https://new.example");
    EXPECT_EQ(json_body(changed), expected);
    EXPECT_EQ(account->calls.load(), 1);
    auto emitted = events->emissions();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_FALSE(emitted[0].label.has_value());
    EXPECT_EQ(emitted[0].event, "backend-changed");
    EXPECT_EQ(emitted[0].payload, nlohmann::json::parse(expected));
    // The page gets the record's keys in their declared order, as in the reply.
    EXPECT_EQ(emitted[0].text, expected);
    EXPECT_TRUE(std::filesystem::exists(dir / "backend.json"));
    ::unsetenv("GW_CLIENT_DATA_DIR");
}

} // namespace
