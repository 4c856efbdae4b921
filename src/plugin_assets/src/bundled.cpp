// The built-in plugin packages: packing a compiled-in table entry and storing it pinned,
// with the digests stored in this run remembered.
#include "plugin_assets/bundled.hpp"

#include "plugin_assets/store.hpp"

#include <gw_plugins/archive.hpp>

#include <map>
#include <mutex>

namespace plugin_assets::bundled {

namespace {

// Plugin id to the digest of its built-in package stored in this run.
struct Done {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> digests;
};

Done& done() {
    static Done instance;
    return instance;
}

} // namespace

std::string no_package_text(std::string_view plugin_id) {
    return std::string(plugin_id) + " has no bundled client part";
}

std::expected<std::string, std::string> digest(const std::filesystem::path& root, std::string_view plugin_id) {
    auto& remembered = done();
    {
        std::lock_guard lock(remembered.mutex);
        auto it = remembered.digests.find(plugin_id);
        if (it != remembered.digests.end() && store::stored(root, plugin_id, it->second)) return it->second;
    }

    const Package* entry = nullptr;
    for (const auto& package : table())
        if (package.id == plugin_id) entry = &package;
    if (!entry) return std::unexpected(no_package_text(plugin_id));

    pack::PackageFiles files;
    for (const auto& file : entry->files) files.emplace(std::string(file.path), std::string(file.bytes));
    auto archive = archive::pack(files);
    if (!archive) return std::unexpected(archive.error().text());

    manifest::ParseOptions options;
    options.verified = true;
    auto stored = store::store_pinned(root, *archive, options);
    if (!stored) return std::unexpected(stored.error());

    std::lock_guard lock(remembered.mutex);
    remembered.digests.insert_or_assign(std::string(plugin_id), stored->digest);
    return stored->digest;
}

} // namespace plugin_assets::bundled
