// Package archives from outside: the fixed limits, a ZIP reader of our own that reports
// every entry's raw name, method, encryption, declared size and Unix mode and inflates the
// raw data itself under its own bounds, the entry scan and metadata reading of staging, the
// inventory check, the native executable rules, extraction into a staging directory, and
// `pack`, the normalized archive of checked paths.
#pragma once

#include "gw_plugins/manifest.hpp"
#include "gw_plugins/pack.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace archive {

struct PackageLimits {
    std::uint64_t archive_bytes = 64ull << 20;
    std::uint64_t unpacked_bytes = 256ull << 20;
    std::uint64_t entries = 4096;
    std::uint64_t entry_bytes = 64ull << 20;
    std::uint64_t metadata_bytes = 1ull << 20;
};
inline constexpr PackageLimits LIMITS{};

// A failure of staging: a message, an invalid manifest or a system error.
struct ArchiveError {
    enum class Kind { message, manifest, io };
    Kind kind = Kind::message;
    std::string message;  // the message, or the system's text
    manifest::ManifestError manifest;

    static ArchiveError msg(std::string text) { return {Kind::message, std::move(text), {}}; }
    static ArchiveError io(std::string text) { return {Kind::io, std::move(text), {}}; }
    static ArchiveError invalid(manifest::ManifestError error) { return {Kind::manifest, {}, std::move(error)}; }
    // The message; "invalid manifest: <issues>"; the system's text.
    std::string text() const;
};
using Status = std::expected<void, ArchiveError>;

// One file entry of an archive (directory entries are not recorded).
struct Entry {
    std::string path;  // normalized
    std::uint64_t index = 0;
    std::uint64_t size = 0;  // declared uncompressed size
    bool executable = false;
    bool operator==(const Entry&) const = default;
};

enum class NativePart { gateway, device };
enum class NativeTarget { macos_arm64, macos_x64, linux_arm64, linux_x64, windows_x64, windows_arm64 };
// "macos-arm64" ... "windows-arm64"
std::string_view label(NativeTarget target);

using NativeMap = std::map<std::string, std::vector<std::pair<NativePart, NativeTarget>>>;

// Each path the gateway, then the device entry point names as a native executable, with
// every (part, platform) naming it, in platform order.
NativeMap native_binaries(const manifest::Manifest& manifest);
// The package paths the MCP servers run as their command (declared programs left out).
std::set<std::string> mcp_scripts(const manifest::Manifest& manifest);
// Whether the first bytes of a file (at most 4096) are a native executable for `target`.
bool is_native_executable(std::string_view header, NativeTarget target);
// Whether the last segment ends in one of the extensions a theme-only package may not hold.
bool has_active_extension(std::string_view path);

// What the central directory says of one entry.
struct EntryInfo {
    std::string name;  // raw bytes as stored, NUL bytes included
    std::uint16_t method = 0;
    bool encrypted = false;
    std::uint64_t size = 0;             // declared uncompressed size
    std::uint64_t compressed_size = 0;  // bytes of data
    std::optional<std::uint32_t> mode;  // Unix mode: Unix-made entries, or derived for DOS-made ones
};

// A ZIP archive opened for reading. The reader is ours: opening reads only the end records
// (so an entry count is known before any of the directory is read), each entry's central
// record is read as it is asked for, with its name exactly as stored, and its data is found
// through its local header, inside the archive and before the central directory. Where
// other readers could see other files than we do, the entry is refused: a central
// directory that goes on past its counted entries, a Unicode Path field (0x7075) naming
// another file, a local header that disagrees with its central record (name, method, and
// the CRC-32 and sizes unless a data descriptor defers them), and entries whose headers or
// data overlap. Not shared between threads.
class Zip {
public:
    // Fails with the reader's text.
    static std::expected<Zip, std::string> open(const std::filesystem::path& path);
    // The same for an archive held in memory (the bytes of a file the caller wrote, say):
    // the records and the data are read from `contents`, which outlives the Zip.
    static std::expected<Zip, std::string> open_bytes(std::string_view contents);
    Zip(Zip&&) noexcept;
    Zip& operator=(Zip&&) noexcept;
    ~Zip();

    // The entry count of the end record.
    std::uint64_t count() const { return m_count; }
    // The entry's central record, its data located. Fails with the reader's text.
    std::expected<EntryInfo, std::string> info(std::uint64_t index) const;

    struct ReadFailure {
        bool opening = false;  // the entry could not be opened (else its data is unreadable)
        std::string text;
    };
    using Sink = std::function<Status(std::string_view chunk)>;
    // Reads the entry's data raw and inflates it (stored data as it is), at most `limit`
    // bytes in chunks of at most 64 KiB handed to `sink`; a sink failure ends the read
    // and is returned as is. The result is the number of bytes produced.
    std::expected<std::uint64_t, std::variant<ReadFailure, ArchiveError>> read(std::uint64_t index,
                                                                              std::uint64_t limit,
                                                                              const Sink& sink) const;

private:
    struct Record {
        EntryInfo info;
        std::uint32_t crc = 0;
        std::uint64_t local_offset = 0;
        bool renamed = false;  // a Unicode Path field names another file
        std::optional<std::uint64_t> data_offset;  // once located
    };
    Zip() = default;
    // Finds the end records of an archive whose size is known: the entry count and where
    // the central directory lies.
    static std::expected<Zip, std::string> read_end(Zip zip);
    // Reads the central records up to `index`; the first failure stays the answer.
    std::expected<const Record*, std::string> record(std::uint64_t index) const;
    // Exactly `size` bytes at `offset`; a short archive is an error.
    std::expected<std::string, std::string> read_at(std::uint64_t offset, std::size_t size) const;

    int m_fd = -1;
    std::optional<std::string_view> m_contents;  // the archive's bytes, when it is read from memory
    std::uint64_t m_size = 0;
    std::uint64_t m_count = 0;
    std::uint64_t m_directory = 0;      // where the central directory starts
    std::uint64_t m_directory_end = 0;  // and ends
    mutable std::vector<Record> m_records;
    // The located entries' extents, from the local header to the end of the data: start ->
    // (end, entry index).
    mutable std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> m_extents;
    mutable std::uint64_t m_next = 0;  // where the next unread central record starts
    mutable std::optional<std::string> m_broken;
};

// The entry scan of staging, then the file and directory clash: the file entries in
// archive order.
[[nodiscard]] std::expected<std::vector<Entry>, ArchiveError> scan(const Zip& zip, const PackageLimits& limits = LIMITS);

// The content of the root file entry `name` ("package.json" or the inventory), at most
// the metadata limit.
[[nodiscard]] std::expected<std::string, ArchiveError> read_metadata(const Zip& zip, const std::vector<Entry>& entries,
                                                                     std::string_view name,
                                                                     const PackageLimits& limits = LIMITS);

// The inventory against the manifest and the file entries.
[[nodiscard]] Status check_inventory(const pack::Inventory& inventory, const manifest::Manifest& manifest,
                                     const std::vector<Entry>& entries);

// Unpacks every file entry into `staging` (which exists and is empty), checking each
// against the declared sizes, the unpacked limit, the inventory and the native headers.
[[nodiscard]] Status extract(const Zip& zip, const std::vector<Entry>& entries, const pack::InventoryFiles& files,
                             const NativeMap& natives, const std::set<std::string>& mcp,
                             const std::filesystem::path& staging, std::uint64_t unpacked_limit);

// The normalized archive of `files` after normalizing every path ("unsafe path '<key>'").
[[nodiscard]] std::expected<std::string, ArchiveError> pack(const pack::PackageFiles& files);

} // namespace archive
