// The real program signed in against the fake site, with a fake-gw as this computer's
// daemon that is not linked yet: connecting "local" through the page links it (the daemon
// is asked to start a link with its label, the site gets the approval) and the machine
// list then shows no link error.
#include "e2e/program.hpp"

#include <account/account_manager.hpp>
#include <fake_gw/fake_gw.hpp>
#include <fake_site/fake_site.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fake_site::Route;

fake_gw::Rule status_rule(std::string result, std::optional<int> times) {
    fake_gw::Rule rule = fake_gw::Rule::answer("account.status", std::move(result));
    rule.times = times;
    return rule;
}

TEST(LinkGui, ConnectingThisMachineLinksItsDaemonToTheAccount) {
    auto site = fake_site::FakeSite::start();
    site->add_link_code("ABCD-EFGH");
    test_support::TempDir root;
    test_support::TempDir data;
    test_support::TempDir gw_dir;

    const std::string token = site->add_session();
    account::AccountFile file{token, account::AccountUser{"user-1", "Ada Lovelace", "ada@example.com", true, std::nullopt},
                              0, site->origin()};
    ASSERT_TRUE(account::save_file(data / "account.json", file).has_value());

    fake_gw::Script script;
    script.rules.push_back(fake_gw::Rule::answer(
        "hello", R"({"features":{},"gateway_platform":"linux-x86_64","gateway_version":"0.1.10","protocol":1,)"
                 R"("host":" e2e-box.local "})"));
    script.rules.push_back(status_rule(R"({"linked":false})", 1));
    script.rules.push_back(status_rule(R"({"linked":false,"pending":{"user_code":"ABCD-EFGH"}})", 2));
    script.rules.push_back(status_rule(R"({"linked":true,"users":[{"id":"user-1"}]})", std::nullopt));
    script.rules.push_back(fake_gw::Rule::answer("account.link_start", R"({"user_code":"ABCD-EFGH"})"));
    auto gw = fake_gw::FakeGw::start(gw_dir.path(), script);
    ASSERT_TRUE(gw) << gw.error();

    e2e::Options options;
    options.root = root.path();
    options.probe = true;
    options.env = {{"KESTRAFIN_SITE_ORIGIN", site->origin()},
                   {"GW_CLIENT_DATA_DIR", data.path().string()},
                   {"GW_DATA_DIR", gw_dir.path().string()}};
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

    auto connected = program->call("host_connect", {{"hostId", "local"}});
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_TRUE(connected->ok) << connected->error << "\n" << program->output();

    auto started = (*gw)->wait_for_method("account.link_start", 20s);
    ASSERT_TRUE(started) << program->output();
    EXPECT_EQ(nlohmann::json::parse(started->line)["params"], (nlohmann::json{{"label", "e2e-box"}}));
    ASSERT_TRUE(site->wait_for(Route::machines_approve, 1, 20s)) << program->output();
    EXPECT_EQ(site->requests(Route::machines_approve)[0].body, R"({"user_code":"ABCD-EFGH"})");

    // The daemon reports the link at the fourth status request; the link's own refresh
    // follows it.
    std::size_t checks = 0;
    auto counted = (*gw)->wait_for(
        [&](const fake_gw::Received& r) { return r.method() == "account.status" && ++checks == 4; }, 20s);
    ASSERT_TRUE(counted) << program->output();
    ASSERT_TRUE(site->wait_for(Route::machines_list, 1, 20s)) << program->output();
    auto list = program->call("account_machines");
    ASSERT_TRUE(list) << list.error();
    ASSERT_TRUE(list->ok) << list->error;
    EXPECT_TRUE(list->value["link_error"].is_null()) << list->value;
    EXPECT_EQ(program->output().find("account link failed"), std::string::npos) << program->output();
}

} // namespace
