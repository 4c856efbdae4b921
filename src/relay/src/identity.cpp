// "relay.key": read once, created when missing or not a key, and kept in a once-set cell.
//
// Only a missing file or text that is not a key leads to a new key. Any other read
// failure (no permission, a directory, a link, a FIFO or a device in its place) is an
// error that leaves the file alone: replacing a key that merely could not be read would
// change this client's identity behind the user's back. The file is opened without following a link and its
// mode checked on the opened file, so the check and the repair concern the file read.
#include "relay/relay.hpp"

#include <core/log.hpp>
#include <core/utf8.hpp>
#include <gw_fs/read_file.hpp>
#include <gw_fs/write_atomic.hpp>
#include <hosts/data_dir.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <fmt/format.h>
#include <system_error>

namespace relay {

std::atomic<bool> SIGNED_IN{false};

namespace {

constexpr std::string_view log_target = "relay";
constexpr mode_t key_mode = 0600;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

bool valid_utf8(std::string_view text) {
    while (!text.empty()) {
        std::size_t width = core::utf8::sequence_width(text);
        if (width == 0) return false;
        text.remove_prefix(width);
    }
    return true;
}

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// What reading the key file gave.
struct ReadOutcome {
    enum class Kind { missing, content, failed };
    Kind kind;
    std::string content;  // content
    std::string error;    // failed
    int fd = -1;          // content: still open, for the mode check
};

// The most of the file that is read: far longer than any key, so what is longer is none.
constexpr std::size_t max_key_file_bytes = 1u << 16;

ReadOutcome failed(std::string error) { return {ReadOutcome::Kind::failed, {}, std::move(error), -1}; }

// Only a regular file is opened, and never by a link: anything else (a FIFO, a device) is
// refused from its metadata, and the open cannot wait for a FIFO's writer should one take
// the file's place in between (the opened file is checked again). The descriptor, or the
// outcome of a missing or refused file.
std::expected<int, ReadOutcome> open_key(const std::filesystem::path& path) {
    auto opened = gw_fs::open_regular_file(path, O_RDONLY | O_NOFOLLOW);
    if (opened) return *opened;
    if (opened.error().code == std::errc::no_such_file_or_directory)
        return std::unexpected(ReadOutcome{ReadOutcome::Kind::missing, {}, {}, -1});
    return std::unexpected(failed(opened.error().text()));
}

ReadOutcome read_key(const std::filesystem::path& path) {
    auto opened = open_key(path);
    if (!opened) return std::move(opened).error();
    const int fd = *opened;
    std::string content;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            return failed(errno_text(code));
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        if (content.size() > max_key_file_bytes) break;  // not a key
    }
    return {ReadOutcome::Kind::content, std::move(content), {}, fd};
}

// Sets the opened key file to 0600 when it has another mode.
std::expected<void, std::string> secure(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
    mode_t mode = st.st_mode & 07777;
    if (mode == key_mode) return {};
    if (::fchmod(fd, key_mode) != 0) return std::unexpected(errno_text(errno));
    core::log::warn(log_target, "relay key file had a mode other than 0600; set it to 0600",
                    {{"path", path.string()}, {"mode", fmt::format("{:04o}", mode)}});
    return {};
}

std::expected<p2p::SecretKey, std::string> create(const std::filesystem::path& path) {
    p2p::SecretKey key = p2p::SecretKey::generate();
    auto fail = [](const std::string& text) {
        return std::unexpected(fmt::format("saving {}: {}", key_file_name, text));
    };
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(ec.message());
    }
    auto written = gw_fs::write_atomic(path, key.secret_text() + "\n", std::nullopt, gw_fs::Durability::durable);
    if (!written) return fail(written.error().text());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(errno_text(errno));
    if ((st.st_mode & 07777) != key_mode) return fail(fmt::format("{} did not retain mode 0600", path.string()));
    core::log::info(log_target, "made a relay key", {{"id", key.id_text()}, {"file", path.string()}});
    return key;
}

} // namespace

KeyStore::KeyStore(std::filesystem::path file) : m_file(std::move(file)) {}

KeyStore::~KeyStore() { delete m_key.load(); }

std::expected<p2p::SecretKey, std::string> KeyStore::get() {
    if (const p2p::SecretKey* cached = m_key.load(std::memory_order_acquire)) return *cached;
    std::expected<p2p::SecretKey, std::string> loaded = [&] {
        std::lock_guard lock(m_key_write);
        return load_or_create();
    }();
    if (!loaded) return loaded;
    // When two first uses race, the key stored first wins and both return it.
    auto* fresh = new p2p::SecretKey(*loaded);
    const p2p::SecretKey* expected = nullptr;
    if (!m_key.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        return *expected;
    }
    return *fresh;
}

std::expected<p2p::SecretKey, std::string> KeyStore::load_or_create() {
    ReadOutcome read = read_key(m_file);
    if (read.kind == ReadOutcome::Kind::failed) {
        return std::unexpected(fmt::format("reading {}: {}", key_file_name, read.error));
    }
    if (read.kind == ReadOutcome::Kind::content) {
        std::optional<p2p::SecretKey> key;
        if (valid_utf8(read.content)) {
            if (auto parsed = p2p::SecretKey::parse(trim(read.content))) key.emplace(std::move(*parsed));
        }
        if (key) {
            auto secured = secure(read.fd, m_file);
            ::close(read.fd);
            if (!secured) return std::unexpected(fmt::format("securing {}: {}", key_file_name, secured.error()));
            return std::move(*key);
        }
        ::close(read.fd);
        core::log::warn(log_target, "relay key does not parse; making a new one", {{"path", m_file.string()}});
    }
    return create(m_file);
}

KeyStore& KEY() {
    static KeyStore store(hosts::client_data_dir() / key_file_name);
    return store;
}

std::expected<p2p::SecretKey, std::string> app_key() { return KEY().get(); }

std::vector<gw_protocol::EndpointKey> client_ids(KeyStore& store) {
    auto key = store.get();
    if (!key) {
        core::log::warn(log_target, "no relay key for this app", {{"err", key.error()}});
        return {};
    }
    return {key->public_key()};
}

std::vector<gw_protocol::EndpointKey> client_ids() { return client_ids(KEY()); }

} // namespace relay
