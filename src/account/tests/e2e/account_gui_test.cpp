// Sign-in through the real program and its page against the fake site, and what the next
// launch sends: one session check and one relay registration.
#include "e2e/page_calls.hpp"
#include "e2e/program.hpp"

#include <fake_site/fake_site.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fake_site::Route;

// Drives the program twice over the same root and data directories and counts what the fake site
// receives. The first run starts signed out, begins a sign-in, has the site approve the code, and
// polls until the status says signed in. The second run must find that session on disk, check it
// once and register once, with the same request body and authorization header. The order matters:
// the counts taken between the two runs are the base for the later comparisons.
TEST(AccountGui, SignInThroughThePageThenARestartChecksAndRegistersOnce) {
    auto site = fake_site::FakeSite::start();
    test_support::TempDir root;
    test_support::TempDir data;
    e2e::Options options;
    options.root = root.path();
    options.env = {{"KESTRAFIN_SITE_ORIGIN", site->origin()}, {"GW_CLIENT_DATA_DIR", data.path().string()}};
    {
        // The inner scope destroys this first program before the counts are read and before the
        // second one starts on the same directories.
        auto program = e2e::Program::start(options);
        ASSERT_TRUE(program) << program.error();
        auto status = e2e::invoke(*program, "account_status");
        EXPECT_EQ(status["value"], nlohmann::json::parse(R"({"state":"signed_out","reason":null})")) << status;

        auto begun = e2e::invoke(*program, "account_sign_in_begin");
        ASSERT_TRUE(begun.value("ok", false)) << begun << "\n" << program->output();
        EXPECT_EQ(begun["value"]["state"], "signing_in");
        EXPECT_EQ(begun["value"]["user_code"], "KFQX-BAAA");
        ASSERT_TRUE(site->approve({}, begun["value"]["user_code"].get<std::string>()));

        nlohmann::json signed_in;
        // The program learns of the approval by itself, so the status is asked for up to 100
        // times, 100 ms apart, which is about ten seconds plus the time of the calls.
        for (int i = 0; i < 100; ++i) {
            signed_in = e2e::invoke(*program, "account_status");
            if (signed_in["value"]["state"] == "signed_in") break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(signed_in["value"]["state"], "signed_in") << signed_in << "\n" << program->output();
        EXPECT_EQ(signed_in["value"]["user"]["email"], "ada@example.com");
        EXPECT_EQ(signed_in["value"]["site_origin"], site->origin());
        // The registration follows the sign-in on its own, so it is waited for before the program
        // goes away; otherwise the count below could miss it.
        ASSERT_TRUE(site->wait_for(Route::endpoints_post, 1)) << program->output();
        EXPECT_TRUE(std::filesystem::exists(data / "account.json"));
        EXPECT_TRUE(std::filesystem::exists(data / "relay.key"));
    }
    const auto checks = site->count(Route::get_session);
    const auto posts = site->count(Route::endpoints_post);
    EXPECT_EQ(checks, 1u);
    EXPECT_EQ(posts, 1u);

    auto again = e2e::Program::start(options);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(site->wait_for(Route::endpoints_post, posts + 1)) << again->output();
    // The wait above ends with the first new registration. The extra half second gives a surplus
    // check or registration time to show up in the counts.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(site->count(Route::get_session), checks + 1);
    EXPECT_EQ(site->count(Route::endpoints_post), posts + 1);
    // The same identity and session as before the restart.
    auto first = site->requests(Route::endpoints_post).front();
    auto second = site->requests(Route::endpoints_post).back();
    EXPECT_EQ(first.body, second.body);
    EXPECT_EQ(first.header("authorization"), second.header("authorization"));
    EXPECT_EQ(e2e::invoke(*again, "account_status")["value"]["state"], "signed_in");
}

} // namespace
