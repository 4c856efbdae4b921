// A fake gateway executable next to a program: "<dir>/gw", a small shell script that runs
// the fake-gw executable with the test's script (its JSON form) and logs the arguments of
// every invocation. Tests put it beside whatever looks for the gw sidecar.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace fake_gw {

class FakeSidecar {
public:
    // Writes "<dir>/gw" (mode 0755), its script "<dir>/gw-script.json" and an empty
    // invocation log "<dir>/gw-invocations.jsonl"; creates `dir` when missing.
    [[nodiscard]] static std::expected<FakeSidecar, std::string> create(const std::filesystem::path& dir,
                                                                      const nlohmann::json& script);

    const std::filesystem::path& path() const { return m_gw; }
    // Replaces the script that later invocations follow.
    [[nodiscard]] bool set_script(const nlohmann::json& script) const;
    // The arguments of every invocation so far, in order.
    std::vector<std::vector<std::string>> invocations() const;
    // Waits until at least `n` invocations are logged; false after the limit.
    bool wait_for_invocations(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The fake-gw executable of the build.
    static std::filesystem::path fake_gw_executable();

private:
    FakeSidecar(std::filesystem::path gw, std::filesystem::path script, std::filesystem::path log)
        : m_gw(std::move(gw)), m_script(std::move(script)), m_log(std::move(log)) {}
    std::filesystem::path m_gw;
    std::filesystem::path m_script;
    std::filesystem::path m_log;
};

} // namespace fake_gw
