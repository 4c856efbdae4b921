// Signed gateway release archives: where they lie on the release download host, which
// archive fits a host, downloading with a byte cap, and the latest released version. All
// of it runs against one `ReleaseContext` (HTTP clients, release base, signing key): the
// program uses the process-wide one, tests hand in their own.
#pragma once

#include <gw_http/client.hpp>
#include <http/http.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace provision {

inline constexpr std::uint64_t k_archive_cap = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t k_signature_cap = 65'536;     // 64 KiB
inline constexpr std::uint64_t k_latest_cap = 1'048'576;     // the body of latest.json

// The build's release download base ("https://" and the host, no trailing slash).
[[nodiscard]] std::string_view build_release_base();

struct ReleaseContext {
    using ClientSource = std::function<std::expected<http::clients::Shared, gw_http::Error>()>;

    // The archive download client, built on first use and kept (also its build failure).
    ClientSource download_client;
    // The client of "/gw/latest.json".
    ClientSource latest_client;
    std::string release_base;
    // The minisign public key (base64) archives are verified against.
    std::string signing_key;

    // The program's context: the process-wide area clients, the build's base and key.
    [[nodiscard]] static const ReleaseContext& standard();
};

// The release target of a host's `uname -sm` answer (trimmed, matched exactly):
// "Linux x86_64" gives "x86_64-unknown-linux-musl", and so on; nothing for others.
[[nodiscard]] std::optional<std::string> release_target(std::string_view uname_sm);

// The release core of a version text: trimmed, one leading "gw " removed (and trimmed
// again), everything from the first "+" on removed.
[[nodiscard]] std::string release_core(std::string_view version);

// <base>/gw/v<core>/gw-daemon-<target>.tar.xz
[[nodiscard]] std::string archive_url(std::string_view base, std::string_view core, std::string_view target);

// GET `url` with the client, reading at most `cap` bytes. A 404 answer to an optional
// fetch gives nothing. Fails with "could not download <url>: <error>", "<url> is larger
// than <cap> bytes — refusing" or "could not download <url>: HTTP <status> — check that
// the release exists".
[[nodiscard]] asio::awaitable<std::expected<std::optional<std::string>, std::string>> fetch(
    const gw_http::Client& client, std::string url, std::uint64_t cap, bool optional);

// Downloads the archive and its signature, checks the signature against the context's
// key and answers the archive's SHA-256 as 64 lower-case hex digits. Fails with
// "building the download client: <error>", a fetch text or the signature check's text.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> verified_archive_sha256(
    const ReleaseContext& context, const std::string& url);

// SHA-256 of the bytes in lower-case hex.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The version of a "latest.json" body: the string under "version" of a JSON object,
// trimmed and stripped of every leading "v"; nothing for anything else or an empty rest.
[[nodiscard]] std::optional<std::string> latest_version_of(std::string_view body);

// The latest released daemon version, asked of the release host at most once per
// `max_age` (600 seconds) whatever the outcome; the entry lives as long as the object.
// The lock is never held across the request.
class LatestRelease {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LatestRelease(std::chrono::seconds max_age = std::chrono::seconds(600), Clock clock = {});

    // The process-wide cache (`gw_latest_release::CACHE`).
    [[nodiscard]] static LatestRelease& process();

    [[nodiscard]] asio::awaitable<std::optional<std::string>> get(const ReleaseContext& context);

private:
    struct Entry {
        std::chrono::steady_clock::time_point at;
        std::optional<std::string> version;
    };
    std::chrono::seconds m_max_age;
    Clock m_clock;
    std::mutex m_lock;
    std::optional<Entry> m_entry;
};

} // namespace provision
