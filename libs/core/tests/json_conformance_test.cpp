// The public JSON parsing suite (JSONTestSuite's test_parsing cases) against the strict
// reader: every "y_" text parses, every "n_" text is refused, and an "i_" text (either is
// allowed) gives an answer without crashing. The data is read from the shared conformance
// folder; without it the test is skipped with the reason.
#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Cases the reader deliberately answers otherwise, by file name, with the reason.
const std::map<std::string, std::string> k_deliberate = {};

TEST(JsonConformance, ParsingSuite) {
    const fs::path dir = fs::path(KF_CONFORMANCE_DIR) / "json-test-suite";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "the conformance data is not here: " << dir.string();
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::size_t seen[3] = {0, 0, 0};
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        if (k_deliberate.contains(name)) continue;
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = core::json::parse(text);
        switch (name.front()) {
        case 'y':
            ++seen[0];
            EXPECT_TRUE(parsed.has_value()) << name << ": " << (parsed ? "" : parsed.error().text());
            break;
        case 'n':
            ++seen[1];
            EXPECT_FALSE(parsed.has_value()) << name << " was accepted";
            break;
        default:
            ++seen[2];  // either answer is allowed; reaching here means it did not crash
            break;
        }
    }
    EXPECT_GT(seen[0], 0u);
    EXPECT_GT(seen[1], 0u);
}

} // namespace
