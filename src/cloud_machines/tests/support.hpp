// The cloud tests' fixture: the account's own (a fake site, a fresh data directory, a
// manager in the application's states), signed in with a session of the fake site and a
// short client time limit, and the cloud commands called through the dispatcher's road.
#pragma once

#include "cloud_machines/commands.hpp"

#include "../../account/tests/support.hpp"

#include <dispatch/testing/fakes.hpp>

#include <map>

namespace cloud_test {

using namespace account_test;
using fake_site::Route;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

// The body of each cloud command by name.
inline const std::map<std::string, kestrafin::AsyncBody>& bodies() {
    static const std::map<std::string, kestrafin::AsyncBody> table{
        {"cloud_catalog", cloud_machines::cloud_catalog_command},
        {"cloud_machines", cloud_machines::cloud_machines_command},
        {"cloud_checkout", cloud_machines::cloud_checkout_command},
        {"cloud_fulfillment", cloud_machines::cloud_fulfillment_command},
        {"cloud_machine_create", cloud_machines::cloud_machine_create_command},
        {"cloud_machine_rename", cloud_machines::cloud_machine_rename_command},
        {"cloud_machine_action", cloud_machines::cloud_machine_action_command},
        {"cloud_machine_remove", cloud_machines::cloud_machine_remove_command},
        {"cloud_operation", cloud_machines::cloud_operation_command},
    };
    return table;
}

class CloudTest : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        timing.client_limit = 700ms;
    }

    // Signed in as `user` with a live session at the fake site.
    void sign_in(fake_site::User user = {}) {
        token = seed_session(user);
        user_id = user.id;
        make();
        ASSERT_EQ(state_of(), "signed_in");
    }

    // The page's account arguments merged with `args`.
    nlohmann::json with_account(nlohmann::json args) const {
        nlohmann::json out = {{"siteOrigin", site->origin()}, {"accountId", user_id}};
        for (auto it = args.begin(); it != args.end(); ++it) out[it.key()] = it.value();
        return out;
    }

    kestrafin::Reply call(const std::string& command, nlohmann::json payload) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        kestrafin::run_async_body(app(), kestrafin::testing::make_call(command, std::move(payload), sink),
                                  bodies().at(command));
        auto reply = sink->wait(10s);
        EXPECT_TRUE(reply.has_value()) << command;
        return reply ? *reply : kestrafin::Reply{kestrafin::Rejection{nlohmann::json("no reply")}};
    }
    // A call with the account arguments of the signed-in session.
    kestrafin::Reply cloud(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        return call(command, with_account(std::move(args)));
    }

    // The reply's JSON: the body when it succeeded, the rejection value otherwise.
    static nlohmann::json value_of(const kestrafin::Reply& reply) {
        if (auto body = json_body(reply)) return nlohmann::json::parse(*body);
        if (const auto* r = std::get_if<kestrafin::Rejection>(&reply)) return r->value;
        return nullptr;
    }
    static bool ok(const kestrafin::Reply& reply) { return json_body(reply).has_value(); }

    // Requests on every cloud route.
    std::size_t cloud_requests() const {
        std::size_t n = 0;
        for (const auto& r : site->requests()) {
            auto route = fake_site::FakeSite::route_of(r);
            if (route >= Route::cloud_catalog && route <= Route::cloud_fulfillment) ++n;
        }
        return n;
    }

    static nlohmann::json error_object(const std::string& code, const std::string& message, bool retryable,
                                       nlohmann::json request_id = nullptr, nlohmann::json retry_after = nullptr) {
        return {{"code", code},
                {"message", message},
                {"request_id", std::move(request_id)},
                {"retry_after_s", std::move(retry_after)},
                {"retryable", retryable}};
    }

    std::string token;
    std::string user_id = "user-1";
};

} // namespace cloud_test
