// The commands a serving loop has not served when its link drops, against fake-gw on its
// Unix socket. The loop serves its backlog one command at a time while nothing else waits
// to be written, so behind a frame the daemon does not read, a page release and a detach
// still wait there when the daemon closes: they change the subscription table as if they
// had been served, the requests among them are answered "connection lost", and the next
// connection (the real actor, carrying the table) re-attaches only what is left.
#include "../src/conn.hpp"

#include "gateway/actor.hpp"

#include "gateway_fakes.hpp"

#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"
#include "test_support/asio.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace {

using namespace std::chrono_literals;
using gateway::ActorCommand;
using gateway::Answer;
using gateway::GatewayError;
using nlohmann::json;

// What the actor lends each of its connections and keeps across them.
struct Lent {
    std::shared_ptr<gateway_test::RecordingSink> sink = std::make_shared<gateway_test::RecordingSink>();
    std::shared_ptr<core::WatchSender<gateway::CompatInfo>> compat =
        std::make_shared<core::WatchSender<gateway::CompatInfo>>(core::watch(gateway::CompatInfo{}).first);
    gateway::AttachTable subscriptions;
    std::uint64_t next_id = 1;
    std::shared_ptr<gateway::ConnActivity> activity = std::make_shared<gateway::ConnActivity>();
    std::shared_ptr<gateway_test::FakeClock> clock = std::make_shared<gateway_test::FakeClock>();
    gateway::Timing timing;
    std::shared_ptr<gateway::ReleaseSlot> releases = std::make_shared<gateway::ReleaseSlot>();
};

// One connection in the order of the actor's attempt (dial, handshake, drain, re-attach,
// serve, fail what is in flight), whose loop starts with `backlog` before what it drains.
asio::awaitable<gateway::ServeEnd> serve_once(std::shared_ptr<Lent> lent,
                                              std::shared_ptr<core::QueueReceiver<ActorCommand>> commands,
                                              gateway::Conn::Backlog backlog) {
    gateway::DialOptions options{gateway::unbuilt_p2p_dialer(), lent->clock, lent->timing};
    auto dialed = co_await gateway::dial(gateway::LocalTarget{}, options);
    if (!dialed) co_return gateway::ServeEnd{false, "dial: " + dialed.error()};
    gateway::ConnLent borrowed{"local",          lent->sink,  lent->compat, &lent->subscriptions, &lent->next_id,
                               lent->activity, lent->clock, lent->timing, lent->releases};
    gateway::Conn conn(std::move(borrowed), gateway::ActivityReader(std::move(dialed->read), lent->activity, lent->clock),
                       std::move(dialed->write));
    if (auto refused = co_await conn.handshake(nullptr, dialed->admin_token))
        co_return gateway::ServeEnd{false, "handshake: " + refused->message};
    for (auto& command : conn.drain_backlog(*commands)) backlog.push_back(std::move(command));
    conn.resubscribe_all("reconnect");
    auto wake = std::make_shared<core::Notify>();
    auto end = co_await conn.serve(*commands, std::move(backlog), wake);
    conn.fail_pending();
    co_return end;
}

gateway::RequestCommand request(std::string method, json params, core::OneshotSender<Answer> reply,
                                std::optional<std::string> page = std::nullopt) {
    return gateway::RequestCommand{std::move(method), std::move(params), std::move(page),
                                   std::chrono::steady_clock::now(), std::move(reply)};
}

Answer answer_of(core::OneshotReceiver<Answer>& receiver) {
    auto got = core::runtime::block_on(receiver.receive());
    if (!got) return std::unexpected(GatewayError::transport("no answer at all"));
    return std::move(*got);
}

std::vector<std::string> ids(const gateway::AttachTable& table) {
    std::vector<std::string> out;
    for (const auto& [id, info] : table) out.push_back(id);
    return out;
}

TEST(ServeBacklog, AReleaseAndADetachLeftInTheBacklogAtADropAreAppliedBeforeTheNextReattach) {
    (void)gateway::activity_epoch::epoch();
    test_support::TempDir dir;
    ::setenv("GW_DATA_DIR", (dir / "gw").string().c_str(), 1);
    fake_gw::Script script;
    // The first connection says hello and then reads nothing more; the next one serves.
    fake_gw::Rule mute = fake_gw::Rule::answer("hello", R"({"gateway_version":"0.1.10","protocol":1})");
    mute.stop_reading = true;
    mute.times = 1;
    script.rules.push_back(mute);
    script.rules.push_back(fake_gw::Rule::answer("session.attach", "null"));
    auto started = fake_gw::FakeGw::start(dir / "gw", script);
    ASSERT_TRUE(started.has_value()) << (started ? "" : started.error());
    auto gw = std::move(*started);

    auto lent = std::make_shared<Lent>();
    // From earlier connections: two subscriptions of page p1, one of p2, two of native callers.
    for (auto [id, page] : std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
             {"a1", "p1"}, {"a2", "p1"}, {"b1", "p2"}, {"n1", std::nullopt}, {"n2", std::nullopt}}) {
        lent->subscriptions[id] = gateway::AttachInfo{std::nullopt, page, json{{"subscription_id", id}}, 1};
    }
    lent->next_id = 10;
    auto [commands_tx, commands_rx] = core::bounded_queue<ActorCommand>(gateway::k_command_queue_capacity);
    auto commands = std::make_shared<core::QueueReceiver<ActorCommand>>(std::move(commands_rx));

    // The big frame fills the writer slot and never leaves it; behind it in the backlog wait
    // page p2's registration, a detach of n2 and a plain request.
    auto [big_tx, big_rx] = core::oneshot<Answer>();
    auto [detach_tx, detach_rx] = core::oneshot<Answer>();
    auto [after_tx, after_rx] = core::oneshot<Answer>();
    gateway::Conn::Backlog backlog;
    backlog.push_back(request("fs.write", {{"data", std::string(8 * 1024 * 1024, 'x')}}, std::move(big_tx)));
    backlog.push_back(gateway::ReleaseOtherPages{"p2", true});
    backlog.push_back(request("session.detach", {{"subscription_id", "n2"}}, std::move(detach_tx), "p2"));
    backlog.push_back(request("after", json::object(), std::move(after_tx)));
    auto first = test_support::spawn_future(core::runtime::executor(), serve_once(lent, commands, std::move(backlog)));
    ASSERT_TRUE(lent->sink->wait_for("gateway.connected").has_value());
    std::this_thread::sleep_for(200ms);  // the big frame fills the socket's buffers
    ASSERT_EQ(first.wait_for(0s), std::future_status::timeout);
    gw->close(1);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    auto end = first.get();
    EXPECT_FALSE(end.queue_closed);
    EXPECT_FALSE(end.message.starts_with("dial") || end.message.starts_with("handshake")) << end.message;

    auto big = answer_of(big_rx);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind(), GatewayError::Kind::transport);
    EXPECT_EQ(answer_of(detach_rx), Answer(std::unexpected(GatewayError::transport("connection lost"))));
    EXPECT_EQ(answer_of(after_rx), Answer(std::unexpected(GatewayError::transport("connection lost"))));
    // p1's subscriptions went with the release, n2 with its detach.
    EXPECT_EQ(ids(lent->subscriptions), (std::vector<std::string>{"b1", "n1"}));

    // The actor's next connection carries the table and re-attaches what is left, only that.
    core::log::Capture logs;
    auto [target_tx, target_rx] = core::watch<gateway::ConnectTarget>(gateway::LocalTarget{});
    gateway::ActorContext context{"local",           lent->sink,     std::move(target_rx),
                                  std::make_shared<core::Notify>(), std::move(*commands), lent->compat,
                                  lent->subscriptions, lent->activity, lent->releases};
    gateway::ActorDeps deps{lent->clock, lent->timing, gateway::unbuilt_p2p_dialer()};
    auto actor = test_support::spawn_future(core::runtime::executor(), gateway::run_actor(std::move(context), deps));
    ASSERT_TRUE(gw->wait_for_connections(2));
    ASSERT_TRUE(gateway_test::eventually([&] {
        auto found = logs.find("resubscribing");
        return !found.empty();
    }));
    EXPECT_EQ(logs.find("resubscribing")[0].field("count"), "2");
    auto attached_on_2 = [&] {
        std::vector<std::string> out;
        for (const auto& r : gw->received()) {
            if (r.conn == 2 && r.method() == "session.attach")
                out.push_back(gateway_test::parse(r.line)["params"]["subscription_id"].get<std::string>());
        }
        return out;
    };
    ASSERT_TRUE(gateway_test::eventually([&] { return attached_on_2().size() >= 2; }));
    EXPECT_EQ(attached_on_2(), (std::vector<std::string>{"b1", "n1"}));

    {
        auto closing = std::move(commands_tx);  // the machine goes: the actor ends
    }
    ASSERT_EQ(actor.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ids(actor.get()), (std::vector<std::string>{"b1", "n1"}));
    EXPECT_EQ(attached_on_2(), (std::vector<std::string>{"b1", "n1"}));
}

} // namespace
