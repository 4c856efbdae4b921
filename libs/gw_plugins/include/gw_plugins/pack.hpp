// Package inventories and the normalized package archive: the hexadecimal text of digests,
// the inventory record with its text and its strict reader, and the packer that turns a map
// of package files into the one archive those files always give. Pure: any thread.
#pragma once

#include "gw_plugins/inventory.hpp"

#include "core/json_read.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace pack {

// The inventory's name at the archive root.
inline constexpr std::string_view INVENTORY_FILE = "kestrafin-inventory.json";

// Two lower-case hexadecimal digits per byte, high digit first, no separator.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

// pack::hex of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

struct Inventory {
    std::uint32_t schema_version = 1;
    std::string id;
    std::string version;
    InventoryFiles files;
    bool operator==(const Inventory&) const = default;
};

// The inventory text: pretty JSON (two spaces per level, members in record order, "{}"
// for an empty map, no line break at the end).
[[nodiscard]] core::json::Result<std::string> write_inventory(const Inventory& inventory);

// One object of exactly `schemaVersion` (u32), `id`, `version` (strings) and `files`, in any
// order; an unknown or repeated key fails, and only white space may follow the object.
[[nodiscard]] core::json::Result<Inventory> read_inventory(std::string_view text);

// Package path to the file's bytes, in byte order of the paths.
using PackageFiles = std::map<std::string, std::string>;

// "writing ZIP: <the writer's text>"
std::string zip_error_text(std::string_view writer_text);

// The normalized archive of `files`: the inventory computed afresh (a root inventory in the
// input is dropped), every entry deflated at level 6 with fixed times and modes, in byte
// order of the paths. Fails with "no package.json", "package.json is not valid JSON: ..."
// or a "writing ZIP: ..." text.
[[nodiscard]] std::expected<std::string, std::string> pack_normalized(const PackageFiles& files);

} // namespace pack
