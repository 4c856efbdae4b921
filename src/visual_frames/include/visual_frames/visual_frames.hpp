// The "visual-frames" shell plugin: no commands, and one hook called for every webview
// the shell creates, which has nothing to do on this platform.
#pragma once

#include "webshell/plugin.hpp"

#include <string_view>

namespace visual_frames {

inline constexpr std::string_view plugin_name = "visual-frames";

[[nodiscard]] std::expected<webshell::Plugin, webshell::ShellError> plugin();

} // namespace visual_frames
