// The rules a request to run a program must meet: the program name, the declared list,
// the bounds on arguments, input and environment in their order, the refused variable
// names, and the reading of the request itself.
#include "kestrafin_plugin_host/exec.hpp"

#include <gtest/gtest.h>

namespace {

namespace exec = kestrafin_plugin_host::exec;
using exec::ProcessParams;
using kestrafin_plugin_host::PluginCallError;
using Code = kestrafin_plugin_host::PluginCallErrorCode;

// The outcome of a failed check_process, ready for comparison. The retry flag is fixed to false,
// since the same request would be refused again.
std::expected<void, PluginCallError> refused(Code kind, std::string message) {
    return std::unexpected(PluginCallError::make(kind, false, std::move(message)));
}

// Sets only the program and its arguments. The other members stay as a fresh ProcessParams has
// them, which the reader test relies on for its minimal request.
ProcessParams run(std::string program, std::vector<std::string> args = {}) {
    ProcessParams p;
    p.program = std::move(program);
    p.args = std::move(args);
    return p;
}

// The shape of the name is judged before the declared list. The name of 65 letters and ".hidden"
// are both declared and still fail as InvalidArgument; a well-formed name that is not declared
// gives PermissionDenied.
TEST(CheckProcess, JudgesTheProgramName) {
    // Deliberately contains names that can't pass, so that their rows can fail only on the shape.
    const std::vector<std::string> declared = {"git", "gh", "my-tool_2.sh", "g++", std::string(64, 'a'),
                                               std::string(65, 'a'), "Git", ".hidden"};
    // Expects the name already quoted and escaped by the caller, as the message shows it.
    const auto not_bare = [](const std::string& quoted) {
        return refused(Code::InvalidArgument, quoted + " is not a bare program name (no path, no shell)");
    };
    struct Case {
        std::string name;
        std::expected<void, PluginCallError> outcome;
    };
    // The list is matched by the whole name and by case: "GIT" finds neither "git" nor "Git", and
    // "g+" is not enough for "g++". 64 letters is the longest name accepted.
    const Case cases[] = {
        {"git", {}},
        {"my-tool_2.sh", {}},
        {std::string(64, 'a'), {}},
        // A declared program may carry "+" in its name.
        {"g++", {}},
        {std::string(65, 'a'), not_bare("\"" + std::string(65, 'a') + "\"")},
        {"", not_bare(R"("")")},
        {".hidden", not_bare(R"(".hidden")")},
        {"../git", not_bare(R"("../git")")},
        {"/usr/bin/git", not_bare(R"("/usr/bin/git")")},
        {"git status", not_bare(R"("git status")")},
        {"git;ls", not_bare(R"("git;ls")")},
        {"a\"b\\c\n", not_bare(R"("a\"b\\c\n")")},
        {"GIT", refused(Code::PermissionDenied, "GIT is not a program this plugin declares (`kestrafin.programs`)")},
        {"g+", refused(Code::PermissionDenied, "g+ is not a program this plugin declares (`kestrafin.programs`)")},
    };
    for (const auto& c : cases) EXPECT_EQ(exec::check_process(run(c.name), declared), c.outcome) << c.name;
}

TEST(CheckProcess, BoundsArgumentsAndInput) {
    const std::vector<std::string> declared = {"tool"};
    // One message serves both limits, so each case below must go over just one of them to show
    // which limit was hit.
    const auto too_many = refused(Code::InvalidArgument, "at most 256 arguments, 262144 bytes in all");
    // 256 arguments of 1,024 bytes: exactly at both limits.
    std::vector<std::string> full(256, std::string(1024, 'x'));
    EXPECT_EQ(exec::check_process(run("tool", full), declared), (std::expected<void, PluginCallError>{}));
    // A 257th argument that is empty adds no bytes: the total stays at 262,144 and only the count
    // is over.
    auto over_count = full;
    over_count.push_back("");
    EXPECT_EQ(exec::check_process(run("tool", over_count), declared), too_many);
    // Still 256 arguments, but now 262,145 bytes, so only the byte limit is over.
    auto over_bytes = full;
    over_bytes.back().push_back('x');
    EXPECT_EQ(exec::check_process(run("tool", over_bytes), declared), too_many);
    // The length 3 is needed because a string built from the literal alone would end at the NUL
    // and hold just "b".
    EXPECT_EQ(exec::check_process(run("tool", {"a", std::string("b\0c", 3)}), declared),
              refused(Code::InvalidArgument, "arguments can't contain NUL"));
    // The count comes before the NUL test, and the program name before both.
    over_count.back() = std::string(1, '\0');
    EXPECT_EQ(exec::check_process(run("tool", over_count), declared), too_many);
    // This request breaks the count and the NUL rule as well, yet the undeclared program is what
    // gets reported.
    EXPECT_EQ(exec::check_process(run("other", over_count), declared).error().kind, Code::PermissionDenied);

    auto input = run("tool");
    // The limit is inclusive: 262,144 bytes pass and the one added below is refused.
    input.stdin_text = std::string(262'144, 'i');
    EXPECT_TRUE(exec::check_process(input, declared));
    input.stdin_text->push_back('i');
    EXPECT_EQ(exec::check_process(input, declared), refused(Code::InvalidArgument, "stdin is at most 262144 bytes"));
    // Neither the working directory nor the deadline is looked at here.
    auto other = run("tool");
    other.cwd = "/nowhere/../at all";
    // A deadline of zero passes, so whoever runs the program can't count on check_process to have
    // judged it.
    other.timeout_ms = 0;
    EXPECT_TRUE(exec::check_process(other, declared));
}

// Entries are looked at in the order of the map, by the bytes of their names, and the first
// failing one decides the outcome. The order in which the plugin wrote them has no effect.
TEST(CheckProcess, JudgesEnvironmentEntriesInNameOrder) {
    const std::vector<std::string> declared = {"tool"};
    auto with = [](std::map<std::string, std::string> env) {
        auto p = run("tool");
        p.env = std::move(env);
        return p;
    };
    // A malformed name and an unacceptable value share this InvalidArgument text. It names the
    // variable and does not tell which of the two was wrong.
    const auto bad_name = [](const std::string& quoted) {
        return refused(Code::InvalidArgument, quoted + " is not an environment variable this call may set");
    };
    // A well-formed name on the refused list is a matter of permission instead, so the two groups
    // can be told apart by kind.
    const auto forbidden = [](const std::string& name) {
        return refused(Code::PermissionDenied, name + " can't be set for a child process");
    };
    // V0 to V63 make exactly 64 entries, the most a request may carry.
    std::map<std::string, std::string> sixty_four;
    for (int i = 0; i < 64; ++i) sixty_four["V" + std::to_string(i)] = "1";
    auto sixty_five = sixty_four;
    // This name is malformed and sorts before "V0", so it would be reported first if names were
    // read before the entries are counted.
    sixty_five["1-not a name"] = "x";

    struct Case {
        std::string label;
        std::map<std::string, std::string> env;
        std::expected<void, PluginCallError> outcome;
    };
    // Both limits are inclusive: 128 bytes for a name and 32,768 for a value. In the row with "A",
    // "LD_X" and "1B" the digit sorts first, so the bad name is reported although "LD_X" is
    // refused as well. With "ENV" and "Z-Z" it is the other way round.
    const Case cases[] = {
        {"64 entries", sixty_four, {}},
        {"65 entries fail before any name", sixty_five, refused(Code::InvalidArgument, "at most 64 environment variables")},
        {"allowed names", {{"LD", "1"}, {"LDFLAGS", "-O2"}, {"_X9", ""}, {"ld_preload", "1"}, {std::string(128, 'N'), "1"}}, {}},
        {"LD_PRELOAD", {{"LD_PRELOAD", "x.so"}}, forbidden("LD_PRELOAD")},
        {"DYLD_INSERT_LIBRARIES", {{"DYLD_INSERT_LIBRARIES", "x"}}, forbidden("DYLD_INSERT_LIBRARIES")},
        {"NODE_OPTIONS", {{"NODE_OPTIONS", "--require x"}}, forbidden("NODE_OPTIONS")},
        {"GIT_CONFIG_PARAMETERS", {{"GIT_CONFIG_PARAMETERS", "x"}}, forbidden("GIT_CONFIG_PARAMETERS")},
        {"2FA", {{"2FA", "1"}}, bad_name(R"("2FA")")},
        {"MY-VAR", {{"MY-VAR", "1"}}, bad_name(R"("MY-VAR")")},
        {"empty name", {{"", "1"}}, bad_name(R"("")")},
        {"129-byte name", {{std::string(129, 'N'), "1"}}, bad_name("\"" + std::string(129, 'N') + "\"")},
        {"value at the limit", {{"BIG", std::string(32'768, 'v')}}, {}},
        {"value over the limit", {{"BIG", std::string(32'769, 'v')}}, bad_name(R"("BIG")")},
        {"value with NUL", {{"NUL", std::string("a\0b", 3)}}, bad_name(R"("NUL")")},
        {"first failing entry in name order", {{"A", "1"}, {"LD_X", "1"}, {"1B", "x"}}, bad_name(R"("1B")")},
        {"refused before a later bad name", {{"ENV", "1"}, {"Z-Z", "1"}}, forbidden("ENV")},
    };
    for (const auto& c : cases) EXPECT_EQ(exec::check_process(with(c.env), declared), c.outcome) << c.label;
}

// "LD_" and "DYLD_" count as prefixes, even with nothing after them; the other names here must
// match as a whole and in upper case.
TEST(EnvRefused, NamesLoaderVariablesCaseSensitively) {
    for (const char* name : {"LD_PRELOAD", "LD_", "DYLD_", "DYLD_LIBRARY_PATH", "ENV", "RUBYOPT", "BASH_ENV", "PERL5OPT",
                             "PYTHONPATH", "NODE_OPTIONS", "PYTHONSTARTUP", "GIT_CONFIG_PARAMETERS"})
        EXPECT_TRUE(exec::env_refused(name)) << name;
    // Near misses: "LD" and "LDFLAGS" lack the underscore, "XLD_PRELOAD" has the prefix in the
    // wrong place, and "PYTHONPATH2" and "PATHS" are longer than the refused names. The empty name
    // is not refused here either; check_process turns it away as malformed.
    for (const char* name : {"ld_preload", "LD", "LDFLAGS", "env", "ENVIRONMENT", "PYTHONPATH2", "XLD_PRELOAD", "path",
                             "PATHS", "GIT_TERMINAL_PROMPT", "GIT_AUTHOR_NAME", "GH_TOKEN", "GH_HOST", "HOMEDIR", "LANG", ""})
        EXPECT_FALSE(exec::env_refused(name)) << name;
}

// With only git (and gh, as the built-in plugins declare them) allowed to run, no variable
// may make either start, find or configure another program.
TEST(EnvRefused, NamesThroughWhichADeclaredProgramStartsAnother) {
    // The program itself is declared, so a refusal below can't come from the program check.
    const std::vector<std::string> declared = {"git", "gh"};
    // Some names do no harm by their own value but lead git to settings. GIT_CONFIG_COUNT,
    // GIT_CONFIG_KEY_0 and GIT_CONFIG_VALUE_0 together set core.pager without any file, and HOME
    // or XDG_CONFIG_HOME moves the place where the settings files are looked for.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GIT_SSH_COMMAND", "sh -c 'touch /tmp/x'"},
        {"GIT_SSH", "/tmp/x"},
        {"GIT_EXEC_PATH", "/tmp"},
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "core.pager"},
        {"GIT_CONFIG_VALUE_0", "sh -c x"},
        {"GIT_CONFIG_PARAMETERS", "'core.pager=x'"},
        {"GIT_CONFIG", "/tmp/config"},
        {"GIT_CONFIG_GLOBAL", "/tmp/config"},
        {"GIT_CONFIG_SYSTEM", "/tmp/config"},
        {"GIT_PAGER", "x"},
        {"PAGER", "x"},
        {"GIT_EDITOR", "x"},
        {"GIT_SEQUENCE_EDITOR", "x"},
        {"EDITOR", "x"},
        {"VISUAL", "x"},
        {"GIT_ASKPASS", "x"},
        {"SSH_ASKPASS", "x"},
        {"GIT_PROXY_COMMAND", "x"},
        {"GIT_EXTERNAL_DIFF", "x"},
        {"GIT_ALLOW_PROTOCOL", "ext"},
        {"GIT_DIR", "/tmp/repo"},
        {"GIT_COMMON_DIR", "/tmp/repo"},
        {"GIT_TEMPLATE_DIR", "/tmp/templates"},
        {"PATH", "/tmp"},
        {"HOME", "/tmp"},
        {"XDG_CONFIG_HOME", "/tmp"},
        {"SHELL", "/tmp/x"},
        {"BROWSER", "x"},
        {"GH_PAGER", "x"},
        {"GH_EDITOR", "x"},
        {"GH_BROWSER", "x"},
        {"GH_CONFIG_DIR", "/tmp"},
        {"GH_PATH", "/tmp/x"},
    };
    for (const auto& [name, value] : cases) {
        ProcessParams params;
        params.program = "git";
        // One variable for each request, so the refusal can be due only to the name in this row.
        params.env = std::map<std::string, std::string>{{name, value}};
        EXPECT_EQ(exec::check_process(params, declared),
                  (std::expected<void, PluginCallError>(std::unexpected(
                      PluginCallError::make(Code::PermissionDenied, false, name + " can't be set for a child process")))))
            << name;
        // Asks the name test directly as well. A name added to this table must be known to
        // env_refused itself and not be caught by some other rule of check_process.
        EXPECT_TRUE(exec::env_refused(name)) << name;
    }
}

// Nor may any variable make git or gh, or a program they run, load code of the caller's:
// by naming code, a folder of code or a file of settings that runs code.
TEST(EnvRefused, NamesThroughWhichADeclaredProgramLoadsCode) {
    const std::vector<std::string> declared = {"git", "gh"};
    // The values show how a name could be used and play no part in the refusal:
    // GIT_TEST_ANYTHING_ELSE is set to a harmless "1" and is still turned away by its name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GITPERLLIB", "/tmp/perl"},              // git add--interactive loads Git.pm from it
        {"PERL5LIB", "/tmp/perl"},                // any module of git's Perl scripts
        {"PERLLIB", "/tmp/perl"},
        {"PERL5DB", "BEGIN { system 'x' }"},      // Perl's debugger code
        {"GIT_TEST_FSMONITOR", "/tmp/hook"},      // git status runs it
        {"GIT_TEST_ANYTHING_ELSE", "1"},          // git's test switches, all of them
        {"GIT_DIFFTOOL_EXTCMD", "sh -c x"},       // evaluated by git's difftool helper
        {"GIT_DIFF_TOOL", "../../../tmp/tool"},   // a tool script that helper sources
        {"MERGE_TOOLS_DIR", "/tmp/tools"},        // the folder those scripts come from
        {"GCONV_PATH", "/tmp/gconv"},             // the C library's converter modules
        {"GNUPGHOME", "/tmp/gnupg"},              // gpg's settings name programs
        {"MANPAGER", "sh -c x"},                  // git help runs man
        {"MANOPT", "--html=/tmp/x"},
        {"SHELLOPTS", "xtrace"},                  // bash then expands PS4
        {"PS4", "$(x)"},
        {"GH_DATA_DIR", "/tmp/gh"},               // gh's extensions
        {"XDG_DATA_HOME", "/tmp/data"},           // gh's data folder when GH_DATA_DIR is unset
    };
    for (const auto& [name, value] : cases) {
        // The refused names do not depend on the program: PERL5LIB is refused for gh too, though
        // it is listed for git's Perl scripts.
        for (const char* program : {"git", "gh"}) {
            ProcessParams params;
            params.program = program;
            params.env = std::map<std::string, std::string>{{name, value}};
            EXPECT_EQ(exec::check_process(params, declared),
                      refused(Code::PermissionDenied, name + " can't be set for a child process"))
                << name << " for " << program;
        }
    }
    // Neighbours that load nothing stay allowed.
    for (const char* name : {"GIT_TERMINAL_PROMPT", "GIT_TEST", "GIT_TRACE", "GH_STATE_DIR", "XDG_DATA_DIRS"})
        EXPECT_FALSE(exec::env_refused(name)) << name;
}

TEST(ProcessParamsReader, ReadsTheRequestAndRefusesOtherMembers) {
    // The result of parse is used unchecked, so each text must be valid JSON. The errors compared
    // below therefore come from reading the members and not from the parser.
    auto read = [](const char* text) { return core::json::read<ProcessParams>(*core::json::parse(text)); };
    auto full = read(R"({"program":"git","args":["status","-s"],"cwd":"/w","timeoutMs":1500,"stdin":"in",
                         "env":{"B":"2","A":"1"}})");
    ASSERT_TRUE(full) << full.error().text();
    // The names on the wire differ from the members: "timeoutMs" fills timeout_ms and "stdin"
    // fills stdin_text. The environment arrives as B, A and is held in name order.
    ProcessParams expected = run("git", {"status", "-s"});
    expected.cwd = "/w";
    expected.timeout_ms = 1500;
    expected.stdin_text = "in";
    expected.env = std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}};
    EXPECT_EQ(*full, expected);

    // Only "program" and "args" are required. Equality with run("gh") shows that the other four
    // members are left as in a fresh request.
    auto bare = read(R"({"program":"gh","args":[]})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, run("gh"));

    struct Case {
        const char* text;
        std::string error;
    };
    // A member that is not known is refused by name and not skipped, so a plugin learns that
    // "secretEnv" had no effect. "args" must be present even when it is empty, and a negative
    // timeout fails while reading, because the number is unsigned.
    const Case cases[] = {
        {R"({"program":"gh","args":[],"secretEnv":{}})",
         "unknown field `secretEnv`, expected one of `program`, `args`, `cwd`, `timeoutMs`, `stdin`, `env`"},
        {R"({"args":[]})", "missing field `program`"},
        {R"({"program":"gh"})", "missing field `args`"},
        {R"({"program":"gh","args":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"program":"gh","args":[],"timeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"program":"gh","args":[],"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
        {R"("gh")", "invalid type: string \"gh\", expected struct ProcessParams"},
    };
    for (const auto& c : cases) {
        auto got = read(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message, c.error) << c.text;
    }
}

} // namespace
