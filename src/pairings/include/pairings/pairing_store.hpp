// The pairing store: "pairings.json" in the data directory maps each machine id to the
// pairing string (the one `gw p2p` prints on that machine) with which it was paired. The
// store keeps nothing in memory; every call reads the file afresh, and every change is
// one locked load-modify-save of the whole file.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pairings {

inline constexpr std::string_view file_name = "pairings.json";

// Machine id to pairing string, in ascending order of the ids.
using Pairings = std::map<std::string, std::string>;

// The machine id under which a pairing is stored: "p2p:" followed by the endpoint id
// exactly as the pairing writes it (not re-encoded). Fails with the pairing decoder's or
// the endpoint check's text unchanged ("bad endpoint id: …", "pairing has no relay
// urls", …).
[[nodiscard]] std::expected<std::string, std::string> host_id_of(std::string_view pairing);

class PairingStore {
public:
    explicit PairingStore(std::filesystem::path path) : m_path(std::move(path)) {}
    // The store on "pairings.json" in the client data directory.
    static PairingStore in_data_dir();

    const std::filesystem::path& path() const { return m_path; }

    // The saved pairings. A missing or unreadable file gives none; one that does not parse
    // gives none and logs "pairings.json failed to parse; using defaults". Never fails.
    Pairings load() const;
    // The pairing saved under the id, as stored.
    std::optional<std::string> get(std::string_view host_id) const;

    // Checks the pairing (white space trimmed) and stores it under the id. Fails, writing
    // nothing, with the decoder's text, "that pairing string has no token; copy the whole
    // string `gw p2p` prints", "that pairing string is for <its id>, not <host_id>", or
    // "saving the pairing: <error>". Saving what is stored already writes nothing.
    [[nodiscard]] std::expected<void, std::string> save(std::string_view host_id, std::string_view pairing) const;
    // Removes the id's entry; an id that is not stored is no error and writes nothing.
    // Fails with "saving the pairing: <error>".
    [[nodiscard]] std::expected<void, std::string> remove(std::string_view host_id) const;

private:
    std::filesystem::path m_path;
};

} // namespace pairings
