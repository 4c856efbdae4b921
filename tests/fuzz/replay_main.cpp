// Runs a fuzz target once on every file of the corpus folders (and files) it is given, so
// that the normal build re-checks every input that ever mattered. A crash or a failed
// property names the file it came from.
#include "fuzz.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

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
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg))
                if (entry.is_regular_file()) files.push_back(entry.path());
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
        LLVMFuzzerTestOneInput(data, bytes.size());
        delete[] data;
    }
    std::printf("fuzz replay: %zu inputs\n", files.size());
    return 0;
}
