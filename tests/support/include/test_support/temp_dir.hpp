// A fresh temporary directory per test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

    // Writes a whole file (creating parent directories) and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;
    // Reads a whole file; throws if it cannot be read.
    static std::string read(const std::filesystem::path& p);

private:
    std::filesystem::path m_path;
};

} // namespace test_support
