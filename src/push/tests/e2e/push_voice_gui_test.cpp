// Push, notification and voice commands through the real program and its page against
// the fake site: signed out they refuse and send nothing; signed in through the fake's
// device code, a recording reaches the site and its answer the page, and the desktop's
// own refusals and empty taps come back as they are.
#include "e2e/program.hpp"

#include <fake_site/fake_site.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fake_site::Route;

// Gives a text for each outcome: the error of a call that could not be made, the value of one that
// resolved, or the error of one that was rejected.
std::string describe(const std::expected<e2e::CallResult, std::string>& result) {
    if (!result) return result.error();
    return result->ok ? result->value.dump() : result->error.dump();
}

TEST(PushVoiceGui, SignedOutThenSignedInThroughThePage) {
    auto site = fake_site::FakeSite::start();
    // Both directories are declared before the program, so they are destroyed after it and it does
    // not lose them while running.
    test_support::TempDir root;
    test_support::TempDir data;
    e2e::Options options;
    options.root = root.path();
    options.probe = true;
    // The site variable makes the fake the configured site, and the data directory is a fresh one,
    // which is why the test starts signed out.
    options.env = {{"KESTRAFIN_SITE_ORIGIN", site->origin()}, {"GW_CLIENT_DATA_DIR", data.path().string()}};
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

    const nlohmann::json device = {{"deviceId", "dev-1"},       {"platform", "fcm"},   {"deviceToken", "tok-1"},
                                   {"sandbox", false},          {"devicePubkey", "pk"}, {"label", "phone"}};
    auto usage = program->call("voice_usage");
    // Two things are checked: that the call was carried out at all, and that the command rejected
    // it.
    ASSERT_TRUE(usage && !usage->ok) << describe(usage);
    EXPECT_EQ(usage->error, "Sign in to use voice input");
    auto registered = program->call("push_account_register", device);
    ASSERT_TRUE(registered && !registered->ok) << describe(registered);
    EXPECT_EQ(registered->error, nlohmann::json::parse(R"({"message":"Sign in to get notifications on this phone",)"
                                                       R"("unsupported":false})"));
    // The counts are unsigned, so a sum of zero means that neither route was reached.
    EXPECT_EQ(site->count(Route::voice_usage) + site->count(Route::push_devices_post), 0u);

    auto begun = program->call("account_sign_in_begin");
    ASSERT_TRUE(begun && begun->ok) << describe(begun) << "\n" << program->output();
    // The code comes from the program's own answer, so the approval matches the sign-in just
    // begun.
    ASSERT_TRUE(site->approve({}, begun->value["user_code"].get<std::string>()));
    bool signed_in = false;
    // Sign-in finishes in the background, so the status is polled up to 100 times with 100 ms
    // between, about ten seconds plus the calls. A status call that fails counts as not signed in
    // yet.
    for (int i = 0; i < 100 && !signed_in; ++i) {
        auto status = program->call("account_status");
        signed_in = status && status->ok && status->value["state"] == "signed_in";
        if (!signed_in) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(signed_in) << program->output();

    // Fourteen bytes, with zeros and values above 0x7f among them: a path that treated the
    // recording as text or stopped at a zero would change the body or the count of 14.
    const std::vector<int> recording = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 0xff, 0x80};
    auto transcribed = program->run({{"cmd", "voice_transcribe"}, {"bytes", recording}});
    ASSERT_TRUE(transcribed && transcribed->ok) << describe(transcribed) << "\n" << program->output();
    EXPECT_EQ(transcribed->value, nlohmann::json::parse(R"({"bytes":14,"text":"fake transcript"})"));
    auto sent = site->requests(Route::voice_transcribe);
    ASSERT_EQ(sent.size(), 1u);
    // Each int is narrowed to one char, so 0xff is compared as that single byte.
    EXPECT_EQ(sent[0].body, std::string(recording.begin(), recording.end()));
    EXPECT_EQ(sent[0].header("content-type"), "audio/wav");

    // The same call with the same arguments as before; only the session has changed.
    registered = program->call("push_account_register", device);
    ASSERT_TRUE(registered && registered->ok) << describe(registered);
    EXPECT_EQ(site->push_devices().count("dev-1"), 1u);

    // Being signed in makes no difference here: the refusal is the plugin's, so `unsupported` is
    // true, unlike in the sign-in refusal above.
    auto refused = program->call("push_register_device");
    ASSERT_TRUE(refused && !refused->ok) << describe(refused);
    EXPECT_EQ(refused->error, nlohmann::json::parse(R"({"message":"push notifications are for phones; this desktop )"
                                                    R"(shows local notifications","unsupported":true})"));

    // Valid options are needed to get this far, as bad ones would be rejected with an argument
    // error instead.
    auto notified = program->call("macos_send_notification", {{"options", {{"title", "t"}, {"body", "b"}}}});
    ASSERT_TRUE(notified && !notified->ok) << describe(notified);
    EXPECT_EQ(notified->error, "notifications are posted through the notification plugin on this system");
    // Both commands must resolve with null; a rejection would fail the assertion on `ok`.
    for (const char* command : {"notification_take_tap", "push_take_launch_tap"}) {
        auto tap = program->call(command);
        ASSERT_TRUE(tap && tap->ok) << command << ": " << describe(tap);
        EXPECT_EQ(tap->value, nullptr) << command;
    }
}

} // namespace
