// The test program's script runner: polls the script directory from the main loop and
// runs each numbered script in the webview, in order, one at a time. Compiled twice
// (kf_test_seams): the program a user runs has none, and the call does nothing there.
#include "webshell/test_hooks.hpp"

#ifdef KF_TEST_SEAMS

#include "core/log.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace webshell::test_hooks {

namespace {

namespace fs = std::filesystem;

struct Runner {
    AppHandle app;
    std::string label;
    fs::path dir;
    std::uint64_t next = 0;
    bool busy = false;
};

void write_result(const fs::path& dir, std::uint64_t n, const nlohmann::json& result) {
    fs::path tmp = dir / ("result-" + std::to_string(n) + ".json.tmp");
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    std::error_code ec;
    fs::rename(tmp, dir / ("result-" + std::to_string(n) + ".json"), ec);
}

gboolean poll(gpointer data) {
    auto* runner = static_cast<Runner*>(data);
    if (runner->busy) return G_SOURCE_CONTINUE;
    fs::path script = runner->dir / ("script-" + std::to_string(runner->next) + ".js");
    std::ifstream in(script);
    if (!in) return G_SOURCE_CONTINUE;
    std::stringstream text;
    text << in.rdbuf();
    auto webview = runner->app.webview(runner->label);
    // Scripts run in a loaded page; one started before the first load would be lost
    // with the document it ran in.
    if (!webview || webview->page_generation() == 0 || webview->is_loading()) return G_SOURCE_CONTINUE;
    runner->busy = true;
    std::uint64_t n = runner->next++;
    webview->eval_with_result(text.str(), [runner, n](std::expected<std::string, std::string> result) {
        nlohmann::json record;
        if (result) {
            record = {{"ok", true}, {"value", nlohmann::json::parse(*result, nullptr, false)}};
        } else {
            record = {{"ok", false}, {"error", result.error()}};
        }
        write_result(runner->dir, n, record);
        runner->busy = false;
    });
    return G_SOURCE_CONTINUE;
}

} // namespace

void install_script_runner(const AppHandle& app, std::string label) {
    const char* dir = std::getenv("KF_TEST_SCRIPT_DIR");
    if (!dir || !*dir || !fs::is_directory(dir)) return;
    auto* runner = new Runner{app, std::move(label), dir};
    core::log::info("webshell", "test script runner enabled", {{"dir", dir}});
    g_timeout_add(10, poll, runner);
}

} // namespace webshell::test_hooks

#else

namespace webshell::test_hooks {

void install_script_runner(const AppHandle&, std::string) {}

} // namespace webshell::test_hooks

#endif
