// `backend_config` and `backend_config_set` with fake account, gateway and event peers:
// what is saved, what is in force, the event, the sign-out against the old site, the
// redial, failures, and concurrent calls leaving the file and the record in agreement.
#include "backend/commands.hpp"

#include <core/log.hpp>
#include <core/runtime.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/asio.hpp>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace {

using backend::BackendConfig;
using backend::ValueSource;
using test_support::TempDir;

// Runs both commands against a temporary "backend.json" and a slot of its own, with fakes that
// record what the command asked of each peer. The fixture's set helper blocks until the command
// replies, then waits briefly for the redials a test expects, because those run detached. Tests
// then compare the reply, the file text, the slot and the records. FakeAccount notes the site in
// force at the moment of sign-out, which shows that it came before the swap; its optional delay
// holds a call suspended there, giving concurrent calls a chance to interleave.
class FakeAccount final : public backend::AccountSignOut {
public:
    explicit FakeAccount(backend::current::Slot& slot, std::chrono::milliseconds delay = {})
        : m_slot(slot), m_delay(delay) {}
    asio::awaitable<void> sign_out_for_new_site() override {
        {
            // The inner block releases the mutex before the wait below. A coroutine may resume on
            // another thread, and a std::mutex must be unlocked by the thread that locked it.
            std::lock_guard g(m_lock);
            sites_at_sign_out.push_back(m_slot.get().site_origin.value);
        }
        if (m_delay.count() > 0) {
            auto executor = co_await asio::this_coro::executor;
            // The timer suspends the coroutine without blocking its thread, so other calls can run
            // in the meantime.
            asio::steady_timer timer(executor, m_delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    std::vector<std::string> calls() {
        std::lock_guard g(m_lock);
        return sites_at_sign_out;
    }

private:
    // Held by reference, so the slot must outlive the fake.
    backend::current::Slot& m_slot;
    std::chrono::milliseconds m_delay;
    std::mutex m_lock;
    std::vector<std::string> sites_at_sign_out;
};

class FakeGateway final : public backend::P2pRedial {
public:
    asio::awaitable<void> redial_p2p() override {
        ++redials;
        co_return;
    }
    // Atomic because the redial is spawned on the runtime while the test polls the count from its
    // own thread.
    std::atomic<int> redials{0};
};

class FakeEvents final : public backend::EventEmitter {
public:
    // The event is recorded before the failure is returned, so sent() also lists emissions that
    // failed.
    std::expected<void, std::string> emit_to_all(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard g(m_lock);
        events.emplace_back(std::string(event), payload.dump());
        if (fail) return std::unexpected(std::string("no webview"));
        return {};
    }
    std::vector<std::pair<std::string, std::string>> sent() {
        std::lock_guard g(m_lock);
        return events;
    }
    // Has to be set before the command starts, as setting it does not take the lock.
    bool fail = false;

private:
    std::mutex m_lock;
    std::vector<std::pair<std::string, std::string>> events;
};

class Commands : public ::testing::Test {
protected:
    // The slot resolves on its first read and not when the fixture is built, so clearing the
    // variables here is early enough.
    void SetUp() override {
        ::unsetenv("KESTRAFIN_SITE_ORIGIN");
        ::unsetenv("KESTRAFIN_RELAY_URL");
    }
    // Removes what a test has set; values from before the test are not put back.
    void TearDown() override { SetUp(); }

    // Waits at most 50 times 2 ms, about 100 ms, and not at all while expected_redials is 0, so a
    // test that checks for a redial has to set that total before calling.
    std::expected<BackendConfig, std::string> set(std::optional<std::string> site, std::optional<std::string> relays) {
        auto result = core::runtime::block_on(
            backend::backend_config_set(std::move(site), std::move(relays), peers(), store()));
        // The redial is started, not awaited: give it a moment to run.
        for (int i = 0; i < 50 && expected_redials > gateway->redials.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return result;
    }
    // Reads the members at each call, so a test can swap in another fake before it starts a
    // command.
    backend::CommandPeers peers() { return {account, gateway, events}; }
    backend::CommandStore store() { return {&slot, path}; }
    void write_saved(const std::string& text) { dir.write("backend.json", text); }
    // Gives nullopt for a missing file, to tell it apart from an empty one.
    std::optional<std::string> saved() {
        if (!std::filesystem::exists(path)) return std::nullopt;
        return TempDir::read(path);
    }

    TempDir dir;
    std::filesystem::path path = dir / "backend.json";
    // The lambda captures this, so path is read at the first resolution; a test may point it
    // elsewhere until then. The member order matters: dir, path and slot must exist before what is
    // built from them.
    backend::current::Slot slot{[this] { return backend::resolve_all(backend::load_file_at(path)); }};
    std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>(slot);
    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
    std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
    int expected_redials = 0;
    core::log::Capture log;
};

TEST_F(Commands, BackendConfigWithNothingSavedGivesTheDefaults) {
    auto config = backend::backend_config(store());
    EXPECT_EQ(config.site_origin.source, ValueSource::default_);
    EXPECT_EQ(config.relay_url.source, ValueSource::default_);
    EXPECT_EQ(config.site_origin.value, config.site_origin.fallback);
    EXPECT_EQ(config.relay_url.value, config.relay_url.fallback);
}

// An absent argument does not mean "leave as it is": it clears the saved value. With both cleared
// the record is empty, and saving it removes the file.
TEST_F(Commands, NoArgumentsClearWhatWasSaved) {
    write_saved(R"({"site_origin": "https://a.example", "relay_url": "https://r.example"})");
    // This read fills the slot from the file, giving the command an old site to compare with and
    // sign out from.
    ASSERT_EQ(backend::backend_config(store()).site_origin.value, "https://a.example");
    expected_redials = 1;
    auto reply = set(std::nullopt, std::nullopt);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(reply->site_origin.source, ValueSource::default_);
    EXPECT_EQ(reply->relay_url.source, ValueSource::default_);
    EXPECT_EQ(account->calls(), (std::vector<std::string>{"https://a.example"}));
    // Site and relay both changed, yet the command starts a single redial.
    EXPECT_EQ(gateway->redials.load(), 1);
    EXPECT_EQ(backend::backend_config(store()), *reply);
}

TEST_F(Commands, SiteIsTrimmedNormalisedAndSaved) {
    expected_redials = 1;
    auto reply = set("  https://New.Example/ ", std::nullopt);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(saved(), "{\n  \"site_origin\": \"https://new.example\"\n}");
    EXPECT_EQ(reply->site_origin.value, "https://new.example");
    EXPECT_EQ(reply->site_origin.source, ValueSource::saved);
    // The sign-out ran while the old site was still in force.
    EXPECT_EQ(account->calls(), (std::vector<std::string>{std::string(backend::default_site_origin())}));
}

// The file keeps the first relay and the full list under separate keys, while the reply joins the
// list with commas, though the input used a space.
TEST_F(Commands, RelayListIsSavedWithItsFirstAndAll) {
    auto reply = set(std::nullopt, "https://a.example https://b.example");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(saved(),
              "{\n  \"relay_url\": \"https://a.example\",\n  \"relay_urls\": [\n    \"https://a.example\",\n"
              "    \"https://b.example\"\n  ]\n}");
    EXPECT_EQ(reply->relay_url.value, "https://a.example,https://b.example");
    EXPECT_TRUE(account->calls().empty());
}

// The site is checked first and its failure returns at once, so the relay message is never
// produced.
TEST_F(Commands, BothInvalidGivesTheSiteMessageAndChangesNothing) {
    write_saved(R"({"site_origin": "https://a.example"})");
    auto reply = set("ftp://x.example", "nope");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "Site URL must be an https URL");
    // The text is still in its compact form; a save would have rewritten it with indentation.
    EXPECT_EQ(saved(), R"({"site_origin": "https://a.example"})");
    EXPECT_TRUE(events->sent().empty());
}

// The command's labels start with a capital, unlike the "site URL" seen when values are resolved.
// A lone comma is refused as an empty list, whereas a blank argument would count as absent and
// clear the relays.
TEST_F(Commands, RefusalTexts) {
    struct Case {
        std::optional<std::string> site;
        std::optional<std::string> relays;
        std::string text;
    } cases[] = {
        {"example.com", std::nullopt, "Site URL is not a URL: example.com"},
        {"http://a.example", std::nullopt, "Site URL must use https (http only for localhost)"},
        {"https://u@a.example", std::nullopt, "Site URL needs a host and no user name"},
        {"https://a.example/x", std::nullopt, "Site URL must be just the scheme and host, like https://example.com"},
        {"https://a_b.example", std::nullopt, "Site URL has characters a host name cannot"},
        {std::nullopt, ",", "Relay URL is empty"},
        {std::nullopt, "https://a.example,b.example", "Relay URL is not a URL: b.example"},
    };
    for (const auto& c : cases) {
        auto reply = set(c.site, c.relays);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Commands, EnvironmentSiteIsKeptAndTheRelaysStillSaved) {
    ::setenv("KESTRAFIN_SITE_ORIGIN", "https://env.example", 1);
    write_saved(R"({"site_origin": "https://saved.example"})");
    auto reply = set("https://other.example", "https://r.example");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->site_origin.value, "https://env.example");
    EXPECT_EQ(reply->site_origin.source, ValueSource::env);
    EXPECT_EQ(saved(), "{\n  \"site_origin\": \"https://saved.example\",\n  \"relay_url\": \"https://r.example\"\n}");
    // The site in force did not change, so there is nothing to sign out from.
    EXPECT_TRUE(account->calls().empty());
}

TEST_F(Commands, SameValuesStillSaveLogAndNotifyButNeitherSignOutNorRedial) {
    write_saved(R"({"site_origin":"https://a.example","relay_url":"https://r.example"})");
    auto reply = set("https://a.example", "https://r.example");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // The compact text has become indented, which proves that the file was written although no
    // value changed.
    EXPECT_EQ(saved(), "{\n  \"site_origin\": \"https://a.example\",\n  \"relay_url\": \"https://r.example\"\n}");
    auto lines = log.find("backend changed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::log::Level::info);
    EXPECT_EQ(lines[0].field("site"), "https://a.example");
    EXPECT_EQ(lines[0].field("relay"), "https://r.example");
    EXPECT_EQ(lines[0].field("site_changed"), "false");
    EXPECT_EQ(lines[0].field("relay_changed"), "false");
    auto sent = events->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "backend-changed");
    EXPECT_EQ(sent[0].second, "{\"site_origin\":{\"value\":\"https://a.example\",\"source\":\"saved\",\"fallback\":\"" +
                                  std::string(backend::default_site_origin()) +
                                  "\"},\"relay_url\":{\"value\":\"https://r.example\",\"source\":\"saved\","
                                  "\"fallback\":\"" + std::string(backend::default_relay_url()) + "\"}}");
    // set() did not wait, as no redial was expected, so a wrongly started one gets time to show
    // before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(account->calls().empty());
    EXPECT_EQ(gateway->redials.load(), 0);
}

// The relay value alone decides here: it differs from the default, so a redial starts, while the
// unchanged site leaves the account alone.
TEST_F(Commands, OnlyRelaysChangedRedialsWithoutTouchingTheAccount) {
    expected_redials = 1;
    auto reply = set(std::nullopt, "https://r.example");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(account->calls().empty());
    EXPECT_EQ(gateway->redials.load(), 1);
    auto lines = log.find("backend changed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("site_changed"), "false");
    EXPECT_EQ(lines[0].field("relay_changed"), "true");
}

TEST_F(Commands, FailedSaveAfterASiteChangeKeepsTheOldConfiguration) {
    dir.write("blocker", "x");
    // The slot has not been read yet, so its first resolution uses this path as well and yields
    // the defaults.
    path = dir / "blocker" / "backend.json";
    auto before = backend::backend_config(store());
    auto reply = set("https://new.example", std::nullopt);
    ASSERT_FALSE(reply.has_value());
    EXPECT_THAT(reply.error(), ::testing::StartsWith("saving backend.json: "));
    // The sign-out comes before the save and is not undone when the save fails.
    EXPECT_EQ(account->calls().size(), 1u);
    // The slot is replaced only after a successful save, so the old configuration remains in
    // force, and neither the event nor the redial is reached.
    EXPECT_EQ(backend::backend_config(store()), before);
    EXPECT_TRUE(events->sent().empty());
    EXPECT_EQ(gateway->redials.load(), 0);
}

// By the time the event is sent, the file and the slot already hold the new values, so a failed
// emission does not turn the reply into an error.
TEST_F(Commands, FailedEmissionIsOnlyLogged) {
    events->fail = true;
    auto reply = set(std::nullopt, "https://r.example");
    ASSERT_TRUE(reply.has_value());
    auto warnings = log.find("failed to emit backend-changed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("err"), "no webview");
}

TEST_F(Commands, ConcurrentCallsLeaveTheFileAndTheConfigurationInAgreement) {
    // Replaced before the first peers() call, so that all the calls share this slower fake.
    account = std::make_shared<FakeAccount>(slot, std::chrono::milliseconds(5));
    constexpr int calls = 12;
    std::vector<std::future<std::expected<BackendConfig, std::string>>> running;
    for (int i = 0; i < calls; ++i) {
        std::optional<std::string> relays;
        // Calls 0, 3, 6 and 9 pass no relays and so clear them, which makes the final relay value
        // depend on which call runs last.
        if (i % 3 != 0) relays = "https://r" + std::to_string(i) + ".example";
        running.push_back(test_support::spawn_future(core::runtime::executor(),
                                         backend::backend_config_set("https://s" + std::to_string(i) + ".example",
                                                                     relays, peers(), store())));
    }
    for (auto& r : running) ASSERT_TRUE(r.get().has_value());
    auto in_force = backend::backend_config(store());
    // Resolving the file afresh gives what a restart would use; it must equal the slot in both
    // values and sources.
    auto from_file = backend::resolve_all(backend::load_file_at(path));
    EXPECT_EQ(in_force, from_file);
    // Every site change signed out against the site then in force, one after another.
    auto sites = account->calls();
    // The twelve sites differ from one another and from the default, so every call changes the
    // site and signs out once.
    EXPECT_EQ(sites.size(), static_cast<std::size_t>(calls));
    // Run in turn, the calls sign out from the default and then from eleven different sites. Two
    // overlapping calls would both record the same old site, and the set would be smaller than the
    // list.
    EXPECT_EQ(std::set<std::string>(sites.begin(), sites.end()).size(), sites.size());
}

} // namespace
