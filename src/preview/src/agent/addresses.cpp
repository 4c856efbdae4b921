// Forwarded localhost addresses, both ways.
#include "preview/agent/addresses.hpp"

#include "gw_protocol/browser.hpp"

#include <fmt/format.h>

#include <array>

namespace preview::agent {

// Translates loopback addresses between an agent's machine and this one, where a forwarded port
// may have another number. to_local() finds or opens a forward and returns the address with its
// local port. In the other direction, forwards_of() collects the port pairs and map_back() puts
// the remote ports back into text and JSON. The host id "local" needs no translation.
// ProgramForwards passes list and open on to m_forwards.
std::vector<ports::PortForward> ProgramForwards::list() { return m_forwards.list().forwards; }

asio::awaitable<std::expected<ports::OpenedForward, ports::PortsError>> ProgramForwards::open(
    std::string host_id, std::uint16_t remote, std::uint16_t local, bool fallback, ports::ForwardTag tag) {
    co_return co_await m_forwards.open(std::move(host_id), remote, local, fallback, std::move(tag));
}

std::vector<PortPair> forwards_of(ForwardsAccess* forwards, std::string_view host_id) {
    std::vector<PortPair> out;
    if (host_id == "local" || !forwards) return out;
    for (const ports::PortForward& f : forwards->list()) {
        // Pairs with equal ports are left out, since replacing them would change nothing.
        if (f.host_id == host_id && f.local != f.remote) out.push_back({f.local, f.remote});
    }
    return out;
}

namespace {

constexpr std::array<std::string_view, 3> k_hosts{"localhost", "127.0.0.1", "[::1]"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool joins_host(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

} // namespace

// Makes one pass from left to right and does not scan its own output again, so with the pairs 3000
// to 4000 and 4000 to 3000 no port is mapped twice.
std::string map_back_text(std::string_view text, std::span<const PortPair> pairs) {
    if (pairs.empty()) return std::string(text);
    std::vector<std::string> locals;
    locals.reserve(pairs.size());
    for (const PortPair& p : pairs) locals.push_back(std::to_string(p.local));
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        // A host must not continue a longer name, so "mylocalhost:3000" stays as it is.
        if (i == 0 || !joins_host(text[i - 1])) {
            for (std::size_t p = 0; p < pairs.size() && !replaced; ++p) {
                for (std::string_view host : k_hosts) {
                    const std::size_t len = host.size() + 1 + locals[p].size();
                    if (text.size() - i < len) continue;
                    std::string_view at = text.substr(i, len);
                    if (!at.starts_with(host) || at[host.size()] != ':' || at.substr(host.size() + 1) != locals[p]) continue;
                    // Without this, local port 3000 would match the start of "localhost:30001".
                    if (i + len < text.size() && is_digit(text[i + len])) continue;
                    out += host;
                    out += ':';
                    out += std::to_string(pairs[p].remote);
                    i += len;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

nlohmann::json map_back(nlohmann::json value, std::span<const PortPair> pairs) {
    if (pairs.empty()) return value;
    if (value.is_string()) return map_back_text(value.get_ref<const std::string&>(), pairs);
    if (value.is_array() || value.is_object()) {
        // Only values are rewritten; the keys of an object stay unchanged.
        for (auto& member : value) member = map_back(std::move(member), pairs);
    }
    return value;
}

url::Url with_port(const url::Url& address, std::uint16_t port) {
    std::string text = address.scheme() + "://";
    if (!address.username().empty() || !address.password().empty()) {
        text += address.username();
        if (!address.password().empty()) text += ":" + address.password();
        text += "@";
    }
    text += address.host().value_or("");
    // The scheme's default port is left out, so http on port 80 gets no suffix.
    if (url::Url::default_port(address.scheme()) != port) text += ":" + std::to_string(port);
    text += address.path();
    if (address.query()) text += "?" + *address.query();
    if (address.fragment()) text += "#" + *address.fragment();
    auto parsed = url::Url::parse(text);
    // Falls back to the address unchanged if the rebuilt text does not parse.
    return parsed ? std::move(*parsed) : address;
}

asio::awaitable<std::expected<url::Url, RpcFailure>> to_local(ForwardsAccess* forwards, std::string host_id,
                                                              url::Url address) {
    auto host = address.host();
    if (host_id == "local" || !host || !gw_protocol::browser::is_loopback_host(*host)) co_return address;
    const std::uint16_t port = address.port_or_known_default().value_or(80);
    if (!forwards) co_return std::unexpected(failed(std::string(no_forwarding_text)));
    // An existing forward is reused before a new one is opened.
    for (const ports::PortForward& f : forwards->list()) {
        if (f.host_id == host_id && f.remote == port) co_return with_port(address, f.local);
    }
    ports::ForwardTag tag{"manual", std::nullopt, std::nullopt};
    // Asks for the same port number on this side with fallback on. The port obtained may differ,
    // so the result is built from opened->local.
    auto opened = co_await forwards->open(host_id, port, port, true, std::move(tag));
    if (!opened) {
        co_return std::unexpected(
            failed(fmt::format("Couldn't reach localhost:{} on the agent's machine: {}", port, opened.error().text())));
    }
    co_return with_port(address, opened->local);
}

} // namespace preview::agent
