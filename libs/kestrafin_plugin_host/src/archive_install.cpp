// The archive steps of a Node.js install: the download with its limits, the digest check,
// unpacking (tar for .tar.gz, libarchive for ZIP) into a private staging directory,
// pruning, the marker, the self-check and the move into place.
#include "kestrafin_plugin_host/runtime.hpp"

#include "runtime_work.hpp"

#include "core/log.hpp"
#include "core/select.hpp"
#include "core/utf8.hpp"
#include "gw_http/builder.hpp"
#include "gw_process/capture.hpp"
#include "gw_sys/unix/private_dir.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

namespace kestrafin_plugin_host::runtime {
namespace {

namespace fs = std::filesystem;
using Code = PluginCallErrorCode;
using Clock = std::chrono::steady_clock;

// Network trouble and a failed run of tar or of the unpacked node are reported through
// unavailable. Content that breaks a rule (too long, wrong digest, bad ZIP, symlink) goes through
// invalid. Failed system calls go through io_err instead.
PluginCallError unavailable(std::string message) { return PluginCallError::make(Code::Unavailable, true, std::move(message)); }
PluginCallError invalid(std::string message) { return PluginCallError::make(Code::InvalidArgument, false, std::move(message)); }
// Reads errno, so it must be called right after the failing call, before anything else can
// overwrite it.
std::error_code last_os_error() { return {errno, std::system_category()}; }

// Changes only ASCII letters and ignores the locale, which is enough for the hex digests compared
// in install_archive.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Closes now; the close's own error.
    std::error_code close() {
        // The member becomes -1 before the close, so the destructor cannot close the same number
        // again, even when this close reports an error. By then another thread might have been
        // given that number.
        int fd = std::exchange(m_fd, -1);
        return ::close(fd) == 0 ? std::error_code{} : last_os_error();
    }

private:
    int m_fd;
};

// Empty data returns success without a system call. An error part-way leaves the bytes already
// written in place.
std::error_code write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        // write may take fewer bytes than offered, so only the taken part is dropped and the loop
        // offers the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The status as "404 Not Found".
std::string status_text(int status) {
    static const std::vector<std::pair<int, std::string_view>> reasons = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : reasons) {
        if (code == status) return fmt::format("{} {}", code, reason);
    }
    // A code outside the table is given as the bare number, for example 520 becomes "520".
    return std::to_string(status);
}

// The operation's result, or nothing when `limit` passed first (or the caller cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op) {
    // The result has two optional layers. The outer one says whether this branch has an answer at
    // all, the inner one whether that answer is a value or the timeout. The operation comes in as
    // a parameter, so the coroutine's own frame holds it.
    auto run = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<std::optional<T>>> {
        auto got = co_await std::move(inner);
        co_return std::optional<std::optional<T>>(std::move(got));
    };
    auto expire = [](std::chrono::milliseconds after) -> asio::awaitable<std::optional<std::optional<T>>> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, after);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // A timer that ended early, for instance by cancellation, gives an empty outer layer,
        // which is not the same as a timeout.
        if (ec) co_return std::nullopt;
        // in_place builds a filled outer optional around an empty inner one. This is the timeout's
        // answer, and within hands that empty inner value to its caller.
        co_return std::optional<std::optional<T>>(std::in_place);
    };
    std::vector<asio::awaitable<std::optional<std::optional<T>>>> branches;
    branches.push_back(run(std::move(op)));
    branches.push_back(expire(limit));
    auto won = co_await core::select(std::move(branches));
    if (won.empty()) co_return std::nullopt;
    co_return std::move(won.front().value);
}

// Fractions of a second are kept, so 1500 ms gives "1.5".
std::string seconds(std::chrono::milliseconds limit) { return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0); }

// A child's run to its end; an exception of the run (its wait given up part-way) becomes
// an error of kind other with the exception's text.
asio::awaitable<std::expected<gw_process::Captured, gw_process::ProcessError>> run_child(
    gw_process::Command command, gw_process::CaptureLimits limits) {
    // The text is copied here because what() points into an exception that is gone once the
    // handler ends.
    std::string failure;
    try {
        auto running = gw_process::output_with_input(std::move(command), std::string(), std::move(limits));
        co_return co_await std::move(running);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return std::unexpected(gw_process::ProcessError::other(std::move(failure)));
}

// The name of a ZIP entry as text: UTF-8 when valid, else code page 437.
std::string entry_name(std::string_view raw) {
    // Plain ASCII names come out the same either way, so the choice matters only for names with
    // bytes from 0x80 up.
    if (core::utf8::is_valid(raw)) return std::string(raw);
    static constexpr std::array<char16_t, 128> high = {
        u'Ç', u'ü', u'é', u'â', u'ä', u'à', u'å', u'ç', u'ê', u'ë', u'è', u'ï', u'î', u'ì', u'Ä', u'Å',
        u'É', u'æ', u'Æ', u'ô', u'ö', u'ò', u'û', u'ù', u'ÿ', u'Ö', u'Ü', u'¢', u'£', u'¥', u'₧', u'ƒ',
        u'á', u'í', u'ó', u'ú', u'ñ', u'Ñ', u'ª', u'º', u'¿', u'⌐', u'¬', u'½', u'¼', u'¡', u'«', u'»',
        u'░', u'▒', u'▓', u'│', u'┤', u'╡', u'╢', u'╖', u'╕', u'╣', u'║', u'╗', u'╝', u'╜', u'╛', u'┐',
        u'└', u'┴', u'┬', u'├', u'─', u'┼', u'╞', u'╟', u'╚', u'╔', u'╩', u'╦', u'╠', u'═', u'╬', u'╧',
        u'╨', u'╤', u'╥', u'╙', u'╘', u'╒', u'╓', u'╫', u'╪', u'┘', u'┌', u'█', u'▄', u'▌', u'▐', u'▀',
        u'α', u'ß', u'Γ', u'π', u'Σ', u'σ', u'µ', u'τ', u'Φ', u'Θ', u'Ω', u'δ', u'∞', u'φ', u'ε', u'∩',
        u'≡', u'±', u'≥', u'≤', u'⌠', u'⌡', u'÷', u'≈', u'°', u'∙', u'·', u'√', u'ⁿ', u'²', u'■', u'\u00a0',
    };
    std::string out;
    for (unsigned char c : raw) {
        // The table starts at byte 0x80. Byte 0x82 picks index 2, é (U+00E9), which the two-byte
        // branch writes as C3 A9. Byte 0xC4 picks index 68, ─ (U+2500), which the three-byte
        // branch writes as E2 94 80. Table values are 16 bits wide, so no four-byte form is
        // needed.
        char32_t cp = c < 0x80 ? c : high[c - 0x80];
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The entry's name as a relative path inside the archive's destination: split at "/" and
// "\", "." parts dropped, each ".." taking back the part before it; a root, a drive, a NUL
// or a ".." with nothing before it refuses the name.
std::optional<fs::path> enclosed(std::string_view name) {
    // The system calls take C strings, so a NUL would make the path that is opened shorter than
    // the one checked here.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
    std::vector<std::string_view> parts;
    bool first = true;
    while (true) {
        auto cut = name.find_first_of("/\\");
        std::string_view part = name.substr(0, cut);
        // Only the first part can name a drive: "C:\x" is refused, while "a/C:" passes.
        if (first && part.size() >= 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
            return std::nullopt;
        }
        first = false;
        if (part == "..") {
            // "a/../b" gives "b". In "a/../../b" the second ".." finds the list empty, so the name
            // is refused and not clamped to the destination.
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        // The test comes after the part is handled, so the text behind the last separator counts
        // too. A name such as "a/.." or an empty one yields an empty path, not a refusal.
        if (cut == std::string_view::npos) break;
        name.remove_prefix(cut + 1);
    }
    fs::path out;
    for (auto part : parts) out /= fs::path(std::string(part));
    return out;
}

// Owns the libarchive handle and frees it on every return path of unzip.
struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
    std::string error() const {
        // libarchive returns null when it has recorded no message, and a std::string must not be
        // built from null.
        const char* text = archive_error_string(a);
        return text ? text : "unknown error";
    }
};

} // namespace

// Gives 32 lower-case hex digits without dashes, which install_archive uses to make each staging
// directory's name its own.
std::string uuid_v4_simple() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop continues from the bytes already held.
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No kernel source: fall back to the library's device.
            std::random_device device;
            for (; got < bytes.size(); ++got) bytes[got] = static_cast<unsigned char>(device());
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // These two lines set the version and variant bits of a version 4 UUID and leave the others
    // random: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Reads the file in 64 KiB pieces, so memory use does not grow with the archive. The reads block,
// which is why install_archive runs this through blocking. The result is lower-case hex.
std::expected<std::string, PluginCallError> sha256_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_err(last_os_error()));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(io_err("sha256 unavailable"));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_err(last_os_error()));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// The parameters are taken by value because the coroutine suspends, and references could outlive
// what they point to.
asio::awaitable<std::expected<void, PluginCallError>> download(std::string url, fs::path file, NodePlatform row,
                                                               Limits limits) {
    auto built = gw_http::builder().user_agent(std::string(k_user_agent)).connect_timeout(limits.connect).build();
    if (!built) co_return std::unexpected(unavailable(fmt::format("http client: {}", built.error().text())));
    const gw_http::Client client = std::move(*built);

    // The stall limit covers one wait at a time: first the response head, then each chunk. A slow
    // transfer that keeps delivering is therefore not cut off, however long it takes in total.
    auto head_wait = within(limits.stall, client.get(url));
    auto head = co_await std::move(head_wait);
    if (!head) co_return std::unexpected(unavailable(fmt::format("GET {}: stalled for {} s", url, seconds(limits.stall))));
    // The outer optional is the time limit and is tested first; the expected inside it carries the
    // client's own error.
    if (!*head) co_return std::unexpected(unavailable(fmt::format("GET {}: {}", url, head->error().text())));
    gw_http::Response response = std::move(**head);
    if (response.status() < 200 || response.status() > 299) {
        co_return std::unexpected(unavailable(fmt::format("GET {} returned {}", url, status_text(response.status()))));
    }

    // O_EXCL makes an existing file an error instead of overwriting it, and mode 0600 keeps the
    // file to its owner. An early return further down closes the descriptor but leaves the partial
    // file on disk.
    Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) co_return std::unexpected(io_err(last_os_error()));
    std::uint64_t total = 0;
    for (;;) {
        auto piece_wait = within(limits.stall, response.chunk());
        auto piece = co_await std::move(piece_wait);
        if (!piece) co_return std::unexpected(unavailable(fmt::format("GET {}: stalled for {} s", url, seconds(limits.stall))));
        if (!*piece) co_return std::unexpected(unavailable(fmt::format("GET {}: {}", url, piece->error().text())));
        // The third layer is the end of the body: an empty optional here means that no chunk is
        // left.
        if (!**piece) break;
        const std::string& bytes = ***piece;
        total += bytes.size();
        // The check runs before the write, so the file never grows past row.size. A body that is
        // too short ends the loop without an error and is left to the digest comparison in
        // install_archive.
        if (total > row.size) {
            co_return std::unexpected(invalid(fmt::format("GET {}: more than the pinned {} bytes — refusing", url, row.size)));
        }
        if (auto ec = write_all(out.get(), bytes)) co_return std::unexpected(io_err(ec));
    }
    // Flushing before success is reported brings out write errors that the kernel would otherwise
    // meet later, when nobody is waiting for them.
    if (::fsync(out.get()) != 0) co_return std::unexpected(io_err(last_os_error()));
    if (auto ec = out.close()) co_return std::unexpected(io_err(ec));
    co_return std::expected<void, PluginCallError>{};
}

std::expected<void, PluginCallError> unzip(const fs::path& archive_path, const fs::path& dest, std::uint64_t cap) {
    // Declared before the reader, so it is destroyed after it: libarchive lets go of the
    // descriptor before it is closed.
    Fd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(io_err(last_os_error()));
    ArchiveReader reader;
    // The seekable ZIP reader works from the central directory at the end of the file, so it needs
    // a real file and not a stream.
    archive_read_support_format_zip_seekable(reader.a);
    if (archive_read_open_fd(reader.a, in.get(), 64 * 1024) != ARCHIVE_OK) {
        return std::unexpected(invalid(fmt::format("not a zip archive: {}", reader.error())));
    }
    std::uint64_t total = 0;
    std::vector<char> buffer(8192);
    for (std::size_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader.a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // libarchive's codes get more negative with severity, so this catches failed and fatal
        // results, while an entry with a mere warning is still unpacked.
        if (rc < ARCHIVE_WARN) {
            // A failure before the first entry means the central directory did not read.
            if (index == 0 && archive_format(reader.a) == 0) {
                return std::unexpected(invalid(fmt::format("not a zip archive: {}", reader.error())));
            }
            return std::unexpected(invalid(fmt::format("zip entry {}: {}", index, reader.error())));
        }
        if (archive_entry_is_encrypted(entry)) {
            return std::unexpected(invalid(fmt::format("zip entry {}: encrypted entries are not supported", index)));
        }
        const char* raw_c = archive_entry_pathname(entry);
        std::string raw = raw_c ? raw_c : "";
        // The name is decoded first and then checked, so the check sees the very text that becomes
        // the path. The raw name is kept for the message and for the trailing slash test below.
        auto path = enclosed(entry_name(raw));
        if (!path) {
            return std::unexpected(
                invalid(fmt::format("zip entry {} leaves the archive", core::log::quoted(core::utf8::lossy(raw)))));
        }
        // Octal 0120000 is the file type of a symlink. A regular file, 0100644, masks to 0100000
        // and passes. A link must not be created, since a later entry could then be written
        // through it to a place outside the destination.
        if ((archive_entry_mode(entry) & 0120000) == 0120000) {
            return std::unexpected(invalid(fmt::format("refusing the symlink {}", path->string())));
        }
        fs::path target = dest / *path;
        std::error_code ec;
        // ZIP marks a directory by a trailing separator. enclosed drops it, so the raw name has to
        // be asked.
        if (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) {
            fs::create_directories(target, ec);
            if (ec) return std::unexpected(io_err(ec));
            continue;
        }
        // An archive need not list a directory before the files in it, so the parents are made
        // here.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(io_err(ec));
        // With O_EXCL a second entry of the same name fails instead of replacing the first. The
        // mode is 0666 less the umask; the entry's own mode is not applied.
        Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (out.get() < 0) return std::unexpected(io_err(last_os_error()));
        // One byte more than the remaining room is allowed, so that going over can be seen. With a
        // cap of 100 and a total of 90, allowed is 11: an entry of 10 bytes passes, a longer one
        // stops at 11 and makes the total 101. The total never exceeds the cap here, so the
        // subtraction cannot wrap.
        std::uint64_t allowed = cap + 1 - total;
        std::uint64_t copied = 0;
        while (copied < allowed) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), allowed - copied));
            la_ssize_t n = archive_read_data(reader.a, buffer.data(), want);
            if (n < 0) {
                if (n == ARCHIVE_RETRY) continue;
                return std::unexpected(io_err(reader.error()));
            }
            if (n == 0) break;
            if (auto werr = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
                return std::unexpected(io_err(werr));
            }
            copied += static_cast<std::uint64_t>(n);
        }
        total += copied;
        // The cap counts bytes actually unpacked across the whole archive, not the sizes its
        // headers claim.
        if (total > cap) return std::unexpected(invalid("the archive unpacks to more than 512 MiB"));
        if (auto cerr = out.close()) return std::unexpected(io_err(cerr));
    }
    return {};
}

std::expected<void, PluginCallError> finish_unpacked(const fs::path& dir, const fs::path& exe, std::string_view key,
                                                     std::string_view sha256, bool zip) {
    for (const fs::path& p : {dir, exe}) {
        struct stat st{};
        // lstat looks at the name itself. With stat, a symlink would pass as whatever it points
        // to.
        if (::lstat(p.c_str(), &st) != 0) return std::unexpected(invalid(fmt::format("the archive has no {}", p.string())));
        if (S_ISLNK(st.st_mode)) return std::unexpected(invalid(fmt::format("refusing {}: it is a symlink", p.string())));
    }
    static const std::vector<std::string_view> tar_prune = {"include",     "share",        "lib/node_modules",
                                                             "bin/npm",     "bin/npx",      "bin/corepack",
                                                             "CHANGELOG.md", "README.md"};
    static const std::vector<std::string_view> zip_prune = {
        "node_modules", "npm",         "npm.cmd",           "npm.ps1",      "npx",          "npx.cmd",   "npx.ps1",
        "corepack",     "corepack.cmd", "install_tools.bat", "nodevars.bat", "CHANGELOG.md", "README.md"};
    for (auto name : zip ? zip_prune : tar_prune) {
        fs::path p = dir / std::string(name);
        struct stat st{};
        // A name that is absent is skipped, so the lists may hold more than a given archive does.
        // lstat also finds a link whose target is gone, such as a bin/npm pointing into the
        // lib/node_modules removed just before it.
        if (::lstat(p.c_str(), &st) != 0) continue;
        std::error_code ec;
        if (S_ISDIR(st.st_mode)) {
            fs::remove_all(p, ec);
        } else {
            fs::remove(p, ec);
        }
        if (ec) return std::unexpected(io_err(ec));
    }
    (void)::rmdir((dir / "lib").c_str());

    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A clock set before 1970 gives a negative count, which is held at 0 because the unsigned cast
    // would turn it into a huge number.
    nlohmann::json marker = {{"installed_at_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms))},
                             {"platform", std::string(key)},
                             {"sha256", std::string(sha256)},
                             {"version", std::string(NODE_VERSION)}};
    std::string text = marker.dump();
    // The marker is written while the tree is still in staging, so the later rename brings tree
    // and marker into place together.
    Fd out(::open((dir / std::string(k_marker_name)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return std::unexpected(io_err(last_os_error()));
    if (auto ec = write_all(out.get(), text)) return std::unexpected(io_err(ec));
    if (auto ec = out.close()) return std::unexpected(io_err(ec));
    return {};
}

asio::awaitable<std::expected<ArchiveInstalled, PluginCallError>> NodeRuntime::install_archive(fs::path archive,
                                                                                               NodePlatform row) {
    const auto start = Clock::now();
    auto work = this->work();
    // work may be null, hence the tests. Each blocking job captures writer without using it
    // otherwise, so the job's copy lasts as long as the job, even if this coroutine is dropped
    // first.
    auto writer = work ? work->writer() : nullptr;

    auto digest_job = [archive, writer] { return sha256_file(archive); };
    auto digesting = blocking(std::move(digest_job));
    auto digest = co_await std::move(digesting);
    if (!digest) co_return std::unexpected(digest.error());
    // The comparison comes before any unpacking, so neither tar nor libarchive is given an archive
    // with another digest. Both sides are lowered, so a pinned digest in capitals matches too.
    if (lower(*digest) != lower(row.sha256)) {
        co_return std::unexpected(invalid(
            fmt::format("{} has sha256 {}, not the pinned {} — refusing", archive_name(row), *digest, row.sha256)));
    }

    // Staging lies under m_root because the last step is a rename, which cannot cross file
    // systems.
    fs::path staging = m_root / fmt::format(".staging-{}", uuid_v4_simple());
    // The path is handed over before the directory is created, so the directory is never on disk
    // without work having been told of it.
    if (work) work->leave(staging);
    if (auto made = gw_sys::unix::fs::create_private_dir(staging); !made) co_return std::unexpected(io_err(made.error()));

    auto unpacking = unpack_into_place(archive, staging, row);
    auto unpacked = co_await std::move(unpacking);

    fs::path version = version_dir();
    bool measure = unpacked.has_value();
    // Runs after success and failure alike. After success the tree has already been moved out, so
    // only what is left of staging goes. A failed removal is ignored and does not undo the
    // install.
    auto clean_job = [staging, version, measure, writer]() -> std::expected<std::uint64_t, PluginCallError> {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return measure ? tree_size(version) : 0;
    };
    auto cleaning = blocking(std::move(clean_job));
    auto measured = co_await std::move(cleaning);
    // The unpack error is tested first, as the size is a mere 0 in that case.
    if (!unpacked) co_return std::unexpected(unpacked.error());
    if (!measured) co_return std::unexpected(measured.error());
    // The time runs from the digest check through cleaning and measuring; the download is not part
    // of it.
    co_return ArchiveInstalled{*measured, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                         Clock::now() - start)
                                                                         .count())};
}

// The order matters: unpack, prune and mark, run the result once, and only then rename. A failure
// before the rename leaves the version directory untouched, and install_archive clears the staging
// directory.
asio::awaitable<std::expected<void, PluginCallError>> NodeRuntime::unpack_into_place(fs::path archive, fs::path staging,
                                                                                     NodePlatform row) {
    auto work = this->work();
    auto writer = work ? work->writer() : nullptr;
    gw_process::CaptureLimits capture;
    // Sets the capture limit for both children to 1 MiB.
    capture.max_bytes = 1 << 20;
    if (work) capture.kill = detail::InstallWork::killer(work);

    if (row.zip) {
        std::uint64_t cap = m_limits.zip_content;
        auto unzip_job = [archive, staging, cap, writer] { return unzip(archive, staging, cap); };
        auto unzipping = blocking(std::move(unzip_job), "unzip task");
        auto unzipped = co_await std::move(unzipping);
        if (!unzipped) co_return std::unexpected(unzipped.error());
    } else {
        gw_process::Command tar("tar");
        tar.args({"-xzf", archive.string(), "-C", staging.string()});
        // capture is passed by copy, so the deadline set further down applies to the version check
        // and not to tar.
        auto running = run_child(std::move(tar), capture);
        auto ran = co_await std::move(running);
        if (!ran) co_return std::unexpected(unavailable(fmt::format("running tar: {}", ran.error().text())));
        if (!ran->status.success()) {
            co_return std::unexpected(
                unavailable(fmt::format("{}{}", k_tar_failed, detail::trim(core::utf8::lossy(ran->stderr)))));
        }
    }

    // The archive is expected to hold one top directory of this name; finish_unpacked refuses it
    // if that directory or the executable is absent.
    fs::path dir = staging / fmt::format("node-v{}-{}", NODE_VERSION, row.key);
    fs::path exe = dir / (row.zip ? "node.exe" : "bin/node");
    auto finish_job = [dir, exe, row, writer] { return finish_unpacked(dir, exe, row.key, row.sha256, row.zip); };
    auto finishing = blocking(std::move(finish_job));
    auto finished = co_await std::move(finishing);
    if (!finished) co_return std::unexpected(finished.error());

    gw_process::Command check(exe.string());
    // With an empty environment, variables of the host such as NODE_OPTIONS cannot change how node
    // starts.
    check.arg("--version").env_clear();
    capture.deadline = m_limits.version_check;
    auto checking = run_child(std::move(check), capture);
    auto checked = co_await std::move(checking);
    if (!checked) {
        if (checked.error().kind() == gw_process::ProcessError::Kind::timed_out) {
            co_return std::unexpected(unavailable("the unpacked node did not answer --version"));
        }
        co_return std::unexpected(unavailable(fmt::format("running the unpacked node: {}", checked.error().text())));
    }
    // node ends its answer with a newline, which has to go before the exact comparison.
    std::string reported(detail::trim(core::utf8::lossy(checked->stdout)));
    if (reported != fmt::format("v{}", NODE_VERSION)) {
        co_return std::unexpected(unavailable(
            fmt::format("{}{}, not v{}", k_reports_other, core::log::quoted(reported), NODE_VERSION)));
    }

    std::error_code ec;
    fs::rename(dir, version_dir(), ec);
    // The rename also fails when a filled version directory is already there, for example from a
    // parallel install. If installed() accepts what is there, that counts as success, and the
    // staged copy is removed by install_archive.
    if (ec && !installed()) co_return std::unexpected(io_err(ec));
    co_return std::expected<void, PluginCallError>{};
}

} // namespace kestrafin_plugin_host::runtime
