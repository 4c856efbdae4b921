// The plugin package store: staging, publishing, the active-version records and packing.
#include "plugin_assets/store.hpp"

#include "gw_plugins/checks.hpp"

#include "core/result.hpp"
#include "core/utf8.hpp"
#include "gw_fs/read_file.hpp"
#include "gw_fs/write_atomic.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace plugin_assets::store {

namespace json = core::json;

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

// Exactly 64 lowercase hexadecimal digits. Uppercase is refused so that one digest has one folder
// name, and since no slash or dot passes, the text stays a single path component in package_dir.
bool is_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_all_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before 1970 gives a negative count. It becomes 0 here, because the cast
    // to unsigned would turn -5 into a number near 2^64.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The staging name: process id, "-", 8 random bytes in hexadecimal.
std::string staging_name() {
    std::array<std::uint8_t, 8> random{};
    std::size_t filled = 0;
    while (filled < random.size()) {
        ssize_t n = ::getrandom(random.data() + filled, random.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    // With process id 4321 this gives "4321-" and 16 digits. The random part keeps apart the
    // stagings that one process runs at the same time.
    return std::to_string(::getpid()) + "-" + pack::hex(std::span(random.data(), random.size()));
}

// The SHA-256 of a file read from its start in blocks of 8 KiB.
std::expected<std::string, std::string> hash_file(int fd) {
    // stage has just written through this descriptor, so its offset stands at the end of the file.
    // Without the seek the first read would return 0 and the digest would be that of no bytes at
    // all.
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(errno_text(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::array<char, 8192> block{};
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    return pack::hex(std::span(digest.data(), length));
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take part of the data: of 10000 bytes it may accept 4096, and the next round
        // then sends the remaining 5904.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Installs of one plugin id, from the conflict check to the write of current.json.
std::mutex& install_lock(const std::string& id) {
    // table_lock guards the map alone and is released on return; the caller then locks the mutex
    // it was given. Entries are never erased, so the returned reference stays valid while the
    // program runs, at the cost of one mutex kept per id.
    static std::mutex table_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard guard(table_lock);
    auto& slot = locks[id];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Records

std::string write_current(const Current& current) {
    json::Writer w;
    json::write_object(w, json::member("version", current.version), json::member("digest", current.digest),
                       json::member("dev", current.dev), json::member("installedAtMs", current.installed_at_ms));
    auto text = std::move(w).finish();
    return text ? std::move(*text) : std::string();
}

std::optional<Current> read_current(std::string_view text) {
    // The four members may come in any order, but each must appear exactly once and with the right
    // type; a repeated or missing one makes the whole text no record. Members with other names are
    // stepped over, so a record with extra members still reads.
    json::TextReader reader(text);
    if (!reader.begin_object()) return std::nullopt;
    Current out;
    bool version = false, digest = false, dev = false, installed = false;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::nullopt;
        if (!*key) break;
        const std::string& name = **key;
        // exchange sets the flag and hands back its old value, so the first sighting of a name
        // gives true and a second one gives false, which ends the read.
        auto once = [](bool& seen) { return !std::exchange(seen, true); };
        if (name == "version" || name == "digest") {
            if (!once(name == "version" ? version : digest)) return std::nullopt;
            auto value = reader.string();
            if (!value) return std::nullopt;
            (name == "version" ? out.version : out.digest) = std::move(*value);
        } else if (name == "dev") {
            if (!once(dev)) return std::nullopt;
            auto value = reader.value();
            if (!value || !value->is_boolean()) return std::nullopt;
            out.dev = value->get<bool>();
        } else if (name == "installedAtMs") {
            if (!once(installed)) return std::nullopt;
            auto value = reader.value();
            if (!value) return std::nullopt;
            auto number = json::read_integer<std::uint64_t>(*value);
            if (!number) return std::nullopt;
            out.installed_at_ms = *number;
        } else if (!reader.raw_value()) {
            return std::nullopt;
        }
    }
    // All four flags must be set, so the defaults in a Current never pass for stored values.
    if (!version || !digest || !dev || !installed || !reader.end()) return std::nullopt;
    return out;
}

void write_json(json::Writer& w, const ClientPackage& package) {
    json::write_object(w, json::member("id", package.id), json::member("version", package.version),
                       json::member("digest", package.digest), json::member("dev", package.dev),
                       json::member("packageJson", package.package_json));
}

// ---------------------------------------------------------------------------------------
// Staging

namespace {

// Steps from opening the archive as a ZIP archive to unpacking it into the staging
// directory `name` in `area`; the archive copy and its digest are left for the caller.
// `bytes` are the copy's, read in memory.
Result<Staged> unpack(const fs::path& area, const std::string& name, std::string_view bytes,
                      const manifest::ParseOptions& options) {
    // The checks down to the one on executable entries work in memory, so an archive they refuse
    // leaves no staging directory behind. The steps build on each other: the scan gives the
    // entries, the metadata is read through them, and manifest and inventory are then compared
    // with them.
    const archive::PackageLimits& limits = archive::LIMITS;
    std::error_code ec;
    auto zip = archive::Zip::open_bytes(bytes);
    if (!zip) return std::unexpected("not a ZIP archive: " + zip.error());
    std::uint64_t count = zip->count();
    // Tested before the scan, so an archive with far too many entries is refused without being
    // scanned. One entry above limits.entries still passes: with a limit of 100, 101 entries go on
    // and 102 are refused.
    if (count > limits.entries + 1)
        return std::unexpected("archive has " + std::to_string(count) + " entries; the limit is " +
                               std::to_string(limits.entries));
    auto entries = archive::scan(*zip, limits);
    if (!entries) return std::unexpected(entries.error().text());

    auto package_bytes = archive::read_metadata(*zip, *entries, "package.json", limits);
    if (!package_bytes) return std::unexpected(package_bytes.error().text());
    auto inventory_bytes = archive::read_metadata(*zip, *entries, pack::INVENTORY_FILE, limits);
    if (!inventory_bytes) return std::unexpected(inventory_bytes.error().text());

    auto package_json = json::parse(*package_bytes);
    if (!package_json) return std::unexpected("package.json is not valid JSON: " + package_json.error().text());
    auto parsed = manifest::parse_package(*package_json, options);
    if (!parsed) return std::unexpected(archive::ArchiveError::invalid(std::move(parsed).error()).text());
    auto inventory = pack::read_inventory(*inventory_bytes);
    if (!inventory)
        return std::unexpected(std::string(pack::INVENTORY_FILE) + " is not a valid inventory: " +
                               inventory.error().text());
    if (auto ok = archive::check_inventory(*inventory, *parsed, *entries); !ok)
        return std::unexpected(ok.error().text());

    // The views point into the paths held by entries, which must stay unchanged while this set is
    // used.
    std::set<std::string_view> files;
    for (const auto& entry : *entries) files.insert(entry.path);
    // publish and its callers do not compare the manifest with the files again, so a referenced
    // file that is missing has to be caught here.
    for (std::string_view path : parsed->referenced_files())
        if (!files.contains(path))
            return std::unexpected("the manifest names '" + std::string(path) + "', which the archive does not contain");
    if (parsed->is_theme_only())
        for (std::string_view path : files)
            if (archive::has_active_extension(path))
                return std::unexpected("a theme-only package cannot contain executable assets ('" + std::string(path) +
                                       "')");
    auto natives = archive::native_binaries(*parsed);
    auto mcp = archive::mcp_scripts(*parsed);
    // The executable mark comes with the archive entry, so it is held against the two sets built
    // from the manifest. An entry in either set may carry it; a mark on another entry refuses the
    // whole package.
    for (const auto& entry : *entries)
        if (entry.executable && !natives.contains(entry.path) && !mcp.contains(entry.path))
            return std::unexpected("'" + entry.path +
                                   "' is marked executable; only the declared native executables and MCP server "
                                   "commands may be");

    fs::create_directories(area, ec);
    if (ec) return std::unexpected(ec.message());
    fs::path dir = area / name;
    // mkdir, unlike create_directories, fails when the name exists, so two stagings never unpack
    // into one directory.
    if (::mkdir(dir.c_str(), 0777) != 0) return std::unexpected(errno_text(errno));
    // Extraction may have written some files before it failed, so the partial tree is removed
    // before the error is returned.
    if (auto ok = archive::extract(*zip, *entries, inventory->files, natives, mcp, dir, limits.unpacked_bytes); !ok) {
        remove_all_quietly(dir);
        return std::unexpected(ok.error().text());
    }
    return Staged{std::move(*parsed), std::move(*inventory), std::move(*package_json), std::move(dir), {}};
}

} // namespace

// On success the caller owns the returned staging directory and must pass it on to publish or
// remove it; on failure stage removes it itself. The digest covers the archive's bytes, not the
// unpacked files, so the same files packed differently count as another package.
Result<Staged> stage(const fs::path& root, std::string_view bytes, const manifest::ParseOptions& options) {
    const archive::PackageLimits& limits = archive::LIMITS;
    fs::path area = root / STAGING_DIR;
    std::error_code ec;
    fs::create_directories(area, ec);
    if (ec) return std::unexpected("cannot create the plugin store: " + ec.message());

    std::string name = staging_name();
    fs::path copy = area / (name + std::string(ARCHIVE_SUFFIX));
    // Covers the early returns of copy_and_digest, which leave the copy behind. It is declared
    // before the future and so destroyed after it: the future's destructor has then waited for the
    // thread, and the file cannot be created again after this removal.
    struct RemoveCopy {
        fs::path path;
        ~RemoveCopy() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } remove_copy{copy};

    // The archive copy: written, its size checked, its digest read back from it, and
    // removed, on a thread of its own while the archive is checked and unpacked from the
    // bytes in memory. A failure of it is still the stage's answer, ahead of any later
    // step's.
    auto copy_and_digest = [&]() -> std::expected<std::string, std::string> {
        // Opened for reading as well, since hash_file reads the copy back through the same
        // descriptor.
        int fd = ::open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected("cannot write the package: " + errno_text(errno));
        struct Close {
            int fd;
            ~Close() { ::close(fd); }
        } close_copy{fd};
        if (!write_all(fd, bytes)) return std::unexpected("cannot write the package: " + errno_text(errno));
        struct stat st {};
        // The size is taken from the file and not from bytes.size(), so the limit and the digest
        // both speak of what was written.
        if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
        auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > limits.archive_bytes)
            return std::unexpected("archive is " + std::to_string(size) + " bytes; the limit is " +
                                   std::to_string(limits.archive_bytes));
        auto digest = hash_file(fd);
        std::error_code ignored;
        fs::remove(copy, ignored);
        return digest;
    };
    // copy_and_digest captures by reference, so its thread must not outlive these locals. A future
    // from std::async waits in its destructor, and being declared after them it is destroyed
    // first, even if unpack throws.
    std::future<std::expected<std::string, std::string>> copying;
    if (bytes.size() <= limits.archive_bytes) {
        // std::async throws system_error when no thread can be started. The future then has no
        // state, and the valid() check below picks the path without a thread.
        try {
            copying = std::async(std::launch::async, copy_and_digest);
        } catch (const std::system_error&) {
        }
    }
    if (!copying.valid()) {
        // An archive over the size limit (whose copy fails its size check), or no thread
        // to be had: the copy first, as a step of its own.
        auto digest = copy_and_digest();
        if (!digest) return std::unexpected(std::move(digest).error());
        // Wraps the finished digest in a ready future, so both paths join at the same get() below.
        // The state is shared and outlives the promise.
        std::promise<std::expected<std::string, std::string>> here;
        here.set_value(std::move(digest));
        copying = here.get_future();
    }
    auto unpacked = unpack(area, name, bytes, options);
    // Waits for the thread even when unpacking has failed, because a copy error takes precedence:
    // with a full disk and a bad archive, the caller sees the write error.
    auto digest = copying.get();
    if (!digest) {
        // Unpacking may have succeeded although the copy failed; without a digest the directory
        // cannot be published, so it goes.
        if (unpacked) remove_all_quietly(unpacked->dir);
        return std::unexpected(digest.error());
    }
    if (!unpacked) return std::unexpected(std::move(unpacked).error());
    unpacked->digest = std::move(*digest);
    return std::move(*unpacked);
}

// ---------------------------------------------------------------------------------------
// Development directories

Result<void> collect(const fs::path& dir, const std::string& prefix, const archive::PackageLimits& limits,
                     pack::PackageFiles& files, std::uint64_t& total) {
    // Each file's bytes go into files under the path relative to the top folder. files and total
    // are shared through the recursion, so the limits on count and total size hold for the whole
    // package and not per folder.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
        const fs::path& full = it->path();
        std::string name = full.filename().string();
        if (!core::utf8::is_valid(name)) return std::unexpected(full.string() + " has a name that is not UTF-8");
        // Dot names, node_modules and .map files are left out at each depth, but src at the top
        // alone, where prefix is empty: src/main.ts is dropped and dist/src/main.js is kept.
        if (name.starts_with('.') || name == "node_modules" || name.ends_with(".map") || (prefix.empty() && name == "src"))
            continue;
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        // symlink_status does not follow links, so a link to a folder is refused below and not
        // descended into; a link back to a parent cannot cause an endless walk.
        auto status = it->symlink_status(ec);
        if (ec) return std::unexpected("cannot read " + relative + ": " + ec.message());
        if (fs::is_directory(status)) {
            KF_TRY_VOID(collect(full, relative, limits, files, total));
            continue;
        }
        if (fs::is_symlink(status)) return std::unexpected("'" + relative + "' is a symlink; packages hold regular files only");
        if (!fs::is_regular_file(status)) return std::unexpected("'" + relative + "' is not a regular file");
        if (files.size() >= limits.entries)
            return std::unexpected("the package has more than " + std::to_string(limits.entries) + " files");
        // The size is checked before the file is opened, so a file over the limit is refused
        // without being loaded into memory.
        std::uint64_t size = fs::file_size(full, ec);
        if (ec) return std::unexpected("cannot read " + relative + ": " + ec.message());
        if (size > limits.entry_bytes)
            return std::unexpected("'" + relative + "' is larger than " + std::to_string(limits.entry_bytes) + " bytes");
        total += size;
        if (total > limits.unpacked_bytes)
            return std::unexpected("the package is larger than " + std::to_string(limits.unpacked_bytes) + " bytes");
        std::ifstream in(full, std::ios::binary);
        if (!in) return std::unexpected("cannot read " + relative + ": " + errno_text(errno));
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::unexpected("cannot read " + relative + ": " + errno_text(errno));
        files[relative] = std::move(bytes);
    }
    return {};
}

Result<std::string> pack_dir(const fs::path& dir) {
    std::error_code ec;
    // Looked at without following links, so a dir that is itself a symlink is refused as not a
    // folder.
    auto status = fs::symlink_status(dir, ec);
    if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
    if (!fs::is_directory(status)) return std::unexpected(dir.string() + " is not a folder");
    pack::PackageFiles files;
    std::uint64_t total = 0;
    KF_TRY_VOID(collect(dir, "", archive::LIMITS, files, total));
    if (!files.contains("package.json")) return std::unexpected(dir.string() + " has no package.json");
    auto archive = archive::pack(files);
    if (!archive) return std::unexpected(archive.error().text());
    return std::move(*archive);
}

// ---------------------------------------------------------------------------------------
// The store

std::optional<fs::path> package_dir(const fs::path& root, std::string_view id, std::string_view version,
                                    std::string_view digest) {
    // The result is root/id/version/digest. Its parts may come from a record on disk as well as
    // from a manifest, so each is checked, and one that is not well formed gives no path. Nothing
    // is looked up on disk here.
    if (!manifest::split_extension_id(id)) return std::nullopt;
    auto parsed = manifest::parse_version(version);
    // The version must print back exactly as it was written, so that two spellings of one version
    // cannot lead to two folders.
    if (!parsed || parsed->to_string() != version) return std::nullopt;
    if (!is_digest(digest)) return std::nullopt;
    return root / std::string(id) / std::string(version) / std::string(digest);
}

std::optional<std::pair<Current, fs::path>> current(const fs::path& root, std::string_view id) {
    // A missing, unreadable or malformed record gives nullopt, the same as not installed. The
    // folder is computed from the record and may not exist, so callers still have to handle a
    // failed read, as list_client_packages does.
    if (!manifest::split_extension_id(id)) return std::nullopt;
    auto text = gw_fs::read_regular_file(root / std::string(id) / CURRENT_FILE, MAX_CURRENT_BYTES);
    if (!text) return std::nullopt;
    auto record = read_current(*text);
    if (!record) return std::nullopt;
    auto dir = package_dir(root, id, record->version, record->digest);
    if (!dir) return std::nullopt;
    return std::pair{std::move(*record), std::move(*dir)};
}

std::expected<std::string, std::string> read_package_json(const fs::path& dir) {
    auto text = gw_fs::read_regular_file(dir / "package.json", archive::LIMITS.metadata_bytes);
    if (!text) return std::unexpected(text.error().text());
    return std::move(*text);
}

std::optional<fs::path> stored(const fs::path& root, std::string_view id, std::string_view digest) {
    // Finds a package by digest when its version is not known, by trying the names under the id as
    // versions.
    if (!manifest::split_extension_id(id) || !is_digest(digest)) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(root / std::string(id), ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!core::utf8::is_valid(name)) continue;
        auto dir = package_dir(root, id, name, digest);
        // current.json lies beside the version folders. A name that is not a version in its
        // printed form gives no dir and is passed over.
        if (!dir) continue;
        std::error_code status_ec;
        if (fs::is_regular_file(fs::status(*dir / "package.json", status_ec))) return dir;
    }
    return std::nullopt;
}

std::vector<ClientPackage> list_client_packages(const fs::path& root) {
    std::vector<ClientPackage> out;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!core::utf8::is_valid(name)) continue;
        // Entries without a usable record are skipped silently. That covers packages put there by
        // store_pinned, which writes no record.
        auto record = current(root, name);
        if (!record) continue;
        auto text = read_package_json(record->second);
        if (!text) continue;
        auto value = json::parse(*text);
        if (!value) continue;
        out.push_back(ClientPackage{name, record->first.version, record->first.digest, record->first.dev,
                                    std::move(*value)});
    }
    std::stable_sort(out.begin(), out.end(), [](const ClientPackage& a, const ClientPackage& b) { return a.id < b.id; });
    return out;
}

Result<void> fsync_path(const fs::path& path) {
    // A read-only descriptor is enough for fsync and also works for directories, which cannot be
    // opened for writing. O_NOFOLLOW makes the open fail if the last path component is a symlink.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(path.string() + ": " + errno_text(errno));
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(path.string() + ": " + errno_text(error));
    return {};
}

namespace {

// Syncs every file and directory of an unpacked tree, the tree's own directory last, so that
// after a power loss a published version is on disk whole or its name is not.
Result<void> sync_tree(const fs::path& dir, const Sync& sync) {
    std::error_code ec;
    // The iterator yields what lies below dir but not dir itself, hence the extra sync at the end.
    // An error from the iterator or symlink_status ends the loop and is reported after it.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_regular_file(status) || fs::is_directory(status)) KF_TRY_VOID(sync(it->path()));
    }
    if (ec) return std::unexpected(dir.string() + ": " + ec.message());
    return sync(dir);
}

// The version directory in place, whoever put it there (this publish, another one of the
// same digest, a run that ended before it synced), reaches the disk with the folders that
// name it: root/<id>/<version>, root/<id> and the root.
Result<void> sync_published(const fs::path& version_dir, const Sync& sync) {
    auto synced = [&](const fs::path& dir) -> Result<void> {
        if (auto ok = sync(dir); !ok) return std::unexpected("cannot publish the package: " + ok.error());
        return {};
    };
    KF_TRY_VOID(synced(version_dir));
    fs::path dir = version_dir;
    // For root/acme.view/1.0.0/digest the three steps sync root/acme.view/1.0.0, root/acme.view
    // and root. parent_path of a relative path with one part is empty, which ends the climb early.
    for (int up = 0; up < 3; ++up) {
        dir = dir.parent_path();
        if (dir.empty()) break;
        KF_TRY_VOID(synced(dir));
    }
    return {};
}

} // namespace

// Takes over staging: it is either renamed into place or removed, so callers do not clean up after
// a failure. The path of version_dir ends in the digest, so a folder already there is taken to
// hold the same package and staging is dropped.
Result<void> publish(const fs::path& staging, const fs::path& version_dir, const Sync& sync) {
    std::error_code ec;
    if (fs::is_directory(version_dir, ec)) {
        remove_all_quietly(staging);
        return sync_published(version_dir, sync);
    }
    fs::create_directories(version_dir.parent_path(), ec);
    if (ec) {
        remove_all_quietly(staging);
        return std::unexpected("cannot create the package dir: " + ec.message());
    }
    // The files must be on disk before the rename gives them their final name; the other way
    // round, a crash could leave a named version with missing content.
    if (auto synced = sync_tree(staging, sync); !synced) {
        remove_all_quietly(staging);
        return std::unexpected("cannot publish the package: " + synced.error());
    }
    if (::rename(staging.c_str(), version_dir.c_str()) != 0) {
        // The text is made first, since the removal may change errno.
        std::string text = errno_text(errno);
        remove_all_quietly(staging);
        // Another publisher may have renamed its own copy into place after the check at the top.
        // The rename then fails on the non-empty target, and that copy serves as well.
        if (fs::is_directory(version_dir, ec)) return sync_published(version_dir, sync);
        return std::unexpected("cannot publish the package: " + text);
    }
    // The rename and every directory made for it reach the disk before current.json can
    // name the version.
    return sync_published(version_dir, sync);
}

namespace {

// For refusals before publish is called: from then on publish does the cleanup.
std::string discard(const Staged& staged, std::string message) {
    remove_all_quietly(staged.dir);
    return message;
}

// A list that is present but empty still counts as declared.
bool declares(const std::optional<std::vector<manifest::ClientPlatform>>& list) { return list.has_value(); }
bool declares(const std::optional<std::vector<manifest::DevicePlatform>>& list) { return list.has_value(); }

// Moves package_json out of staged, so this must be the last use of it.
ClientPackage package_of(Staged& staged, bool dev) {
    return ClientPackage{staged.manifest.id, staged.manifest.version.to_string(), staged.digest, dev,
                         std::move(staged.package_json)};
}

} // namespace

Result<ClientPackage> install_client_package(const fs::path& root, std::string_view bytes, bool dev, const Sync& sync) {
    // Staging runs before the lock is taken, so slow unpacking does not hold up other installs of
    // the same id.
    auto staged = stage(root, bytes);
    if (!staged) return std::unexpected(staged.error());
    const std::string& id = staged->manifest.id;
    std::string version = staged->manifest.version.to_string();
    const auto& platforms = staged->manifest.section.platforms;
    if (!declares(platforms.client) && !declares(platforms.device))
        return std::unexpected(
            discard(*staged, id + " is not a client package (it declares no client or device platforms)"));
    auto version_dir = package_dir(root, id, version, staged->digest);
    if (!version_dir) return std::unexpected(discard(*staged, "'" + id + "' " + version + " cannot be stored"));

    // Two installs of other bytes under one released version must not both pass the
    // conflict check: installs of one id wait for each other until current.json is written.
    std::lock_guard guard(install_lock(id));
    // With a released 1.2.0 active, the same digest may be installed again, but 1.2.0 with another
    // digest is refused, even when the new one is a dev build. If the active record is itself a
    // dev build, its version may be replaced.
    if (auto active = current(root, id);
        active && active->first.version == version && active->first.digest != staged->digest && !active->first.dev)
        return std::unexpected(discard(*staged, "conflict: " + id + " " + version +
                                                    " is already installed with other bytes; a released version "
                                                    "can't be replaced"));
    KF_TRY_VOID(publish(staged->dir, *version_dir, sync));

    // Recorded after publish, so the record does not name a folder that is not yet in place.
    Current record{version, staged->digest, dev, now_ms()};
    fs::path file = root / id / CURRENT_FILE;
    auto recorded = [&]() -> Result<void> {
        std::error_code ec;
        fs::create_directories(root / id, ec);
        if (ec) return std::unexpected(ec.message());
        auto written = gw_fs::write_atomic(file, write_current(record), std::nullopt, gw_fs::Durability::durable);
        if (!written) return std::unexpected(written.error().text());
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
        // 07777 masks off the file type and keeps the permission, setuid, setgid and sticky bits,
        // so the mode must match exactly: 0640 is an error.
        if ((st.st_mode & 07777) != 0600) return std::unexpected(file.string() + " did not retain mode 0600");
        return {};
    }();
    if (!recorded) return std::unexpected("cannot record the install: " + recorded.error());
    return package_of(*staged, dev);
}

Result<ClientPackage> store_pinned(const fs::path& root, std::string_view bytes, const manifest::ParseOptions& options,
                                   const Sync& sync) {
    // Stores a package without making it active: no current.json is written, so current() answers
    // as before. No install lock is taken, as the folder name holds the digest and publish copes
    // with a rival. Unlike in install_client_package, device platforms alone are not enough.
    auto staged = stage(root, bytes, options);
    if (!staged) return std::unexpected(staged.error());
    const std::string& id = staged->manifest.id;
    std::string version = staged->manifest.version.to_string();
    if (!declares(staged->manifest.section.platforms.client))
        return std::unexpected(discard(*staged, id + " has no client part"));
    auto version_dir = package_dir(root, id, version, staged->digest);
    if (!version_dir) return std::unexpected(discard(*staged, "'" + id + "' " + version + " cannot be stored"));
    KF_TRY_VOID(publish(staged->dir, *version_dir, sync));
    return package_of(*staged, false);
}

Result<ClientPackage> cache_machine_package(const fs::path& root, std::string_view bytes, std::string_view digest) {
    // Hashed before anything is staged, so bytes that do not match the expected digest are not
    // written to the store.
    std::string computed = pack::sha256_hex(bytes);
    if (computed != digest)
        return std::unexpected("the machine sent bytes hashing to " + computed + ", not " + std::string(digest));
    return store_pinned(root, bytes);
}

} // namespace plugin_assets::store
