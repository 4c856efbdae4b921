// The test program's seam (tests/README.md): lets a test run scripts in a webview of the
// real program and read their results through a directory. The test writes
// "script-<n>.js" (n = 0, 1, ...), an async function body; the program runs it in the
// webview and writes "result-<n>.json": {"ok":true,"value":<result>} or
// {"ok":false,"error":"<message>"}. Enabled by the environment variable
// KF_TEST_SCRIPT_DIR naming a directory, in the test program only.
#pragma once

#include "webshell/app.hpp"

#include <string>

namespace webshell::test_hooks {

// Starts the runner for the webview `label` when KF_TEST_SCRIPT_DIR is set, in the test
// program; does nothing in the program a user runs. Main thread.
void install_script_runner(const AppHandle& app, std::string label);

} // namespace webshell::test_hooks
