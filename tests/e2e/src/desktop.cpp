// The fake default browser.
#include "e2e/desktop.hpp"

#include <fstream>

namespace e2e {

namespace fs = std::filesystem;

// The folders match the XDG data and config homes that Program sets below its root, so the same
// root has to be given to both. The returned log does not exist until the script first runs.
fs::path install_fake_browser(const fs::path& root) {
    auto log = root / "opened.log";
    auto script = root / "fake-browser.sh";
    {
        std::ofstream out(script);
        // Each call appends its first argument as one line, which lines_of reads back.
        out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    {
        std::ofstream out(root / "data" / "applications" / "kf-fake-browser.desktop");
        out << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    }
    {
        std::ofstream out(root / "config" / "mimeapps.list");
        out << "[Default Applications]\nx-scheme-handler/https=kf-fake-browser.desktop\n"
               "x-scheme-handler/http=kf-fake-browser.desktop\n";
    }
    return log;
}

// A missing file gives an empty list, the same as no opened address.
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

} // namespace e2e
