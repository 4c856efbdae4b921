// The shell plugins of the program, added in their fixed order: "single-instance" (only
// while this process is the instance on a usable session bus), "notification",
// "updater", "process", "opener", "deep-link", "kestrafin-push", "kestrafin-insets",
// "preview-pick", "perf-probe" and "visual-frames". A plugin that fails the shell's
// validation fails the whole assembly (start-up then ends with status 101).
#pragma once

#include "authority/command_authority.hpp"
#include "deep_link/reception.hpp"
#include "webshell/app.hpp"
#include "webshell/plugin.hpp"
#include "webshell_plugins/opener.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace startup {

inline constexpr std::string_view push_plugin_name = "kestrafin-push";
inline constexpr std::string_view insets_plugin_name = "kestrafin-insets";

struct PluginInputs {
    std::string identifier;    // the configuration's identifier (the single-instance bus name)
    std::string product_name;  // the application name notifications carry
    std::vector<std::string> argv;  // this process's command line, program path first
    // The deep-link service; the single-instance hand-over feeds it.
    std::shared_ptr<deep_link::LinkService> links;
    // Decides which URLs the opener may open.
    std::shared_ptr<const authority::CommandAuthority> authority;
    std::shared_ptr<webshell::plugins::opener::DesktopOpener> desktop =
        std::make_shared<webshell::plugins::opener::GioOpener>();
};

// The deep-link service for the configuration's "deep-link" settings and this command
// line. Fails when the settings do not name the desktop schemes as a list of texts.
[[nodiscard]] std::expected<std::shared_ptr<deep_link::LinkService>, webshell::ShellError> link_service(
    const webshell::PluginSettings& settings, const std::vector<std::string>& argv);

// The "kestrafin-push" plugin: no commands; its set-up hook manages a `push::KestrafinPush`.
[[nodiscard]] std::expected<webshell::Plugin, webshell::ShellError> push_plugin();
// The "kestrafin-insets" plugin: no commands; its set-up hook has nothing to do here.
[[nodiscard]] std::expected<webshell::Plugin, webshell::ShellError> insets_plugin();

// Rows 3 to 11 of the order ("updater" to "visual-frames"), built.
[[nodiscard]] std::expected<std::vector<webshell::Plugin>, webshell::ShellError> own_plugins(const PluginInputs& inputs);

// Every row, in order: the single-instance guard and the notification plugin take the
// builder, the rest are added. A second launch ends inside (status 0) after handing
// its command line over.
[[nodiscard]] std::expected<void, webshell::ShellError> add_shell_plugins(webshell::Builder& builder,
                                                                         const PluginInputs& inputs);

} // namespace startup
