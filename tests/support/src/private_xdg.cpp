// Every test process gets XDG directories of its own: before main, the configuration,
// data, cache and state homes point into a fresh folder under the temporary directory,
// removed again when the process ends. Whatever a case or the libraries under it keep
// there (WebKit's caches and web storage, GLib's settings, a keyring) then never lands in
// the home folder of whoever runs the suite, and no two cases see each other's files.
// Nor is there a session bus unless a case starts one. Mesa's shader cache is the one
// thing kept across processes, in the build folder: under
// Xvfb the renderer is llvmpipe, which compiles every shader on first use.
// Linked into every test through kf_test_support (the anchor below is named in its link
// options).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

extern "C" {
// Referenced from kf_test_support's link options, so that the linker keeps this file.
int kf_test_support_private_xdg = 0;
}

namespace {

class PrivateXdg {
public:
    PrivateXdg() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kf-xdg-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("private XDG directories");
            std::_Exit(1);
        }
        m_root = pattern;
        for (const auto& [name, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                           std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_STATE_HOME", "state"}}) {
            const auto dir = m_root / folder;
            std::error_code ec;
            std::filesystem::create_directory(dir, ec);
            ::setenv(name, dir.c_str(), 1);
        }
        // No session bus unless a case starts one of its own: under an X display, libdbus
        // and GLib would otherwise start one for the display and note it in the home folder
        // (~/.dbus/session-bus), shared by every case on that display.
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); !bus || !*bus) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (m_root / "no-session-bus").string()).c_str(), 1);
        }
#ifdef KF_TEST_MESA_CACHE_DIR
        ::setenv("MESA_SHADER_CACHE_DIR", KF_TEST_MESA_CACHE_DIR, 0);
#endif
    }
    ~PrivateXdg() {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

private:
    std::filesystem::path m_root;
};

const PrivateXdg s_private_xdg;

} // namespace
