// The daemon on this computer through the GatewayManager, whose "local" actor is a stand-in
// answering "system.status": its endpoint id joins the full registration last and is
// registered alone after "local" connects; an answer without a usable id, a failure or no
// daemon leave it out.
#include "support.hpp"

#include <gateway/gateway_manager.hpp>
#include <p2p/secret_key.hpp>

namespace {

using namespace account_test;
using fake_site::Route;

class QuietSink final : public gateway::EventSink {
public:
    void emit(gateway::GwEventPayload) override {}
    std::shared_ptr<gateway::BrowserProvider> browser() override { return nullptr; }
    std::optional<gateway::PendingOutcome> page_request(const std::string&, const std::string&, nlohmann::json) override {
        return std::nullopt;
    }
};

std::string base32(const gw_protocol::EndpointKey& key) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (auto b : key) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
    return out;
}

// An actor that answers every request with `result` (or fails it) and records the
// requests it got.
struct StandInDaemon {
    std::optional<std::string> result;
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> requests;
};

gateway::ActorRunner stand_in(std::shared_ptr<StandInDaemon> daemon) {
    return [daemon](gateway::ActorContext context) -> asio::awaitable<gateway::AttachTable> {
        for (;;) {
            auto command = co_await context.commands.receive();
            if (!command) co_return gateway::AttachTable{};
            auto* request = std::get_if<gateway::RequestCommand>(&*command);
            if (!request) continue;
            {
                std::lock_guard lock(daemon->mutex);
                daemon->requests.emplace_back(request->method, request->params);
            }
            gateway::Answer answer = daemon->result ? gateway::Answer(gateway::OwnedRaw{*daemon->result})
                                                    : gateway::Answer(std::unexpected(gateway::GatewayError::rpc(-32601, "no")));
            (void)std::move(request->reply).send(std::move(answer));
        }
    };
}

class LocalGateway : public AccountTest {
protected:
    void start_daemon(std::optional<std::string> status_result) {
        daemon = std::make_shared<StandInDaemon>();
        daemon->result = std::move(status_result);
        gateway::GatewayManager::Options o;
        o.runner = stand_in(daemon);
        gateways = std::make_shared<gateway::GatewayManager>(std::move(o));
        states = std::make_shared<kestrafin::testing::MapStates>();
        if (manager) (void)states->manage(manager);
        (void)states->manage(gateways);
        gateway::ConnectTarget target = gateway::LocalTarget{};
        run(gateways->connect("local", std::move(target), std::make_shared<QuietSink>()));
    }

    const p2p::SecretKey daemon_key = p2p::SecretKey::generate();
    std::shared_ptr<StandInDaemon> daemon;
    std::shared_ptr<gateway::GatewayManager> gateways;
};

TEST_F(LocalGateway, TheDaemonsEndpointIsRegisteredLast) {
    seed_session();
    make();
    // The base32 form is read too; the site gets the hex form.
    start_daemon(R"({"p2p_endpoint_id":")" + base32(daemon_key.public_key()) + R"(","version":"0.1.10"})");
    auto id = run(account::listening_endpoint_id(app()));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, daemon_key.public_key());
    {
        std::lock_guard lock(daemon->mutex);
        ASSERT_EQ(daemon->requests.size(), 1u);
        EXPECT_EQ(daemon->requests[0].first, "system.status");
        EXPECT_EQ(daemon->requests[0].second, nlohmann::json::object());
    }

    run(manager->register_all(app()));
    auto posts = site->requests(Route::endpoints_post);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"j({"endpoints":[{"id":")j" + k_app_id + R"j(","kind":"app","label":"Kestrafin app (linux)"},)j"
                                 R"j({"id":")j" + daemon_key.id_text() + R"j(","kind":"gateway"}]})j");
}

TEST_F(LocalGateway, AfterConnectingLocalItsEndpointIsRegisteredAlone) {
    seed_session();
    make();
    start_daemon(R"({"p2p_endpoint_id":")" + daemon_key.id_text() + R"("})");
    account::spawn_register_local_gateway(app());
    ASSERT_TRUE(site->wait_for(Route::endpoints_post, 1));
    EXPECT_EQ(site->requests(Route::endpoints_post)[0].body,
              R"({"endpoints":[{"id":")" + daemon_key.id_text() + R"(","kind":"gateway"}]})");
}

TEST_F(LocalGateway, AnAnswerWithoutAUsableIdLeavesTheDaemonOut) {
    seed_session();
    make();
    for (std::optional<std::string> result : {std::optional<std::string>(R"({"version":"0.1.10"})"),
                                              std::optional<std::string>(R"({"p2p_endpoint_id":5})"),
                                              std::optional<std::string>(R"({"p2p_endpoint_id":"zz"})"),
                                              std::optional<std::string>(R"({"p2p_endpoint_id":")" +
                                                                         std::string(64, 'A') + "\"}"),
                                              std::optional<std::string>("[1]"), std::optional<std::string>()}) {
        start_daemon(result);
        EXPECT_FALSE(run(account::local_gateway_endpoint(app())).has_value()) << result.value_or("a failure");
    }
    states = std::make_shared<kestrafin::testing::MapStates>();
    (void)states->manage(manager);
    // No daemon at all: the same.
    EXPECT_FALSE(run(account::local_gateway_endpoint(app())).has_value());
    run(manager->register_all(app()));
    EXPECT_EQ(site->requests(Route::endpoints_post)[0].body,
              R"j({"endpoints":[{"id":")j" + k_app_id + R"j(","kind":"app","label":"Kestrafin app (linux)"}]})j");
}

} // namespace
