// SshHostStore on JsonFile, and the JSON form of an SSH host record.
#include "ssh_hosts/ssh_host_store.hpp"

#include "hosts/data_dir.hpp"
#include "json_store/json_file.hpp"

#include <core/log.hpp>

namespace gw_net::ssh {

// Turns host records into JSON and back, and keeps the map of them in one file. The two JSON
// functions sit in SshHost's own namespace, where argument-dependent lookup finds them. The store
// holds just a path: load reads the file afresh, get searches such a fresh copy, and save and
// remove pass JsonFile::update a function that edits the map and says whether there is anything to
// write.
core::json::Result<SshHost> read_json(const core::json::Value& value, core::json::Tag<SshHost>) {
    SshHost host;
    // The fields are filled in place, so after an error host may be half filled; it is returned
    // only when the whole record was read.
    auto read = core::json::read_record(value, "SshHost",
                                        {core::json::required("alias", host.alias),
                                         core::json::required("data_dir", host.data_dir)},
                                        core::json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return host;
}

void write_json(core::json::Writer& writer, const SshHost& host) {
    core::json::write_object(writer, core::json::member("alias", host.alias),
                             core::json::member("data_dir", host.data_dir));
}

} // namespace gw_net::ssh

namespace ssh_hosts {
namespace {

using File = json_store::JsonFile<SshHosts>;

// Removal uses this prefix too, as it also rewrites the file.
std::string saving(const core::Error& error) { return "saving the ssh host: " + error.text(); }

} // namespace

SshHostStore SshHostStore::in_data_dir() { return SshHostStore(hosts::client_data_dir() / file_name); }

SshHosts SshHostStore::load() const {
    auto loaded = File::load(m_path);
    // Moves the map out of the local result to spare a copy.
    if (auto* map = std::get_if<SshHosts>(&loaded)) return std::move(*map);
    if (auto* bad = std::get_if<json_store::Unparsable>(&loaded)) {
        core::log::warn("ssh_hosts", "ssh_hosts.json failed to parse; using defaults",
                        {{"err", bad->error}, {"path", m_path.string()}});
    }
    // Reached after the warning for a file that doesn't parse and, without one, when there was
    // nothing to read.
    return {};
}

// Reads the whole file on each call, so look up several ids through one load().
std::optional<SshHost> SshHostStore::get(std::string_view host_id) const {
    SshHosts all = load();
    auto it = all.find(std::string(host_id));
    if (it == all.end()) return std::nullopt;
    return std::move(it->second);
}

std::expected<void, std::string> SshHostStore::save(std::string_view host_id, const SshHost& host) const {
    auto updated = File::update(m_path, [&](SshHosts& map) {
        // try_emplace leaves an existing entry alone, so when nothing was inserted, "it" still
        // shows the old record for the comparison below.
        auto [it, inserted] = map.try_emplace(std::string(host_id), host);
        if (inserted) return true;
        // Returning false tells update that nothing changed, so saving the same host again does
        // not rewrite the file.
        if (it->second.alias == host.alias && it->second.data_dir == host.data_dir) return false;
        it->second = host;
        return true;
    });
    if (!updated) return std::unexpected(saving(updated.error()));
    return {};
}

std::expected<void, std::string> SshHostStore::remove(std::string_view host_id) const {
    // erase gives the number of entries removed, 0 or 1, so an unknown id yields false and no
    // write.
    auto updated = File::update(m_path, [&](SshHosts& map) { return map.erase(std::string(host_id)) > 0; });
    if (!updated) return std::unexpected(saving(updated.error()));
    return {};
}

} // namespace ssh_hosts
