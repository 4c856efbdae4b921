// The "visual-frames" plugin.
#include "visual_frames/visual_frames.hpp"

namespace visual_frames {

std::expected<webshell::Plugin, webshell::ShellError> plugin() {
    return webshell::PluginBuilder(std::string(plugin_name))
        // Frames of plugin visuals need nothing of a webview on this platform.
        .on_webview_created([](webshell::Webview&) {})
        .build();
}

} // namespace visual_frames
