// The OAuth hand-off through the real program and its page, signed in to the fake site:
// the page registers a state, the provider's redirect reaches the site, the page takes
// the code once, and after sign-out both commands ask to sign in.
#include "e2e/program.hpp"
#include "../../../account/tests/e2e/signed_in_program.hpp"

#include <account/account_manager.hpp>
#include <core/runtime.hpp>
#include <fake_site/fake_site.hpp>
#include <gw_http/client.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

namespace {

using fake_site::Route;

// Has to pass is_state in the program, or each call below would be refused before it reached the
// site.
const std::string k_state = "Zm9vYmFyYmF6cXV4LWhhbmQtb2ZmLXN0YXRlLTQzYg_";

asio::awaitable<int> status_of(gw_http::Client client, gw_http::Request request) {
    // -1 stands for a request without a response; no HTTP status has that value, so a comparison
    // with 200 fails plainly.
    auto response = co_await client.send(std::move(request));
    co_return response ? response->status() : -1;
}

// The user's browser following the provider's redirect to `url`.
int follow_redirect(const std::string& url) {
    auto client = gw_http::ClientBuilder().build();
    if (!client) return -1;
    gw_http::Request request;
    request.url = url;
    // Blocks until the site has answered, so the outcome is stored before the next take is called.
    return core::runtime::block_on(status_of(std::move(*client), std::move(request)));
}

TEST(OauthHandoffGui, ThePageRegistersAStateAndTakesItsCodeOnce) {
    // Checked first so that a wrong length shows up here and not as a rejected command later on.
    ASSERT_EQ(k_state.size(), 43u);
    auto site = fake_site::FakeSite::start();
    test_support::TempDir root;
    test_support::TempDir data;
    const std::string token = site->add_session();
    auto program = account_testing::start_signed_in(*site, token, root, data);
    ASSERT_TRUE(program) << program.error();
    const nlohmann::json args = {{"state", k_state}};

    auto registered = program->call("oauth_handoff_register", args);
    ASSERT_TRUE(registered) << registered.error();
    ASSERT_TRUE(registered->ok) << registered->error << "\n" << program->output();
    // The URL is built from the fake's own origin, since its address is known only at run time.
    const std::string redirect_url = site->origin() + "/oauth/cb";
    EXPECT_EQ(registered->value, redirect_url);
    EXPECT_EQ(site->handoff_states(), std::vector<std::string>{k_state});

    // The state is registered but no redirect has happened yet, so the site has no outcome to
    // give. This take must not use the state up, as the later one still has to get the code.
    auto pending = program->call("oauth_handoff_take", args);
    ASSERT_TRUE(pending && pending->ok) << (pending ? pending->error.dump() : pending.error());
    EXPECT_EQ(pending->value, nlohmann::json::parse(R"({"state":"pending"})"));

    // Plays the provider's part by adding the state and the code to the URL the program returned,
    // so the returned value is itself put to use.
    EXPECT_EQ(follow_redirect(registered->value.get<std::string>() + "?state=" + k_state + "&code=the-code"), 200);

    auto code = program->call("oauth_handoff_take", args);
    ASSERT_TRUE(code && code->ok) << (code ? code->error.dump() : code.error());
    EXPECT_EQ(code->value, nlohmann::json::parse(R"({"state":"code","code":"the-code"})"));

    // The first take consumed the outcome at the site; the program remembers nothing, so this
    // answer comes from the site's 404.
    auto again = program->call("oauth_handoff_take", args);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->ok);
    EXPECT_EQ(again->error, "That sign-in expired or was already used. Start again.");

    for (const auto& request : site->requests()) {
        // Only the API calls must carry the token. The redirect to /oauth/cb comes from a separate
        // client that is not signed in, so the filter leaves it out.
        if (request.target.starts_with("/api/oauth/")) EXPECT_EQ(request.header("authorization"), "Bearer " + token);
    }

    auto signed_out = program->call("account_sign_out");
    ASSERT_TRUE(signed_out && signed_out->ok) << (signed_out ? signed_out->error.dump() : signed_out.error());
    // Counted after sign-out and compared again below: an unchanged sum shows that both refusals
    // were made without a request to the site.
    const auto sent = site->count(Route::oauth_handoff) + site->count(Route::oauth_take);
    for (const char* command : {"oauth_handoff_register", "oauth_handoff_take"}) {
        auto refused = program->call(command, args);
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->ok);
        EXPECT_EQ(refused->error, "Sign in to Kestrafin to connect from here.") << command;
    }
    EXPECT_EQ(site->count(Route::oauth_handoff) + site->count(Route::oauth_take), sent);
    // The token is in none of the program's output.
    EXPECT_EQ(program->output().find(token), std::string::npos);
}

} // namespace
