// The provisioning driver: probe, decide, install, activate, roll back.
#include "provision/provision.hpp"

#include "provision/quote.hpp"

#include <core/log.hpp>
#include <core/utf8.hpp>
#include <gw_protocol/pairing.hpp>
#include <util/text.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

namespace provision {
namespace {

constexpr std::string_view k_dash = "\u2014";

// Returns a view into the argument, so the caller's text has to outlive the result; places below
// that keep the result copy it into a std::string.
std::string_view trim(std::string_view text) { return util::trim_white_space(text); }

// Lines split at "\n", one trailing "\r" dropped from each.
std::vector<std::string> lines_of(std::string_view bytes) {
    // Remote output can hold bytes that are not UTF-8, and these strings later end up in error
    // messages and JSON, so the text is converted before it is split.
    std::string text = core::utf8::lossy(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // With `<=` the position just past the end still yields a line: "" gives one empty line and
    // "a\n" gives "a" and "". The result therefore holds at least one element.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The first match wins and the prefix must start the line; only what follows it is trimmed, so
// "GW_ERR: unpack " gives "unpack". A line with nothing after the prefix gives an empty string,
// not nullopt, which is why parse_probe tests for both.
std::optional<std::string> first_with_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
    for (const auto& line : lines) {
        if (line.starts_with(prefix)) return std::string(trim(std::string_view(line).substr(prefix.size())));
    }
    return std::nullopt;
}

// The whole trimmed line must equal the marker. Blanks around it are tolerated, as in "
// GW_LIVE:yes ", but a marker inside a longer line does not count.
bool has_trimmed_line(const std::vector<std::string>& lines, std::string_view wanted) {
    for (const auto& line : lines) {
        if (trim(line) == wanted) return true;
    }
    return false;
}

// The last line that is not blank, trimmed.
std::optional<std::string> last_non_empty_line(std::string_view bytes) {
    auto lines = lines_of(bytes);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        // The view points into the local `lines`, so the result is copied out before the function
        // returns.
        std::string_view t = trim(*it);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

// The data dir and the executable are quoted here, but `args` is appended as it stands. A caller
// that adds a value from the options must quote it itself, as maybe_enable_p2p does with the relay
// URL.
std::string gw_env_command(const std::string& data_dir, const std::string& executable, std::string_view args) {
    return "env GW_DATA_DIR=" + sh_quote(data_dir) + " " + sh_quote(executable) + " " + std::string(args);
}

asio::awaitable<void> pause(std::chrono::milliseconds wait) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, wait);
    // as_tuple delivers the timer's error code as a result instead of an exception. The result is
    // dropped, so a cancelled wait simply ends the pause early.
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Empty until run() has read the probe. The data dir is absolute by then, because parse_probe
// drops one that does not start with '/', and the other three paths are built from it.
struct Paths {
    std::string data_dir;
    std::string bin_dir;
    std::string executable;
    std::string socket;
};

// Carries one provisioning run. run() probes the host and fills m_paths and m_wanted, which the
// later steps read, so none of them may be called before that point. The remote work goes through
// the shell as separate commands, while the release archive is also fetched and verified on this
// side. The shell and the release context are held by reference and must outlive the coroutine;
// options and timings are owned copies.
class Driver {
public:
    Driver(RemoteShell& shell, ProvisionOptions options, const ReleaseContext& context, Timing timing)
        : m_shell(shell), m_options(std::move(options)), m_context(context), m_timing(timing) {}

    asio::awaitable<std::expected<ProvisionOutcome, RemoteError>> run() {
        const std::string& alias = m_shell.alias();
        std::string probe_text = probe_command(m_options.data_dir);
        // run_ok turns a non-zero exit into an error too, so a failed probe is never parsed as if
        // it described an empty host.
        auto probed = co_await run_ok(m_shell, std::move(probe_text), m_timing.remote_command);
        if (!probed) co_return std::unexpected(std::move(probed).error());
        ProbeReport report = parse_probe(probed->stdout);
        // parse_probe leaves the data dir unset when the line is absent, empty or relative. The
        // paths below are built from it, so the run stops here.
        if (!report.data_dir) co_return std::unexpected(RemoteError::plain("could not resolve the gw data dir on " + alias));
        if (!report.probe.uname_sm) {
            co_return std::unexpected(RemoteError::plain("could not determine " + alias +
                                                         "'s platform (`uname -sm` produced no output)"));
        }
        // Refers into `report`, which lives in the coroutine frame across the awaits below.
        const HostProbe& probe = report.probe;
        m_paths.data_dir = *report.data_dir;
        m_paths.bin_dir = m_paths.data_dir + "/bin";
        m_paths.executable = m_paths.bin_dir + "/gw";
        m_paths.socket = m_paths.data_dir + "/gw.sock";
        // Both sides of the version comparison go through release_core, so an installed "gw
        // 0.1.10+b7" counts as the wanted "0.1.10". The comparison is for equality, so a newer
        // installed release also differs.
        m_wanted = release_core(m_options.version);
        // A `gw` found only on the host's search path does not make D/bin/gw exist, and
        // the activation runs D/bin/gw: without it the host needs a new executable.
        const bool needs_new = !report.has_executable || !probe.gw_version || release_core(*probe.gw_version) != m_wanted;

        bool installed = false;
        bool keep_running = false;
        // A running gw is disturbed only when it is not the wanted one and the caller asked for an
        // upgrade: 0.1.9 live without `upgrade` is kept as it is. A gw that is not live is
        // replaced if needed whatever `upgrade` says. When it is current but not live, neither
        // branch runs and activation just starts the service.
        if (probe.gw_live && !(needs_new && m_options.upgrade)) {
            keep_running = true;
        } else if (needs_new) {
            auto done = co_await download_binary(*probe.uname_sm);
            if (!done) co_return std::unexpected(std::move(done).error());
            installed = true;
        }

        ProvisionOutcome outcome;
        outcome.executable = m_paths.executable;
        outcome.data_dir = m_paths.data_dir;
        // This is the host as it was before the install, so after an upgrade gw_version still
        // names the old release.
        outcome.probe = probe;
        outcome.installed = installed;
        auto activated = co_await activate(keep_running, outcome);
        if (!activated) {
            RemoteError error = std::move(activated).error();
            // Only an executable placed by this run is rolled back. Without that condition a
            // gw.prev left by an earlier install could replace a gw that this run never touched.
            if (installed) error = co_await roll_back(error);
            co_return std::unexpected(std::move(error));
        }
        co_return outcome;
    }

private:
    // Fetches and verifies the archive on this side, then has the host download the same URL and
    // compare it with the digest computed here. The archive itself does not travel through the
    // remote shell, and the host needs a SHA-256 tool but nothing that checks signatures.
    asio::awaitable<std::expected<void, RemoteError>> download_binary(const std::string& uname_sm) {
        const std::string& alias = m_shell.alias();
        const std::string shown_uname(trim(uname_sm));
        auto target = release_target(uname_sm);
        if (!target) {
            co_return std::unexpected(RemoteError::plain(
                "no gw release for " + alias + "'s platform (`" + shown_uname + "`) " + std::string(k_dash) +
                " gw is published for macOS and Linux on x86_64 and arm64"));
        }
        const std::string url = archive_url(m_context.release_base, m_wanted, *target);
        // Tested before either side makes a request, so a release base with another scheme fails
        // without any traffic.
        if (!url.starts_with("https://")) {
            co_return std::unexpected(RemoteError::plain(url + " is not an https:// URL " + std::string(k_dash) + " refusing"));
        }
        // The digest comes from the bytes whose signature was checked. It becomes GW_WANT in the
        // script, which ties the host's own download to that check.
        auto digest = co_await verified_archive_sha256(m_context, url);
        if (!digest) co_return std::unexpected(RemoteError::plain(std::move(digest).error()));

        std::string script = install_script(m_paths.bin_dir, url, *digest, *target, m_wanted);
        // Uses run, not run_ok: a non-zero exit is expected here, and its stdout carries the stage
        // marker that run_ok would discard.
        auto ran = co_await m_shell.run(std::move(script), m_timing.install_script);
        if (!ran) co_return std::unexpected(std::move(ran).error());
        if (ran->status.success()) co_return std::expected<void, RemoteError>{};
        const auto out_lines = lines_of(ran->stdout);
        auto stage = first_with_prefix(out_lines, "GW_ERR:");
        // Without a marker the script did not reach one of its own error exits, for example
        // because the shell could not parse it, so stderr is all there is to report.
        if (!stage) co_return std::unexpected(m_shell.failure(ran->stderr));
        StageContext context{alias, url, *target, m_paths.bin_dir, m_wanted, shown_uname,
                             first_with_prefix(out_lines, "GW_GOT:").value_or("")};
        std::string message = stage_message(*stage, context);
        // The stage text tells which step failed and the last non-blank stderr line adds the
        // tool's own reason, as in "...needs xz installed): tar: Error is not recoverable: exiting
        // now".
        if (auto line = last_non_empty_line(ran->stderr)) message += ": " + *line;
        co_return std::unexpected(RemoteError::plain(std::move(message)));
    }

    // Runs pairing, service start and socket wait in that order and stops at the first failure.
    // The pairing and the socket are written into `outcome` as they become known, so on an error
    // it may be partly filled; run() then discards it.
    asio::awaitable<std::expected<void, RemoteError>> activate(bool keep_running, ProvisionOutcome& outcome) {
        auto pairing = co_await maybe_enable_p2p();
        if (!pairing) co_return std::unexpected(std::move(pairing).error());
        outcome.pairing = std::move(*pairing);
        // A gw that was kept running is not installed as a service again, but its socket is still
        // checked below.
        if (!keep_running) {
            auto started = co_await start_service();
            if (!started) co_return std::unexpected(std::move(started).error());
        }
        auto socket = co_await wait_for_socket();
        if (!socket) co_return std::unexpected(std::move(socket).error());
        outcome.socket = std::move(*socket);
        co_return std::expected<void, RemoteError>{};
    }

    // The pairing string of `gw p2p --enable`; nothing, without running it, when the
    // options leave peer to peer off.
    asio::awaitable<std::expected<std::optional<std::string>, RemoteError>> maybe_enable_p2p() {
        if (!m_options.enable_p2p) co_return std::optional<std::string>();
        const std::string& alias = m_shell.alias();
        std::string command = gw_env_command(m_paths.data_dir, m_paths.executable, "p2p --enable");
        // The URL comes from the options, so it is quoted before it joins the command line.
        if (m_options.relay_url) command += " --relay-url " + sh_quote(*m_options.relay_url);
        auto ran = co_await m_shell.run(std::move(command), m_timing.remote_command);
        if (!ran) co_return std::unexpected(std::move(ran).error());
        if (!ran->status.success()) {
            // The last non-blank stderr line explains the failure best; when stderr is blank the
            // exit status stands in, as in "(exit status: 3)".
            if (auto line = last_non_empty_line(ran->stderr)) {
                co_return std::unexpected(RemoteError::plain("`gw p2p --enable` failed on " + alias + ": " + *line));
            }
            co_return std::unexpected(
                RemoteError::plain("`gw p2p --enable` failed on " + alias + " (" + ran->status.text() + ")"));
        }
        auto line = last_non_empty_line(ran->stdout);
        // The command may print other lines first, so only the last non-blank one is considered.
        // Decoding is used purely as a check: the text itself is returned, not the decoded value.
        if (!line || !gw_protocol::pairing::decode(*line)) {
            co_return std::unexpected(
                RemoteError::plain("`gw p2p --enable` on " + alias + " did not print a pairing string"));
        }
        co_return std::optional<std::string>(std::move(*line));
    }

    // Runs whatever executable lies at m_paths.executable. roll_back relies on this: after the old
    // file has been moved back, the same command starts the old gw.
    asio::awaitable<std::expected<void, RemoteError>> start_service() {
        std::string command = gw_env_command(m_paths.data_dir, m_paths.executable, "service install");
        auto ran = co_await run_ok(m_shell, std::move(command), m_timing.remote_command);
        if (!ran) co_return std::unexpected(std::move(ran).error());
        co_return std::expected<void, RemoteError>{};
    }

    // Polls until the host reports an absolute socket path or the deadline passes. A shell error
    // ends the wait at once, whereas a non-zero exit or an unusable answer only leads to another
    // check.
    asio::awaitable<std::expected<std::string, RemoteError>> wait_for_socket() {
        // A steady clock keeps the wait independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + m_timing.socket_wait;
        // Both outcomes of `test -S` end in an echo, so a socket that is not there yet is an
        // ordinary "no" and not a failed command.
        const std::string command =
            "GW_SOCK=" + sh_quote(m_paths.socket) + "; test -S \"$GW_SOCK\" && echo \"GW_SOCK:$GW_SOCK\" || echo no";
        for (;;) {
            // run takes its command by value, and the original is needed again on the next pass.
            std::string check = command;
            auto ran = co_await m_shell.run(std::move(check), m_timing.remote_command);
            if (!ran) co_return std::unexpected(std::move(ran).error());
            if (ran->status.success()) {
                auto lines = lines_of(ran->stdout);
                if (!lines.empty() && lines.front().starts_with("GW_SOCK:")) {
                    // 8 is the length of "GW_SOCK:". The path echoed by the host is what gets
                    // returned, provided it is absolute after trimming.
                    std::string socket(trim(std::string_view(lines.front()).substr(8)));
                    if (!socket.empty() && socket.front() == '/') co_return socket;
                }
            }
            // Tested after a check, never before the first one, so even a wait of 0 ms asks once.
            // The time spent in a check counts towards the deadline, but a check already started
            // is not cut short by it.
            if (std::chrono::steady_clock::now() >= deadline) break;
            co_await pause(m_timing.socket_check_interval);
        }
        // The cast rounds towards zero, so a wait below one second is reported as 0s.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_timing.socket_wait).count();
        co_return std::unexpected(RemoteError::plain("gw service installed on " + m_shell.alias() + " but its socket (" +
                                                     m_paths.socket + ") never appeared within " +
                                                     std::to_string(seconds) + "s " + std::string(k_dash) +
                                                     " check `gw service status` there"));
    }

    // The activation error, with a note when the previous executable was put back.
    asio::awaitable<RemoteError> roll_back(const RemoteError& activation_error) {
        // Works on a copy so that the original message and its needs_interactive flag survive; the
        // steps below can only append to the message.
        RemoteError error = activation_error;
        // A missing gw.prev is answered with GW_ROLLBACK:none and exit 0, which is the normal case
        // after a first install. GW_ROLLBACK:restored is printed only if the move succeeded.
        std::string command = "GW=" + sh_quote(m_paths.executable) +
                                    "; [ -e \"$GW.prev\" ] || { echo GW_ROLLBACK:none; exit 0; }; mv -f \"$GW.prev\" "
                                    "\"$GW\" && echo GW_ROLLBACK:restored";
        auto ran = co_await m_shell.run(std::move(command), m_timing.remote_command);
        // If the shell failed or nothing was restored, the activation error goes back unchanged; a
        // failure of the rollback itself is not reported.
        if (!ran || !has_trimmed_line(lines_of(ran->stdout), "GW_ROLLBACK:restored")) co_return error;
        // The service command is repeated because the file under it has changed. Only its success
        // matters here: its own error is reduced to the second of the two notes.
        auto restarted = co_await start_service();
        error.message += restarted ? " (the previous gw was put back and its service started again)"
                                   : " (the previous gw was put back, but its service did not start again)";
        co_return error;
    }

    RemoteShell& m_shell;
    ProvisionOptions m_options;
    const ReleaseContext& m_context;
    Timing m_timing;
    Paths m_paths;
    // The wanted release without "gw " or build metadata. It is used for the comparison with the
    // installed gw, in the archive URL and in the script's own version check.
    std::string m_wanted;
};

} // namespace

// Treats a non-zero exit as an error built by the shell from stderr, and loses stdout in that
// case. Callers that need stdout or the status after a failure use shell.run directly.
asio::awaitable<std::expected<Captured, RemoteError>> run_ok(RemoteShell& shell, std::string command,
                                                             std::chrono::milliseconds timeout) {
    auto ran = co_await shell.run(std::move(command), timeout);
    if (!ran) co_return std::unexpected(std::move(ran).error());
    if (!ran->status.success()) co_return std::unexpected(shell.failure(ran->stderr));
    co_return std::move(*ran);
}

// An unset optional is written as null, so the four keys are present in each report, in this
// order.
void write_json(core::json::Writer& writer, const HostProbe& probe) {
    core::json::write_object(writer, core::json::member("reachable", probe.reachable),
                             core::json::member("uname_sm", probe.uname_sm),
                             core::json::member("gw_version", probe.gw_version),
                             core::json::member("gw_live", probe.gw_live));
}

// One line of shell whose output parse_probe reads by its markers. A given data dir is taken as it
// is; otherwise the host picks its platform's default. Either way the script echoes the directory
// it settled on, and the driver builds its paths from that answer.
std::string probe_command(const std::optional<std::string>& data_dir) {
    std::string lookup;
    if (data_dir) {
        // Quoting makes the path literal, so a "~" or "$HOME" inside it is not expanded; such a
        // value then fails the absolute path test in parse_probe.
        lookup = "GW_D=" + sh_quote(*data_dir);
    } else {
        // On macOS the directory under .local/share is taken instead when it holds a gw and the
        // Library one does not. On other systems both are the same path, so the second test
        // changes nothing.
        lookup =
            "case \"$(uname -s)\" in Darwin) GW_D=\"$HOME/Library/Application Support/kestrafin\" ;; *) "
            "GW_D=\"$HOME/.local/share/kestrafin\" ;; esac; if [ ! -x \"$GW_D/bin/gw\" ] && [ -x "
            "\"$HOME/.local/share/kestrafin/bin/gw\" ]; then GW_D=\"$HOME/.local/share/kestrafin\"; fi";
    }
    // GW_BIN:yes is printed only for an executable in the data dir. In the else branch the version
    // comes from a gw on the search path, so a version without GW_BIN means there is nothing to
    // activate under the data dir. `pipe` with empty input serves as the liveness test, and `||
    // true` keeps a gw that is not running from failing the whole probe.
    return "echo GW_UNAME:$(uname -sm); " + lookup +
           "; echo \"GW_DATA_DIR:$GW_D\"; GW_ABS=\"$GW_D/bin/gw\"; if [ -x \"$GW_ABS\" ]; then echo GW_BIN:yes; "
           "echo GW_VERSION:$(\"$GW_ABS\" --version 2>/dev/null || echo none); GW_DATA_DIR=\"$GW_D\" \"$GW_ABS\" pipe "
           "</dev/null >/dev/null 2>&1 && echo GW_LIVE:yes || true; else echo GW_VERSION:$(gw --version 2>/dev/null "
           "|| echo none); fi";
}

// Missing or unusable lines leave their field unset instead of failing; run() decides which of
// them it cannot do without. Reaching this function means the command ran, hence reachable is
// simply true.
ProbeReport parse_probe(std::string_view stdout_bytes) {
    auto lines = lines_of(stdout_bytes);
    ProbeReport report;
    report.probe.reachable = true;
    if (auto uname = first_with_prefix(lines, "GW_UNAME:"); uname && !uname->empty()) report.probe.uname_sm = *uname;
    if (auto version = first_with_prefix(lines, "GW_VERSION:"); version && !version->empty() && *version != "none") {
        // Repeated prefixes are dropped, so "gw gw 0.1.9" gives "0.1.9". Build metadata stays, as
        // in "0.2.0+b1", because this value is shown to the user; release_core removes it for
        // comparisons.
        std::string_view v = *version;
        while (v.starts_with("gw ")) v.remove_prefix(3);
        report.probe.gw_version = std::string(v);
    }
    report.probe.gw_live = has_trimmed_line(lines, "GW_LIVE:yes");
    report.has_executable = has_trimmed_line(lines, "GW_BIN:yes");
    if (auto dir = first_with_prefix(lines, "GW_DATA_DIR:"); dir && !dir->empty() && dir->front() == '/') {
        report.data_dir = *dir;
    }
    return report;
}

// Builds a one-line script that downloads, checks, unpacks and places gw. Each handled failure
// prints GW_ERR and a stage name on stdout and exits with 1; stage_message turns that name into
// text. The order matters: the bin dir is not touched until the digest has matched and the
// unpacked gw has reported the wanted release, so a refusal up to that point leaves the installed
// gw and its gw.prev alone.
std::string install_script(std::string_view bin_dir, std::string_view url, std::string_view sha256,
                           std::string_view target, std::string_view wanted_core) {
    // With "=https" curl accepts no other protocol, which also holds for redirects. The options
    // are left out for another scheme, since curl would then refuse the URL itself.
    const std::string curl_options = url.starts_with("https://") ? "--proto '=https' --tlsv1.2 " : "";
    // The archive must contain this top directory with gw in it. The name is spliced into the
    // script without sh_quote, so `target` has to be one of the names release_target returns.
    const std::string top = "gw-daemon-" + std::string(target);
    std::string s;
    // Outside values are quoted once into variables here, and the rest of the script uses those
    // variables in double quotes. A bin dir such as "/srv/my gw/bin" therefore stays one word.
    s += "GW_DIR=" + sh_quote(bin_dir) + "; GW_URL=" + sh_quote(url) + "; GW_WANT=" + sh_quote(sha256) +
         "; GW_CORE=" + sh_quote(wanted_core) + "; ";
    // The trap is set only once the directory exists, and then removes it on success and on each
    // later error exit.
    s += "GW_TMP=$(mktemp -d \"${TMPDIR:-/tmp}/gw-install.XXXXXX\") || { echo GW_ERR:tmpdir; exit 1; }; "
         "trap 'rm -rf \"$GW_TMP\"' EXIT; ";
    // Defines gw_get with whichever downloader is present, curl first. -f makes an HTTP error a
    // failed command, and --max-time limits the whole transfer.
    s += "if command -v curl >/dev/null 2>&1; then gw_get() { curl " + curl_options + "-fsSL --max-time " +
         std::to_string(k_curl_max_time_s) + " -o \"$2\" \"$1\"; }; ";
    // wget's timeout applies to single network waits, not to the whole transfer; the time limit
    // given to the remote command bounds that.
    s += "elif command -v wget >/dev/null 2>&1; then gw_get() { wget -q --timeout=" + std::to_string(k_wget_timeout_s) +
         " -O \"$2\" \"$1\"; }; ";
    s += "else echo GW_ERR:downloader; exit 1; fi; ";
    s += "gw_get \"$GW_URL\" \"$GW_TMP/gw.tar.xz\" || { echo GW_ERR:download; exit 1; }; ";
    s += "if command -v sha256sum >/dev/null 2>&1; then GW_GOT=$(sha256sum \"$GW_TMP/gw.tar.xz\"); "
         "elif command -v shasum >/dev/null 2>&1; then GW_GOT=$(shasum -a 256 \"$GW_TMP/gw.tar.xz\"); "
         "else echo GW_ERR:sha_tool; exit 1; fi; ";
    // The tools print the digest followed by the file name; cutting at the first space leaves the
    // digest. The comparison is textual, so GW_WANT must be written in lowercase hex as those
    // tools print it.
    s += "[ \"${GW_GOT%% *}\" = \"$GW_WANT\" ] || { echo GW_ERR:checksum; exit 1; }; ";
    s += "tar -xJf \"$GW_TMP/gw.tar.xz\" -C \"$GW_TMP\" || { echo GW_ERR:unpack; exit 1; }; ";
    // Running the new gw from the temporary directory shows that it fits this machine before
    // anything is installed, and captures the version judged next.
    s += "GW_NEW=\"$GW_TMP/" + top + "/gw\"; chmod +x \"$GW_NEW\" && GW_V=$(\"$GW_NEW\" --version) || "
         "{ echo GW_ERR:run; exit 1; }; ";
    // The release the executable reports, read as the probe reads an installed one, so that
    // what passes here is what the next probe finds current.
    s += "set -f; set -- $GW_V; set +f; GW_V=\"$*\"; GW_V=${GW_V%\"$(printf '\\r')\"}; "
         "while :; do case \"$GW_V\" in \"gw \"*) GW_V=${GW_V#gw };; *) break;; esac; done; GW_V=${GW_V%%+*}; "
         "[ \"$GW_V\" = \"$GW_CORE\" ] || { echo \"GW_GOT:$GW_V\"; echo GW_ERR:version; exit 1; }; ";
    // The copy goes next to its destination, so the last step is a rename within one directory and
    // not a copy over a gw in use. It is run once more because the bin dir may be on a file system
    // that does not allow execution.
    s += "mkdir -p \"$GW_DIR\" && cp \"$GW_NEW\" \"$GW_DIR/gw.new\" && chmod +x \"$GW_DIR/gw.new\" && "
         "\"$GW_DIR/gw.new\" --version >/dev/null || { rm -f \"$GW_DIR/gw.new\"; echo GW_ERR:place; exit 1; }; ";
    // The old gw.prev goes first, so after an install it can only be the gw that was just
    // replaced; after a first install there is none and a rollback finds nothing. The current gw
    // is copied, not moved, so the path keeps working until the rename.
    s += "rm -f \"$GW_DIR/gw.prev\"; if [ -e \"$GW_DIR/gw\" ]; then cp -p \"$GW_DIR/gw\" \"$GW_DIR/gw.prev\" || "
         "{ echo GW_ERR:place; exit 1; }; fi; ";
    s += "mv -f \"$GW_DIR/gw.new\" \"$GW_DIR/gw\" || { echo GW_ERR:place; exit 1; }";
    return s;
}

// Expects the names that install_script prints after GW_ERR. "tmpdir" has no branch of its own: it
// shares the last text with an empty or unknown stage, so a new stage in the script needs a branch
// here.
std::string stage_message(std::string_view stage, const StageContext& c) {
    const std::string dash(k_dash);
    if (stage == "downloader") return c.alias + " has neither `curl` nor `wget` to download gw with";
    if (stage == "download") {
        return c.alias + " could not download " + c.url + " " + dash + " check that the v" + c.wanted_core +
               " release exists and that " + c.alias + " can reach it";
    }
    if (stage == "sha_tool") return c.alias + " has neither `sha256sum` nor `shasum` to verify the download with";
    if (stage == "checksum") {
        return "the gw archive " + c.alias + " downloaded from " + c.url +
               " is not the one this app verified (checksum mismatch)";
    }
    if (stage == "unpack") return c.alias + " could not unpack the gw archive (`tar -xJf` needs xz installed)";
    if (stage == "run") return "the " + c.target + " gw binary does not run on " + c.alias + " (`" + c.uname_sm + "`)";
    if (stage == "place") return c.alias + " could not write gw into " + c.bin_dir;
    if (stage == "version") {
        // The core is empty when the archive's gw printed no version, or when the script's GW_GOT
        // line was absent.
        const std::string holds = c.reported_core.empty() ? "a gw that names no version" : "v" + c.reported_core;
        return "the gw archive " + c.alias + " downloaded from " + c.url + " holds " + holds + ", not the wanted v" +
               c.wanted_core + " " + dash + " refusing to install it; the gw there was left as it was";
    }
    return c.alias + " could not create a temp dir to download gw into";
}

namespace {
// The shared pointer is a parameter, so it lives in this coroutine's frame and keeps the Driver
// alive while run() works through `this`.
asio::awaitable<std::expected<ProvisionOutcome, RemoteError>> run_driver(std::shared_ptr<Driver> driver) {
    co_return co_await driver->run();
}
} // namespace

// Not a coroutine itself: GCC 12 mis-copies aggregates with default member initialisers
// into a coroutine frame, so the options travel inside the driver object.
asio::awaitable<std::expected<ProvisionOutcome, RemoteError>> provision(RemoteShell& shell, ProvisionOptions options,
                                                                        const ReleaseContext& context, Timing timing) {
    // The driver is created when provision is called, not when the result is first awaited, so the
    // options have already been moved in by then. The shell and the context are only referenced
    // and must live until the awaitable has finished.
    return run_driver(std::make_shared<Driver>(shell, std::move(options), context, timing));
}

} // namespace provision
