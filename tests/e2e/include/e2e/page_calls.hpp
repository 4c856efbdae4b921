// What the end-to-end tests do the way the page does: call an IPC command from a script in
// the program's webview. And the fresh folder each such test runs the program in.
#pragma once

#include "e2e/program.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace e2e {

// The script that calls `key` with `args` through the page's IPC scheme; it returns
// {"ok", "value"}.
inline std::string invoke_script(const std::string& key, const nlohmann::json& args) {
    return "const r = await fetch('ipc://localhost/' + encodeURIComponent(" + nlohmann::json(key).dump() +
           "), {method: 'POST', headers: {'Content-Type': 'application/json'}, body: " +
           nlohmann::json(args.dump()).dump() +
           "});\n"
           "const text = await r.text();\n"
           "return {ok: r.headers.get('KF-Reply') === 'ok', value: text ? JSON.parse(text) : null};";
}

// Calls a command the way the page's IPC does and returns {"ok", "value"}; null, with a
// failed expectation that shows the program's output, when the script did not run.
inline nlohmann::json invoke(Program& program, const std::string& key,
                             const nlohmann::json& args = nlohmann::json::object()) {
    auto result = program.eval(invoke_script(key, args));
    EXPECT_TRUE(result) << (result ? "" : result.error()) << "\n" << program.output();
    return result ? *result : nlohmann::json();
}

// An empty folder "kf-<area>-<name>-<pid>" under the temporary directory.
inline std::filesystem::path fresh_root(const std::string& area, const std::string& name) {
    auto root = std::filesystem::temp_directory_path() / ("kf-" + area + "-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root;
}

} // namespace e2e
