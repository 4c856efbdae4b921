// The local endpoint id of the machine list refresh with fake-gw as this computer's daemon,
// reached through the real gateway manager and its serving loop: the fall-back to
// "account.status" and the id kept when none is named, and a daemon that does not answer
// within the limit.
#include "machines/refresh.hpp"

#include "support.hpp"

#include <fake_gw/fake_gw.hpp>

#include <gtest/gtest.h>

namespace {

using namespace machines_test;
using machines::AccountMachines;

class RefreshLocalDaemon : public MachinesTest {
protected:
    void SetUp() override {
        auto started = fake_gw::FakeGw::start(data / "gw");
        ASSERT_TRUE(started.has_value()) << (started ? "" : started.error());
        gw = std::move(*started);
        MachinesTest::SetUp();
    }
    void TearDown() override {
        gateway.reset();
        states = std::make_shared<kestrafin::testing::MapStates>();
        gw.reset();
    }

    // The real actor: fake-gw on "gw.sock" in GW_DATA_DIR.
    gateway::ActorRunner runner() override { return {}; }

    void script(std::vector<fake_gw::Rule> rules) {
        fake_gw::Script s;
        s.rules = std::move(rules);
        gw->set_script(std::move(s));
    }
    // The methods and params the daemon received, hello and auth left out.
    std::vector<std::pair<std::string, nlohmann::json>> asked() const {
        std::vector<std::pair<std::string, nlohmann::json>> out;
        for (const auto& r : gw->received()) {
            auto m = r.method();
            if (!m || *m == "hello" || *m == "auth") continue;
            out.emplace_back(*m, nlohmann::json::parse(r.line)["params"]);
        }
        return out;
    }

    AccountMachines refresh(std::chrono::milliseconds limit = 2s) { return run(machines::refresh(app(), limit)); }

    std::unique_ptr<fake_gw::FakeGw> gw;
};

TEST_F(RefreshLocalDaemon, TheAccountStatusIsTheFallBackAndAKnownIdIsKept) {
    make_account();
    script({fake_gw::Rule::answer("system.status", "{}"),
            fake_gw::Rule::answer("account.status", R"({"endpoint_id":")" + key_c + R"(","linked":false})")});
    EXPECT_EQ(refresh().local_endpoint_id, key_c);
    const auto empty = nlohmann::json::object();
    EXPECT_EQ(asked(), (std::vector<std::pair<std::string, nlohmann::json>>{{"system.status", empty}, {"account.status", empty}}));

    // Neither names a valid key now: the id learned before stays.
    script({fake_gw::Rule::answer("system.status", R"({"p2p_endpoint_id":"zz"})"),
            fake_gw::Rule::answer("account.status", R"({"endpoint_id":7})")});
    EXPECT_EQ(refresh().local_endpoint_id, key_c);

    // The daemon's own id wins over the account's.
    script({fake_gw::Rule::answer("system.status", R"({"p2p_endpoint_id":")" + key_b + R"("})"),
            fake_gw::Rule::answer("account.status", R"({"endpoint_id":")" + key_c + R"("})")});
    const auto before = asked().size();
    EXPECT_EQ(refresh().local_endpoint_id, key_b);
    ASSERT_EQ(asked().size(), before + 1);
    EXPECT_EQ(asked().back().first, "system.status");
}

TEST_F(RefreshLocalDaemon, ADaemonThatDoesNotAnswerIsNotWaitedForPastTheLimit) {
    make_account();
    machines::session::update([](machines::Session& s) { s.local_endpoint_id = key_a; });
    script({fake_gw::Rule::silent("system.status")});
    auto started = std::chrono::steady_clock::now();
    AccountMachines list = refresh(300ms);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(list.local_endpoint_id, key_a);
    EXPECT_EQ(list.error, std::nullopt);
    EXPECT_LT(took, 2s);
    ASSERT_TRUE(gw->wait_for_method("system.status", 1s));
}

TEST_F(RefreshLocalDaemon, TheRealLimitIsThreeSeconds) {
    make_account();
    script({fake_gw::Rule::silent("system.status")});
    auto started = std::chrono::steady_clock::now();
    AccountMachines list = run(machines::refresh(app()));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(list.local_endpoint_id, std::nullopt);
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 5s);
}

} // namespace
