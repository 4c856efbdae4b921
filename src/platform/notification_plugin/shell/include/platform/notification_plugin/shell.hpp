// The notification plugin's set-up for start-up: adds the shell plugin "notification" with
// its commands and page script to the application builder.
#pragma once

#include "platform/notification_plugin/notification_plugin.hpp"

#include <webshell/app.hpp>
#include <webshell/plugin.hpp>

namespace platform::notification_plugin {

// Start-up's `platform::notification_plugin`. The plugin's commands that reach the session
// bus run on the blocking pool, never on the main thread. Fails with "valid plugin" when the
// plugin does not validate (fatal at start-up).
[[nodiscard]] std::expected<void, webshell::ShellError> notification_plugin(webshell::Builder& builder,
                                                                           std::string app_name);

// The plugin itself (what `notification_plugin` adds).
[[nodiscard]] std::expected<webshell::Plugin, webshell::ShellError> shell_plugin(std::string app_name);

} // namespace platform::notification_plugin
