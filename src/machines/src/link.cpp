// The link handshake with a machine's daemon and the readers of its answers.
#include "machines/link.hpp"

#include "machines/book.hpp"

#include "util/text.hpp"
#include "log_target.hpp"

#include <backend/backend.hpp>
#include <core/log.hpp>
#include <core/waits.hpp>
#include <gateway/gateway_manager.hpp>

namespace machines {
namespace {

namespace json = core::json;

// One native request whose raw result is parsed strictly (a key given twice refused),
// which the decoded road of GatewayManager::request cannot tell.
asio::awaitable<std::expected<std::string, gateway::GatewayError>> ask_raw(gateway::GatewayManager& gateways,
                                                                          std::string host_id, std::string method,
                                                                          nlohmann::json params) {
    auto answer = co_await gateways.request_inner(std::move(host_id), std::move(method), std::move(params),
                                                  std::nullopt, gateway::RequestKind::foreground);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    co_return std::move(answer->text);
}

// Refuses duplicate keys while parsing, before the typed reader runs, because a decoded value no
// longer shows them.
template <class T>
json::Result<T> parse_strict(std::string_view text) {
    auto value = json::parse(text, {.duplicate_keys = json::DuplicateKeys::refuse});
    if (!value) return std::unexpected(std::move(value).error());
    return json::read<T>(*value);
}

} // namespace

// The too_old kind has one fixed text; the other kinds carry their own.
std::string LinkError::message() const {
    if (m_kind == Kind::too_old) return std::string(too_old_text);
    return m_text;
}

// Being linked is not enough: a gateway linked to other users gives false, and link_host then goes
// on to add this one.
bool GatewayAccount::linked_to(std::string_view user_id) const {
    if (!linked) return false;
    for (const auto& user : users)
        if (user.id == user_id) return true;
    return false;
}

// Only linked is required. An answer without users gets an empty list through the default, and
// linked_to is then false even if linked is true.
json::Result<GatewayAccount> read_json(const json::Value& value, json::Tag<GatewayAccount>) {
    GatewayAccount a;
    auto read = json::read_record(
        value, "GatewayAccount",
        {json::required("linked", a.linked),
         json::defaulted("users", a.users, [](const json::Value& v) { return read_gateway_account_users(v); }),
         json::optional("site_origin", a.site_origin), json::optional("pending", a.pending),
         json::optional("last_error", a.last_error)},
        json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return a;
}

json::Result<LinkStarted> read_json(const json::Value& value, json::Tag<LinkStarted>) {
    LinkStarted s;
    auto read = json::read_record(value, "LinkStarted", {json::required("user_code", s.user_code)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return s;
}

json::Result<GatewayAccount> parse_gateway_account(std::string_view text) { return parse_strict<GatewayAccount>(text); }
json::Result<LinkStarted> parse_link_started(std::string_view text) { return parse_strict<LinkStarted>(text); }

// Separates gateways that lack the account methods from other failures. The difference has
// effects: too_old settles an automatic attempt for good and ends the wait in link_host, while
// failed can be retried.
LinkError gateway_failure(const gateway::GatewayError& error) {
    using Kind = gateway::GatewayError::Kind;
    switch (error.kind()) {
    case Kind::rpc:
        // -32601 is JSON-RPC's code for a method that was not found.
        if (error.code() == -32601) return LinkError::too_old();
        return LinkError::failed(error.message());
    case Kind::incompatible:
        return LinkError::too_old();
    default:
        return LinkError::failed(error.text());
    }
}

// Turns a host name into a label: " studio.local " becomes "studio". A missing or non-string host,
// the bare suffix ".local" and the word "unknown" all give none.
std::optional<std::string> label_of_hello(const json::Value& result) {
    if (!result.is_object()) return std::nullopt;
    auto it = result.find("host");
    if (it == result.end() || !it->is_string()) return std::nullopt;
    std::string_view host = util::trim_white_space(it->get_ref<const std::string&>());
    constexpr std::string_view suffix = ".local";
    // Removed once, so "a.local.local" keeps its inner suffix.
    if (host.ends_with(suffix)) host.remove_suffix(suffix.size());
    if (host.empty() || host == "unknown") return std::nullopt;
    return std::string(host);
}

asio::awaitable<std::expected<GatewayAccount, LinkError>> gateway_account(gateway::GatewayManager& gateways,
                                                                          std::string host_id) {
    auto answer = co_await ask_raw(gateways, std::move(host_id), "account.status", nlohmann::json::object());
    if (!answer) co_return std::unexpected(gateway_failure(answer.error()));
    auto account = parse_gateway_account(*answer);
    // A malformed answer is a failed kind, not too_old, since the method plainly exists.
    if (!account) co_return std::unexpected(LinkError::failed("bad account.status answer: " + account.error().text()));
    co_return std::move(*account);
}

// The label is optional, so any failure here becomes none and does not stop the link.
asio::awaitable<std::optional<std::string>> host_label(gateway::GatewayManager& gateways, std::string host_id) {
    std::string method = "hello";
    nlohmann::json params = nlohmann::json::object();
    auto hello = co_await gateways.request(std::move(host_id), std::move(method), std::move(params));
    if (!hello) co_return std::nullopt;
    co_return label_of_hello(*hello);
}

// Runs the handshake in order: read the status, start a link to obtain a code, approve that code
// through the account, then poll the gateway until it reports the user. Linked carries true only
// when this call made the link. The manager and account references must outlive the whole wait.
asio::awaitable<LinkOutcome> link_host(gateway::GatewayManager& gateways, const account::AccountManager& account,
                                       account::BearerCredentials credentials, std::string host_id, Timing timing) {
    auto state = co_await gateway_account(gateways, host_id);
    if (!state) co_return std::unexpected(std::move(state).error());
    // Tested before the origins, so an existing link for this user counts whatever site the
    // gateway names.
    if (state->linked_to(credentials.user_id)) co_return Linked{false};
    // A gateway that reports no origin passes this test and the link is tried. Two known,
    // differing origins end it before a code is requested.
    if (state->site_origin && !same_origin(*state->site_origin, credentials.site_origin)) {
        co_return std::unexpected(LinkError::not_possible("This machine's gateway uses " +
                                                          backend::host_of(*state->site_origin) + ", and this app " +
                                                          backend::host_of(credentials.site_origin) + "; they can't link"));
    }

    auto label = co_await host_label(gateways, host_id);
    nlohmann::json params = nlohmann::json::object();
    // Left out when unknown, rather than sent as null or as an empty text.
    if (label) params["label"] = *label;
    auto started = co_await ask_raw(gateways, host_id, "account.link_start", std::move(params));
    if (!started) co_return std::unexpected(gateway_failure(started.error()));
    auto code = parse_link_started(*started);
    if (!code) co_return std::unexpected(LinkError::failed("bad account.link_start answer: " + code.error().text()));

    // Needs the code from the gateway's answer, so it can't run earlier. The credentials are not
    // moved, because the loop below still compares user_id.
    auto approved = co_await approve(account, credentials, std::move(code->user_code));
    if (!approved) co_return std::unexpected(LinkError::failed(std::move(approved).error()));

    // The clock starts after the approval, so time spent on the earlier requests does not shorten
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + timing.link_confirm;
    for (;;) {
        // Sleeps before the first check as well, giving the gateway one poll interval to learn of
        // the approval.
        co_await core::sleep_for(timing.link_poll);
        auto now_state = co_await gateway_account(gateways, host_id);
        if (now_state) {
            if (now_state->linked_to(credentials.user_id)) co_return Linked{true};
            // Neither linked nor pending means the gateway has given up, so waiting longer is
            // pointless; its last_error is used when it gives one.
            if (!now_state->pending) {
                co_return std::unexpected(
                    LinkError::failed(now_state->last_error.value_or(std::string(link_ended_text))));
            }
        } else if (now_state.error().kind() == LinkError::Kind::too_old) {
            // This can't change by polling again, so it ends the wait at once.
            co_return std::unexpected(LinkError::too_old());
        } else {
            // Other errors are taken as passing, for instance a dropped connection, and the loop
            // goes on until the deadline.
            core::log::debug(log_target, "account link: status check failed",
                             {{"host_id", host_id}, {"error", now_state.error().message()}});
        }
        // Tested after a check, so at least one status request is made and the wait can overrun.
        // With link_confirm at 10 s, link_poll at 3 s and instant answers, the checks fall at 3,
        // 6, 9 and 12 s, and the last one gives up.
        if (std::chrono::steady_clock::now() >= deadline)
            co_return std::unexpected(LinkError::failed(std::string(not_confirmed_text)));
    }
}

} // namespace machines
