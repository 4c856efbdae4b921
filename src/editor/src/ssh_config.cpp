// The managed SSH configuration: rendering, the include line, and the file writes.
#include "editor/ssh_config.hpp"

#include "bundled_gw/sidecar.hpp"
#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gw_fs/read_file.hpp"
#include "platform/unix/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace editor::ssh_config {

namespace {

constexpr std::string_view k_log_target = "editor::ssh_config";

IoError os_error(int error) {
    std::error_code code(error, std::system_category());
    return IoError{code, core::io_error_text(code)};
}

IoError error_of(std::errc kind, std::string text) { return IoError{std::make_error_code(kind), std::move(text)}; }

std::string path_text(const std::filesystem::path& path) { return core::utf8::lossy(path.native()); }

std::expected<std::filesystem::path, IoError> home() {
    auto dir = platform::unix::find_home_dir();
    if (!dir) return std::unexpected(error_of(std::errc::no_such_file_or_directory, "no home directory"));
    return *dir;
}

std::filesystem::path ssh_dir(const std::filesystem::path& home) { return home / ".ssh"; }

// The most of "~/.ssh/config" that is read: far past any configuration written by hand,
// which is held whole in memory to be rewritten.
constexpr std::uint64_t k_max_config_bytes = 16u << 20;

// The file's bytes, or the platform's error (ENOENT for a missing file). Only a regular
// file of at most `max_bytes` is read (a link is followed to it): a FIFO or a device is
// refused without waiting on it or reading it on ("<path> is not a regular file"), as is
// a larger file ("<path> is larger than <max> bytes").
std::expected<std::string, IoError> read_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto bytes = gw_fs::read_regular_file(path, max_bytes);
    if (bytes) return std::move(*bytes);
    // Errors of the system category get their text from os_error like the others here. The rest,
    // such as the refusal of a file that is not regular, keep the text they came with.
    if (bytes.error().code.category() == std::system_category())
        return std::unexpected(os_error(bytes.error().code.value()));
    return std::unexpected(std::move(bytes).error());
}

// Install and uninstall both read through here, so a configuration that is too large or not valid
// UTF-8 is reported as an error and never rewritten.
std::expected<std::string, IoError> read_text(const std::filesystem::path& path) {
    auto bytes = read_bytes(path, k_max_config_bytes);
    if (!bytes) return bytes;
    if (!core::utf8::is_valid(*bytes))
        return std::unexpected(error_of(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
    return bytes;
}

// Comparing with std::errc matches by meaning, so an ENOENT in the system category counts as well.
bool is_not_found(const IoError& e) { return e.code == std::errc::no_such_file_or_directory; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Lines split at "\n", each without a trailing "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final newline opens no further line: "a\nb\n" gives "a" and "b", "a\n\nb" gives "a", ""
    // and "b", and empty text gives none. The views point into the text, which has to outlive
    // them.
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_include_line(std::string_view line) { return trim(line) == k_include_line; }

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Creates `dir` and its missing parents with mode 0700; an existing directory is fine.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path sofar;
    for (const auto& part : dir) {
        sofar /= part;
        if (::mkdir(sofar.c_str(), 0700) == 0) continue;
        int error = errno;
        // An existing name is fine only if it is a directory. stat follows links, so a link to a
        // directory passes, while a plain file is reported with the original EEXIST.
        if (error == EEXIST) {
            struct stat st {};
            if (::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        }
        return std::unexpected(os_error(error));
    }
    return {};
}

// A new or replaced file of the program's own: written durably, then it must be 0600.
std::expected<void, IoError> write_private(const std::filesystem::path& path, std::string_view content) {
    if (auto written = gw_fs::write_atomic(path, content, std::nullopt, gw_fs::Durability::durable); !written)
        return std::unexpected(written.error());
    struct stat st {};
    // The mode is read back because a mount with fixed modes can ignore the one asked for. The
    // file has already been written when this fails, and it stays in place. lstat looks at the
    // entry itself, not at what a link points to.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if ((st.st_mode & 0777) != 0600)
        return std::unexpected(error_of(std::errc::permission_denied, path_text(path) + " did not retain mode 0600"));
    return {};
}

IoError uncarriable(const std::filesystem::path& path) {
    return error_of(std::errc::invalid_argument, path_text(path) + " holds a character an SSH configuration cannot carry");
}

} // namespace

// Only lower-case letters, digits and "-" get through, so "dev-1" receives an alias while "Dev",
// "a b", "*" and an empty name do not. This keeps host patterns and spaces out of the "Host" line,
// and a leading "-" is refused because ssh would take such a name for an option.
std::optional<std::string> host_alias(std::string_view name) {
    if (name.empty() || name.front() == '-') return std::nullopt;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    return std::string(name) + ".kestrafin";
}

// Refuses control bytes, since a line break would start a new directive, and also DEL and the
// backslash. The cast matters where char is signed: the byte 0xC3 would otherwise be -61, fall
// below 0x20 and rule out every non-ASCII name.
bool carriable(std::string_view word) {
    return std::none_of(word.begin(), word.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F || b == '\\';
    });
}

// Prepares a word for two readers: ssh expands "%" sequences in ProxyCommand, then a shell splits
// the result. So the word is quoted for the shell and each "%" is doubled for ssh: a b%c becomes
// 'a b%%c', and it's becomes 'it'\''s'.
std::string proxy_word(std::string_view word) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == ',' ||
               c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '@';
    };
    std::string quoted;
    // An empty word must take the quoting branch and become '', or it would vanish from the
    // command and shift the arguments after it.
    if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) {
        quoted = word;
    } else {
        quoted = "'";
        for (char c : word) {
            if (c == '\'')
                quoted += "'\\''";
            else
                quoted += c;
        }
        quoted += "'";
    }
    std::string out;
    for (char c : quoted) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// Gives alias and host id pairs, one per alias, sorted. Machines with no possible alias or an id
// that cannot be carried are left out. The result does not depend on the order of the input, so a
// mere reordering of the machines does not change the rendered file.
std::vector<std::pair<std::string, std::string>> blocks(const std::vector<machines::NetMachine>& machines) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& m : machines) {
        auto alias = host_alias(m.name);
        if (!alias) continue;
        if (!carriable(m.host_id)) continue;
        pairs.emplace_back(std::move(*alias), m.host_id);
    }
    // Pairs sort by alias and then by id, which makes equal aliases neighbours, as unique needs.
    // Of two machines named "dev" with ids "b" and "a", the one with "a" is kept.
    std::stable_sort(pairs.begin(), pairs.end());
    auto last = std::unique(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first == b.first; });
    pairs.erase(last, pairs.end());
    return pairs;
}

// Searches the same list that render writes, so an alias is returned only if it has a host block.
// A machine that lost its name to a duplicate gets nothing.
std::optional<std::string> alias_of(const std::vector<machines::NetMachine>& machines, std::string_view host_id) {
    for (auto& [alias, id] : blocks(machines))
        if (id == host_id) return alias;
    return std::nullopt;
}

std::expected<std::string, IoError> render(const std::vector<machines::NetMachine>& machines,
                                           const std::filesystem::path& gateway, const std::filesystem::path& socket) {
    const std::string gateway_text = path_text(gateway);
    const std::string socket_text = path_text(socket);
    if (!carriable(gateway_text)) return std::unexpected(uncarriable(gateway));
    if (!carriable(socket_text)) return std::unexpected(uncarriable(socket));
    // Warns only about machines whose name would have given them a block; one without a usable
    // name is left out silently.
    for (const auto& m : machines) {
        if (host_alias(m.name) && !carriable(m.host_id))
            core::log::warn(k_log_target, "machine id cannot be carried in an SSH configuration; it gets no host block",
                            {{"host_id", m.host_id}});
    }
    const std::string gateway_word = proxy_word(gateway_text);
    const std::string socket_word = proxy_word(socket_text);
    std::string out(k_header);
    out += "\n";
    for (const auto& [alias, id] : blocks(machines)) {
        // The proxy command makes the connection, so the alias is never looked up as a network
        // name and can serve as HostName too.
        out += "Host " + alias + "\n";
        out += "  HostName " + alias + "\n";
        out += "  ProxyCommand " + gateway_word + " ssh-proxy --socket " + socket_word + " " + proxy_word(id) + "\n";
        // With /dev/null as the known hosts file no key is remembered between connections, and
        // LogLevel ERROR hides the notice ssh would otherwise print each time it adds one.
        out += "  StrictHostKeyChecking no\n";
        out += "  UserKnownHostsFile /dev/null\n";
        out += "  LogLevel ERROR\n";
        out += "  ServerAliveInterval 30\n";
    }
    return out;
}

// The environment variable wins over the bundled program, and an empty value counts as unset. The
// path is not checked for existence here.
std::expected<std::filesystem::path, IoError> gateway_executable() {
    if (const char* bin = std::getenv("GW_SSH_PROXY_BIN"); bin && *bin) return std::filesystem::path(bin);
    if (auto sidecar = bundled_gw::Sidecar::process()->path()) return *sidecar;
    return std::unexpected(error_of(std::errc::no_such_file_or_directory, "no bundled gw next to the app"));
}

// A missing home directory or an unreadable configuration counts as "not present", so callers
// cannot tell an error from an absent line.
bool include_present() {
    auto dir = home();
    if (!dir) return false;
    auto text = read_text(ssh_dir(*dir) / "config");
    return text && include_in_effect(*text);
}

// The line counts only above the first "Host" or "Match", because below one it would apply to that
// block alone. "User x" followed by the line gives true; "Host a" followed by the line gives
// false.
bool include_in_effect(std::string_view text) {
    for (std::string_view raw : lines_of(text)) {
        std::string_view line = trim(raw);
        if (line.empty()) continue;
        if (line == k_include_line) return true;
        // A keyword may be followed by "=" as well as by white space, so "Host=a" has to be
        // recognised too. Keywords ignore case, hence the lowering.
        auto end = std::find_if(line.begin(), line.end(), [](char c) { return is_blank(c) || c == '='; });
        std::string first = lower(std::string_view(line.begin(), end));
        if (first == "host" || first == "match") return false;
    }
    return false;
}

// Cuts the text into pieces that keep their line ends, so what remains is byte for byte the same,
// including "\r\n" and a missing final newline. Every copy of the include line goes, also an
// indented one.
std::string without_include(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view piece = text.substr(0, take);
        if (trim(piece) != k_include_line) out += piece;
        text.remove_prefix(take);
    }
    return out;
}

// Writes to the file behind any links, so a configuration linked from elsewhere stays a link. The
// file must already exist, since realpath fails otherwise, and its permission bits are carried
// over to the new content.
std::expected<void, IoError> write_in_place(const std::filesystem::path& path, std::string_view content) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::unexpected(os_error(errno));
    std::filesystem::path target(resolved);
    // realpath allocated this buffer, and the path above holds its own copy.
    std::free(resolved);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    return gw_fs::write_atomic(target, content, static_cast<mode_t>(st.st_mode & 07777), gw_fs::Durability::buffered);
}

// Puts the include line at the very top and removes other copies, so "Host a" followed by the line
// becomes the line followed by "Host a". Running it again changes nothing.
std::expected<void, IoError> install_include() {
    auto dir = home();
    if (!dir) return std::unexpected(dir.error());
    const auto ssh = ssh_dir(*dir);
    if (auto made = create_private_dirs(ssh); !made) return made;
    const auto config = ssh / "config";
    auto text = read_text(config);
    if (!text) {
        // Only a missing file leads to a new one; any other read error is returned and the file is
        // left alone.
        if (is_not_found(text.error())) return write_private(config, std::string(k_include_line) + "\n");
        return std::unexpected(text.error());
    }
    auto lines = lines_of(*text);
    // Tests for the first line and not for include_in_effect, so a line that works further down is
    // still moved to the top.
    if (!lines.empty() && is_include_line(lines.front())) return {};
    const auto backup = ssh / k_backup_name;
    struct stat st {};
    // An existing backup is kept, since a later install would otherwise replace the first copy
    // with an already edited one. lstat makes even a dangling link count as existing.
    if (::lstat(backup.c_str(), &st) != 0) {
        std::error_code ec;
        std::filesystem::copy_file(config, backup, std::filesystem::copy_options::none, ec);
        if (ec) return std::unexpected(IoError{ec, core::io_error_text(ec)});
    }
    std::string content(k_include_line);
    content += "\n";
    content += without_include(*text);
    return write_in_place(config, content);
}

// Does nothing and reports success unless the include line is in effect, so the managed file is
// not created for a user who has not installed it.
std::expected<void, IoError> write_machines(const std::vector<machines::NetMachine>& machines,
                                            const std::filesystem::path& socket) {
    if (!include_present()) return {};
    auto dir = home();
    if (!dir) return std::unexpected(dir.error());
    auto gateway = gateway_executable();
    if (!gateway) return std::unexpected(gateway.error());
    auto rendered = render(machines, *gateway, socket);
    if (!rendered) return std::unexpected(rendered.error());
    const auto path = ssh_dir(*dir) / k_managed_name;
    // A file longer than the rendered text cannot equal it: no more of it is read.
    if (auto current = read_bytes(path, rendered->size()); current && *current == *rendered) return {};
    return write_private(path, *rendered);
}

// The include line goes before the managed file, so a failure in between leaves an unused file and
// not a line that points to nothing. The backup stays where it is.
std::expected<void, IoError> uninstall() {
    auto dir = home();
    if (!dir) return std::unexpected(dir.error());
    const auto ssh = ssh_dir(*dir);
    const auto config = ssh / "config";
    auto text = read_text(config);
    if (text) {
        std::string kept = without_include(*text);
        // The configuration is written only if a line was really removed, which leaves an
        // untouched file with its old timestamps.
        if (kept != *text) {
            if (auto written = write_in_place(config, kept); !written) return written;
        }
    } else if (!is_not_found(text.error())) {
        return std::unexpected(text.error());
    }
    const auto managed = ssh / k_managed_name;
    // Reached even when there is no configuration, and a managed file that is already gone counts
    // as success, so the call can be repeated.
    if (::unlink(managed.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    return {};
}

} // namespace editor::ssh_config
