// A ZIP archive as the runtime's unpacker sees it (the Node.js archive of a ZIP platform).
// Properties: whatever the archive holds, nothing is created outside the destination, no
// symbolic link is ever created, at most one byte beyond the content cap is written, a
// success stays within the cap, and every refusal is one of the unpacker's own kinds.
#include "fuzz.hpp"

#include "kestrafin_plugin_host/runtime.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
namespace runtime = kestrafin_plugin_host::runtime;
using Code = kestrafin_plugin_host::PluginCallErrorCode;

namespace {

constexpr std::uint64_t k_cap = 1 << 20;

// One scratch directory per run, removed at exit.
struct Scratch {
    fs::path dir;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "node-zip-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const fs::path& scratch() {
    static const Scratch scratch;
    return scratch.dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& base = scratch();
    fs::path archive = base / "input.zip";
    fs::path box = base / "box";
    fs::path dest = box / "dest";
    std::error_code ec;
    fs::remove_all(box, ec);
    fs::create_directories(dest);
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    auto got = runtime::unzip(archive, dest, k_cap);
    if (!got) {
        const auto kind = got.error().kind;
        FUZZ_CHECK(kind == Code::InvalidArgument || kind == Code::Unavailable);
    }

    std::uint64_t content = 0;
    for (const auto& entry : fs::directory_iterator(box)) FUZZ_CHECK(entry.path() == dest);
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
        FUZZ_CHECK(!it->is_symlink());
        if (it->is_regular_file()) content += it->file_size();
    }
    FUZZ_CHECK(content <= k_cap + 1);
    if (got) FUZZ_CHECK(content <= k_cap);
    return 0;
}
