// Program execution rules: the request's checks in their order, the refused variable
// names, the program's lookup and its local real path, and the scrubbed child command.
#include "kestrafin_plugin_host/exec.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gw_sys/linux/local_path.hpp"
#include "gw_sys/unix/process.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace kestrafin_plugin_host::exec {
namespace {

using Code = PluginCallErrorCode;
namespace fs = std::filesystem;

PluginCallError refused(Code kind, std::string message) { return PluginCallError::make(kind, false, std::move(message)); }

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A bare program name. "+" is allowed as well, since a manifest may declare a program
// whose name holds one.
bool bare_program_name(std::string_view name) {
    if (name.empty() || name.size() > k_program_name_bytes || name.front() == '.') return false;
    for (char c : name) {
        if (!ascii_letter(c) && !ascii_digit(c) && c != '-' && c != '.' && c != '_' && c != '+') return false;
    }
    return true;
}

bool variable_name(std::string_view name) {
    if (name.empty() || name.size() > k_env_name_bytes) return false;
    if (!ascii_letter(name.front()) && name.front() != '_') return false;
    for (char c : name) {
        if (!ascii_letter(c) && !ascii_digit(c) && c != '_') return false;
    }
    return true;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

PluginCallError not_installed(std::string_view name) {
    return refused(Code::NotFound, fmt::format("{} isn't installed on this computer (PATH)", name));
}

constexpr std::array<std::string_view, 22> k_passed = {
    "HOME",           "USER",          "LOGNAME",         "LANG",        "LC_ALL",        "LC_CTYPE",
    "TMPDIR",         "TZ",            "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
    "SSL_CERT_FILE",  "SSL_CERT_DIR",  "HTTPS_PROXY",     "https_proxy", "HTTP_PROXY",    "http_proxy",
    "NO_PROXY",       "no_proxy",      "ALL_PROXY",       "all_proxy",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> k_fixed = {{
    {"GH_PROMPT_DISABLED", "1"},
    {"GH_NO_UPDATE_NOTIFIER", "1"},
    {"GH_SPINNER_DISABLED", "1"},
    {"GLAB_CHECK_UPDATE", "false"},
    {"GLAB_NO_PROMPT", "1"},
    {"NO_PROMPT", "1"},
    {"NO_COLOR", "1"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_PAGER", "cat"},
    {"PAGER", "cat"},
}};

} // namespace

std::span<const std::string_view> passed_variables() { return k_passed; }
std::span<const std::pair<std::string_view, std::string_view>> fixed_variables() { return k_fixed; }

core::json::Result<ProcessParams> read_json(const core::json::Value& value, core::json::Tag<ProcessParams>) {
    ProcessParams params;
    auto status = core::json::read_record(value, "ProcessParams",
                                          {core::json::required("program", params.program),
                                           core::json::required("args", params.args),
                                           core::json::optional("cwd", params.cwd),
                                           core::json::optional("timeoutMs", params.timeout_ms),
                                           core::json::optional("stdin", params.stdin_text),
                                           core::json::optional("env", params.env)});
    if (!status) return std::unexpected(std::move(status.error()));
    return params;
}

std::expected<void, PluginCallError> check_process(const ProcessParams& params, std::span<const std::string> declared) {
    const std::string& name = params.program;
    if (!bare_program_name(name))
        return std::unexpected(refused(
            Code::InvalidArgument, fmt::format("{} is not a bare program name (no path, no shell)", core::log::quoted(name))));
    bool is_declared = false;
    for (const auto& d : declared) is_declared = is_declared || d == name;
    if (!is_declared)
        return std::unexpected(refused(
            Code::PermissionDenied, fmt::format("{} is not a program this plugin declares (`kestrafin.programs`)", name)));

    std::size_t arg_bytes = 0;
    for (const auto& a : params.args) arg_bytes += a.size();
    if (params.args.size() > k_max_args || arg_bytes > k_max_arg_bytes)
        return std::unexpected(refused(Code::InvalidArgument,
                                       fmt::format("at most {} arguments, {} bytes in all", k_max_args, k_max_arg_bytes)));
    for (const auto& a : params.args) {
        if (holds_nul(a)) return std::unexpected(refused(Code::InvalidArgument, "arguments can't contain NUL"));
    }
    if (params.stdin_text && params.stdin_text->size() > k_max_stdin_bytes)
        return std::unexpected(refused(Code::InvalidArgument, fmt::format("stdin is at most {} bytes", k_max_stdin_bytes)));
    if (params.env) {
        if (params.env->size() > k_max_env)
            return std::unexpected(
                refused(Code::InvalidArgument, fmt::format("at most {} environment variables", k_max_env)));
        for (const auto& [var, value] : *params.env) {
            if (!variable_name(var) || holds_nul(value) || value.size() > k_env_value_bytes)
                return std::unexpected(refused(
                    Code::InvalidArgument,
                    fmt::format("{} is not an environment variable this call may set", core::log::quoted(var))));
            if (env_refused(var))
                return std::unexpected(
                    refused(Code::PermissionDenied, fmt::format("{} can't be set for a child process", var)));
        }
    }
    return {};
}

bool env_refused(std::string_view name) {
    // Variables that change how programs load code, and every git configuration variable
    // (GIT_CONFIG, GIT_CONFIG_GLOBAL, GIT_CONFIG_COUNT with GIT_CONFIG_KEY_n and
    // GIT_CONFIG_VALUE_n, GIT_CONFIG_PARAMETERS, ...): configuration can name any command.
    // GIT_TEST_ are git's test-suite switches, some of which name a program (git status
    // runs GIT_TEST_FSMONITOR as its file-system monitor hook).
    for (std::string_view prefix : {"LD_", "DYLD_", "GIT_CONFIG", "GIT_TEST_"}) {
        if (name.starts_with(prefix)) return true;
    }
    static constexpr std::array<std::string_view, 7> k_loaders = {
        "ENV", "RUBYOPT", "BASH_ENV", "PERL5OPT", "PYTHONPATH", "NODE_OPTIONS", "PYTHONSTARTUP"};
    // Variables through which a declared program (git, gh and what they call: ssh, a
    // pager, an editor, a browser) starts another program, finds other programs, or reads
    // a configuration or repository that names one (GIT_ALLOW_PROTOCOL opens the ext::
    // transport, which runs a command).
    static constexpr std::array<std::string_view, 27> k_launchers = {
        "PATH",          "HOME",           "XDG_CONFIG_HOME", "SHELL",          "PAGER",
        "EDITOR",        "VISUAL",         "BROWSER",         "SSH_ASKPASS",    "GIT_SSH",
        "GIT_SSH_COMMAND", "GIT_EXEC_PATH", "GIT_PAGER",      "GIT_EDITOR",     "GIT_SEQUENCE_EDITOR",
        "GIT_ASKPASS",   "GIT_PROXY_COMMAND", "GIT_EXTERNAL_DIFF", "GIT_DIR",   "GIT_COMMON_DIR",
        "GIT_TEMPLATE_DIR", "GH_PAGER",     "GH_EDITOR",       "GH_BROWSER",     "GH_CONFIG_DIR",
        "GH_PATH",       "GIT_ALLOW_PROTOCOL",
    };
    // Variables through which git, gh and the programs they run load code of the caller's:
    // a variable naming code, a folder of code, or a file of settings that runs code.
    static constexpr std::array<std::string_view, 15> k_code_paths = {
        // git's Perl scripts (git add--interactive and the like) put GITPERLLIB first on
        // their module path; Perl itself searches PERL5LIB (or PERLLIB) before its own
        // modules, and runs PERL5DB as its debugger.
        "GITPERLLIB", "PERL5LIB", "PERLLIB", "PERL5DB",
        // git difftool's helper evaluates GIT_DIFFTOOL_EXTCMD as a command, and sources the
        // tool script named by GIT_DIFF_TOOL (with "../" any file) from the folder
        // MERGE_TOOLS_DIR.
        "GIT_DIFFTOOL_EXTCMD", "GIT_DIFF_TOOL", "MERGE_TOOLS_DIR",
        // The C library loads character-set converters (shared objects) from GCONV_PATH;
        // git converts encodings through it.
        "GCONV_PATH",
        // gpg, which git runs to sign and verify, reads its settings from GNUPGHOME; they
        // name programs (the agent's pinentry, a photo viewer).
        "GNUPGHOME",
        // git help runs man: MANPAGER names the pager, MANOPT passes options such as the
        // browser of --html.
        "MANPAGER", "MANOPT",
        // A bash that finds xtrace in SHELLOPTS expands PS4, command substitutions included,
        // before every command (git runs hooks, aliases and its own scripts through the shell).
        "SHELLOPTS", "PS4",
        // gh keeps its extensions, programs that `gh <name>` runs, in its data folder:
        // GH_DATA_DIR, else XDG_DATA_HOME/gh.
        "GH_DATA_DIR", "XDG_DATA_HOME",
    };
    for (auto n : k_loaders) {
        if (n == name) return true;
    }
    for (auto n : k_launchers) {
        if (n == name) return true;
    }
    for (auto n : k_code_paths) {
        if (n == name) return true;
    }
    return false;
}

std::optional<fs::path> resolve_program(std::string_view name) {
    if (name == "git") return fs::path("git");
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    auto found = gw_sys::unix::process::resolve_program(std::string(name), path);
    if (!found) return std::nullopt;
    return fs::path(*found);
}

std::expected<fs::path, PluginCallError> resolve_local_program(std::string_view name) {
    return resolve_local_program(name, [](const fs::path& p) { return gw_sys::linux::is_local_path(p); });
}

std::expected<fs::path, PluginCallError> resolve_local_program(std::string_view name, const LocalDiskCheck& is_local) {
    auto found = resolve_program(name);
    if (!found) return std::unexpected(not_installed(name));
    fs::path program = std::move(*found);
    if (program.empty() || !program.native().starts_with('/')) {
        const char* path = std::getenv("PATH");
        if (!path || !core::utf8::is_valid(program.native())) return std::unexpected(not_installed(name));
        auto again = gw_sys::unix::process::resolve_program(program.native(), path);
        if (!again) return std::unexpected(not_installed(name));
        program = std::move(*again);
    }
    std::error_code ec;
    fs::path real = fs::canonical(program, ec);
    if (ec) return std::unexpected(refused(Code::NotFound, fmt::format("{}: {}", name, core::io_error_text(ec))));
    if (!is_local(real))
        return std::unexpected(refused(Code::PermissionDenied,
                                       fmt::format("{} resolves to {}, which is not on a local disk", name, real.string())));
    return real;
}

gw_process::Command scrubbed(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
    gw_process::Command command(program.string());
    command.args(args);
    command.env_clear();
    if (const char* path = std::getenv("PATH")) command.env("PATH", path);
    for (auto name : k_passed) {
        std::string key(name);
        if (const char* value = std::getenv(key.c_str())) command.env(key, value);
    }
    for (auto [name, value] : k_fixed) command.env(std::string(name), std::string(value));
    command.current_dir(cwd);
    command.set_stdin(gw_process::Stdio::null());
    command.set_stdout(gw_process::Stdio::piped());
    command.set_stderr(gw_process::Stdio::piped());
    gw_sys::unix::process::new_session(command);
    return command;
}

} // namespace kestrafin_plugin_host::exec
