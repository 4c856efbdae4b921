// Stand-in daemons for the link tests, behind the real gateway manager: each machine
// publishes the rating it is given and answers each method from its own script, a list of
// rules taken in order, each for a number of answers (the last one for ever). Answers are
// raw texts (so a key may be given twice) or daemon errors; a method without a script is
// answered -32601. Every request is recorded with its params and time.
#pragma once

#include "support.hpp"

#include "machines/link.hpp"

#include <deque>
#include <ostream>

namespace machines {
inline void PrintTo(const LinkError& e, std::ostream* os) {
    static const char* kinds[] = {"TooOld", "NotPossible", "Failed"};
    *os << kinds[static_cast<int>(e.kind())] << "(" << e.message() << ")";
}
inline void PrintTo(const LinkOutcome& o, std::ostream* os) {
    if (o) {
        *os << "Linked(" << (o->created ? "created" : "already") << ")";
    } else {
        PrintTo(o.error(), os);
    }
}
} // namespace machines

namespace machines_test {

// The host id of machine A, the peer the link tests pair with and connect to.
inline const std::string host_a = "p2p:" + key_a;

struct Rule {
    gateway::Answer answer;
    int times = 1;  // the last rule of a script answers for ever
};

inline Rule ok(std::string text, int times = 1) { return Rule{gateway::OwnedRaw{std::move(text)}, times}; }
inline Rule fail(gateway::GatewayError error, int times = 1) { return Rule{std::unexpected(std::move(error)), times}; }

struct Asked {
    std::string host_id;
    std::string method;
    nlohmann::json params;
    std::chrono::steady_clock::time_point at;
};

class LinkDaemons : public std::enable_shared_from_this<LinkDaemons> {
public:
    void script(const std::string& host_id, const std::string& method, std::vector<Rule> rules) {
        std::lock_guard lock(m_mutex);
        m_scripts[{host_id, method}] = std::deque<Rule>(rules.begin(), rules.end());
    }
    void rate(const std::string& host_id, gateway::Rating rating) {
        std::lock_guard lock(m_mutex);
        m_ratings[host_id] = rating;
    }
    std::vector<Asked> asked(std::optional<std::string> method = std::nullopt,
                             std::optional<std::string> host_id = std::nullopt) {
        std::lock_guard lock(m_mutex);
        std::vector<Asked> out;
        for (const auto& a : m_asked)
            if ((!method || a.method == *method) && (!host_id || a.host_id == *host_id)) out.push_back(a);
        return out;
    }

    gateway::ActorRunner runner() {
        auto self = shared_from_this();
        return [self](gateway::ActorContext context) { return run(self, std::move(context)); };
    }

private:
    gateway::Answer next(const std::string& host_id, const std::string& method, const nlohmann::json& params) {
        std::lock_guard lock(m_mutex);
        m_asked.push_back({host_id, method, params, std::chrono::steady_clock::now()});
        auto it = m_scripts.find({host_id, method});
        if (it == m_scripts.end() || it->second.empty())
            return std::unexpected(gateway::GatewayError::rpc(-32601, "method not found: " + method));
        auto& rules = it->second;
        gateway::Answer answer = rules.front().answer;
        if (rules.size() > 1 && --rules.front().times <= 0) rules.pop_front();
        return answer;
    }

    static asio::awaitable<gateway::AttachTable> run(std::shared_ptr<LinkDaemons> self, gateway::ActorContext context) {
        gateway::CompatInfo compat;
        {
            std::lock_guard lock(self->m_mutex);
            auto it = self->m_ratings.find(context.host_id);
            compat.rating = it == self->m_ratings.end() ? gateway::Rating::compatible : it->second;
        }
        context.compat->send(compat);
        for (;;) {
            auto command = co_await context.commands.receive();
            if (!command) co_return gateway::AttachTable{};
            auto* request = std::get_if<gateway::RequestCommand>(&*command);
            if (!request) continue;
            (void)std::move(request->reply).send(self->next(context.host_id, request->method, request->params));
        }
    }

    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::deque<Rule>> m_scripts;
    std::map<std::string, gateway::Rating> m_ratings;
    std::vector<Asked> m_asked;
};

// The machines fixture with link stand-ins and short link timings.
class LinkTest : public MachinesTest {
protected:
    gateway::ActorRunner runner() override { return link_daemons->runner(); }

    void connect(const std::string& host_id, gateway::ConnectTarget target = gateway::LocalTarget{}) {
        run(gateway->connect(host_id, std::move(target), std::make_shared<NullSink>()));
    }

    static machines::Timing short_timing() {
        machines::Timing t;
        t.local_endpoint_limit = 300ms;
        t.link_poll = 50ms;
        t.link_confirm = 400ms;
        t.link_retry = 1s;
        return t;
    }

    static std::string status(bool linked, std::string extra = "") {
        return std::string(R"({"linked":)") + (linked ? "true" : "false") + extra + "}";
    }
    static std::string linked_to(const std::string& user) { return status(true, R"(,"users":[{"id":")" + user + R"("}])"); }
    static std::string pending() { return status(false, R"(,"pending":{"user_code":"ABCD-EFGH"})"); }

    std::shared_ptr<LinkDaemons> link_daemons = std::make_shared<LinkDaemons>();
};

} // namespace machines_test
