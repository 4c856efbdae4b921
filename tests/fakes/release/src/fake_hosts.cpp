// The fake ssh's host table, homes and shims.
#include "fake_release/fake_release.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fake_release {
namespace {

namespace fs = std::filesystem;

// Keeps the files and environment through which tests steer the fake ssh. Rows live in memory by
// alias, and each change rewrites the whole table file from them; homes, shims and tool links sit
// in directories beside it. install_env points the process at the table and the call log, calls
// parses that log, and the destructor restores the saved variables.
void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

} // namespace

FakeHosts::FakeHosts(fs::path dir) : m_dir(std::move(dir)) {
    fs::create_directories(m_dir);
    // Writes an empty table, so the file exists even before the first add.
    write_table();
}

FakeHosts::~FakeHosts() {
    // A variable that was unset before is unset again; without install_env the map is empty and
    // nothing changes.
    for (const auto& [name, value] : m_saved_env) set_or_unset(name, value);
}

fs::path FakeHosts::add(const std::string& alias, const std::string& mode, Master master,
                        std::optional<fs::path> shims, bool bare_path) {
    fs::path home = m_dir / "homes" / alias;
    fs::create_directories(home);
    // Fields are split by spaces. A bare host gives "box ok yes <home> =<shims>", where "=" marks
    // the shims as the whole remote PATH.
    std::string row = alias + " " + mode + " " + (master == Master::yes ? "yes" : "refuse") + " " + home.string();
    if (shims) row += " " + std::string(bare_path ? "=" : "") + shims->string();
    m_rows[alias] = row;
    write_table();
    return home;
}

fs::path FakeHosts::shim(const std::string& dir_name, const std::string& name, const std::string& body) const {
    fs::path dir = m_dir / "shims" / dir_name;
    fs::create_directories(dir);
    {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
    }
    fs::permissions(dir / name, fs::perms(0755));
    return dir;
}

fs::path FakeHosts::tools(const std::string& dir_name, const std::vector<std::string>& programs) const {
    fs::path dir = m_dir / "shims" / dir_name;
    fs::create_directories(dir);
    for (const auto& program : programs) {
        for (const char* system_dir : {"/usr/bin", "/bin"}) {
            fs::path found = fs::path(system_dir) / program;
            std::error_code ec;
            if (fs::exists(found, ec)) {
                // The link error is dropped, so an existing link stays; a program found in neither
                // directory is left out silently.
                fs::create_symlink(found, dir / program, ec);
                break;
            }
        }
    }
    return dir;
}

void FakeHosts::install_env(const std::optional<fs::path>& ca_file) {
    auto keep = [&](const std::string& name) {
        // Only the first call saves, so a second install_env neither loses the original values nor
        // puts the fake's directory on PATH twice.
        if (m_saved_env.contains(name)) return;
        const char* old = std::getenv(name.c_str());
        m_saved_env[name] = old ? std::optional<std::string>(old) : std::nullopt;
    };
    for (const char* name : {"PATH", "KF_FAKE_SSH_HOSTS", "KF_FAKE_SSH_LOG", "KF_FAKE_SSH_CA"}) keep(name);
    const auto& old_path = m_saved_env["PATH"];
    ::setenv("PATH", (std::string(KF_FAKE_SSH_DIR) + ":" + old_path.value_or("/usr/bin:/bin")).c_str(), 1);
    ::setenv("KF_FAKE_SSH_HOSTS", (m_dir / "hosts").c_str(), 1);
    ::setenv("KF_FAKE_SSH_LOG", (m_dir / "ssh-calls").c_str(), 1);
    if (ca_file) ::setenv("KF_FAKE_SSH_CA", ca_file->c_str(), 1);
}

std::vector<std::vector<std::string>> FakeHosts::calls() const {
    std::ifstream in(m_dir / "ssh-calls", std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> current;
    std::string arg;
    for (char c : log) {
        // A NUL ends each argument, and a newline right after one ends the call: a NUL b NUL
        // newline gives {"a", "b"}.
        if (c == '\0') {
            current.push_back(std::move(arg));
            arg.clear();
        } else if (c == '\n' && arg.empty()) {
            out.push_back(std::move(current));
            current.clear();
        } else {
            arg += c;
        }
    }
    return out;
}

void FakeHosts::write_table() const {
    std::ofstream out(m_dir / "hosts", std::ios::binary | std::ios::trunc);
    for (const auto& [alias, row] : m_rows) out << row << "\n";
}

} // namespace fake_release
