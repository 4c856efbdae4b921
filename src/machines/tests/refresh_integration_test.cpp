// The machine list refresh against the fake site and a scripted local daemon: what is
// fetched and how, what is shown when the site fails, the cache, the local endpoint id,
// the 401 follow-up, one refresh at a time, and the sign-out that comes mid-way.
#include "machines/refresh.hpp"

#include "support.hpp"

#include "machines/cache.hpp"

#include <core/log.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>

#include <future>

namespace {

using namespace machines_test;
using fake_site::Route;
using machines::AccountMachine;
using machines::AccountMachines;
using machines::CacheFile;
using machines::MachineCache;

// Runs whole refreshes against a fake site and scripted daemon answers, then checks the returned
// list, the announcements, the cache file and the requests that went out. A test first makes the
// account, signed in or not, then scripts the site and the daemon, and then refreshes. The session
// keeps the local endpoint id between refreshes and the cache file keeps the last list, so several
// tests refresh twice to see what carries over. Where timing matters, delayed answers hold a
// refresh open while something else happens.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Builds a record as the site would send it. With no label given the member is left out
// altogether, not sent as null.
nlohmann::json site_machine(const std::string& id, nlohmann::json label = nullptr) {
    nlohmann::json m = {{"id", id}, {"relays", {"https://relay.example"}}, {"online", true}, {"last_seen_at_ms", 42}};
    if (!label.is_null()) m["label"] = label;
    return m;
}

// Fixture for the refresh tests. The cached machine uses a label and key of its own, so a list
// from the cache can't be mistaken for one the site sent. The limit bounds the wait for the local
// daemon and is short by default, to keep the tests quick.
class Refresh : public MachinesTest {
protected:
    MachineCache cache() { return MachineCache(data / "account_machines.json"); }
    AccountMachine cached_machine() { return AccountMachine{key_c, "p2p:" + key_c, "Cached", {}, false, std::nullopt}; }
    AccountMachines refresh(std::chrono::milliseconds limit = 200ms) { return run(machines::refresh(app(), limit)); }
};

TEST_F(Refresh, SignedOutFetchesNothingAndStillAnnouncesTheEmptyList) {
    make_account(false);
    // The local endpoint id belongs to this computer, not to the account, so it must show up in
    // the list even when nobody is signed in.
    machines::session::update([](machines::Session& s) { s.local_endpoint_id = key_b; });
    AccountMachines list = refresh();
    EXPECT_EQ(text_of(list),
              R"({"machines":[],"fetched_at_ms":null,"error":null,"local_endpoint_id":")" + key_b + R"(","link_error":null})");
    EXPECT_TRUE(site->requests().empty());
    EXPECT_TRUE(daemons->asked().empty());
    // Exactly one announcement goes out, with the same text as the returned list.
    EXPECT_EQ(announced(), std::vector<std::string>{text_of(list)});
}

TEST_F(Refresh, TheListIsFetchedWithTheBearerConvertedCachedAndAnnounced) {
    make_account();
    daemons->answer("system.status", {{"p2p_endpoint_id", key_b}});
    // The three records cover an id that needs trimming and lower-casing, one that is no key, and
    // a blank label. The middle one must vanish without failing the refresh.
    site->set_machines(nlohmann::json::array(
        {site_machine(" \t" + upper(key_a) + " ", "  Desk box  "), site_machine("not-a-key", "Bad"), site_machine(key_c, "   ")}));
    core::log::Capture capture;
    AccountMachines list = refresh();

    const std::vector<AccountMachine> expected{
        AccountMachine{key_a, "p2p:" + key_a, "Desk box", {"https://relay.example"}, true, 42},
        AccountMachine{key_c, "p2p:" + key_c, key_c.substr(0, 8), {"https://relay.example"}, true, 42}};
    EXPECT_EQ(list, (AccountMachines{expected, k_now, std::nullopt, key_b, std::nullopt}));
    EXPECT_EQ(capture.find("account machines: the site listed a machine with a bad id; skipping it").size(), 1u);

    auto requests = site->requests(Route::machines_list);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(requests[0].body, "");

    // The cache holds the list for this user and site, byte for byte as written.
    auto text = machines::cache_file_text(CacheFile{site->origin(), "user-1", k_now, expected});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(test_support::TempDir::read(cache().path()), *text);
    EXPECT_EQ(announced(), std::vector<std::string>{text_of(list)});
    // No header value is ever logged.
    for (const auto& record : capture.records()) {
        for (const auto& field : record.fields) EXPECT_EQ(field.value.find(token), std::string::npos) << record.message;
    }
}

TEST_F(Refresh, TheLocalEndpointFallsBackToTheAccountStatusAndIsKeptWhenNoneIsNamed) {
    make_account();
    daemons->answer("system.status", nlohmann::json::object());
    daemons->answer("account.status", {{"endpoint_id", key_c}, {"linked", false}});
    EXPECT_EQ(refresh().local_endpoint_id, key_c);
    // The daemon's own status is asked first; the account status is needed because the first
    // answer names no id.
    EXPECT_EQ(daemons->asked(), (std::vector<std::string>{"system.status", "account.status"}));

    // Neither names a valid key now: the id learned before stays.
    daemons->answer("system.status", {{"p2p_endpoint_id", "zz"}});
    daemons->answer("account.status", {{"endpoint_id", 7}});
    EXPECT_EQ(refresh().local_endpoint_id, key_c);
}

TEST_F(Refresh, ASlowLocalDaemonIsNotWaitedForPastTheLimit) {
    make_account();
    machines::session::update([](machines::Session& s) { s.local_endpoint_id = key_a; });
    // The answer would come after 5 s with a different key. Getting key_a back in under 4 s shows
    // that the refresh gave up waiting and kept the known id, and the empty error shows that a
    // slow daemon does not count as a failed refresh.
    daemons->answer("system.status", {{"p2p_endpoint_id", key_b}}, 5s);
    auto started = std::chrono::steady_clock::now();
    AccountMachines list = refresh(300ms);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(list.local_endpoint_id, key_a);
    EXPECT_EQ(list.error, std::nullopt);
    EXPECT_LT(took, 4s);
}

TEST_F(Refresh, TheRealLimitIsThreeSeconds) {
    EXPECT_EQ(machines::Timing{}.local_endpoint_limit, 3s);
    make_account();
    daemons->answer("system.status", {{"p2p_endpoint_id", key_b}}, 8s);
    auto started = std::chrono::steady_clock::now();
    // No limit is passed, so the default applies. The daemon would answer after 8 s, so a time
    // from 3 s up to 8 s shows that the limit ended the wait. No id was known before, hence none
    // in the list.
    AccountMachines list = run(machines::refresh(app()));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(list.local_endpoint_id, std::nullopt);
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 8s);
}

TEST_F(Refresh, AnUnreachableSiteShowsTheCacheOfTheSameUserOnly) {
    make_account();
    site->script_always(Route::machines_list, fake_http::Response::closed_unanswered());
    // The origin is saved with a trailing slash on purpose: the cache must still match the site.
    // The time 77 is shown unchanged, so the page can tell how old the list is.
    ASSERT_TRUE(cache().save(CacheFile{site->origin() + "/", "user-1", 77, {cached_machine()}}).has_value());
    core::log::Capture capture;
    AccountMachines list = refresh();
    const std::string error = "Couldn't reach " + host() + ": the connection failed";
    EXPECT_EQ(list, (AccountMachines{{cached_machine()}, 77, error, std::nullopt, std::nullopt}));
    auto warnings = capture.find("account machines: could not refresh the list");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("error"), error);

    // A cache of another user of the same site is not shown; nor is it replaced.
    ASSERT_TRUE(cache().save(CacheFile{site->origin(), "someone-else", 77, {cached_machine()}}).has_value());
    // With no usable cache the list is empty and has no fetch time, but the error is still given.
    EXPECT_EQ(refresh(), (AccountMachines{{}, std::nullopt, error, std::nullopt, std::nullopt}));
    EXPECT_EQ(cache().load_for(site->origin(), "someone-else")->fetched_at_ms, 77);
}

TEST_F(Refresh, AnAnswerThatIsNoMachineListCountsAsUnreachable) {
    make_account();
    ASSERT_TRUE(cache().save(CacheFile{site->origin(), "user-1", 77, {cached_machine()}}).has_value());
    const std::string error = "Couldn't reach " + host() + ": the connection failed";
    const std::string padding_head = R"({"machines": [], "pad": ")";
    const std::size_t cap = machines::list_body_cap;
    struct Case {
        const char* what;
        fake_http::Response answer;
    };
    const Case cases[] = {
        {"no machines member", fake_http::Response::json(R"({"items": []})")},
        {"not JSON", fake_http::Response::text("<html>ok</html>")},
        {"a key twice", fake_http::Response::json(R"({"machines": [], "machines": []})")},
        {"a body over the cap", fake_http::Response::json(padding_head + std::string(cap + 1 - padding_head.size() - 2, 'x') + "\"}")},
        {"a body cut short", fake_http::Response::cut_short(R"({"machines": []})")},
    };
    for (const Case& c : cases) {
        site->script(Route::machines_list, c.answer);
        EXPECT_EQ(refresh(), (AccountMachines{{cached_machine()}, 77, error, std::nullopt, std::nullopt})) << c.what;
    }
    // A body of exactly the cap is read.
    site->script(Route::machines_list,
                 fake_http::Response::json(padding_head + std::string(cap - padding_head.size() - 2, 'x') + "\"}"));
    // An empty list from the site is a real answer: it replaces the cached machine, with a new
    // fetch time and no error.
    EXPECT_EQ(refresh(), (AccountMachines{{}, k_now, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(Refresh, ARefusalShowsItsTextAndA401HasTheSessionCheckedOnce) {
    make_account();
    ASSERT_TRUE(cache().save(CacheFile{site->origin(), "user-1", 77, {cached_machine()}}).has_value());
    site->script(Route::machines_list, fake_http::Response::json(R"({"message": "Try again later"})", 503));
    // A refusal with a message shows that message, and a 503 says nothing about the session, so no
    // check follows.
    EXPECT_EQ(refresh().error, "Try again later");
    EXPECT_EQ(site->count(Route::get_session), 0u);

    site->script(Route::machines_list, fake_http::Response::json(R"({"error": "expired"})", 401));
    AccountMachines list = refresh();
    // For a 401 the site's own text, "expired", gives way to a fixed sentence that tells the user
    // to sign in again. The cached list stays visible.
    EXPECT_EQ(list, (AccountMachines{{cached_machine()}, 77,
                                     host() + " did not accept this device's session; sign in again", std::nullopt,
                                     std::nullopt}));
    // The session check need not be finished when the refresh returns, so it is waited for. The
    // pause after it gives a second, unwanted check time to arrive before the count.
    ASSERT_TRUE(site->wait_for(Route::get_session, 1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(site->count(Route::get_session), 1u);
}

TEST_F(Refresh, TwoRefreshesAtOnceRunOneAfterTheOther) {
    make_account();
    auto slow = fake_http::Response::json(R"({"machines": []})");
    slow.delay = 400ms;
    // The delay is what makes an overlap visible: if both refreshes ran side by side, their
    // requests would arrive almost together, not 400 ms apart.
    site->script(Route::machines_list, slow);
    auto first = std::async(std::launch::async, [&] { return refresh(); });
    auto second = std::async(std::launch::async, [&] { return refresh(); });
    first.get();
    second.get();
    auto requests = site->requests(Route::machines_list);
    ASSERT_EQ(requests.size(), 2u);
    // The second request went out only after the first had its (delayed) answer.
    EXPECT_GE(requests[1].received - requests[0].received, 400ms);
    EXPECT_EQ(announced().size(), 2u);
}

TEST_F(Refresh, ASignOutBetweenFetchAndSettleLeavesNoCache) {
    make_account();
    site->set_machines(nlohmann::json::array({site_machine(key_a, "Box")}));
    auto slow = fake_http::Response::json(nlohmann::json{{"machines", {site_machine(key_a, "Box")}}}.dump());
    slow.delay = 600ms;
    site->script(Route::machines_list, slow);
    auto pending = std::async(std::launch::async, [&] { return refresh(); });
    // The sign-out must come after the request has reached the site and before its answer, which
    // the 600 ms delay holds back. Without this wait the refresh might start signed out and fetch
    // nothing.
    ASSERT_TRUE(site->wait_for(Route::machines_list, 1));
    run(manager->sign_out(app()));
    AccountMachines list = pending.get();
    // The fetched list is still shown, but it is nobody's cache now.
    ASSERT_EQ(list.machines.size(), 1u);
    EXPECT_EQ(list.fetched_at_ms, k_now);
    // A refresh that ends after the sign-out must not write the file again, or the list would
    // outlive the account's session on this computer.
    EXPECT_FALSE(std::filesystem::exists(cache().path()));
}

TEST_F(Refresh, ASignOutForgetsTheCacheAndShowsTheEmptyList) {
    make_account();
    site->set_machines(nlohmann::json::array({site_machine(key_a, "Box")}));
    daemons->answer("system.status", {{"p2p_endpoint_id", key_b}});
    refresh();
    ASSERT_TRUE(std::filesystem::exists(cache().path()));
    // Set after the refresh, so that the sign-out has a link error to clear. The local endpoint id
    // learned from the daemon must survive it.
    machines::session::update([](machines::Session& s) { s.link_error = "This machine: refused"; });
    run(manager->sign_out(app()));
    EXPECT_FALSE(std::filesystem::exists(cache().path()));
    auto seen = announced();
    ASSERT_FALSE(seen.empty());
    // The refresh announced its own list earlier, so the last announcement is the one to compare.
    EXPECT_EQ(seen.back(),
              R"({"machines":[],"fetched_at_ms":null,"error":null,"local_endpoint_id":")" + key_b + R"(","link_error":null})");
}

TEST_F(Refresh, AFailedAnnouncementIsLoggedAndTheListStillGiven) {
    make_account(false);
    // The announcement is a side effect: its failure becomes a warning and must not cost the
    // caller the list.
    events->fail_emissions();
    core::log::Capture capture;
    EXPECT_EQ(refresh().machines.size(), 0u);
    auto warnings = capture.find("failed to emit account-machines-changed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("err"), "no such window");
}

} // namespace
