// PairingStore on JsonFile: the checks before a pairing is stored, in the order their
// texts must appear, and the reads that log a broken file under the store's own name.
#include "pairings/pairing_store.hpp"

#include "gateway/target.hpp"
#include "gw_protocol/pairing.hpp"
#include "hosts/data_dir.hpp"
#include "json_store/json_file.hpp"
#include "util/text.hpp"

#include <core/log.hpp>

namespace pairings {
namespace {

using File = json_store::JsonFile<Pairings>;

constexpr std::string_view log_target = "pairings";
constexpr std::string_view id_prefix = "p2p:";

} // namespace

// Decodes the string and then has the endpoint built only as a check: its value is dropped and the
// id comes from the decoded text. That is why the hex and base32 forms of one key give two
// different ids.
std::expected<std::string, std::string> host_id_of(std::string_view pairing) {
    auto decoded = gw_protocol::pairing::decode(pairing);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    if (auto endpoint = decoded->endpoint(); !endpoint) return std::unexpected(std::move(endpoint).error());
    return std::string(id_prefix) + decoded->id;
}

PairingStore PairingStore::in_data_dir() { return PairingStore(hosts::client_data_dir() / file_name); }

Pairings PairingStore::load() const {
    auto loaded = File::load(m_path);
    // The load result holds one of several outcomes. A map is moved out to the caller, an
    // unparsable file is logged, and whatever else remains falls through to the empty map without
    // a log line.
    if (auto* map = std::get_if<Pairings>(&loaded)) return std::move(*map);
    if (auto* bad = std::get_if<json_store::Unparsable>(&loaded)) {
        core::log::warn(log_target, "pairings.json failed to parse; using defaults",
                        {{"err", bad->error}, {"path", m_path.string()}});
    }
    return {};
}

std::optional<std::string> PairingStore::get(std::string_view host_id) const {
    Pairings all = load();
    auto it = all.find(std::string(host_id));
    if (it == all.end()) return std::nullopt;
    return std::move(it->second);
}

std::expected<void, std::string> PairingStore::save(std::string_view host_id, std::string_view pairing) const {
    // One trimmed copy serves the checks, the comparison with the stored value and the write, so
    // padding around a pasted string can't make it count as a change.
    const std::string trimmed(util::trim_white_space(pairing));
    auto computed = host_id_of(trimmed);
    if (!computed) return std::unexpected(std::move(computed).error());
    auto target = gateway::parse_pairing(trimmed);
    if (!target) return std::unexpected(std::move(target).error());
    if (!target->token)
        return std::unexpected(std::string("that pairing string has no token; copy the whole string `gw p2p` prints"));
    // Checked last, because the message quotes the computed id, which exists only once the string
    // has decoded. The comparison is by exact text, without case folding.
    if (*computed != host_id)
        return std::unexpected("that pairing string is for " + *computed + ", not " + std::string(host_id));

    // The callback's result tells the update whether the map changed: true for a new or replaced
    // entry, false when the same string is already there, which leaves the file as it was.
    auto updated = File::update(m_path, [&](Pairings& map) {
        auto [it, inserted] = map.try_emplace(std::string(host_id), trimmed);
        if (inserted) return true;
        if (it->second == trimmed) return false;
        it->second = trimmed;
        return true;
    });
    if (!updated) return std::unexpected("saving the pairing: " + updated.error().text());
    return {};
}

std::expected<void, std::string> PairingStore::remove(std::string_view host_id) const {
    // Erasing by key returns 0 or 1, so an id that isn't stored reports no change and the file
    // isn't written.
    auto updated = File::update(m_path, [&](Pairings& map) { return map.erase(std::string(host_id)) > 0; });
    if (!updated) return std::unexpected("saving the pairing: " + updated.error().text());
    return {};
}

} // namespace pairings
