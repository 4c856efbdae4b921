// Localhost addresses between a machine and this computer. A preview page reaches a
// server on a machine through a local port forward; the agent on the machine knows the
// server by its own localhost address. `to_local` turns such an address into the local
// end of a forward (opening one when none exists), and `map_back` rewrites the local
// addresses in an answer to the machine's own before it goes back.
#pragma once

#include "preview/agent/answers.hpp"

#include "ports/forwards.hpp"
#include "url/url.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace preview::agent {

// One forward as the address rewriting sees it: the port this computer listens on and
// the port on the machine that it reaches.
struct PortPair {
    std::uint16_t local = 0;
    std::uint16_t remote = 0;
    bool operator==(const PortPair&) const = default;
};

// The program's forwards as the agent uses them; null where port forwarding is not
// available.
class ForwardsAccess {
public:
    virtual ~ForwardsAccess() = default;
    // The forwards in list order.
    virtual std::vector<ports::PortForward> list() = 0;
    virtual asio::awaitable<std::expected<ports::OpenedForward, ports::PortsError>> open(std::string host_id,
                                                                                       std::uint16_t remote,
                                                                                       std::uint16_t local,
                                                                                       bool fallback,
                                                                                       ports::ForwardTag tag) = 0;
};

// The managed `ports::Forwards` behind ForwardsAccess.
class ProgramForwards final : public ForwardsAccess {
public:
    explicit ProgramForwards(ports::Forwards& forwards) : m_forwards(forwards) {}
    std::vector<ports::PortForward> list() override;
    asio::awaitable<std::expected<ports::OpenedForward, ports::PortsError>> open(std::string host_id, std::uint16_t remote,
                                                                               std::uint16_t local, bool fallback,
                                                                               ports::ForwardTag tag) override;

private:
    ports::Forwards& m_forwards;
};

inline constexpr std::string_view no_forwarding_text = "port forwarding isn't available";

// The (local, remote) pairs of the machine's forwards in list order, leaving out those
// whose two ports are equal; none for "local" (this computer) or without forwards.
[[nodiscard]] std::vector<PortPair> forwards_of(ForwardsAccess* forwards, std::string_view host_id);

// Rewrites every "<host>:<local>" of the pairs to "<host>:<remote>" in the strings of
// `value` (member names kept), for the hosts "localhost", "127.0.0.1" and "[::1]". One
// pass from left to right over each original text: an occurrence counts only when no
// letter, digit, "-" or "." stands right before the host and no digit right after the
// port; the first pair in list order, then the first host form, wins; replaced text is
// not looked at again.
[[nodiscard]] nlohmann::json map_back(nlohmann::json value, std::span<const PortPair> pairs);
[[nodiscard]] std::string map_back_text(std::string_view text, std::span<const PortPair> pairs);

// The address to open in the preview for an address of machine `host_id`: unchanged for
// "local", for an address without a host and for hosts that are not loopback; else the
// same address at the local port of the machine's first forward to its port (the
// scheme's default when none is written, 80 when the scheme has none), opening a
// forward tagged "manual" (preferring the same local port, a following one allowed) when
// there is none. Fails with -32000 `no_forwarding_text` when `forwards` is null and
// "Couldn't reach localhost:<port> on the agent's machine: <error>" when the forward
// cannot be opened.
[[nodiscard]] asio::awaitable<std::expected<url::Url, RpcFailure>> to_local(ForwardsAccess* forwards,
                                                                            std::string host_id, url::Url address);

// `address` with its port replaced (left out when it is the scheme's default).
[[nodiscard]] url::Url with_port(const url::Url& address, std::uint16_t port);

} // namespace preview::agent
