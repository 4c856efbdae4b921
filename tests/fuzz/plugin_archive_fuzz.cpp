// A package archive from outside, staged into a fresh store root: nothing is written
// outside the staging area, a failure leaves nothing there, and an accepted package's files
// are exactly its inventory's, each within the limits and of its listed size and digest.
#include "fuzz.hpp"

#include "plugin_assets/store.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
namespace store = plugin_assets::store;

namespace {

fs::path make_root() {
    std::string pattern = (fs::temp_directory_path() / "kf-fuzz-archive-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    return pattern;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fs::path root = make_root();
    auto staged = store::stage(root, kf_fuzz::text_of(data, size));
    // Only the staging area exists under the root.
    for (const auto& entry : fs::directory_iterator(root)) FUZZ_CHECK(entry.path().filename() == ".staging");
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(root / ".staging")) {
        ++left;
        FUZZ_CHECK(staged && entry.path() == staged->dir);
    }
    if (staged) {
        FUZZ_CHECK(left == 1);
        std::uint64_t total = 0;
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(staged->dir)) {
            FUZZ_CHECK(!entry.is_symlink());
            if (entry.is_directory()) continue;
            FUZZ_CHECK(entry.is_regular_file());
            std::string path = fs::relative(entry.path(), staged->dir).generic_string();
            ++files;
            std::string bytes = read_all(entry.path());
            FUZZ_CHECK(bytes.size() <= archive::LIMITS.entry_bytes);
            total += bytes.size();
            if (path == pack::INVENTORY_FILE) continue;
            auto listed = staged->inventory.files.find(path);
            FUZZ_CHECK(listed != staged->inventory.files.end());
            FUZZ_CHECK(listed->second.size == bytes.size());
            FUZZ_CHECK(listed->second.sha256 == pack::sha256_hex(bytes));
        }
        FUZZ_CHECK(files == staged->inventory.files.size() + 1);
        FUZZ_CHECK(total <= archive::LIMITS.unpacked_bytes);
    } else {
        FUZZ_CHECK(left == 0);
    }
    fs::remove_all(root);
    return 0;
}
