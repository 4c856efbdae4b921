// The element picker's shell plugin "preview-pick": its one command "picked" receives
// the element the user chose in a preview page. Without preview panes in this build the
// command refuses with a text that says so.
#pragma once

#include "webshell/plugin.hpp"

#include <string_view>

namespace preview {

inline constexpr std::string_view picker_plugin_name = "preview-pick";
inline constexpr std::string_view picker_unavailable = "preview panes are not part of this build; nothing was picked";

[[nodiscard]] std::expected<webshell::Plugin, webshell::ShellError> picker_plugin();

} // namespace preview
