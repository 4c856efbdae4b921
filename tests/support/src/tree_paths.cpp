/*
 * Turns paths relative to the build or source folder into C strings that live as long as the
 * process. The first request climbs from the running executable to the nearest CMakeCache.txt,
 * takes its folder as the build root and reads the source root from it; later requests reuse both.
 * If the lookup fails, the program aborts with the reason on stderr.
 */
#include "test_support/tree_paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace test_support {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "test paths: %s\n", what.c_str());
    std::abort();
}

struct Roots {
    fs::path build;
    fs::path source;
};

Roots find_roots() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) fail("cannot read /proc/self/exe: " + ec.message());
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        const fs::path cache = dir / "CMakeCache.txt";
        if (fs::is_regular_file(cache, ec)) {
            std::ifstream in(cache);
            const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
            for (std::string line; std::getline(in, line);) {
                if (line.starts_with(key)) return {dir, fs::path(line.substr(key.size()))};
            }
            fail(cache.string() + " names no CMAKE_HOME_DIRECTORY");
        }
        // The root is its own parent, so the loop would not end without this.
        if (dir == dir.root_path()) break;
    }
    fail("no CMakeCache.txt in any folder above " + exe.string());
}

const char* keep(const fs::path& path) {
    // Paths handed out stay valid for the whole process (a set never moves its strings),
    // and a path asked for again, as in a loop, is the one kept before.
    static std::mutex mutex;
    static std::set<std::string> kept;
    std::lock_guard lock(mutex);
    // Normalised first, "a/../b" and "b" share one entry; insert returns the existing one.
    return kept.insert(path.lexically_normal().string()).first->c_str();
}

const Roots& roots() {
    // Initialised once, even if several threads ask first.
    static const Roots found = find_roots();
    return found;
}

} // namespace

const char* build_path(const char* relative) { return keep(roots().build / relative); }

const char* source_path(const char* relative) { return keep(roots().source / relative); }

} // namespace test_support
