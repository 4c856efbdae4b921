// The program's seam to the webview shell: the preview pages as child webviews of the
// application's windows, the opener's desktop handler for the system browser.
#pragma once

#include "preview/shell.hpp"

#include "webshell_plugins/opener.hpp"

#include <memory>

namespace preview {

// Holds the application weakly (the seam lives in a managed state of the application).
[[nodiscard]] std::shared_ptr<Shell> app_shell(const webshell::AppHandle& app,
                                               std::shared_ptr<webshell::plugins::opener::DesktopOpener> desktop);

// Puts the application's seam into its managed PreviewState; nothing when none is
// managed. Called once the application is built.
void install_shell(const webshell::AppHandle& app,
                   std::shared_ptr<webshell::plugins::opener::DesktopOpener> desktop =
                       std::make_shared<webshell::plugins::opener::GioOpener>());

} // namespace preview
