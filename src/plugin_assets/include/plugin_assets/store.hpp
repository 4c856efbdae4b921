// The plugin package store under the package root: staging an archive from outside into a
// checked, unpacked directory, publishing it as root/<id>/<version>/<digest>, the active
// version of each plugin in root/<id>/current.json, packages pinned by digest, and packing
// a development directory. Blocking file work: call it from the blocking pool.
#pragma once

#include "gw_plugins/archive.hpp"
#include "gw_plugins/manifest.hpp"
#include "gw_plugins/pack.hpp"

#include "core/json_read.hpp"
#include "core/json_write.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plugin_assets::store {

namespace fs = std::filesystem;

inline constexpr std::string_view STAGING_DIR = ".staging";
inline constexpr std::string_view ARCHIVE_SUFFIX = ".kestrafin-extension";
inline constexpr std::string_view CURRENT_FILE = "current.json";

// A plugin's active version, as root/<id>/current.json holds it.
struct Current {
    std::string version;
    std::string digest;
    bool dev = false;
    std::uint64_t installed_at_ms = 0;
    bool operator==(const Current&) const = default;
};

// Compact, keys "version", "digest", "dev", "installedAtMs" in that order.
std::string write_current(const Current& current);
// All four keys required, other keys skipped, a repeated key refused, nothing but white
// space after the object.
std::optional<Current> read_current(std::string_view text);

// A stored package as the store reports it.
struct ClientPackage {
    std::string id;
    std::string version;
    std::string digest;
    bool dev = false;
    core::json::Value package_json;
    bool operator==(const ClientPackage&) const = default;
};
// {"id", "version", "digest", "dev", "packageJson"} in that order.
void write_json(core::json::Writer& w, const ClientPackage& package);

// An archive unpacked into a staging directory that the caller publishes or removes.
struct Staged {
    manifest::Manifest manifest;
    pack::Inventory inventory;
    core::json::Value package_json;
    fs::path dir;
    std::string digest;
};

template <class T>
using Result = std::expected<T, std::string>;

// Makes one file or folder durable; the system's text on failure. The store syncs through
// `fsync_path` (fsync); a test hands publishing and installing another, to count the
// syncs or fail one.
using Sync = std::function<Result<void>(const fs::path&)>;
[[nodiscard]] Result<void> fsync_path(const fs::path& path);

// Checks the archive within the package limits and unpacks it into root/.staging; the
// failure's text otherwise. Nothing is left in .staging after a failure, and the archive
// copy never outlives the call.
[[nodiscard]] Result<Staged> stage(const fs::path& root, std::string_view bytes,
                                   const manifest::ParseOptions& options = {});

// Reads a development directory into `files` under `prefix` (empty at the top), skipping
// hidden names, node_modules, *.map and a top-level src, within the file limits.
[[nodiscard]] Result<void> collect(const fs::path& dir, const std::string& prefix, const archive::PackageLimits& limits,
                                   pack::PackageFiles& files, std::uint64_t& total);

// The normalized archive of a plugin directory.
[[nodiscard]] Result<std::string> pack_dir(const fs::path& dir);

// root/<id>/<version>/<digest>, or nothing when the id, the canonical version text or the
// lowercase digest is not valid.
std::optional<fs::path> package_dir(const fs::path& root, std::string_view id, std::string_view version,
                                    std::string_view digest);

// The most of a current.json that is read: four short members, however it is spaced.
inline constexpr std::uint64_t MAX_CURRENT_BYTES = 64 * 1024;

// The active version and its directory; nothing for any failure, a current.json that is
// a FIFO, a device or over MAX_CURRENT_BYTES included (none is waited for or read on).
std::optional<std::pair<Current, fs::path>> current(const fs::path& root, std::string_view id);

// The package.json of a stored version directory: only a regular file, and at most the
// metadata limit that staging held it to; the system's error text or the refusal ("<path>
// is not a regular file", "<path> is larger than <n> bytes") otherwise.
[[nodiscard]] std::expected<std::string, std::string> read_package_json(const fs::path& dir);

// A stored version directory of `id` holding `digest`, active or not.
std::optional<fs::path> stored(const fs::path& root, std::string_view id, std::string_view digest);

// One package per plugin with an active version, by id in byte order.
std::vector<ClientPackage> list_client_packages(const fs::path& root);

// Stages, publishes and makes the package its plugin's active version.
[[nodiscard]] Result<ClientPackage> install_client_package(const fs::path& root, std::string_view bytes, bool dev,
                                                           const Sync& sync = fsync_path);

// Stages and publishes a package reached by digest only; current.json stays as it was.
[[nodiscard]] Result<ClientPackage> store_pinned(const fs::path& root, std::string_view bytes,
                                                 const manifest::ParseOptions& options = {},
                                                 const Sync& sync = fsync_path);

// A machine's package, stored pinned when its bytes hash to the digest the machine named.
[[nodiscard]] Result<ClientPackage> cache_machine_package(const fs::path& root, std::string_view bytes,
                                                          std::string_view digest);

// Moves the staging directory to the version directory; an existing version directory
// (the same digest, the same files) wins and the staging directory is removed. Either way
// the version directory and the three folders above it (version, plugin id, store root)
// are synced before it returns, so that what names the version afterwards never outlives
// it on disk.
[[nodiscard]] Result<void> publish(const fs::path& staging, const fs::path& version_dir,
                                   const Sync& sync = fsync_path);

} // namespace plugin_assets::store
