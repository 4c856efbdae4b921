// Linking a machine's gateway daemon to the signed-in account: the daemon's account state
// ("account.status"), its label ("hello"), the handshake that starts a link, approves its
// user code on the site and watches the daemon until it confirms, and the one failure
// type of all of it. Every daemon call goes through the GatewayManager's native road,
// without page or cancellation lease.
#pragma once

#include "machines/refresh.hpp"

#include <account/account_manager.hpp>
#include <core/json_read.hpp>
#include <gateway/error.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {
class GatewayManager;
}

namespace machines {

inline constexpr std::string_view too_old_text =
    "This machine's gateway is too old to link to an account; update it first";
inline constexpr std::string_view link_ended_text = "the gateway ended the link";
inline constexpr std::string_view not_confirmed_text =
    "The gateway did not confirm the link within 30 s; it will finish linking on its own if the site approved it";

// The failure of a link: the gateway is too old for the account methods, can never be
// linked to this account as things stand, or failed this time (retried later).
class LinkError {
public:
    enum class Kind : std::uint8_t { too_old, not_possible, failed };

    static LinkError too_old() { return LinkError(Kind::too_old, {}); }
    static LinkError not_possible(std::string text) { return LinkError(Kind::not_possible, std::move(text)); }
    static LinkError failed(std::string text) { return LinkError(Kind::failed, std::move(text)); }

    Kind kind() const { return m_kind; }
    // The too-old text, or the carried text.
    std::string message() const;

    bool operator==(const LinkError&) const = default;

private:
    LinkError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

// A link that holds: `created` when this attempt made it, clear when it already was.
struct Linked {
    bool created = false;
    bool operator==(const Linked&) const = default;
};

using LinkOutcome = std::expected<Linked, LinkError>;

// The daemon's account state, from "account.status".
struct GatewayAccount {
    bool linked = false;
    std::vector<GatewayAccountUser> users;
    std::optional<std::string> site_origin;
    std::optional<core::json::Value> pending;  // its content is never looked at
    std::optional<std::string> last_error;
    bool operator==(const GatewayAccount&) const = default;

    // "linked" and one of "users" has this id.
    bool linked_to(std::string_view user_id) const;
};

// The answer of "account.link_start".
struct LinkStarted {
    std::string user_code;
    bool operator==(const LinkStarted&) const = default;
};

// "linked" required; "users" (default empty), "site_origin", "pending" (null: none) and
// "last_error" optional; unknown keys ignored; the positional form may leave off trailing
// fields but not add more.
core::json::Result<GatewayAccount> read_json(const core::json::Value& value, core::json::Tag<GatewayAccount>);
core::json::Result<LinkStarted> read_json(const core::json::Value& value, core::json::Tag<LinkStarted>);

// A daemon's answer text as the record; a key given twice anywhere is malformed.
[[nodiscard]] core::json::Result<GatewayAccount> parse_gateway_account(std::string_view text);
[[nodiscard]] core::json::Result<LinkStarted> parse_link_started(std::string_view text);

// `machines::gateway_failure`: -32601 and the version gate's refusal are TooOld; another
// daemon error is Failed with its message alone; every other kind Failed with its text.
LinkError gateway_failure(const gateway::GatewayError& error);

// The label a "hello" result gives: its "host" string trimmed of Unicode white space, one
// trailing ".local" dropped; none when that is empty or "unknown", or there is no such
// string.
std::optional<std::string> label_of_hello(const core::json::Value& result);

// `machines::gateway_account`: "account.status" with {} read as GatewayAccount; a reply
// that does not read is Failed "bad account.status answer: <reader's text>".
asio::awaitable<std::expected<GatewayAccount, LinkError>> gateway_account(gateway::GatewayManager& gateways,
                                                                          std::string host_id);

// `machines::host_label`: "hello" with {}; none when the call fails.
asio::awaitable<std::optional<std::string>> host_label(gateway::GatewayManager& gateways, std::string host_id);

// `machines::link_host`: the handshake. Already linked to the session's user: Linked
// (clear) at once. A gateway of another site: NotPossible naming both hosts. Otherwise
// "account.link_start" (with the label when there is one), the approval of its user code,
// then a check of "account.status" every `link_poll` until it reports the link, gives it
// up, or the first check that ends at or past `link_confirm` after the approval.
asio::awaitable<LinkOutcome> link_host(gateway::GatewayManager& gateways, const account::AccountManager& account,
                                       account::BearerCredentials credentials, std::string host_id,
                                       Timing timing = {});

} // namespace machines
