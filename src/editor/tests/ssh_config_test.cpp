// The managed SSH configuration in a temporary HOME: the rendered file byte for byte, the
// quoting, the include rules, installing and removing the include, and what the system's
// OpenSSH client makes of the written file.
#include "editor/ssh_config.hpp"

#include "core/log.hpp"
#include "test_support/hostile_files.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/umask.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

namespace sc = editor::ssh_config;
using machines::NetMachine;
using test_support::TempDir;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// set-id and sticky bits, so a stray one would fail the comparison too.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Tells a replaced file from an untouched one: a new file renamed into place has another inode
// even if its bytes are the same.
ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

// The code under test finds its files through HOME and the gateway through GW_SSH_PROXY_BIN. Both
// belong to the whole process, so these tests cannot share it with others running at the same
// time.
class SshConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string, since the pointer from getenv may not survive the setenv that
        // follows.
        old_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("GW_SSH_PROXY_BIN", gw.c_str(), 1);
        // Only the home directory is made; ".ssh" is left out so that a test can start without it.
        std::filesystem::create_directories(home);
    }
    void TearDown() override {
        if (old_home) ::setenv("HOME", old_home->c_str(), 1);
        ::unsetenv("GW_SSH_PROXY_BIN");
    }

    std::filesystem::path ssh() const { return home / ".ssh"; }
    std::filesystem::path config() const { return ssh() / "config"; }
    std::filesystem::path managed() const { return ssh() / "kestrafin_config"; }
    // Writes the same file that config() names, since home is "home" under dir, and creates ".ssh"
    // when it is missing.
    void write_config(const std::string& text) const {
        std::filesystem::create_directories(ssh());
        dir.write("home/.ssh/config", text);
    }

    TempDir dir;
    std::filesystem::path home = dir / "home";
    // No file is created here. The path only has to appear in the ProxyCommand, as does the socket
    // path below, which has no listener behind it.
    std::filesystem::path gw = dir / "gw";
    std::filesystem::path socket = dir / "data" / "ssh-proxy.sock";
    std::optional<std::string> old_home;
};

// The expected block for one machine. The proxy command is inserted as it is, so callers pass
// words that are already quoted and have "%" doubled.
std::string block(const std::string& alias, const std::string& proxy) {
    return "Host " + alias + "\n  HostName " + alias + "\n  ProxyCommand " + proxy +
           "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n  ServerAliveInterval 30\n";
}

const std::string k_header = "# Managed by Kestrafin. Rewritten when machines change; edits are lost.\n";

// A word is read twice: OpenSSH expands "%" in a ProxyCommand, then a shell splits the result. So
// "%" is doubled, and anything outside letters, digits and a few punctuation marks goes in single
// quotes. A quote inside closes the string, adds an escaped quote and opens it again: a b'c%d
// becomes 'a b'\''c%%d'. An empty word needs '' or it would vanish from the argument list.
TEST(SshConfigWords, ProxyWordQuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string word, quoted;
    } cases[] = {
        {"p2p:abcDEF019", "p2p:abcDEF019"},
        {"/usr/bin/gw", "/usr/bin/gw"},
        {"a+b,c-d.e/f:g_h@i", "a+b,c-d.e/f:g_h@i"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"50%", "'50%%'"},
        {"a b%c", "'a b%%c'"},
        {"p2p:a b'c%d", "'p2p:a b'\\''c%%d'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
    };
    for (const auto& c : cases) EXPECT_EQ(sc::proxy_word(c.word), c.quoted) << c.word;
}

// A usable name has only lower-case ASCII letters, digits and hyphens and does not begin with a
// hyphen, which ssh would take for an option. A blank would split the Host line into two patterns.
// Unusable names get no alias; they are not rewritten into one.
TEST(SshConfigWords, UsableNamesGetAnAlias) {
    struct Case {
        std::string name;
        std::optional<std::string> alias;
    } cases[] = {
        {"web-01", "web-01.kestrafin"}, {"box-", "box-.kestrafin"}, {"0", "0.kestrafin"},
        {"", std::nullopt},          {"-box", std::nullopt},        {"Box", std::nullopt},
        {"my box", std::nullopt},    {"a.b", std::nullopt},         {"a_b", std::nullopt},
        {"caf\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sc::host_alias(c.name), c.alias) << c.name;
}

TEST(SshConfigRender, FileByteForByte) {
    // The list is deliberately out of order. Blocks come out sorted by alias: alpha, box, pct,
    // quote, web. Both "web" machines compete for one alias and "p2p:aa" wins as the lower id;
    // "Caps" and "-lead" have no alias and are left out.
    std::vector<NetMachine> list{
        {"p2p:zz", "web"},        {"p2p:aa", "web"},      {"p2p:b b", "alpha"}, {"p2p:caps", "Caps"},
        {"p2p:dash", "-lead"},    {"local", "box"},       {"p2p:50%", "pct"},   {"p2p:x'y", "quote"},
    };
    auto text = sc::render(list, "/opt/my apps/gw", "/data/ssh-proxy.sock");
    ASSERT_TRUE(text) << text.error().message;
    // Quoting is decided word by word: the gateway's path has a blank and is quoted, the socket's
    // is not.
    const std::string pre = "'/opt/my apps/gw' ssh-proxy --socket /data/ssh-proxy.sock ";
    EXPECT_EQ(*text, k_header + block("alpha.kestrafin", pre + "'p2p:b b'") + block("box.kestrafin", pre + "local") +
                         block("pct.kestrafin", pre + "'p2p:50%%'") + block("quote.kestrafin", pre + "'p2p:x'\\''y'") +
                         block("web.kestrafin", pre + "p2p:aa"));
}

// An empty list and a list with no usable name both succeed; neither is an error.
TEST(SshConfigRender, NoUsableMachineLeavesTheHeaderAlone) {
    for (const auto& list : {std::vector<NetMachine>{}, std::vector<NetMachine>{{"p2p:a", "Nope"}}}) {
        auto text = sc::render(list, "/gw", "/s");
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, k_header);
    }
}

TEST(SshConfigRender, IdsThatWouldBreakTheFileGetNoBlockAndAWarning) {
    core::log::Capture capture;
    // A newline would end the ProxyCommand line and let the rest of the id be read as directives
    // of its own. The other ids hold a backslash or a control character. The one with a NUL needs
    // its length, 9, spelled out, or the string would stop at the NUL.
    const std::vector<std::string> bad{"p2p:x\nMatch exec \"touch pwned\"\nHost zzz", "p2p:a\\", "p2p:a\\'b",
                                       "p2p:tab\there", std::string("p2p:nul\0x", 9), "p2p:del\x7F", "p2p:cr\r"};
    std::vector<NetMachine> list{{"p2p:good", "good"}};
    // The list starts with one machine, so the names run bad1, bad2 and so on. Each is usable and
    // distinct, which leaves the id as the only reason for a missing block.
    for (const auto& id : bad) list.push_back({id, "bad" + std::to_string(list.size())});
    auto text = sc::render(list, "/gw", "/s");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, k_header + block("good.kestrafin", "/gw ssh-proxy --socket /s p2p:good"));
    auto warnings = capture.find("machine id cannot be carried in an SSH configuration; it gets no host block");
    ASSERT_EQ(warnings.size(), bad.size());
    // One warning for each id, in order, with the id recorded unaltered.
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(warnings[i].field("host_id"), bad[i]);
}

// alias_of has to agree with what render writes; otherwise an editor would be sent to a host
// without a block, or to the other machine of that name. So the higher id, an id that cannot be
// carried and an unknown id all give nothing, even where the name itself is fine.
TEST(SshConfigRender, TwoMachinesWithOneNameRouteOnlyTheLowerId) {
    std::vector<NetMachine> list{{"p2p:b", "web"}, {"p2p:a", "web"}, {"p2p:a\n", "solo"}};
    EXPECT_EQ(sc::alias_of(list, "p2p:a"), "web.kestrafin");
    EXPECT_EQ(sc::alias_of(list, "p2p:b"), std::nullopt);
    EXPECT_EQ(sc::alias_of(list, "p2p:a\n"), std::nullopt);
    EXPECT_EQ(sc::alias_of(list, "p2p:none"), std::nullopt);
}

// Unlike a bad id, which costs one machine its block, a bad gateway or socket path would be part
// of every block, so the whole rendering fails and the message names the path.
TEST(SshConfigRender, PathsThatCannotBeCarriedFail) {
    struct Case {
        std::filesystem::path gateway, socket, named;
    } cases[] = {
        {"/opt/g\nw", "/s", "/opt/g\nw"},
        {"/gw", "/da\\ta/ssh-proxy.sock", "/da\\ta/ssh-proxy.sock"},
    };
    for (const auto& c : cases) {
        auto text = sc::render({{"p2p:a", "a"}}, c.gateway, c.socket);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message, c.named.string() + " holds a character an SSH configuration cannot carry");
    }
}

// Leading blanks and a carriage return before the newline do not hide the line, but its spelling
// must match: another case or a second blank between the words leaves it alone. A last line
// without a newline goes too, and the newline before it stays, so "A\nInclude kestrafin_config"
// becomes "A\n".
TEST(SshConfigRender, WithoutIncludeKeepsEveryOtherByte) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Include kestrafin_config\nHost a\r\n  User b\r\n", "Host a\r\n  User b\r\n"},
        {"Host a\n \tInclude kestrafin_config\r\nX", "Host a\nX"},
        {"A\nInclude kestrafin_config", "A\n"},
        {"include kestrafin_config\nInclude  kestrafin_config\n", "include kestrafin_config\nInclude  kestrafin_config\n"},
        {"Include kestrafin_config\nInclude kestrafin_config\n", ""},
        {"no newline", "no newline"},
    };
    for (const auto& c : cases) EXPECT_EQ(sc::without_include(c.in), c.out) << c.in;
}

// An Include below a Host or Match line belongs to that block and would apply only to its hosts.
// Those keywords are recognised in any case and with "=", as OpenSSH reads them, while "HostName"
// must not be mistaken for "Host". The include line itself has to be spelled as install_include
// writes it, and a file that is not UTF-8 counts as having none.
TEST_F(SshConfig, IncludeIsPresentOnlyBeforeTheFirstHostOrMatch) {
    struct Case {
        std::string text;
        bool present;
    } cases[] = {
        {"Include kestrafin_config\n", true},
        {"  Include kestrafin_config \r\nHost a\n", true},
        {"# comment\n\nUser me\nInclude kestrafin_config\n", true},
        {"HostName x\nInclude kestrafin_config\n", true},
        {"Host a\nInclude kestrafin_config\n", false},
        {"HOST a\nInclude kestrafin_config\n", false},
        {"mAtCh all\nInclude kestrafin_config\n", false},
        {"Host=a\nInclude kestrafin_config\n", false},
        {"include kestrafin_config\n", false},
        {"Include  kestrafin_config\n", false},
        {"", false},
        {"\xFF\nInclude kestrafin_config\n", false},
    };
    for (const auto& c : cases) {
        write_config(c.text);
        EXPECT_EQ(sc::include_present(), c.present) << c.text;
    }
    // A missing file means no include; it is not an error.
    std::filesystem::remove(config());
    EXPECT_FALSE(sc::include_present());
}

TEST_F(SshConfig, InstallIntoAMissingSshDirectory) {
    // Under this mask a directory and a file made with the usual modes would end up 0755 and 0644,
    // so 0700 and 0600 show that the modes are chosen on purpose.
    test_support::Umask mask(022);
    ASSERT_TRUE(sc::install_include());
    EXPECT_EQ(mode_of(ssh()), 0700u);
    EXPECT_EQ(TempDir::read(config()), "Include kestrafin_config\n");
    EXPECT_EQ(mode_of(config()), 0600u);
    // There was no earlier file, so there is nothing to back up.
    EXPECT_FALSE(std::filesystem::exists(ssh() / "config.kestrafin-backup"));
    EXPECT_TRUE(sc::include_present());
}

TEST_F(SshConfig, InstallTakesTheBackupOnceAndKeepsOtherBytes) {
    // The include is there but under "Host a", so it does not count as present. Installing takes
    // that line out and puts one at the top; the "\r\n" endings and the missing last newline must
    // survive.
    const std::string original = "Host a\r\n  User b\r\nInclude kestrafin_config\r\nHost c";
    write_config(original);
    ::chmod(config().c_str(), 0640);
    ASSERT_TRUE(sc::install_include());
    EXPECT_EQ(TempDir::read(config()), "Include kestrafin_config\nHost a\r\n  User b\r\nHost c");
    // An existing file keeps its own mode; 0600 is only for a new one.
    EXPECT_EQ(mode_of(config()), 0640u);
    EXPECT_EQ(TempDir::read(ssh() / "config.kestrafin-backup"), original);
    EXPECT_TRUE(sc::include_present());

    // Already first: nothing changes.
    auto inode = inode_of(config());
    ASSERT_TRUE(sc::install_include());
    // The same inode shows that the second call did not put a new file in place.
    EXPECT_EQ(inode_of(config()), inode);

    // A later edit moves the line again; the first backup stays.
    write_config("Host x\nInclude kestrafin_config\n");
    ASSERT_TRUE(sc::install_include());
    EXPECT_EQ(TempDir::read(config()), "Include kestrafin_config\nHost x\n");
    // The backup is what the user had before the first change. Taking it again here would replace
    // it with a file that had already been edited.
    EXPECT_EQ(TempDir::read(ssh() / "config.kestrafin-backup"), original);
}

TEST_F(SshConfig, InstallIntoALinkedConfigWritesTheTargetAndKeepsTheLink) {
    // The real file lives elsewhere, as in a dotfiles directory. Renaming a new file over
    // "~/.ssh/config" would turn the link into a plain file and leave this one without the change.
    auto target = dir.write("dotfiles/ssh_config", "Host a\n");
    ::chmod(target.c_str(), 0644);
    std::filesystem::create_directories(ssh());
    std::filesystem::create_symlink(target, config());
    ASSERT_TRUE(sc::install_include());
    EXPECT_TRUE(std::filesystem::is_symlink(config()));
    EXPECT_EQ(TempDir::read(target), "Include kestrafin_config\nHost a\n");
    EXPECT_EQ(mode_of(target), 0644u);
}

TEST_F(SshConfig, InstallFailsOnAConfigThatCannotBeRead) {
    // The bytes FF and FE occur nowhere in valid UTF-8. The install has to stop before it writes,
    // so the file is compared again afterwards.
    write_config("\xFF\xFE not text\n");
    auto done = sc::install_include();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "stream did not contain valid UTF-8");
    EXPECT_EQ(TempDir::read(config()), "\xFF\xFE not text\n");
}

// A FIFO, a link to /dev/zero or a file past the limit as "~/.ssh/config" is refused at
// once, never waited on or read on: the include is not present, and installing or removing
// it fails with the reason and leaves the file as it is. In place of the managed file such
// a file is only not the rendered text, which replaces it.
TEST_F(SshConfig, FifoDeviceAndOversizedFilesAreRefusedOrReplaced) {
    using namespace std::chrono_literals;
    // 16 << 20 is 16777216, the limit named in the message; one byte more is the smallest size
    // that is refused.
    constexpr std::uint64_t oversized = (16u << 20) + 1;
    std::filesystem::create_directories(ssh());
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        test_support::make_hostile_file(config(), kind, oversized);
        const std::string refusal = kind == test_support::HostileFile::oversized
                                        ? config().string() + " is larger than 16777216 bytes"
                                        : config().string() + " is not a regular file";
        // The three calls share one bound of ten seconds, since opening a FIFO without a writer
        // would block and /dev/zero never ends. Their results are joined into one string, so a
        // single comparison covers them all.
        std::string text = test_support::run_bounded(10s, [&] {
            std::string out = sc::include_present() ? "present" : "absent";
            auto installed = sc::install_include();
            out += " | " + (installed ? std::string("installed") : installed.error().message);
            auto removed = sc::uninstall();
            return out + " | " + (removed ? std::string("removed") : removed.error().message);
        });
        EXPECT_EQ(text, "absent | " + refusal + " | " + refusal) << describe(kind);
        // Does not follow links, so the link to /dev/zero is seen as a link. A size can be
        // compared only for the oversized file; for the others, not having become a regular file
        // shows they were left in place.
        const auto status = std::filesystem::symlink_status(config());
        EXPECT_TRUE(kind == test_support::HostileFile::oversized ? std::filesystem::file_size(config()) == oversized
                                                                 : !std::filesystem::is_regular_file(status))
            << describe(kind) << ": replaced";
        EXPECT_FALSE(std::filesystem::exists(ssh() / "config.kestrafin-backup")) << describe(kind);
    }

    // write_machines does nothing unless the include is present, so the configuration has to be
    // good again before the managed file is tried.
    write_config("Include kestrafin_config\n");
    const std::vector<NetMachine> list{{"p2p:a", "web"}};
    const std::string rendered =
        k_header + block("web.kestrafin", gw.string() + " ssh-proxy --socket " + socket.string() + " p2p:a");
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        test_support::make_hostile_file(managed(), kind, oversized);
        std::string text = test_support::run_bounded(10s, [&] {
            auto written = sc::write_machines(list, socket);
            return written ? std::string("written") : written.error().message;
        });
        EXPECT_EQ(text, "written") << describe(kind);
        // The link itself must be replaced; writing through it would send the text to the device.
        EXPECT_FALSE(std::filesystem::is_symlink(managed())) << describe(kind);
        EXPECT_EQ(TempDir::read(managed()), rendered) << describe(kind);
    }
}

TEST_F(SshConfig, WriteMachinesOnlyWhileTheIncludeIsPresent) {
    std::vector<NetMachine> list{{"p2p:a", "web"}};
    // Without the include the call succeeds and writes nothing: nothing would read the file.
    ASSERT_TRUE(sc::write_machines(list, socket));
    EXPECT_FALSE(std::filesystem::exists(managed()));

    // An include below a Host line counts as absent here as well, by the same rule as
    // include_present.
    write_config("Host a\nInclude kestrafin_config\n");
    ASSERT_TRUE(sc::write_machines(list, socket));
    EXPECT_FALSE(std::filesystem::exists(managed()));

    write_config("Include kestrafin_config\n");
    test_support::Umask mask(022);
    ASSERT_TRUE(sc::write_machines(list, socket));
    EXPECT_EQ(TempDir::read(managed()),
              k_header + block("web.kestrafin", gw.string() + " ssh-proxy --socket " + socket.string() + " p2p:a"));
    EXPECT_EQ(mode_of(managed()), 0600u);

    // The same bytes are not written again; other bytes are.
    auto inode = inode_of(managed());
    ASSERT_TRUE(sc::write_machines(list, socket));
    // Equal bytes leave the file in place, so calling this again with an unchanged list does not
    // touch it.
    EXPECT_EQ(inode_of(managed()), inode);
    // A second machine adds a block, so the bytes differ and the file is replaced.
    list.push_back({"p2p:b", "db"});
    ASSERT_TRUE(sc::write_machines(list, socket));
    EXPECT_NE(inode_of(managed()), inode);
}

TEST_F(SshConfig, WriteMachinesFailures) {
    write_config("Include kestrafin_config\n");
    ::setenv("GW_SSH_PROXY_BIN", "", 1);
    // With the variable empty, the gateway is looked for beside the running program. The failure
    // can be checked only if no file named gw happens to be there.
    if (!std::filesystem::exists(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "gw")) {
        auto done = sc::write_machines({}, socket);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, "no bundled gw next to the app");
        EXPECT_EQ(done.error().code, std::errc::no_such_file_or_directory);
    }
    ::setenv("GW_SSH_PROXY_BIN", "/opt/g\nw", 1);
    // The list is empty, so no block would hold the path, yet it is still checked and the call
    // fails before a managed file appears.
    auto done = sc::write_machines({}, socket);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "/opt/g\nw holds a character an SSH configuration cannot carry");
    EXPECT_FALSE(std::filesystem::exists(managed()));
}

TEST_F(SshConfig, UninstallRemovesEveryCopyAndTheManagedFile) {
    // Two copies, one at the top and one indented inside a block, both ending in "\r\n":
    // uninstalling removes both, where include_present would look only at the first.
    write_config("Include kestrafin_config\r\nHost a\r\n Include kestrafin_config\r\n  User b\r\n");
    dir.write("home/.ssh/kestrafin_config", "x");
    dir.write("home/.ssh/config.kestrafin-backup", "old");
    ASSERT_TRUE(sc::uninstall());
    EXPECT_EQ(TempDir::read(config()), "Host a\r\n  User b\r\n");
    EXPECT_FALSE(std::filesystem::exists(managed()));
    // The backup belongs to the user and stays after uninstalling.
    EXPECT_EQ(TempDir::read(ssh() / "config.kestrafin-backup"), "old");
    EXPECT_FALSE(sc::include_present());

    std::filesystem::remove_all(ssh());
    // With no ".ssh" at all there is nothing to remove, and that counts as success.
    EXPECT_TRUE(sc::uninstall());
}

// --- the system's OpenSSH client reading the written file ---

struct Run {
    // The exit code, or -1 if the command could not be started or was ended by a signal.
    int status;
    std::string out;
};

// Runs the command through the shell and captures standard output only, so callers that want the
// error text add 2>&1.
Run run(const std::string& command) {
    Run r{-1, {}};
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
    // Called after the output has been read to its end, so the command is not cut off while
    // writing. pclose gives a wait status, from which the exit code still has to be taken.
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Quotes a path for the shell that popen starts: it's becomes 'it'\''s'. There is no doubling of
// "%" as in proxy_word, because OpenSSH does not expand this text.
std::string single_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Looks up one setting in the output of ssh -G, which prints a lower-case key, a blank and the
// value on each line. The blank is part of the match, so "host" does not find "hostname". The
// first match is returned, and nothing if the key is not printed.
std::optional<std::string> option(const std::string& dump, const std::string& key) {
    std::size_t at = 0;
    while (at < dump.size()) {
        auto end = dump.find('\n', at);
        std::string line = dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

TEST_F(SshConfig, TheSystemClientResolvesEveryAliasAndRunsNothingFromPageInput) {
    if (run("command -v ssh >/dev/null 2>&1").status != 0) GTEST_SKIP() << "no ssh client";
    write_config("Include kestrafin_config\n");
    ::setenv("GW_SSH_PROXY_BIN", (dir / "my bin" / "gw").c_str(), 1);
    // The "evil" id below carries a Match exec that would create this file, so its existence at
    // the end would show that text from an id had been run.
    const std::string pwned = (dir / "pwned").string();
    std::vector<NetMachine> list{
        {"p2p:plain", "web-01"},
        {"p2p:a b'c%d", "odd"},
        {"p2p:x\nMatch exec \"touch " + pwned + "\"\nHost zzz", "evil"},
        {"p2p:a\\", "slash"},
        {"p2p:a\\'b", "slashquote"},
    };
    // Succeeds although three of the ids cannot be carried; those machines are only left out.
    ASSERT_TRUE(sc::write_machines(list, socket));
    const std::string file = single_quoted(managed().string());

    // -G resolves the configuration for a host and prints it without connecting, so no listener is
    // needed.
    auto dump = run("ssh -F " + file + " -G web-01.kestrafin 2>&1");
    ASSERT_EQ(dump.status, 0) << dump.out;
    EXPECT_EQ(option(dump.out, "hostname"), "web-01.kestrafin");
    // The file says "no"; ssh prints the setting as "false".
    EXPECT_EQ(option(dump.out, "stricthostkeychecking"), "false");
    EXPECT_EQ(option(dump.out, "userknownhostsfile"), "/dev/null");
    EXPECT_EQ(option(dump.out, "serveraliveinterval"), "30");
    auto proxy = option(dump.out, "proxycommand");
    ASSERT_TRUE(proxy) << dump.out;
    EXPECT_NE(proxy->find("ssh-proxy --socket"), std::string::npos) << *proxy;
    EXPECT_NE(proxy->find("p2p:plain"), std::string::npos) << *proxy;

    // This id has a blank, a quote and a percent sign. A quoting mistake that broke the file would
    // make the client fail here.
    auto odd = run("ssh -F " + file + " -G odd.kestrafin 2>&1");
    ASSERT_EQ(odd.status, 0) << odd.out;
    EXPECT_EQ(option(odd.out, "hostname"), "odd.kestrafin");

    // The ids that would have broken the file got no block, and a plain lookup runs nothing.
    for (std::string host : {"example.com", "evil.kestrafin", "slash.kestrafin", "zzz"}) {
        auto other = run("ssh -F " + file + " -G " + host + " 2>&1");
        EXPECT_EQ(other.status, 0) << other.out;
        EXPECT_EQ(option(other.out, "proxycommand"), std::nullopt) << host;
    }
    // Checked last, after every lookup: OpenSSH runs a Match exec while it evaluates the
    // configuration, so even -G would have created the file.
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

} // namespace
