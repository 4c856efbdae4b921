// Listening TCP sockets from /proc/net/tcp and tcp6, matched to processes through the
// socket links in /proc/<pid>/fd, and process records from /proc/<pid>.
#include "gw_sys/linux/ports.hpp"

#include "core/utf8.hpp"

#include "proc_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>

namespace gw_sys::linux::ports {

std::string PortsError::text() const {
    return fmt::format("{}: {} (os error {})", path, code.message(), code.value());
}

namespace detail {
namespace {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::string out;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::error_code ec(errno, std::system_category());
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
    T value{};
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::optional<std::int32_t> pid_of_name(std::string_view name) {
    if (name.empty()) return std::nullopt;
    for (char c : name)
        if (c < '0' || c > '9') return std::nullopt;
    return parse_number<std::int32_t>(name);
}

} // namespace

std::optional<std::pair<asio::ip::address, std::uint16_t>> parse_local_address(std::string_view field) {
    auto colon = field.find(':');
    if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    std::string_view host = field.substr(0, colon);
    auto port = parse_number<std::uint32_t>(field.substr(colon + 1), 16);
    if (!port || *port > 0xFFFF) return std::nullopt;

    // Each 8-digit group is one 32-bit number whose little-endian bytes are address bytes.
    auto group = [&](std::size_t index, unsigned char* into) {
        auto word = parse_number<std::uint32_t>(host.substr(index * 8, 8), 16);
        if (!word) return false;
        for (int b = 0; b < 4; ++b) into[b] = static_cast<unsigned char>((*word >> (8 * b)) & 0xFF);
        return true;
    };
    asio::ip::address address;
    if (host.size() == 8) {
        asio::ip::address_v4::bytes_type bytes{};
        if (!group(0, bytes.data())) return std::nullopt;
        address = asio::ip::address_v4(bytes);
    } else if (host.size() == 32) {
        asio::ip::address_v6::bytes_type bytes{};
        for (std::size_t g = 0; g < 4; ++g)
            if (!group(g, bytes.data() + 4 * g)) return std::nullopt;
        asio::ip::address_v6 v6(bytes);
        if (v6.is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
        else
            address = v6;
    } else {
        return std::nullopt;
    }
    return std::pair{address, static_cast<std::uint16_t>(*port)};
}

void parse_socket_lines(std::string_view text, uid_t uid, SocketTable& table) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto fields = split_blanks(text.substr(start, end - start));
        start = end + 1;
        if (fields.size() < 10 || fields[3] != "0A") continue;
        auto owner = parse_number<std::uint64_t>(fields[7]);
        if (!owner || *owner != static_cast<std::uint64_t>(uid)) continue;
        auto inode = parse_number<std::uint64_t>(fields[9]);
        if (!inode || *inode == 0) continue;
        auto local = parse_local_address(fields[1]);
        if (!local) continue;
        table[*inode].push_back(*local);
    }
}

std::expected<SocketTable, PortsError> listening_sockets_at(const std::filesystem::path& proc, uid_t uid) {
    SocketTable table;
    for (const char* name : {"net/tcp", "net/tcp6"}) {
        auto path = proc / name;
        auto text = read_file(path);
        if (!text) {
            if (text.error() == std::errc::no_such_file_or_directory) continue;
            return std::unexpected(PortsError{path.string(), text.error()});
        }
        parse_socket_lines(*text, uid, table);
    }
    return table;
}

void listeners_of_pid_at(const std::filesystem::path& proc, std::int32_t pid, const SocketTable& table,
                         std::vector<PortListener>& out) {
    std::error_code ec;
    std::filesystem::directory_iterator fds(proc / std::to_string(pid) / "fd", ec);
    if (ec) return;
    constexpr std::string_view kPrefix = "socket:[";
    for (auto it = fds; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code link_error;
        auto target = std::filesystem::read_symlink(it->path(), link_error).native();
        if (link_error || !target.starts_with(kPrefix) || !target.ends_with("]")) continue;
        auto inode = parse_number<std::uint64_t>(
            std::string_view(target).substr(kPrefix.size(), target.size() - kPrefix.size() - 1));
        if (!inode) continue;
        auto found = table.find(*inode);
        if (found == table.end()) continue;
        for (const auto& [address, port] : found->second) out.push_back(PortListener{pid, port, address});
    }
}

std::optional<ProcInfo> proc_info_at(const std::filesystem::path& proc, std::int32_t pid, long ticks_per_second) {
    const auto dir = proc / std::to_string(pid);
    auto stat = read_file(dir / "stat");
    if (!stat) return std::nullopt;
    auto open = stat->find('(');
    auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;

    ProcInfo info;
    info.name = core::utf8::lossy(std::string_view(*stat).substr(open + 1, close - open - 1));
    auto fields = split_blanks(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 2) return std::nullopt;
    auto ppid = parse_number<std::int32_t>(fields[1]);
    if (!ppid) return std::nullopt;
    info.ppid = *ppid;

    auto cmdline = read_file(dir / "cmdline");
    if (cmdline && !cmdline->empty()) {
        std::string_view bytes(*cmdline);
        if (bytes.back() == '\0') bytes.remove_suffix(1);
        std::string joined;
        std::size_t start = 0;
        for (;;) {
            auto nul = bytes.find('\0', start);
            if (start != 0) joined += ' ';
            joined += core::utf8::lossy(bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
            if (nul == std::string_view::npos) break;
            start = nul + 1;
        }
        info.command = joined.empty() ? info.name : joined;
    } else {
        info.command = info.name;
    }

    std::error_code ec;
    auto cwd = std::filesystem::read_symlink(dir / "cwd", ec);
    if (!ec) info.cwd = cwd;

    std::optional<std::uint64_t> start_ticks;
    if (fields.size() > 19) start_ticks = parse_number<std::uint64_t>(fields[19]);
    std::optional<std::uint64_t> boot;
    if (auto system = read_file(proc / "stat")) {
        std::string_view text(*system);
        std::size_t at = 0;
        while (at < text.size()) {
            auto end = text.find('\n', at);
            auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
            if (line.starts_with("btime ")) {
                auto value = split_blanks(line.substr(6));
                if (value.size() == 1) boot = parse_number<std::uint64_t>(value[0]);
                break;
            }
            if (end == std::string_view::npos) break;
            at = end + 1;
        }
    }
    if (start_ticks && boot && ticks_per_second >= 1) {
        unsigned __int128 ms = static_cast<unsigned __int128>(*boot) * 1000 +
                               static_cast<unsigned __int128>(*start_ticks) * 1000 /
                                   static_cast<unsigned __int128>(ticks_per_second);
        if (ms <= std::numeric_limits<std::uint64_t>::max()) info.start_time = static_cast<std::uint64_t>(ms);
    }
    return info;
}

} // namespace detail

std::expected<SocketTable, PortsError> listening_sockets(uid_t uid) { return detail::listening_sockets_at("/proc", uid); }

void listeners_of_pid(std::int32_t pid, const SocketTable& table, std::vector<PortListener>& out) {
    detail::listeners_of_pid_at("/proc", pid, table, out);
}

std::expected<std::vector<PortListener>, PortsError> tcp_listeners() {
    const uid_t me = ::geteuid();
    auto table = listening_sockets(me);
    if (!table) return std::unexpected(table.error());
    std::vector<PortListener> out;
    if (table->empty()) return out;
    std::error_code ec;
    std::filesystem::directory_iterator entries("/proc", ec);
    if (ec) return std::unexpected(PortsError{"/proc", ec});
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(PortsError{"/proc", ec});
        auto pid = detail::pid_of_name(it->path().filename().native());
        if (!pid) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
        listeners_of_pid(*pid, *table, out);
    }
    return out;
}

std::expected<std::vector<PortListener>, PortsError> tcp_listeners_of(const std::vector<std::int32_t>& pids) {
    auto table = listening_sockets(::geteuid());
    if (!table) return std::unexpected(table.error());
    std::vector<PortListener> out;
    if (table->empty()) return out;
    for (auto pid : pids) listeners_of_pid(pid, *table, out);
    return out;
}

std::optional<ProcInfo> proc_info(std::int32_t pid) { return detail::proc_info_at("/proc", pid, ::sysconf(_SC_CLK_TCK)); }

} // namespace gw_sys::linux::ports
