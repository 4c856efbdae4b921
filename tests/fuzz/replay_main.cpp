// Runs one fuzz target once on every file of the corpus folders (and files) it is given,
// so that the normal build re-checks every input that ever mattered:
// `kf_fuzz_replay <target> <corpus>...`. A crash or a failed property names the file it
// came from.
#include "fuzz.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#define KF_FUZZ_ENTRY(name) extern "C" int kf_fuzz_entry_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_entries.inc"
#undef KF_FUZZ_ENTRY

namespace {

struct Entry {
    std::string_view name;
    int (*run)(const std::uint8_t* data, std::size_t size);
};

constexpr Entry k_entries[] = {
#define KF_FUZZ_ENTRY(name) {#name, kf_fuzz_entry_##name},
#include "fuzz_entries.inc"
#undef KF_FUZZ_ENTRY
};

std::string g_current;

void report_and_die(int sig) {
    const char prefix[] = "fuzz replay: crashed on ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, g_current.data(), g_current.size());
    (void)!::write(2, "\n", 1);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kf_fuzz_replay <target> <corpus>...\n");
        return 2;
    }
    const std::string_view target = argv[1];
    const auto entry = std::find_if(std::begin(k_entries), std::end(k_entries),
                                    [&](const Entry& e) { return e.name == target; });
    if (entry == std::end(k_entries)) {
        std::fprintf(stderr, "fuzz replay: no such target: %s\n", argv[1]);
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (int i = 2; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& item : std::filesystem::recursive_directory_iterator(arg))
                if (item.is_regular_file()) files.push_back(item.path());
        } else if (std::filesystem::is_regular_file(arg, ec)) {
            files.push_back(arg);
        } else {
            std::fprintf(stderr, "fuzz replay: no such corpus: %s\n", argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "fuzz replay: the corpus is empty\n");
        return 2;
    }
    std::sort(files.begin(), files.end());
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, report_and_die);
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        g_current = file.string();
        // A copy of exactly the file's size, so that reading past the input is caught by
        // the sanitizers as it is under libFuzzer.
        auto* data = new std::uint8_t[bytes.size()];
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
        entry->run(data, bytes.size());
        delete[] data;
    }
    std::printf("fuzz replay: %zu inputs\n", files.size());
    return 0;
}
