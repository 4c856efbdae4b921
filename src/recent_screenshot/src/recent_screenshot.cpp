// Finding the newest recent screenshot: the folders of platform::screenshot, entries
// tested one after another, metadata read without following links.
#include "recent_screenshot/recent_screenshot.hpp"

#include "platform/screenshot/screenshot.hpp"

#include "core/base64.hpp"
#include "core/io_error.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "replies/command_result_body.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

namespace recent_screenshot {

namespace {

// Compared with an already lowered name, so each entry has to be lower case itself or it could
// never match.
constexpr std::string_view prefixes[] = {"screenshot", "screen shot", "screencapture"};

// The nanosecond part counts forward from the second even before the epoch: -1 s with 999,999,999
// ns gives -1 ns.
Time time_of(const struct timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); }

// Bytes outside A to Z pass through unchanged, whatever the process locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed opendir never reaches
// closedir.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

} // namespace

std::expected<std::string, std::error_code> read_at_most(const std::filesystem::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string bytes;
    std::size_t used = 0;
    for (;;) {
        // The buffer grows only when full: 64 KiB first, then doubled, but never past the limit.
        // With a limit of 20 MiB + 1 the step after 16 MiB goes to exactly that limit.
        if (used == bytes.size()) bytes.resize(std::min(limit, std::max<std::size_t>(bytes.size() * 2, 1 << 16)));
        // Tested before the read, because at the limit no room is left and a zero-length read
        // would look like the end of the file. A limit of 0 leaves here at once with no bytes.
        if (used == limit) break;
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            // A signal interrupted the read before any byte was transferred, so the same read is
            // repeated.
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            const std::error_code error(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        used += std::size_t(n);
    }
    ::close(fd);
    // Cuts off the part of the buffer that no read filled.
    bytes.resize(used);
    return bytes;
}

bool screenshot_name(std::string_view name) {
    std::string lowered;
    // The root locale keeps the result independent of the user's language settings.
    icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), std::int32_t(name.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    for (std::string_view prefix : prefixes)
        if (std::string_view(lowered).starts_with(prefix)) return true;
    return false;
}

std::optional<std::string_view> media_type(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // A name whose only dot comes first, such as ".png", is a hidden file without an extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension.empty() || !core::utf8::is_valid(extension)) return std::nullopt;
    const std::string lower = ascii_lower(extension);
    if (lower == "png") return "image/png";
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "webp") return "image/webp";
    return std::nullopt;
}

std::optional<Candidate> latest_in(const std::vector<std::filesystem::path>& folders, Time now) {
    std::optional<Candidate> best;
    for (const auto& folder : folders) {
        std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // The UTF-8 check has to come first, since screenshot_name requires valid text.
            if (!core::utf8::is_valid(name) || !screenshot_name(name)) continue;
            const std::filesystem::path path = folder / std::string(name);
            // Name tests run before lstat, so only plausible entries cost a metadata call. This
            // one also guarantees that the winner has a media type, which lookup relies on.
            if (!media_type(path)) continue;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (!S_ISREG(st.st_mode)) continue;
            // A file of exactly the limit passes. A larger one is passed over, so an older,
            // smaller screenshot can still win.
            if (std::uint64_t(st.st_size) > size_limit) continue;
            const Time modified = time_of(st.st_mtim);
            // The window includes its end: an age of 30 s is taken, 30 s + 1 ns is not.
            if (modified > now || now - modified > recent_window) continue;
            // Among equal times the one met last wins.
            if (!best || modified >= best->modified) best = Candidate{path, modified};
        }
    }
    return best;
}

std::uint64_t modified_at_ms(Time modified) {
    // Without this a negative count would wrap to a huge unsigned number.
    if (modified.count() < 0) return 0;
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(modified).count());
}

void write_json(core::json::Writer& w, const Found& found) {
    core::json::write_object(w, core::json::member("name", found.name), core::json::member("media_type", found.media_type),
                             core::json::member_if_present("base64", found.base64),
                             core::json::member("modified_at_ms", found.modified_at_ms));
}

std::expected<std::optional<Found>, std::string> lookup(const std::vector<std::filesystem::path>& folders, Time now,
                                                        const std::optional<std::string>& name,
                                                        std::optional<std::uint64_t> wanted_ms) {
    const auto latest = latest_in(folders, now);
    if (!latest) return std::optional<Found>{};
    // The media type can be dereferenced unchecked because latest_in drops paths that have none.
    Found found{latest->path.filename().string(), *media_type(latest->path), std::nullopt,
                modified_at_ms(latest->modified)};
    if (!name) return found;
    // The folders were scanned afresh, so a newer screenshot fails this match and gives an empty
    // result, not an error. A name without a time never matches.
    if (found.name != *name || !wanted_ms || found.modified_at_ms != *wanted_ms) return std::optional<Found>{};

    // At most one byte over the limit: a file that grew since the scan is never taken
    // into memory whole.
    auto bytes = read_at_most(latest->path, size_limit + 1);
    if (!bytes) return std::unexpected(std::string(read_failed_prefix) + core::io_error_text(bytes.error()));
    // The extra byte was read, so the file outgrew the limit after the scan.
    if (bytes->size() > size_limit) return std::optional<Found>{};
    struct stat st {};
    // Checked after the read and in nanoseconds, so it notices a new modification time that rounds
    // to the same millisecond and would pass the comparison above.
    if (::stat(latest->path.c_str(), &st) != 0 || time_of(st.st_mtim) != latest->modified) return std::optional<Found>{};
    found.base64 = core::base64::encode(*bytes);
    return found;
}

Time now() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return time_of(t);
}

asio::awaitable<kestrafin::CommandOutcome> recent_screenshot_command(kestrafin::CommandCall& call) {
    auto name = call.optional_arg<std::string>("name");
    if (!name) co_return std::unexpected(name.error());
    auto wanted_ms = call.optional_arg<std::uint64_t>("modifiedAtMs");
    if (!wanted_ms) co_return std::unexpected(wanted_ms.error());
    // The job owns its name and time, so it needs nothing from the call while it runs on another
    // thread. It takes the current time when it starts, so waiting for a thread counts towards a
    // screenshot's age.
    auto job = [name = std::move(*name), wanted_ms = *wanted_ms] {
        return lookup(platform::screenshot::screenshot_dirs(), now(), name, wanted_ms);
    };
    std::expected<std::optional<Found>, std::string> result;
    try {
        result = co_await core::runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        // An exception from the job ends as a rejection with its text, just like a failed read.
        result = std::unexpected(std::string(e.what()));
    }
    if (!result) co_return std::unexpected(kestrafin::reject_text(result.error()));
    // An empty result is a successful reply of null, not a rejection.
    co_return kestrafin::reply_result(kestrafin::command_result_body(*result));
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    return registry.add_async(kestrafin::CommandId::recent_screenshot, recent_screenshot_command);
}

} // namespace recent_screenshot
