// Where the local daemon's files are: GW_DATA_DIR, else under the home directory, which
// comes from HOME or the account database.
#include "platform/unix/data_dir.hpp"

#include "test_support/unprivileged_child.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using test_support::ChildUser;
using test_support::run_in_child;

// Sets or unsets environment variables for one test and puts them back afterwards.
class Env {
public:
    // Each call records the value it replaces, so one name may be set several times in a test.
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        // The old value is copied before the change, because setenv or unsetenv may invalidate the
        // pointer from getenv.
        m_saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~Env() {
        // Newest first, so that the oldest record of a name is applied last. With GW_DATA_DIR set
        // to "/tmp/d" and then "relative/dir", the first step puts back "/tmp/d" and a later one
        // the value from before the test.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    // Name and earlier value in the order of the calls; no value means the variable was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(LocalGwDataDir, GwDataDirIsUsedUnchangedForEveryFile) {
    Env env;
    env.set("GW_DATA_DIR", "/tmp/d");
    env.set("HOME", "/home/u");
    EXPECT_EQ(platform::unix::local_gw_data_dir(), "/tmp/d");
    EXPECT_EQ(platform::unix::local_socket_path(), "/tmp/d/gw.sock");
    EXPECT_EQ(platform::unix::local_token_path(), "/tmp/d/gw.token");
    EXPECT_EQ(platform::unix::self_update_log_path(), "/tmp/d/logs/self-update.log");
    EXPECT_EQ(platform::unix::local_endpoint(), "/tmp/d/gw.sock");
    env.set("GW_DATA_DIR", "relative/dir");
    // A relative directory is joined as it stands, not made absolute.
    EXPECT_EQ(platform::unix::local_socket_path(), "relative/dir/gw.sock");
}

TEST(LocalGwDataDir, DefaultsToTheHomeDirectory) {
    Env env;
    env.set("GW_DATA_DIR", std::nullopt);
    env.set("HOME", "/home/u");
    EXPECT_EQ(platform::unix::local_socket_path(), "/home/u/.local/share/kestrafin/gw.sock");
}

TEST(LocalGwDataDir, IgnoresAValueThatIsNotUtf8) {
    Env env;
    // The bytes ff and fe occur nowhere in UTF-8, so the variable is passed over as if it were
    // unset.
    env.set("GW_DATA_DIR", std::string("/tmp/\xff\xfe"));
    env.set("HOME", "/home/u");
    EXPECT_EQ(platform::unix::local_gw_data_dir(), "/home/u/.local/share/kestrafin");
}

TEST(LocalEndpoint, ShowsBytesThatAreNotUtf8AsReplacementCharacters) {
    Env env;
    env.set("GW_DATA_DIR", std::nullopt);
    // HOME, unlike GW_DATA_DIR, is not checked for UTF-8, so its bytes reach the endpoint. The
    // lone ff becomes one replacement character, and e2 82, the start of a three-byte sequence cut
    // short, becomes one for both bytes.
    env.set("HOME", std::string("/home/\xffu\xe2\x82"));
    EXPECT_EQ(platform::unix::local_endpoint(), "/home/\xEF\xBF\xBDu\xEF\xBF\xBD/.local/share/kestrafin/gw.sock");
}

TEST(HomeDir, ComesFromTheAccountDatabaseWithoutHome) {
    // A child process keeps the removed variables and the changed user away from the other tests;
    // its answer comes back as text, the two paths parted by a bar.
    std::string out = run_in_child(ChildUser::nobody, [] {
        ::unsetenv("HOME");
        ::unsetenv("GW_DATA_DIR");
        return platform::unix::home_dir().string() + "|" + platform::unix::local_gw_data_dir().string();
    });
    // The exact home is known only when root could switch to the nobody account, whose entry is
    // expected to name /nonexistent. Otherwise only the fixed tail of the path is checked.
    if (::geteuid() == 0) {
        EXPECT_EQ(out, "/nonexistent|/nonexistent/.local/share/kestrafin");
    } else {
        EXPECT_NE(out.find("/.local/share/kestrafin"), std::string::npos);
    }
    // An empty HOME counts as unset.
    std::string empty = run_in_child(ChildUser::nobody, [] {
        ::setenv("HOME", "", 1);
        return platform::unix::home_dir().string();
    });
    // The part of out before the bar is home_dir with HOME unset, and an empty HOME must give the
    // same.
    EXPECT_EQ(empty, out.substr(0, out.find('|')));
}

TEST(HomeDir, IsTheCurrentDirectoryForAUserWithoutAnAccountEntry) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without an account entry";
    std::string out = run_in_child(ChildUser::same, [] {
        // The group goes first, since after setuid has given up root the process may no longer
        // change it. A failure returns a text that the expectation below cannot match.
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) return std::string("setuid failed");
        ::unsetenv("HOME");
        ::unsetenv("GW_DATA_DIR");
        return platform::unix::home_dir().string() + "|" + platform::unix::local_socket_path().string();
    });
    // With no HOME and no account entry, home_dir gives ".", and the data directory is joined to
    // that.
    EXPECT_EQ(out, ".|./.local/share/kestrafin/gw.sock");
}

} // namespace
