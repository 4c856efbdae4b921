// The cloud commands against the fake site's own cloud service, as the page drives them:
// a machine created, followed to "ready", listed page by page, renamed, acted on with
// stale and fresh versions and idempotency keys, removed; a checkout paid and followed to
// "fulfilled".
#include "support.hpp"

namespace {

using namespace cloud_test;
using nlohmann::json;

// Drives the cloud commands as a signed-in user and checks the JSON replies against what the fake
// site holds. Calls that must succeed go through expect_ok, on which create and follow are built;
// refusals go through cloud and value_of, so that their code can be read. Ids, versions, cursors
// and operation ids from one reply feed the next call, so the order of calls inside a test
// matters. The last test leaves the commands aside and hands requests to the service directly.
class CloudService : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        sign_in();
    }

    // A failed reply is recorded but does not stop the test: the rejection value is returned in
    // place of the body, so later checks on its members fail as well.
    json expect_ok(const std::string& command, json args = json::object()) {
        auto reply = cloud(command, std::move(args));
        EXPECT_TRUE(ok(reply)) << command << " " << value_of(reply);
        return value_of(reply);
    }

    // Polls the operation until it has succeeded; its last record.
    json follow(const std::string& operation_id) {
        json operation;
        // Five polls at most, without a pause. An operation that never succeeds therefore ends in
        // the failed check below and not in an endless loop.
        for (int i = 0; i < 5; ++i) {
            operation = expect_ok("cloud_operation", {{"id", operation_id}})["operation"];
            if (operation["state"] == "succeeded") break;
        }
        EXPECT_EQ(operation["state"], "succeeded");
        return operation;
    }

    // The SKU is fixed, so key and label alone decide whether a call is a new create, a replay or
    // a conflict. Tests that want separate machines must pass different keys.
    json create(const std::string& key, const std::string& label) {
        return expect_ok("cloud_machine_create", {{"skuId", "mac-m2-8"}, {"idempotencyKey", key}, {"label", label}});
    }
};

TEST_F(CloudService, AMachineFromCreationToRemoval) {
    auto catalog = expect_ok("cloud_catalog");
    EXPECT_EQ(catalog["sku"]["id"], "mac-m2-8");

    // The outer spaces are dropped and the inner one stays: "  Build box " is stored as "Build
    // box".
    json created = create("k-1", "  Build box ");
    EXPECT_EQ(created["machine"]["state"], "provisioning");
    EXPECT_EQ(created["machine"]["label"], "Build box");
    EXPECT_EQ(created["operation"]["state"], "queued");
    EXPECT_EQ(created["operation"]["kind"], "create");
    const std::string id = created["machine"]["id"];
    json operation = follow(created["operation"]["id"]);
    EXPECT_EQ(operation["machine_id"], id);

    json list = expect_ok("cloud_machines");
    // A wrong count ends the test here, because the steps below all work on the first machine.
    ASSERT_EQ(list["machines"].size(), 1u);
    json machine = list["machines"][0];
    EXPECT_EQ(machine["state"], "ready");
    EXPECT_EQ(machine["allowed_actions"], json::array({"stop", "restart"}));
    // Once the create operation has succeeded, the machine no longer points to it.
    EXPECT_TRUE(machine["operation_id"].is_null());

    // The version comes from the listing just read. The reply must carry a greater one, which is
    // what makes the listed version stale for the next call.
    json renamed = expect_ok("cloud_machine_rename", {{"id", id}, {"label", "CI"}, {"expectedVersion", machine["version"]}});
    EXPECT_EQ(renamed["machine"]["label"], "CI");
    EXPECT_GT(renamed["machine"]["version"], machine["version"]);

    // The version of before the rename is stale.
    auto stale = cloud("cloud_machine_action",
                       {{"id", id}, {"action", "stop"}, {"idempotencyKey", "s-1"}, {"expectedVersion", machine["version"]}});
    EXPECT_FALSE(ok(stale));
    EXPECT_EQ(value_of(stale)["code"], "version_conflict");
    EXPECT_EQ(value_of(stale)["message"], "The machine changed since you loaded it");
    EXPECT_TRUE(value_of(stale)["request_id"].is_string());
    EXPECT_EQ(value_of(stale)["retryable"], false);

    // With the fresh version the refusal can't be a version conflict: "start" is refused because a
    // ready machine allows just "stop" and "restart".
    const json version = renamed["machine"]["version"];
    auto not_allowed = cloud("cloud_machine_action",
                             {{"id", id}, {"action", "start"}, {"idempotencyKey", "s-2"}, {"expectedVersion", version}});
    EXPECT_EQ(value_of(not_allowed)["code"], "invalid_state");

    // Kept as one value so that the replay matches the first request in key, version and action.
    const json stop = {{"id", id}, {"action", "stop"}, {"idempotencyKey", "s-3"}, {"expectedVersion", version}};
    json stopping = expect_ok("cloud_machine_action", stop);
    EXPECT_EQ(stopping["machine"]["state"], "stopping");
    // The same key and body again: the first answer once more, no second operation.
    EXPECT_EQ(expect_ok("cloud_machine_action", stop), stopping);
    // Only the action differs under key "s-3", which is enough to make it a conflict.
    json other = stop;
    other["action"] = "restart";
    auto conflict = cloud("cloud_machine_action", other);
    EXPECT_EQ(value_of(conflict)["code"], "idempotency_conflict");
    // The refused restart left the first stop untouched: its operation still completes and the
    // machine ends up "stopped".
    follow(stopping["operation"]["id"]);
    json stopped = expect_ok("cloud_machines")["machines"][0];
    EXPECT_EQ(stopped["state"], "stopped");
    EXPECT_EQ(stopped["allowed_actions"], json::array({"start"}));

    json removal = expect_ok("cloud_machine_remove", {{"id", id}, {"cancelSeat", true}});
    EXPECT_EQ(removal["operation"]["kind"], "delete");
    // The removal answers with its operation alone, without a machine record.
    EXPECT_EQ(removal.size(), 1u);
    // The machine stays listed as "deleting" until the operation has been followed to its end, and
    // a second removal is refused in the meantime.
    EXPECT_EQ(expect_ok("cloud_machines")["machines"][0]["state"], "deleting");
    EXPECT_EQ(value_of(cloud("cloud_machine_remove", {{"id", id}, {"cancelSeat", true}}))["code"], "invalid_state");
    follow(removal["operation"]["id"]);
    EXPECT_EQ(expect_ok("cloud_machines")["machines"], json::array());
}

TEST_F(CloudService, ACreateKeyReplaysAndRefusesAnotherBody) {
    json first = create("k-1", "A");
    // " A " counts as the same body as "A" because the label is compared trimmed, so the first
    // answer comes back.
    EXPECT_EQ(create("k-1", " A "), first);
    auto conflict = cloud("cloud_machine_create", {{"skuId", "mac-m2-8"}, {"idempotencyKey", "k-1"}, {"label", "B"}});
    EXPECT_EQ(value_of(conflict)["code"], "idempotency_conflict");
    // The first create, the replay and the conflict all reach the site, yet they leave a single
    // machine.
    EXPECT_EQ(site->count(Route::cloud_create), 3u);
    EXPECT_EQ(site->cloud().machines().size(), 1u);

    json catalog = site->cloud().catalog();
    catalog["can_create"] = false;
    catalog["refusal"] = "quota";
    site->cloud().set_catalog(catalog);
    EXPECT_EQ(expect_ok("cloud_catalog")["refusal"], "quota");
    // A new key is needed here, since "k-1" already has a recorded answer. The refusal set in the
    // catalog comes back as the error code.
    auto refused = cloud("cloud_machine_create", {{"skuId", "mac-m2-8"}, {"idempotencyKey", "k-2"}});
    EXPECT_EQ(value_of(refused)["code"], "quota");
    EXPECT_EQ(value_of(refused)["retryable"], false);
}

TEST_F(CloudService, TheListPagesByCursor) {
    for (int i = 0; i < 5; ++i) create("k-" + std::to_string(i), "m" + std::to_string(i));
    std::vector<std::string> labels;
    json cursor = nullptr;
    int pages = 0;
    do {
        json args = {{"limit", 2}};
        // The first request has no cursor; later ones pass on the "next_cursor" of the page
        // before. A null one ends the loop, and the limit of ten pages stops it if that never
        // comes.
        if (!cursor.is_null()) args["cursor"] = cursor;
        json page = expect_ok("cloud_machines", args);
        EXPECT_LE(page["machines"].size(), 2u);
        for (const json& m : page["machines"]) labels.push_back(m["label"]);
        cursor = page["next_cursor"];
        ++pages;
    } while (!cursor.is_null() && pages < 10);
    // Five machines at two a page make pages of 2, 2 and 1.
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(labels, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
    EXPECT_EQ(site->requests(Route::cloud_list).back().target, "/api/cloud/machines?cursor=after-4&limit=2");
}

TEST_F(CloudService, ACheckoutIsFulfilledOnceItIsPaid) {
    json checkout = expect_ok("cloud_checkout", {{"skuId", "mac-m2-8"}, {"idempotencyKey", "c-1"}, {"label", "Bought"}});
    const std::string id = checkout["fulfillment_id"];
    EXPECT_EQ(checkout["url"], site->origin() + "/checkout/" + id);
    // Before payment the fulfillment exists but has no machine.
    json waiting = expect_ok("cloud_fulfillment", {{"id", id}})["fulfillment"];
    EXPECT_EQ(waiting["state"], "checkout");
    EXPECT_TRUE(waiting["machine_id"].is_null());
    // Payment is made on the fake site itself, in place of a user at the checkout URL.
    ASSERT_TRUE(site->cloud().pay(id));
    json paid = expect_ok("cloud_fulfillment", {{"id", id}})["fulfillment"];
    EXPECT_EQ(paid["state"], "fulfilled");
    // The machine takes its label from the checkout, as no create command was sent.
    json machine = site->cloud().machine(paid["machine_id"]);
    EXPECT_EQ(machine["label"], "Bought");
    follow(paid["operation_id"]);
    // The checkout sent the create body itself.
    EXPECT_EQ(site->requests(Route::cloud_checkout).back().body,
              R"({"idempotency_key":"c-1","label":"Bought","sku_id":"mac-m2-8"})");
}

TEST_F(CloudService, TheServiceRefusesAWrongCloudHeaderOrNoSession) {
    fake_http::Request request;
    request.method = "GET";
    request.target = "/api/cloud/catalog";
    // Built by hand so that one header can be wrong at a time: here the account matches the
    // session and the protocol does not.
    request.headers = {{"X-Kestrafin-Cloud-Protocol", "1"}, {"X-Kestrafin-Cloud-Account", "user-1"}};
    auto old_protocol = site->cloud().handle(Route::cloud_catalog, request, "user-1", site->origin());
    EXPECT_EQ(old_protocol.status, 426);
    // Now the protocol is right, but the header names "user-2" while the session belongs to
    // "user-1".
    request.headers = {{"X-Kestrafin-Cloud-Protocol", "2"}, {"X-Kestrafin-Cloud-Account", "user-2"}};
    EXPECT_EQ(site->cloud().handle(Route::cloud_catalog, request, "user-1", site->origin()).status, 403);
    // The request still names the account refused above, yet the answer is 401: a missing session
    // is reported ahead of the account header.
    auto no_session = site->cloud().handle(Route::cloud_catalog, request, std::nullopt, site->origin());
    EXPECT_EQ(no_session.status, 401);
    EXPECT_TRUE(json::parse(no_session.body)["request_id"].is_string());
}

} // namespace
