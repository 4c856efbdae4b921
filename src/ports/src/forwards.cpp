// Forwards over the loopback forwarder: the lazily made forwarder, tags and listings.
#include "ports/forwards.hpp"

#include <gateway/target.hpp>
#include <relay/relay.hpp>
#include <replies/error_json.hpp>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace ports {

using gw_net::forward::Forwarder;
using gw_net::forward::Host;

nlohmann::json PortsError::to_json() const { return kestrafin::error_objects::ports_failure(message, busy); }

nlohmann::ordered_json ForwardTag::json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["origin"] = origin;
    value["session_id"] = session_id ? nlohmann::ordered_json(*session_id) : nlohmann::ordered_json(nullptr);
    value["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
    return value;
}

core::json::Result<ForwardTag> read_json(const core::json::Value& value, core::json::Tag<ForwardTag>) {
    namespace j = core::json;
    ForwardTag tag;
    // In the array form every position must be there, null included.
    const j::Presence rest = value.is_array() ? j::Presence::required : j::Presence::optional;
    auto read_session = [](const j::Value& v) { return j::read<std::optional<std::string>>(v); };
    auto read_pid = [](const j::Value& v) { return j::read<std::optional<std::int32_t>>(v); };
    const j::Field fields[] = {
        j::required("origin", tag.origin),
        {"session_id", rest, j::detail::store(tag.session_id, read_session)},
        {"pid", rest, j::detail::store(tag.pid, read_pid)},
    };
    auto read = j::read_record(value, "ForwardTag", fields, j::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return tag;
}

nlohmann::ordered_json PortForward::json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["id"] = id;
    value["host_id"] = host_id;
    value["remote"] = remote;
    value["local"] = local;
    value["connections"] = connections;
    value["bytes_up"] = bytes_up;
    value["bytes_down"] = bytes_down;
    value["last_error"] = last_error ? nlohmann::ordered_json(*last_error) : nlohmann::ordered_json(nullptr);
    value["tag"] = tag.json();
    return value;
}

nlohmann::ordered_json PortsList::json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["rev"] = rev;
    value["forwards"] = nlohmann::ordered_json::array();
    for (const auto& forward : forwards) value["forwards"].push_back(forward.json());
    return value;
}

nlohmann::ordered_json OpenedForward::json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["id"] = id;
    value["local"] = local;
    value["rev"] = rev;
    return value;
}

void write_json(core::json::Writer& writer, const PortForward& value) {
    writer.value(value.json(), core::json::KeyOrder::declared);
}
void write_json(core::json::Writer& writer, const PortsList& value) {
    writer.value(value.json(), core::json::KeyOrder::declared);
}
void write_json(core::json::Writer& writer, const OpenedForward& value) {
    writer.value(value.json(), core::json::KeyOrder::declared);
}

asio::awaitable<std::expected<Forwarder, std::string>> create_forwarder(std::vector<url::Url> relays,
                                                                        gw_net::forward::Timing timing) {
    // The program's own endpoint, bound on first use with these relays; peer-to-peer
    // machines are reached over a pool around it, so their connections leave through the
    // program's one endpoint. Its failure is this call's failure.
    auto endpoint = co_await relay::endpoint(relays);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    co_return Forwarder::create_from({}, std::move(*endpoint), std::move(timing));
}

Forwards::Forwards() : Forwards(nullptr) {}

Forwards::Forwards(ForwarderMaker maker) : m_maker(std::move(maker)) {
    if (!m_maker) m_maker = [](std::vector<url::Url> relays) { return create_forwarder(std::move(relays)); };
}

std::optional<Forwarder> Forwards::existing() const {
    std::lock_guard lock(m_cell_mutex);
    return m_forwarder;
}

void Forwards::set_machines(std::vector<Host> machines) {
    std::lock_guard lock(m_machines_mutex);
    m_machines = std::move(machines);
    auto forwarder = existing();
    if (!forwarder) return;
    forwarder->set_machines(m_machines);
    // The forwarder only swaps its table; a forward to a machine that left the list would
    // stay listed and fail each connection, so it is closed here. Its tag stays, as for
    // every forward the forwarder ends by itself (it is never listed again).
    auto listed = [&](const std::string& host_id) {
        return std::any_of(m_machines.begin(), m_machines.end(), [&](const Host& h) { return h.host_id == host_id; });
    };
    for (const auto& info : forwarder->list_rev().second) {
        if (!listed(info.host_id)) forwarder->close(info.id);
    }
}

std::optional<std::string> Forwards::refusal(const std::string& host_id) {
    std::lock_guard lock(m_machines_mutex);
    auto it = std::find_if(m_machines.begin(), m_machines.end(), [&](const Host& h) { return h.host_id == host_id; });
    if (it == m_machines.end() || it->ssh) return std::nullopt;
    return relay::pairing_refusal(it->pairing);
}

asio::awaitable<std::expected<Forwarder, PortsError>> Forwards::forwarder() {
    if (auto made = existing()) co_return std::move(*made);
    auto locking = m_init.lock();
    auto guard = co_await std::move(locking);
    if (!guard) throw asio::system_error(asio::error::operation_aborted);
    if (auto made = existing()) co_return std::move(*made);

    std::vector<Host> machines;
    {
        std::lock_guard lock(m_machines_mutex);
        machines = m_machines;
    }
    std::vector<url::Url> relays;
    for (const Host& host : machines) {
        auto pairing = gateway::parse_pairing(host.pairing);
        if (!pairing) continue;
        for (const url::Url& relay : pairing->relays) {
            if (std::find(relays.begin(), relays.end(), relay) == relays.end()) relays.push_back(relay);
        }
    }
    auto making = m_maker(std::move(relays));
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(PortsError{std::move(made.error()), false});
    {
        // The list is handed over before the forwarder is published, under the machines
        // lock: an open that finds the forwarder finds its machines, and a list handed in
        // meanwhile is the one it gets.
        std::lock_guard lock(m_machines_mutex);
        made->set_machines(m_machines);
        std::lock_guard cell(m_cell_mutex);
        m_forwarder = *made;
    }
    m_created.notify_waiters();
    co_return std::move(*made);
}

asio::awaitable<std::expected<OpenedForward, PortsError>> Forwards::open(std::string host_id, std::uint16_t remote,
                                                                        std::uint16_t local, bool fallback,
                                                                        ForwardTag tag) {
    // Port 0 would have the system choose a different port for each loopback listener
    // while the answer said 0: nobody could reach the forward.
    if (local == 0)
        co_return std::unexpected(PortsError{"localhost:0 can't be forwarded; choose a port from 1 to 65535", false});
    if (auto refused = refusal(host_id)) co_return std::unexpected(PortsError{std::move(*refused), false});
    auto getting = forwarder();
    auto forwarder = co_await std::move(getting);
    if (!forwarder) co_return std::unexpected(std::move(forwarder.error()));
    auto opening = forwarder->open_port(host_id, remote, local, fallback);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(PortsError{std::move(opened.error().message), opened.error().in_use});
    {
        std::lock_guard lock(m_tags_mutex);
        m_tags.insert_or_assign(opened->id, std::move(tag));
    }
    co_return OpenedForward{opened->id, opened->local, opened->rev};
}

void Forwards::tag(const std::string& id, ForwardTag tag) {
    std::lock_guard lock(m_tags_mutex);
    auto it = m_tags.find(id);
    if (it != m_tags.end()) it->second = std::move(tag);
}

PortsList Forwards::list() {
    auto forwarder = existing();
    if (!forwarder) return {};
    auto [rev, infos] = forwarder->list_rev();
    PortsList out{rev, {}};
    std::lock_guard lock(m_tags_mutex);
    for (auto& info : infos) {
        PortForward forward{info.id, info.host_id, info.remote, info.local, info.active, info.bytes_up, info.bytes_down,
                            std::move(info.last_error), {}};
        if (forward.last_error) {
            if (auto refused = refusal(forward.host_id)) forward.last_error = std::move(*refused);
        }
        if (auto it = m_tags.find(forward.id); it != m_tags.end()) forward.tag = it->second;
        out.forwards.push_back(std::move(forward));
    }
    return out;
}

void Forwards::close(const std::string& id) {
    if (auto forwarder = existing()) forwarder->close(id);
    std::lock_guard lock(m_tags_mutex);
    m_tags.erase(id);
}

asio::awaitable<void> Forwards::changed(std::uint64_t since) {
    // Taken before looking, so that a creation right after the look still wakes us.
    const std::uint64_t generation = m_created.generation();
    if (auto forwarder = existing()) {
        co_await forwarder->changed(since);
        co_return;
    }
    auto waiting = m_created.notified_since(generation);
    auto woken = co_await std::move(waiting);
    if (!woken) throw asio::system_error(asio::error::operation_aborted);
}

} // namespace ports
