// Finding the program a plugin asks to run along a PATH of temporary directories with
// links, refusing one whose real path lies on a network disk, and children run through
// the scrubbed command: their environment, session, input and arguments.
#include "kestrafin_plugin_host/exec.hpp"

#include "core/runtime.hpp"
#include "gw_process/capture.hpp"
#include "test_support/saved_environment.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace {

namespace exec = kestrafin_plugin_host::exec;
namespace fs = std::filesystem;
using kestrafin_plugin_host::PluginCallError;
using Code = kestrafin_plugin_host::PluginCallErrorCode;
using test_support::SavedEnvironment;

// PATH is replaced by a missing folder, then bin1, then bin2. "tool" stands in both bins to show
// which one wins, and "net" is off the PATH, reachable only through the link "nettool" in bin1.
class ProgramLookup : public ::testing::Test {
protected:
    void SetUp() override {
        executable("bin1/tool");
        executable("bin2/tool");
        executable("bin2/only-here");
        // Written without the chmod that executable() adds, so the lookup finds a file of that
        // name and must pass over it.
        dir.write("bin1/plain", "#!/bin/sh\n");
        executable("real/tool-real");
        fs::create_symlink(dir / "real/tool-real", dir / "bin2/linked");
        // Puts a "git" with a known real path on the PATH, so the results do not depend on the git
        // that is installed.
        fs::create_symlink("/bin/true", dir / "bin2/git");
        executable("net/remote-tool");
        fs::create_symlink(dir / "net/remote-tool", dir / "bin1/nettool");
        // The missing folder comes first to show that the search goes on past an entry that does
        // not exist.
        search = (dir / "missing").string() + ":" + (dir / "bin1").string() + ":" + (dir / "bin2").string();
        ::setenv("PATH", search.c_str(), 1);
    }

    fs::path executable(const std::string& name) {
        auto path = dir.write(name, "#!/bin/sh\nexit 0\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Constructed before SetUp changes PATH. The variable belongs to the whole process, so without
    // restoring it later tests would search the folders of this one.
    SavedEnvironment saved{{"PATH"}};
    test_support::TempDir dir;
    std::string search;
};

// "git" comes back as the bare name although bin2 holds one, and even with PATH unset. For other
// names the result is the first executable found, or nothing. A caller that needs a real file for
// git must use resolve_local_program.
TEST_F(ProgramLookup, FindsTheFirstExecutableAlongPathAndLeavesGitBare) {
    EXPECT_EQ(exec::resolve_program("tool"), dir / "bin1/tool");
    EXPECT_EQ(exec::resolve_program("only-here"), dir / "bin2/only-here");
    EXPECT_EQ(exec::resolve_program("plain"), std::nullopt);
    EXPECT_EQ(exec::resolve_program("absent"), std::nullopt);
    EXPECT_EQ(exec::resolve_program("git"), fs::path("git"));
    ::unsetenv("PATH");
    EXPECT_EQ(exec::resolve_program("tool"), std::nullopt);
    EXPECT_EQ(exec::resolve_program("git"), fs::path("git"));
}

// Here the result is the canonical path, so "linked" yields the file in real and not the link in
// bin2. Without a PATH even git is reported as not installed, unlike in resolve_program.
TEST_F(ProgramLookup, ResolvesTheRealLocalPath) {
    EXPECT_EQ(exec::resolve_local_program("linked"), fs::canonical(dir / "real/tool-real"));
    EXPECT_EQ(exec::resolve_local_program("tool"), fs::canonical(dir / "bin1/tool"));
    // The bare "git" is looked up along PATH again.
    EXPECT_EQ(exec::resolve_local_program("git"), fs::canonical("/bin/true"));
    EXPECT_EQ(exec::resolve_local_program("absent"),
              std::unexpected(PluginCallError::make(Code::NotFound, false, "absent isn't installed on this computer (PATH)")));
    ::unsetenv("PATH");
    EXPECT_EQ(exec::resolve_local_program("git"),
              std::unexpected(PluginCallError::make(Code::NotFound, false, "git isn't installed on this computer (PATH)")));
}

TEST_F(ProgramLookup, RefusesAProgramWhoseRealPathIsOnANetworkDisk) {
    // Made canonical because the predicate receives canonical paths; a temporary directory that is
    // itself reached by a link would otherwise not match.
    const std::string mount = fs::canonical(dir / "net").string();
    // True means the path is local, whatever the name suggests. It answers false below the mount,
    // and that makes the lookup refuse. The added slash keeps a sibling such as "net2" from
    // counting as part of "net".
    auto on_network = [&](const fs::path& p) { return !p.string().starts_with(mount + "/"); };
    const fs::path real = fs::canonical(dir / "net/remote-tool");
    EXPECT_EQ(exec::resolve_local_program("nettool", on_network),
              std::unexpected(PluginCallError::make(
                  Code::PermissionDenied, false, "nettool resolves to " + real.string() + ", which is not on a local disk")));
    // The test is asked about the real path, not the link that was found.
    std::vector<fs::path> asked;
    auto record = [&](const fs::path& p) {
        asked.push_back(p);
        return true;
    };
    EXPECT_EQ(exec::resolve_local_program("nettool", record), real);
    // Holds only if the predicate was called exactly once, with the resolved path.
    EXPECT_EQ(asked, std::vector<fs::path>{real});
    // This machine's temporary directory is a local disk.
    EXPECT_EQ(exec::resolve_local_program("tool"), fs::canonical(dir / "bin1/tool"));
}

// Runs a command to its end and returns its output. A child that could not be run and one that
// exited with a failure both throw, and GoogleTest reports the exception as a failed test.
std::string run(gw_process::Command command) {
    // 65,536 bytes of output and ten seconds, so that a child that hangs or floods can't hold up
    // the tests.
    gw_process::CaptureLimits limits;
    limits.max_bytes = 1 << 16;
    limits.deadline = std::chrono::seconds(10);
    auto got = core::runtime::block_on(gw_process::output_with_input(std::move(command), std::nullopt, limits));
    if (!got) throw std::runtime_error(got.error().text());
    if (!got->status.success()) throw std::runtime_error("child failed: " + got->stderr);
    return got->stdout;
}

TEST(Scrubbed, RebuildsTheEnvironmentFromTheAllowListAndFixedValues) {
    // Lists each variable that is set or unset below and must come before those calls, while the
    // caller's values are still there to be saved.
    SavedEnvironment saved({"HOME", "http_proxy", "XDG_CACHE_HOME", "SSH_AUTH_SOCK", "DISPLAY", "LD_PRELOAD", "PAGER",
                            "GIT_TERMINAL_PROMPT", "TZ", "ALL_PROXY"});
    test_support::TempDir dir;
    ::setenv("HOME", "/home/plugin-user", 1);
    ::setenv("http_proxy", "http://proxy.local:3128", 1);
    ::setenv("XDG_CACHE_HOME", "/cache", 1);
    ::setenv("SSH_AUTH_SOCK", "/tmp/agent.sock", 1);
    ::setenv("DISPLAY", ":9", 1);
    ::setenv("LD_PRELOAD", "/tmp/x.so", 1);
    ::setenv("PAGER", "less", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
    ::unsetenv("TZ");
    ::unsetenv("ALL_PROXY");

    std::map<std::string, std::string> expected;
    if (const char* path = std::getenv("PATH")) expected["PATH"] = path;
    // The expected names come from the lists of the code under test, so this comparison shows that
    // the lists are applied, not what they contain. The single checks at the end pin chosen names
    // and values.
    for (auto name : exec::passed_variables()) {
        if (const char* value = std::getenv(std::string(name).c_str())) expected[std::string(name)] = value;
    }
    // Comes after the passed variables so that a fixed value wins where both lists hold a name.
    for (auto [name, value] : exec::fixed_variables()) expected[std::string(name)] = std::string(value);

    std::map<std::string, std::string> seen;
    std::istringstream lines(run(exec::scrubbed("/usr/bin/env", {}, dir.path())));
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first "=" only, since a value may contain more: "A=b=c" is read as "A" and
        // "b=c".
        auto eq = line.find('=');
        seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Comparing the whole maps also catches a variable that slipped through without being on a
    // list. It has to come before the lookups below, because operator[] adds a name that is
    // missing.
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(seen["PAGER"], "cat");
    EXPECT_EQ(seen["GIT_TERMINAL_PROMPT"], "0");
    EXPECT_EQ(seen["HOME"], "/home/plugin-user");
    EXPECT_FALSE(seen.contains("TZ"));
    EXPECT_FALSE(seen.contains("SSH_AUTH_SOCK"));
    EXPECT_FALSE(seen.contains("DISPLAY"));
    EXPECT_FALSE(seen.contains("LD_PRELOAD"));
}

// Why the variables are refused: each one, added to the scrubbed command as a plugin's
// "env" would be, makes the real git run a script of the caller's. The check refuses
// every one of them first.
TEST(Scrubbed, VariablesThatMakeGitRunTheCallersCodeAreRefused) {
    test_support::TempDir dir;
    const fs::path repo = dir / "repo";
    const fs::path marker = dir / "ran";
    // The name and address are given on the command line so that the commit works without any git
    // settings of the user.
    const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t.test";
    // One commit with "a", then "b" in the working file: the difference gives difftool something
    // to show.
    ASSERT_EQ(std::system(("git init -q '" + repo.string() + "' && echo a > '" + (repo / "f").string() + "' && " + git +
                           " add f && " + git + " commit -qm f && echo b > '" + (repo / "f").string() + "'")
                              .c_str()),
              0);
    // The trace each case leaves behind: one line appended to the marker file. The newline at its
    // end suits the script files; where the text goes into a Perl string or a variable, substr
    // takes it off.
    const std::string note = "echo ran >> '" + marker.string() + "'\n";
    auto script = [&](const std::string& name, const std::string& text) {
        auto path = dir.write(name, text);
        ::chmod(path.c_str(), 0755);
        return path;
    };
    script("hook", "#!/bin/sh\n" + note);
    script("tools/mine", note);
    // A BEGIN block runs while Perl is still compiling the module, so the marker is written even
    // if the script fails later for want of the real Git.pm.
    dir.write("perl/Git.pm", "package Git; BEGIN { system(\"" + note.substr(0, note.size() - 1) + "\") } 1;\n");
    dir.write("perl5/strict.pm",
              "package strict; BEGIN { system(\"" + note.substr(0, note.size() - 1) + "\") } sub import {} sub unimport {} 1;\n");
    auto real_git = exec::resolve_local_program("git");
    ASSERT_TRUE(real_git) << real_git.error().message;
    // Asks git for the folder of its helper programs. The newline at the end must go, or the paths
    // built from it for the existence check would not match.
    const std::string exec_path = [&] {
        auto path = run(exec::scrubbed(*real_git, {"--exec-path"}, dir.path()));
        while (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    }();
    const std::string file = (repo / "f").string();
    // Calls the helper directly with what git hands an external diff program: the path, then file,
    // hash and mode for each side. Both sides name the same file, as only the start of the tool
    // matters.
    const std::vector<std::string> helper = {"difftool--helper", "f", file, std::string(40, '0'), "100644", file,
                                             std::string(40, '0'), "100644"};

    struct Case {
        std::string name, value;
        std::vector<std::string> args;
        std::map<std::string, std::string> more;  // further variables the run needs
        std::string needs;                         // a git program that must be there
    };
    // Each row pairs a variable with a git command that reads it. GIT_DIFF_TOOL climbs to the root
    // before naming the script; surplus parent steps stay at the root, so the depth of git's own
    // folder need not be known.
    const std::vector<Case> cases = {
        {"GIT_TEST_FSMONITOR", (dir / "hook").string(), {"status"}, {}, ""},
        {"GITPERLLIB", (dir / "perl").string(), {"add--interactive"}, {}, "git-add--interactive"},
        {"PERL5LIB", (dir / "perl5").string(), {"add--interactive"}, {}, "git-add--interactive"},
        {"MERGE_TOOLS_DIR", (dir / "tools").string(), {"difftool", "-y", "--tool=mine"}, {}, "git-difftool--helper"},
        {"GIT_DIFF_TOOL", "../../../../../../../../.." + (dir / "tools/mine").string(), helper,
         {{"GIT_DIFFTOOL_NO_PROMPT", "true"}}, "git-difftool--helper"},
        {"GIT_DIFFTOOL_EXTCMD", note.substr(0, note.size() - 1) + ";true", helper, {{"GIT_DIFFTOOL_NO_PROMPT", "true"}},
         "git-difftool--helper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec::ProcessParams params;
        params.program = "git";
        params.env = std::map<std::string, std::string>{{c.name, c.value}};
        // The refusal is asserted before the skip below, so it is tested for each variable even
        // where git lacks the helper.
        auto checked = exec::check_process(params, std::vector<std::string>{"git"});
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(),
                  PluginCallError::make(Code::PermissionDenied, false, c.name + " can't be set for a child process"));

        if (!c.needs.empty() && !fs::exists(fs::path(exec_path) / c.needs)) continue;  // another git
        std::error_code ignored;
        // A marker left by the case before would make this one pass without running anything.
        fs::remove(marker, ignored);
        // Builds the command without check_process, to show what the variable does once it gets
        // through. It is added after the scrubbing, which would not pass it on from the
        // environment.
        auto command = exec::scrubbed(*real_git, c.args, repo);
        for (const auto& [name, value] : c.more) command.env(name, value);
        command.env(c.name, c.value);
        gw_process::CaptureLimits limits;
        limits.max_bytes = 1 << 20;
        limits.deadline = std::chrono::seconds(60);
        auto ran = core::runtime::block_on(gw_process::output_with_input(std::move(command), std::string(), limits));
        ASSERT_TRUE(ran) << ran.error().text();
        // The exit status is left out on purpose of the check: git may well fail after running
        // such a script, and the marker alone tells that it ran.
        EXPECT_TRUE(fs::exists(marker)) << ran->stderr;
    }
}

TEST(Scrubbed, RunsInASessionOfItsOwnWithNullInputInItsDirectoryWithoutAShell) {
    test_support::TempDir dir;
    // The shell prints its process id, its session id (field 6 of its stat file), the target of
    // its standard input and its directory. Cutting the stat line at spaces works because the
    // command name in field 2, "(sh)", contains none.
    auto shown = run(exec::scrubbed(
        "/bin/sh", {"-c", R"SH(echo "$$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0) $(pwd -P)")SH"}, dir.path()));
    std::istringstream in(shown);
    std::string pid, session, input, cwd;
    in >> pid >> session >> input >> cwd;
    // A process whose id equals its session id leads that session, so the child is cut off from
    // the session of the tests.
    EXPECT_EQ(pid, session);
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(cwd, fs::canonical(dir.path()).string());

    // printf repeats its format for each argument, so the bars show where each one ends. With a
    // shell in between, "$HOME" would be expanded and "; ls" run as a command.
    EXPECT_EQ(run(exec::scrubbed("/usr/bin/printf", {"%s|", "a b", "$HOME", "; ls"}, dir.path())), "a b|$HOME|; ls|");
}

} // namespace
