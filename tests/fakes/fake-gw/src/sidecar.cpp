// The fake sidecar's files.
#include "fake_gw/sidecar.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace fake_gw {
namespace {

namespace fs = std::filesystem;

// Wraps text in single quotes for sh. A quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

// Writes a sibling file ending in .tmp and renames it over path, so a process that opens path
// meantime gets the old content or the new, not a half-written mix.
bool write_file(const fs::path& path, const std::string& content) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        // The inner scope closes the stream, which flushes it, before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

} // namespace

fs::path FakeSidecar::fake_gw_executable() { return FAKE_GW_EXE; }

std::expected<FakeSidecar, std::string> FakeSidecar::create(const fs::path& dir, const nlohmann::json& script) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    FakeSidecar sidecar(dir / "gw", dir / "gw-script.json", dir / "gw-invocations.jsonl");
    if (!sidecar.set_script(script) || !write_file(sidecar.m_log, ""))
        return std::unexpected("cannot write the fake sidecar's files in " + dir.string());
    // exec puts the executable in the shell's place, so its exit status or fatal signal reaches
    // the caller directly. "$@" passes the arguments on unsplit.
    std::string text = "#!/bin/sh\n"
                       "FAKE_GW_SCRIPT=" + sh_quote(sidecar.m_script.string()) +
                       " FAKE_GW_INVOCATIONS=" + sh_quote(sidecar.m_log.string()) +
                       " exec " + sh_quote(fake_gw_executable().string()) + " \"$@\"\n";
    if (!write_file(sidecar.m_gw, text)) return std::unexpected("cannot write " + sidecar.m_gw.string());
    fs::permissions(sidecar.m_gw, fs::perms(0755), ec);
    if (ec) return std::unexpected("cannot make " + sidecar.m_gw.string() + " executable: " + ec.message());
    return sidecar;
}

// The wrapper names the script by path, so later runs read the new one without a new wrapper.
bool FakeSidecar::set_script(const nlohmann::json& script) const { return write_file(m_script, script.dump()); }

std::vector<std::vector<std::string>> FakeSidecar::invocations() const {
    std::ifstream in(m_log, std::ios::binary);
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions turns a broken line into a non-array, which the next check
        // skips.
        auto args = nlohmann::json::parse(line, nullptr, false);
        if (!args.is_array()) continue;
        std::vector<std::string> one;
        for (const auto& a : args)
            if (a.is_string()) one.push_back(a.get<std::string>());
        out.push_back(std::move(one));
    }
    return out;
}

// Rereads the log every 10 ms. The count is checked before the deadline, so even a zero limit gets
// one look.
bool FakeSidecar::wait_for_invocations(std::size_t n, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (invocations().size() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace fake_gw
