// The signed description of one web bundle: the envelope "latest.json" published per
// native shell, the manifest it carries (which, with each file's recorded modification
// time, is also the listing the bundle store keeps), its verification and the version
// order of bundles.
#pragma once

#include <core/json_read.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace web_update {

// A bundle's identity.
struct Stamp {
    std::string version;
    std::uint64_t build = 0;
    std::string fingerprint;
    bool operator==(const Stamp&) const = default;
};

// A file's modification time as the store records it.
struct FileTime {
    std::int64_t secs = 0;    // before the epoch when negative
    std::uint32_t nanos = 0;  // below 1,000,000,000
    bool operator==(const FileTime&) const = default;
};

struct FileEntry {
    std::string sha256;  // lowercase hex
    std::uint64_t size = 0;
    std::optional<FileTime> cached_modified;
    bool operator==(const FileEntry&) const = default;
};

// The manifest, and the stored listing of a build (`Active`), with its files by path.
struct Manifest {
    std::string version;
    std::uint64_t build = 0;
    std::string fingerprint;
    std::map<std::string, FileEntry> files;

    Stamp stamp() const { return {version, build, fingerprint}; }
    bool operator==(const Manifest&) const = default;
};
using Active = Manifest;

// The body of "latest.json".
struct Envelope {
    std::string manifest;                  // base64 of the manifest bytes
    std::string signature;                 // base64 of a minisign signature text
    std::optional<core::json::Value> rollout;  // absent when the key is
};

[[nodiscard]] core::json::Result<Stamp> read_json(const core::json::Value& value, core::json::Tag<Stamp>);
[[nodiscard]] core::json::Result<FileEntry> read_json(const core::json::Value& value, core::json::Tag<FileEntry>);
[[nodiscard]] core::json::Result<Manifest> read_json(const core::json::Value& value, core::json::Tag<Manifest>);
[[nodiscard]] core::json::Result<Envelope> read_json(const core::json::Value& value, core::json::Tag<Envelope>);

// Reads JSON text (a key given twice refused) as an envelope or a manifest; fails with the
// reader's text.
[[nodiscard]] std::expected<Envelope, std::string> read_envelope(std::string_view text);
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view text);

// The listing's compact JSON: "version", "build", "fingerprint", "files" (paths in order,
// each "sha256", "size" and, when recorded, "cached_modified" as {"secs_since_epoch",
// "nanos_since_epoch"}). Fails when a recorded time lies before the epoch.
[[nodiscard]] std::expected<std::string, std::string> listing_json(const Manifest& listing);

// The manifest bytes the envelope carries, when its signature holds under `pubkey` (a
// minisign public key in base64); else the first failure, prefixed "manifest: ",
// "signature: ", "updater pubkey: " or "web bundle signature check failed: ".
[[nodiscard]] std::expected<std::string, std::string> verify(std::string_view pubkey, const Envelope& envelope);

// Whether a and b are both strict semantic versions and a ranks above b (build metadata
// deciding last).
[[nodiscard]] bool newer(std::string_view a, std::string_view b);

} // namespace web_update
