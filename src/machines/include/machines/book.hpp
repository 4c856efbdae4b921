// The machine book: how to reach a machine peer to peer, which pairing string stands for
// it and which machine ids exist, merged from the saved pairings ("pairings.json") and
// the account's machines as last cached ("account_machines.json"), with the configured
// relays for account machines that report none. A saved pairing always wins over an
// account machine of the same id. The book keeps nothing between calls: every operation
// reads the files at that moment. Also the small helpers around machine ids and origins.
#pragma once

#include "machines/cache.hpp"

#include "gw_net/forward_host.hpp"
#include "gw_protocol/endpoint_key.hpp"
#include "pairings/pairing_store.hpp"
#include "ssh_hosts/ssh_host_store.hpp"

#include <core/json_read.hpp>
#include <url/url.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machines {

// How to dial one machine peer to peer.
struct Reach {
    std::vector<url::Url> relays;      // never empty, in the order given
    std::optional<std::string> token;  // a saved pairing's token; never for an account machine
    gw_protocol::EndpointKey key{};
    bool operator==(const Reach&) const = default;
};

// A machine named by the page: {"host_id", "name"} or the array of the two.
struct NetMachine {
    std::string host_id;
    std::string name;
    bool operator==(const NetMachine&) const = default;
};
core::json::Result<NetMachine> read_json(const core::json::Value& value, core::json::Tag<NetMachine>);

class MachineBook {
public:
    MachineBook(pairings::PairingStore pairings, MachineCache cache, std::string site_origin,
                std::vector<std::string> default_relays);
    // `MachineBook::default`: the stores in the client data directory, the site origin and
    // relay list of the backend configuration in force. Reads no file.
    static MachineBook make_default();

    // The saved pairing's target (its decoder's error text when it is broken: no fall
    // back to the account), else the first cached account machine of that id for the
    // book's site, else nothing. Account machine errors: "the account lists a machine with
    // a bad id: <reason>", "<label> has reported no relay to reach it by".
    [[nodiscard]] std::expected<std::optional<Reach>, std::string> reach(std::string_view host_id) const;
    // The saved pairing string as stored, else one built for the account machine (no
    // token); none when neither exists or the account machine cannot be dialled (warning
    // "account machine can't be dialled").
    std::optional<std::string> pairing(std::string_view host_id) const;
    // The ids of the saved pairings (ascending), then those of the cached account machines
    // for the book's site in the file's order, each id once.
    std::vector<std::string> host_ids() const;

    const std::string& site_origin() const { return m_site_origin; }

private:
    pairings::PairingStore m_pairings;
    MachineCache m_cache;
    std::string m_site_origin;
    std::vector<std::string> m_default_relays;
};

// Two site origins are the same when they are byte-equal once every trailing "/" is gone.
bool same_origin(std::string_view a, std::string_view b);

// "This machine" for "local"; otherwise the id without its leading "p2p:" (every one) cut
// to its first 8 bytes, or whole when it is shorter or byte 8 falls inside a character.
std::string describe_host(std::string_view host_id);

// The port forwarder's machines for the page's list, in its order: each machine with a
// pairing (from the book) and its SSH host when one is saved; a machine without a
// pairing is left out with a warning, even when it has an SSH host.
std::vector<gw_net::forward::Host> with_pairings(const std::vector<NetMachine>& machines);
// The same over a given book and SSH host store.
std::vector<gw_net::forward::Host> with_pairings(const std::vector<NetMachine>& machines, const MachineBook& book,
                                                 const ssh_hosts::SshHostStore& ssh_hosts);

} // namespace machines
