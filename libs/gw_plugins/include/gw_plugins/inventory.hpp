// The entries of a package inventory's "files" object, read from the inventory's text as it
// comes: the map from package path to that file's digest and size. Unlike the manifest
// readers, every failure carries its place (Error::text() ends with " at line <line>
// column <column>"), syntax failures of the text included.
#pragma once

#include "core/json_read.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace pack {

struct InventoryFile {
    std::string sha256;  // as written; its form is checked by whoever uses it
    std::uint64_t size = 0;
    bool operator==(const InventoryFile&) const = default;
};

// Package path (escapes decoded, otherwise as written) to its file, in byte order of the
// path; a path written twice keeps its later entry.
using InventoryFiles = std::map<std::string, InventoryFile>;

// Reads one value at the reader's place, which must be an object ("invalid type: <found>,
// expected a map"), and leaves the reader right after its closing brace for the caller to
// go on. Each entry is an object of `sha256` (a string) and `size` (u64), an unknown key
// refused as soon as it is read and a repeated one at its second occurrence ("duplicate
// field `size`"), missing keys at the closing brace (`sha256` first); or an array of the
// two, a third element failing with "trailing characters".
[[nodiscard]] core::json::Result<InventoryFiles> read_inventory_files(core::json::TextReader& reader);

} // namespace pack
