// Atomic replacement through an exclusively created temporary file in the target's
// directory, renamed over the target once it holds the whole new content.
#include "gw_fs/write_atomic.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace gw_fs {
namespace {

// Both public overloads end in write_atomic_with_names, which draws names until one can be
// created, sets the mode, writes the content, optionally syncs it, and renames it over the target.
// Two guards carry the cleanup: one closes the descriptor, the other unlinks the temporary file on
// an early return. Their state must follow each step, since a stale value would close or unlink
// something no longer owned. System calls interrupted by a signal are retried, except close and
// unlink.
std::error_code last_error() { return {errno, std::system_category()}; }

IoError system_error(std::error_code code) { return IoError{code, code.message()}; }

// Paths in texts are shown in double quotes with quotes and backslashes escaped.
std::string quoted(const std::filesystem::path& p) {
    std::string out = "\"";
    for (char c : p.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

IoError at_path(std::error_code code, std::string text, const std::filesystem::path& p) {
    return IoError{code, std::move(text) + " at path " + quoted(p)};
}

// wyrand: fast, small state, good enough to spread names; not used for secrets.
struct WyRand {
    std::uint64_t state;
    std::uint64_t next() {
        state += 0xa0761d6478bd642fULL;
        __uint128_t t = static_cast<__uint128_t>(state) * (state ^ 0xe7037ed1a0b428dbULL);
        return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
    }
    // Uniform in [0, bound) by rejection, so every character is equally likely.
    std::uint32_t below(std::uint32_t bound) {
        // The limit is a multiple of bound, which must not be zero. For 62 characters UINT64_MAX %
        // 62 is 15, so the top 16 values are redrawn; keeping them would favour the first
        // characters.
        const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
        for (;;) {
            std::uint64_t v = next();
            if (v < limit) return static_cast<std::uint32_t>(v % bound);
        }
    }
};

// Each thread's seeds come from its own generator, started from the clock and the thread.
std::uint64_t per_call_seed() {
    // Being thread_local, the generator needs no lock, and it advances on each call, so successive
    // calls in one thread start from different seeds.
    thread_local WyRand seeds{static_cast<std::uint64_t>(
                                  std::chrono::steady_clock::now().time_since_epoch().count()) ^
                              std::hash<std::thread::id>{}(std::this_thread::get_id())};
    return seeds.next();
}

constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int k_random_chars = 6;

struct FileCloser {
    // Minus one means there is nothing to close.
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Removes the temporary file unless the rename has taken it.
struct TempRemover {
    std::string path;
    // Starts armed with an empty path, so a return before a file has been created must disarm it
    // first.
    bool armed = true;
    ~TempRemover() {
        if (armed) ::unlink(path.c_str());
    }
};

} // namespace

namespace detail {

TempNameSource random_temp_names() {
    // Copies of the returned function share this state, so they continue one sequence instead of
    // repeating the same names.
    auto rng = std::make_shared<WyRand>(WyRand{per_call_seed()});
    return [rng](std::uint32_t attempt) {
        // A run of collisions hints that the cheap seed is shared with someone else's.
        if (attempt == 3) {
            std::uint64_t seed = 0;
            ssize_t n;
            do {
                n = ::getrandom(&seed, sizeof seed, 0);
            } while (n < 0 && errno == EINTR);
            // A failed or short read leaves the old state in place, and drawing simply goes on
            // from there.
            if (n == static_cast<ssize_t>(sizeof seed)) rng->state = seed;
        }
        std::string name = ".tmp";
        for (int i = 0; i < k_random_chars; ++i) name += k_alphabet[rng->below(k_alphabet.size())];
        return name;
    };
}

std::expected<void, IoError> write_atomic_with_names(const std::filesystem::path& target, std::string_view content,
                                                     std::optional<mode_t> mode, Durability durability,
                                                     const TempNameSource& names) {
    // The directory as written is what the durable sync opens; the temporary file's path
    // is absolute so that it stays valid whatever the process does with its cwd.
    std::filesystem::path dir = target.parent_path();
    // A bare name such as state.json has an empty parent, which open would reject.
    if (dir.empty()) dir = ".";
    std::filesystem::path abs_dir = dir;
    if (dir.is_relative()) {
        std::error_code ec;
        std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (ec) return std::unexpected(system_error(ec));
        abs_dir = cwd / dir;
    }

    FileCloser file;
    TempRemover remover;
    std::filesystem::path temp_path;
    for (std::uint32_t attempt = 0;; ++attempt) {
        if (attempt == max_temp_name_attempts) {
            remover.armed = false;
            return std::unexpected(
                at_path(std::make_error_code(std::errc::file_exists), "too many temporary files exist", abs_dir));
        }
        temp_path = abs_dir / names(attempt);
        int fd;
        do {
            // O_EXCL makes open fail on an existing name, even a dangling link, so another
            // writer's file is not touched.
            fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            file.fd = fd;
            remover.path = temp_path.string();
            break;
        }
        // Only a taken name is worth another draw; other errors, such as a missing directory,
        // would recur with each name.
        if (errno == EEXIST) continue;
        auto ec = last_error();
        remover.armed = false;
        return std::unexpected(at_path(ec, ec.message(), temp_path));
    }

    if (mode) {
        int rc;
        do {
            // Unlike the mode given to open, fchmod ignores the creation mask, so the requested
            // bits are set exactly.
            rc = ::fchmod(file.fd, *mode & 07777);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) return std::unexpected(system_error(last_error()));
    }

    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(file.fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_error();
            return std::unexpected(at_path(ec, ec.message(), temp_path));
        }
        if (n == 0) {
            return std::unexpected(
                at_path(std::make_error_code(std::errc::io_error), "failed to write whole buffer", temp_path));
        }
        // write may accept less than asked: if 4096 of 10000 bytes are taken, the next round
        // starts at byte 4096 with 5904 left.
        data += n;
        left -= static_cast<std::size_t>(n);
    }

    if (durability == Durability::durable) {
        int rc;
        do {
            // The data must reach the disk before the rename; otherwise a crash could leave the
            // target's name on an empty or partial file.
            rc = ::fsync(file.fd);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) return std::unexpected(system_error(last_error()));
    }

    {
        int rc;
        do {
            rc = ::rename(temp_path.c_str(), target.c_str());
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) return std::unexpected(system_error(last_error()));
        // From here the temporary name is free for others, so unlinking it could remove another
        // writer's file.
        remover.armed = false;
    }

    ::close(file.fd);
    // Without this reset the guard would close the same number again, which another thread may
    // have been given meanwhile.
    file.fd = -1;

    if (durability == Durability::durable) {
        int dfd;
        do {
            // The rename is a change to the directory, so it needs a sync of its own. A failure
            // from here on is returned although the target already holds the new content.
            dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (dfd < 0 && errno == EINTR);
        if (dfd < 0) return std::unexpected(system_error(last_error()));
        FileCloser dir_file{dfd};
        int rc;
        do {
            rc = ::fsync(dfd);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) return std::unexpected(system_error(last_error()));
    }
    return {};
}

} // namespace detail

std::expected<void, IoError> write_atomic(const std::filesystem::path& target, std::string_view content,
                                          std::optional<mode_t> mode, Durability durability) {
    return detail::write_atomic_with_names(target, content, mode, durability, detail::random_temp_names());
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> content,
                                          std::optional<mode_t> mode, Durability durability) {
    // Views the same bytes as characters without copying them; the length is passed along, so zero
    // bytes are kept.
    return write_atomic(target, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), mode,
                        durability);
}

std::expected<void, IoError> create_parent_dirs(const std::filesystem::path& target) {
    if (!target.has_parent_path()) return {};
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    // The error code is tested rather than the returned bool, which is also false when the
    // directories already exist.
    if (ec) return std::unexpected(system_error(ec));
    return {};
}

} // namespace gw_fs
