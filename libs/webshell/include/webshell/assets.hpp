// The compiled-in web build as the shell sees it: the table of brotli-compressed files
// with the CSP hash lists made from the same files, and the provider that answers
// look-ups in it. The tables are static data produced by tools/asset_gen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

// One file of the web build: its asset path ("/boot/theme.js") and its stored bytes,
// one complete brotli stream.
struct AssetEntry {
    std::string_view path;
    const unsigned char* data;
    std::size_t size;

    std::span<const unsigned char> stored() const { return {data, size}; }
};

enum class CspHashKind : std::uint8_t { script, style };

// One hash source, "'sha256-<base64>'", and the directive it belongs to.
struct CspHash {
    CspHashKind kind;
    std::string_view text;
    bool operator==(const CspHash&) const = default;
};

// The inline-script hashes of one HTML page.
struct PageCspHashes {
    std::string_view path;
    std::span<const CspHash> hashes;
};

// The three static tables one web build produced together. `entries` and `pages` are
// sorted by path so that a look-up is an exact-match binary search.
struct AssetTables {
    std::span<const AssetEntry> entries;
    std::span<const CspHash> shared_csp_hashes;
    std::span<const PageCspHashes> page_csp_hashes;
};

// "boot/gate.js" -> "/boot/gate.js"; a path that already begins with "/" is unchanged.
std::string asset_key(std::string_view path);

// Decompresses one complete brotli stream; nothing when the bytes are not exactly one
// valid stream. The first buffer capacity is `capacity_hint`.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stored,
                                                           std::size_t capacity_hint);

// The shell's window onto the tables. Immutable; every operation may run on any thread.
class AssetProvider {
public:
    AssetProvider() = default;
    explicit AssetProvider(const AssetTables& tables) : m_tables(tables) {}

    // Set-up hook: there is nothing to prepare.
    void setup() {}

    // The decompressed file under `key` (exact, byte-for-byte match), in a fresh buffer;
    // nothing when no entry has that path or its bytes do not decompress.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // Every entry, stored bytes still compressed, in the table's order.
    std::span<const AssetEntry> iter() const { return m_tables.entries; }

    // The shared hashes followed by the page's own list (nothing more when the key has none).
    std::vector<CspHash> csp_hashes(std::string_view key) const;

    const AssetTables& tables() const { return m_tables; }

private:
    const AssetEntry* find(std::string_view key) const;

    AssetTables m_tables{};
};

} // namespace webshell
