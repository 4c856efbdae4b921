// PluginAssets: the process-wide table of plugin view grants (view token to package
// directory) and the root the packages live under. `PluginAssets::default` has no
// grants and the package root "plugins" in the data directory; nothing in this build
// grants a view yet.
#pragma once

#include <filesystem>
#include <memory>

namespace plugin_assets {

class PluginAssets {
public:
    explicit PluginAssets(std::filesystem::path package_root) : m_package_root(std::move(package_root)) {}
    // `data_dir`: the program's data directory.
    static std::shared_ptr<PluginAssets> default_for(const std::filesystem::path& data_dir) {
        return std::make_shared<PluginAssets>(data_dir / "plugins");
    }
    const std::filesystem::path& package_root() const { return m_package_root; }

private:
    std::filesystem::path m_package_root;
};

} // namespace plugin_assets
