// MachineBook's three questions, and the helpers on machine ids and site origins.
#include "machines/book.hpp"

#include "backend/backend.hpp"
#include "gateway/target.hpp"
#include "hosts/data_dir.hpp"
#include "log_target.hpp"

#include <core/log.hpp>

#include <algorithm>

namespace machines {
namespace {

// A pairing string's peer-to-peer target: the decoder's and endpoint check's texts
// unchanged on failure.
std::expected<Reach, std::string> reach_of_pairing(std::string_view text) {
    auto target = gateway::parse_pairing(text);
    if (!target) return std::unexpected(std::move(target).error());
    return Reach{std::move(target->relays), std::move(target->token), target->endpoint};
}

// Texts that do not parse are dropped without a log line, so the result can be shorter than the
// input or empty; reach depends on that emptiness to choose its fallback.
std::vector<url::Url> parse_relays(const std::vector<std::string>& texts) {
    std::vector<url::Url> out;
    for (const std::string& text : texts) {
        if (auto parsed = url::Url::parse(text)) out.push_back(std::move(*parsed));
    }
    return out;
}

// Removes as many slashes as there are, so "x//" becomes "x" and "/" becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

} // namespace

core::json::Result<NetMachine> read_json(const core::json::Value& value, core::json::Tag<NetMachine>) {
    NetMachine m;
    auto read = core::json::read_record(value, "NetMachine",
                                        {core::json::required("host_id", m.host_id), core::json::required("name", m.name)},
                                        core::json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return m;
}

MachineBook::MachineBook(pairings::PairingStore pairings, MachineCache cache, std::string site_origin,
                         std::vector<std::string> default_relays)
    : m_pairings(std::move(pairings)), m_cache(std::move(cache)), m_site_origin(std::move(site_origin)),
      m_default_relays(std::move(default_relays)) {}

// Reads the data directory and the backend configuration anew on each call, so a book reflects the
// settings at the moment it was made.
MachineBook MachineBook::make_default() {
    const std::filesystem::path dir = hosts::client_data_dir();
    backend::BackendConfig config = backend::config();
    return MachineBook(pairings::PairingStore(dir / pairings::file_name), MachineCache(dir / cache_file_name),
                       config.site_origin.value, backend::split_list(config.relay_url.value));
}

// Has three outcomes: a Reach, an empty optional when neither source knows the host, and an error
// when a source knows it but the entry can't be used. Callers treat the last two differently, so
// keep them apart.
std::expected<std::optional<Reach>, std::string> MachineBook::reach(std::string_view host_id) const {
    if (auto saved = m_pairings.get(host_id)) {
        // A saved pairing wins over the account's list, and a broken one is an error rather than a
        // reason to fall back to that list.
        auto target = reach_of_pairing(*saved);
        if (!target) return std::unexpected(std::move(target).error());
        return std::optional<Reach>(std::move(*target));
    }
    auto cache = m_cache.load_for_site(m_site_origin);
    if (!cache) return std::optional<Reach>{};
    // Points into cache->machines, so it is valid only while cache lives and stays unmodified.
    const AccountMachine* machine = nullptr;
    for (const AccountMachine& m : cache->machines) {
        if (m.host_id == host_id) {
            machine = &m;
            break;
        }
    }
    if (!machine) return std::optional<Reach>{};
    auto key = gw_protocol::parse_endpoint_key(machine->id);
    if (!key) return std::unexpected("the account lists a machine with a bad id: " + key.error());
    std::vector<url::Url> relays = parse_relays(machine->relays);
    // The defaults step in only when none of the machine's own relays parsed. With one good and
    // one bad entry, the good one is used alone.
    if (relays.empty()) relays = parse_relays(m_default_relays);
    if (relays.empty()) return std::unexpected(machine->label + " has reported no relay to reach it by");
    // The missing token is what marks an account machine for gw_connect_p2p and is_account_target.
    return std::optional<Reach>(Reach{std::move(relays), std::nullopt, *key});
}

// Answers with text where reach answers with a decoded target. Errors are logged and become none,
// so a caller can't tell an unusable machine from an unknown one.
std::optional<std::string> MachineBook::pairing(std::string_view host_id) const {
    // Returned as stored, without decoding, so a malformed pairing is not noticed here although
    // reach would refuse it.
    if (auto saved = m_pairings.get(host_id)) return saved;
    auto reached = reach(host_id);
    if (!reached) {
        core::log::warn(log_target, "account machine can't be dialled",
                        {{"host_id", std::string(host_id)}, {"error", reached.error()}});
        return std::nullopt;
    }
    if (!*reached) return std::nullopt;
    // An account machine has no stored text, so one is composed from its key and the relays reach
    // settled on, defaults included.
    return gateway::account_pairing((*reached)->key, (*reached)->relays);
}

// Saved pairings come first, then listed machines not already present, in the cache's order. A
// machine that is both paired and listed appears once.
std::vector<std::string> MachineBook::host_ids() const {
    std::vector<std::string> ids;
    for (auto& [id, pairing] : m_pairings.load()) ids.push_back(id);
    if (auto cache = m_cache.load_for_site(m_site_origin)) {
        for (const AccountMachine& m : cache->machines) {
            if (std::find(ids.begin(), ids.end(), m.host_id) == ids.end()) ids.push_back(m.host_id);
        }
    }
    return ids;
}

// Apart from trailing slashes the comparison is byte for byte, so a difference in letter case
// makes two origins differ.
bool same_origin(std::string_view a, std::string_view b) {
    return without_trailing_slashes(a) == without_trailing_slashes(b);
}

// Gives a short name for messages: "p2p:ab12cd34ef" loses its prefix and is cut to "ab12cd34",
// while an id of eight bytes or fewer is kept whole.
std::string describe_host(std::string_view host_id) {
    if (host_id == "local") return "This machine";
    constexpr std::string_view prefix = "p2p:";
    while (host_id.starts_with(prefix)) host_id.remove_prefix(prefix.size());
    constexpr std::size_t shown = 8;
    // Also guarantees that index 8, read next, exists.
    if (host_id.size() <= shown) return std::string(host_id);
    // A continuation byte at the cut means the cut would split a character.
    if ((static_cast<unsigned char>(host_id[shown]) & 0xC0) == 0x80) return std::string(host_id);
    return std::string(host_id.substr(0, shown));
}

std::vector<gw_net::forward::Host> with_pairings(const std::vector<NetMachine>& machines) {
    return with_pairings(machines, MachineBook::make_default(), ssh_hosts::SshHostStore::in_data_dir());
}

// Keeps the order of the input. The result may be shorter, so match entries by host id and not by
// position.
std::vector<gw_net::forward::Host> with_pairings(const std::vector<NetMachine>& machines, const MachineBook& book,
                                                 const ssh_hosts::SshHostStore& ssh_hosts) {
    std::vector<gw_net::forward::Host> out;
    for (const NetMachine& machine : machines) {
        auto pairing = book.pairing(machine.host_id);
        auto ssh = ssh_hosts.get(machine.host_id);
        // An SSH entry alone does not keep a machine in: without a pairing it is left out, and the
        // rest go on.
        if (!pairing) {
            core::log::warn(log_target, "no pairing or account machine for a named machine; leaving it out",
                            {{"host_id", machine.host_id}});
            continue;
        }
        out.push_back(gw_net::forward::Host{machine.host_id, machine.name, std::move(*pairing), std::move(ssh)});
    }
    return out;
}

} // namespace machines
