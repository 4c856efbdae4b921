// The cloud commands through the real program and its page, signed in against the fake
// site: a machine created and followed to "ready", listed, renamed, a stop with a stale
// version rejected with the conflict object, the machine removed; a checkout paid and
// followed to "fulfilled"; after signing out a cloud call is refused as signed out.
#include "e2e/program.hpp"
#include "../../../account/tests/e2e/signed_in_program.hpp"

#include <account/account_manager.hpp>
#include <fake_site/fake_site.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// Plays one user's session as a single ordered scenario, where each step feeds the next: the id
// from creation is used by the rename, stop and removal, and the id from checkout by the payment
// and the lookups after it. `cloud` adds the site and account to a command and returns the page's
// reply, and `follow` polls an operation until it succeeds. Checks whose failure would make later
// steps meaningless use ASSERT, the others EXPECT. Signing out comes last because the cloud calls
// before it need the session.
TEST(CloudGui, AMachineAndACheckoutThroughThePage) {
    auto site = fake_site::FakeSite::start();
    test_support::TempDir root;
    test_support::TempDir data;
    const std::string token = site->add_session();
    auto program = account_testing::start_signed_in(*site, token, root, data);
    ASSERT_TRUE(program) << program.error();

    // Two kinds of failure are kept apart. A call that yields no result is reported here with the
    // program's output, while a command that was rejected comes back as a result with `ok` false,
    // for the caller to judge.
    auto cloud = [&](const std::string& command, json args = json::object()) {
        args["siteOrigin"] = site->origin();
        args["accountId"] = "user-1";
        auto result = program->call(command, args);
        EXPECT_TRUE(result) << command << ": " << (result ? "" : result.error()) << "\n" << program->output();
        return result ? *result : e2e::CallResult{};
    };
    auto follow = [&](const json& operation_id) {
        // At most five polls, with no wait between them. The state is checked after the loop, so
        // running out of polls fails just as a failed operation does.
        json operation;
        for (int i = 0; i < 5; ++i) {
            auto polled = cloud("cloud_operation", {{"id", operation_id}});
            EXPECT_TRUE(polled.ok) << polled.error;
            operation = polled.value["operation"];
            if (operation["state"] == "succeeded") break;
        }
        EXPECT_EQ(operation["state"], "succeeded");
    };

    // The blanks around the label are deliberate: the list below must show "Build box" without
    // them.
    auto created = cloud("cloud_machine_create", {{"skuId", "mac-m2-8"}, {"idempotencyKey", "e2e-1"}, {"label", " Build box "}});
    ASSERT_TRUE(created.ok) << created.error << "\n" << program->output();
    EXPECT_EQ(created.value["machine"]["state"], "provisioning");
    EXPECT_EQ(created.value["operation"]["state"], "queued");
    const json id = created.value["machine"]["id"];
    follow(created.value["operation"]["id"]);

    auto listed = cloud("cloud_machines", {{"limit", 10}});
    ASSERT_TRUE(listed.ok) << listed.error;
    ASSERT_EQ(listed.value["machines"].size(), 1u);
    // This copy keeps the version from before the rename. The rename is accepted with it, and the
    // stop that sends it again must then meet a conflict.
    const json machine = listed.value["machines"][0];
    EXPECT_EQ(machine["state"], "ready");
    EXPECT_EQ(machine["label"], "Build box");
    EXPECT_EQ(listed.value["images"], json::array({"macos"}));
    EXPECT_TRUE(listed.value["next_cursor"].is_null());

    auto renamed = cloud("cloud_machine_rename", {{"id", id}, {"label", "CI runner"}, {"expectedVersion", machine["version"]}});
    ASSERT_TRUE(renamed.ok) << renamed.error;
    EXPECT_EQ(renamed.value["machine"]["label"], "CI runner");

    auto stale = cloud("cloud_machine_action",
                       {{"id", id}, {"action", "stop"}, {"idempotencyKey", "e2e-2"}, {"expectedVersion", machine["version"]}});
    ASSERT_FALSE(stale.ok);
    ASSERT_TRUE(stale.error.is_object()) << stale.error;
    EXPECT_EQ(stale.error["code"], "version_conflict");
    EXPECT_EQ(stale.error["message"], "The machine changed since you loaded it");
    EXPECT_TRUE(stale.error["request_id"].is_string());
    EXPECT_TRUE(stale.error["retry_after_s"].is_null());
    EXPECT_EQ(stale.error["retryable"], false);
    // With the five keys checked above, the size shows that the error object carries nothing else.
    EXPECT_EQ(stale.error.size(), 5u);

    auto removed = cloud("cloud_machine_remove", {{"id", id}, {"cancelSeat", true}});
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_EQ(removed.value["operation"]["kind"], "delete");
    // Removal is an operation too, so the list is expected to be empty only once it has succeeded.
    follow(removed.value["operation"]["id"]);
    EXPECT_EQ(cloud("cloud_machines").value["machines"], json::array());

    auto checkout = cloud("cloud_checkout", {{"skuId", "mac-m2-8"}, {"idempotencyKey", "e2e-3"}});
    ASSERT_TRUE(checkout.ok) << checkout.error;
    const std::string fulfillment = checkout.value["fulfillment_id"];
    EXPECT_EQ(checkout.value["url"], site->origin() + "/checkout/" + fulfillment);
    EXPECT_EQ(cloud("cloud_fulfillment", {{"id", fulfillment}}).value["fulfillment"]["state"], "checkout");
    // Paying directly on the fake site takes the place of a user completing the checkout page.
    ASSERT_TRUE(site->cloud().pay(fulfillment));
    auto fulfilled = cloud("cloud_fulfillment", {{"id", fulfillment}});
    ASSERT_TRUE(fulfilled.ok) << fulfilled.error;
    EXPECT_EQ(fulfilled.value["fulfillment"]["state"], "fulfilled");
    EXPECT_TRUE(fulfilled.value["fulfillment"]["machine_id"].is_string());
    // The checkout page was never opened by the program.
    for (const auto& request : site->requests()) EXPECT_FALSE(request.target.starts_with("/checkout/"));

    auto signed_out = program->call("account_sign_out");
    ASSERT_TRUE(signed_out) << signed_out.error();
    EXPECT_EQ(signed_out->value["state"], "signed_out");
    // The call still carries the same site and account as before, so missing arguments cannot be
    // what gets it refused.
    auto refused = cloud("cloud_catalog");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, (json{{"code", "signed_out"},
                                   {"message", "Sign in to use cloud machines"},
                                   {"request_id", nullptr},
                                   {"retry_after_s", nullptr},
                                   {"retryable", false}}));
}

} // namespace
