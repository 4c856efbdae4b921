// The collaboration link command: its per-machine steps and their order.
#include "collab/collab_link.hpp"

#include "gateway/raw.hpp"

#include <core/json_read.hpp>
#include <core/oneshot.hpp>
#include <core/result.hpp>
#include <core/select.hpp>
#include <dispatch/command_call.hpp>
#include <gw_protocol/pairing.hpp>
#include <pairings/pairing_store.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace collab_link {
namespace {

using namespace std::string_literals;

// Links or unlinks two machines by asking both daemons through the gateway manager and handing
// what one says to the other. The command handler reads the arguments and awaits collab_link,
// which learns both identities and then either mints tokens and sets links or sends removals. Each
// of these stages runs through side_by_side, so the next one starts only when both machines have
// succeeded. Failures travel up as plain text, and the handler turns them into a rejection.
// Nothing already done on a machine is undone when a later request fails.
template <class T>
using Step = std::expected<T, std::string>;

// Runs both requests of a step together. A failure of A ends the step at once and gives
// up B's request; a failure of B waits for A, whose failure would be reported instead.
template <class A, class B>
asio::awaitable<Step<std::pair<A, B>>> side_by_side(asio::awaitable<Step<A>> a, asio::awaitable<Step<B>> b) {
    // B's result passes through a oneshot so that the first branch can wait for it after A has
    // succeeded. The outcomes live in this frame, which outlasts both branches that write to it by
    // reference.
    auto [b_sender, b_receiver] = core::oneshot<Step<B>>();
    std::optional<Step<A>> a_outcome;
    std::optional<Step<B>> b_outcome;
    struct Done {};
    // The lambda is kept in a named variable because its coroutine reaches the captures through
    // the closure object, which must live until the select has finished.
    auto first = [&]() -> asio::awaitable<std::optional<Done>> {
        auto a_step = co_await std::move(a);
        a_outcome.emplace(std::move(a_step));
        // Done without looking at B: this is how a failure of A ends the step while B's request
        // may still be running.
        if (!*a_outcome) co_return Done{};
        auto got = co_await b_receiver.receive();
        // If the sender goes away without a value, b_outcome stays empty and the step is reported
        // as cancelled below.
        if (got) b_outcome.emplace(std::move(*got));
        co_return Done{};
    };
    // Mutable, because the captured sender is moved out when it sends.
    auto second = [&, sender = std::move(b_sender)]() mutable -> asio::awaitable<std::optional<Done>> {
        auto outcome = co_await std::move(b);
        (void)std::move(sender).send(std::move(outcome));
        // This branch never yields Done, so B finishing first, even with an error, doesn't decide
        // the step.
        co_return std::nullopt;
    };
    std::vector<asio::awaitable<std::optional<Done>>> branches;
    branches.push_back(first());
    branches.push_back(second());
    (void)co_await core::select(std::move(branches));
    // The order of these checks fixes whose error is reported: A is examined completely before B.
    // An outcome that was never filled in gives the cancelled text.
    if (!a_outcome) co_return std::unexpected(gateway::GatewayError::cancelled().text());
    if (!*a_outcome) co_return std::unexpected(std::move(a_outcome->error()));
    if (!b_outcome) co_return std::unexpected(gateway::GatewayError::cancelled().text());
    if (!*b_outcome) co_return std::unexpected(std::move(b_outcome->error()));
    // The first star opens the optional, the second the expected; both were checked above.
    co_return std::pair<A, B>(std::move(**a_outcome), std::move(**b_outcome));
}

// A removal names the other machine by the daemon's own id, as in {"machine":"mach-b"}, with no
// address or token.
nlohmann::json machine_only(const Peer& peer) {
    nlohmann::json params = nlohmann::json::object();
    params["machine"] = peer.machine;
    return params;
}

// Gives an unusable answer the same text form as a gateway transport error: "transport error: bad
// collab.mint_token answer".
std::string bad_answer(std::string message) { return gateway::GatewayError::transport(std::move(message)).text(); }

} // namespace

std::expected<std::string, std::string> address_of(std::string_view pairing) {
    auto decoded = gw_protocol::pairing::decode(pairing);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // Set to an empty string and not reset, so the encoded pairing still has a token, but an empty
    // one. The machine's own token thus stays out of what the other machine receives; the minted
    // one travels separately in link_params.
    decoded->token = std::string();
    return gw_protocol::pairing::encode(*decoded);
}

nlohmann::json link_params(const Peer& peer, const std::string& token, bool automatic) {
    nlohmann::json params = nlohmann::json::object();
    // Left out entirely when false; the daemon never sees "auto":false.
    if (automatic) params["auto"] = true;
    params["machine"] = peer.machine;
    params["machine_name"] = peer.machine_name;
    params["pairing"] = peer.address;
    params["token"] = token;
    return params;
}

std::string describe(std::string_view host_id, const gateway::GatewayError& error) {
    // Only a daemon's own refusal gets the host id in front, as in "m2: denied". Other errors,
    // such as "not connected to host `x`", keep their own text.
    if (error.kind() == gateway::GatewayError::Kind::rpc) return std::string(host_id) + ": " + error.message();
    return error.text();
}

asio::awaitable<std::expected<Peer, std::string>> pairing_of(gateway::GatewayManager& manager, std::string host_id,
                                                           std::filesystem::path pairings_file) {
    // The raw answer: a repeated member is refused, which the decoded value cannot show.
    auto raw = co_await manager.request_inner(host_id, "collab.pairing", nlohmann::json::object(), std::nullopt,
                                              gateway::RequestKind::foreground);
    auto answer = gateway::decoded(raw);
    // This return must stay ahead of the strict parse, which reads raw->text and so needs an
    // answer to be there.
    if (!answer) co_return std::unexpected(describe(host_id, answer.error()));
    namespace cj = core::json;
    // Parsed a second time only to find repeated members; the values are still read from the
    // decoded answer. {"machine":"b","machine":"c",...} fails here.
    auto strict = cj::parse(raw->text, cj::ParseOptions{cj::DuplicateKeys::refuse});
    if (!strict) co_return std::unexpected(bad_answer("bad collab.pairing answer: " + strict.error().text()));
    std::string machine, machine_name, pairing;
    // Extra members are ignored. An array of exactly three strings is accepted too, in the order
    // of this list.
    auto read = cj::read_record(*answer, "Pairing",
                                {cj::required("machine", machine), cj::required("machine_name", machine_name),
                                 cj::required("pairing", pairing)},
                                cj::UnknownKeys::ignore);
    if (!read) co_return std::unexpected(bad_answer("bad collab.pairing answer: " + read.error().text()));
    // A saved pairing replaces the reported one, but the reported member must still be present,
    // since the reader above requires it.
    if (auto saved = pairings::PairingStore(std::move(pairings_file)).get(host_id)) pairing = std::move(*saved);
    // A pairing that can't be decoded fails with the decoder's text alone, without a host id or
    // the transport prefix.
    auto address = address_of(pairing);
    if (!address) co_return std::unexpected(std::move(address.error()));
    co_return Peer{std::move(machine), std::move(machine_name), std::move(*address)};
}

// host_id is the machine that mints, other the one the token is meant for. The arguments are held
// by value, so they stay valid while the request is suspended.
asio::awaitable<std::expected<std::string, std::string>> mint(gateway::GatewayManager& manager, std::string host_id,
                                                            Peer other, bool automatic) {
    nlohmann::json params = nlohmann::json::object();
    if (automatic) params["auto"] = true;
    params["machine"] = other.machine;
    params["machine_name"] = other.machine_name;
    auto answer = co_await manager.request(host_id, "collab.mint_token", std::move(params));
    if (!answer) co_return std::unexpected(describe(host_id, answer.error()));
    // Other members are ignored, but a token of another type, as in {"token":5}, or an answer that
    // is no object falls through to the error.
    if (answer->is_object()) {
        auto token = answer->find("token");
        if (token != answer->end() && token->is_string()) co_return token->get<std::string>();
    }
    co_return std::unexpected(bad_answer("bad collab.mint_token answer"));
}

asio::awaitable<std::expected<void, std::string>> call(gateway::GatewayManager& manager, std::string host_id,
                                                     std::string method, nlohmann::json params) {
    // Success means that the daemon did not refuse: {} and null are equally good answers.
    auto answer = co_await manager.request(host_id, std::move(method), std::move(params));
    if (!answer) co_return std::unexpected(describe(host_id, answer.error()));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> collab_link(std::shared_ptr<gateway::GatewayManager> manager,
                                                            std::string host_a, std::string host_b, bool on,
                                                            bool automatic, std::filesystem::path pairings_file) {
    // Checked before any request goes out, on the host ids as given.
    if (host_a == host_b) co_return std::unexpected(std::string(k_same_machine));
    // The shared pointer is a parameter and so lives in the coroutine's frame, which keeps the
    // manager alive for this reference across every wait.
    auto& gw = *manager;
    // The steps' awaitables are named first: no temporaries inside the co_await expressions.
    auto identity_a = pairing_of(gw, host_a, pairings_file);
    auto identity_b = pairing_of(gw, host_b, pairings_file);
    auto peers = co_await side_by_side<Peer, Peer>(std::move(identity_a), std::move(identity_b));
    if (!peers) co_return std::unexpected(std::move(peers.error()));
    // These refer into peers, which must therefore outlive the stages below.
    const Peer& a = peers->first;
    const Peer& b = peers->second;
    // Calls that only need to succeed, as one step value each.
    auto done = [&](std::string host, std::string method, nlohmann::json params) -> asio::awaitable<Step<bool>> {
        auto r = co_await call(gw, std::move(host), std::move(method), std::move(params));
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return true;
    };
    if (on) {
        // Each machine mints for the other: A is given B's identity and the reverse.
        auto mint_a = mint(gw, host_a, b, automatic);
        auto mint_b = mint(gw, host_b, a, automatic);
        auto tokens = co_await side_by_side<std::string, std::string>(std::move(mint_a), std::move(mint_b));
        if (!tokens) co_return std::unexpected(std::move(tokens.error()));
        const std::string& minted_by_a = tokens->first;
        const std::string& minted_by_b = tokens->second;
        // The tokens cross over. A receives B's address with the token B minted, because B is the
        // machine A will have to reach with it.
        auto link_a = done(host_a, "collab.set_link", link_params(b, minted_by_b, automatic));
        auto link_b = done(host_b, "collab.set_link", link_params(a, minted_by_a, automatic));
        auto linked = co_await side_by_side<bool, bool>(std::move(link_a), std::move(link_b));
        if (!linked) co_return std::unexpected(std::move(linked.error()));
    } else {
        // The identities are needed here too, since the daemons know each other by machine id and
        // not by the host ids passed in.
        auto remove_a = done(host_a, "collab.remove_link", machine_only(b));
        auto remove_b = done(host_b, "collab.remove_link", machine_only(a));
        auto removed = co_await side_by_side<bool, bool>(std::move(remove_a), std::move(remove_b));
        if (!removed) co_return std::unexpected(std::move(removed.error()));
    }
    co_return std::expected<void, std::string>{};
}

namespace {

asio::awaitable<kestrafin::CommandOutcome> collab_link_command(kestrafin::CommandCall& command) {
    auto manager = command.state<gateway::GatewayManager>("manager");
    if (!manager) co_return std::unexpected(manager.error());
    auto host_a = command.arg<std::string>("hostA");
    if (!host_a) co_return std::unexpected(host_a.error());
    auto host_b = command.arg<std::string>("hostB");
    if (!host_b) co_return std::unexpected(host_b.error());
    auto on = command.arg<bool>("on");
    if (!on) co_return std::unexpected(on.error());
    // A missing or null "auto" counts as false, while hostA, hostB and on must be given.
    auto automatic = command.optional_arg<bool>("auto");
    if (!automatic) co_return std::unexpected(automatic.error());
    auto done = co_await collab_link(std::move(*manager), std::move(*host_a), std::move(*host_b), *on,
                                     automatic->value_or(false), pairings::PairingStore::in_data_dir().path());
    if (!done) co_return std::unexpected(kestrafin::reject_text(done.error()));
    co_return kestrafin::reply_null();
}

} // namespace

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    KF_TRY_VOID(registry.add_async(kestrafin::CommandId::collab_link, collab_link_command));
    return {};
}

} // namespace collab_link
