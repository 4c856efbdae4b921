// Release archive URLs, targets, capped downloads, the verified digest and the latest
// released version.
#include "provision/release.hpp"

#include <bundled_gw/signature.hpp>
#include <core/json_read.hpp>
#include <core/log.hpp>
#include <core/utf8.hpp>
#include <http/status.hpp>
#include <util/text.hpp>
#include <util/util.hpp>

#include <sodium.h>

#include <array>

#ifndef KF_RELEASE_BASE
#error "KF_RELEASE_BASE must be set by the build"
#endif

namespace provision {
namespace {

// The target name under which this code logs.
constexpr std::string_view k_target = "provision";


} // namespace

std::string_view build_release_base() { return KF_RELEASE_BASE; }

// Built once, on first use, and shared from then on. The clients are stored as functions, so
// creating the context does not yet ask for one, and a failure to build a client reaches the
// caller that wanted it.
const ReleaseContext& ReleaseContext::standard() {
    static const ReleaseContext context{
        [] { return http::clients::provision_download_client(); },
        [] { return http::clients::gw_latest_release_client(); },
        std::string(build_release_base()),
        std::string(bundled_gw::update_pubkey()),
    };
    return context;
}

// Needs an exact match after trimming. Linux reports 64-bit ARM as aarch64 or arm64 and both map
// to one archive, while "Linux armv7l" gives nullopt.
std::optional<std::string> release_target(std::string_view uname_sm) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"Linux x86_64", "x86_64-unknown-linux-musl"},
        {"Linux aarch64", "aarch64-unknown-linux-musl"},
        {"Linux arm64", "aarch64-unknown-linux-musl"},
        {"Darwin x86_64", "x86_64-apple-darwin"},
        {"Darwin arm64", "aarch64-apple-darwin"},
    };
    std::string_view trimmed = util::trim_white_space(uname_sm);
    for (const auto& [uname, target] : table) {
        if (trimmed == uname) return std::string(target);
    }
    return std::nullopt;
}

// "gw 0.1.10+b7\n" becomes "0.1.10". Just one "gw " is removed, which is enough after parse_probe
// has stripped repeated ones. The rest is not checked for being a version.
std::string release_core(std::string_view version) {
    std::string_view v = util::trim_white_space(version);
    if (v.starts_with("gw ")) v = util::trim_white_space(v.substr(3));
    if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    return std::string(v);
}

std::string archive_url(std::string_view base, std::string_view core, std::string_view target) {
    std::string url(base);
    url += "/gw/v";
    url += core;
    url += "/gw-daemon-";
    url += target;
    url += ".tar.xz";
    return url;
}

// Has three results: the body, an empty optional for a permitted 404, or an error text that names
// the URL. The client is held by reference and must outlive the download.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> fetch(const gw_http::Client& client,
                                                                               std::string url, std::uint64_t cap,
                                                                               bool optional) {
    auto response = co_await client.get(url);
    if (!response) co_return std::unexpected("could not download " + url + ": " + response.error().text());
    const int status = response->status();
    // Only a 404 means "not there". A 500 for an optional file stays an error, so a failing server
    // is not mistaken for a missing file.
    if (status == 404 && optional) co_return std::optional<std::string>{};
    if (status >= 200 && status <= 299) {
        // A body of exactly `cap` bytes is accepted. The limit is applied while reading, so it
        // also covers answers that do not announce their length.
        auto body = co_await http::read_capped(std::move(*response), cap);
        if (body) co_return std::optional<std::string>(std::move(*body));
        if (body.error().kind == http::CappedError::Kind::too_large) {
            co_return std::unexpected(url + " is larger than " + std::to_string(cap) + " bytes \u2014 refusing");
        }
        co_return std::unexpected("could not download " + url + ": " + body.error().error.text());
    }
    co_return std::unexpected("could not download " + url + ": HTTP " + http::status_text(status) +
                              " \u2014 check that the release exists");
}

std::string sha256_hex(std::string_view bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return util::hex(std::span<const std::uint8_t>(digest));
}

// Holds the whole archive in memory, checks its signature and returns the digest of those same
// bytes. The URL is a reference that is used after several awaits, so the caller must keep it
// alive until the end.
asio::awaitable<std::expected<std::string, std::string>> verified_archive_sha256(const ReleaseContext& context,
                                                                                 const std::string& url) {
    auto client = context.download_client();
    if (!client) co_return std::unexpected("building the download client: " + client.error().text());
    std::string archive_url = url;
    auto archive = co_await fetch(**client, std::move(archive_url), k_archive_cap, false);
    if (!archive) co_return std::unexpected(std::move(archive).error());
    std::string signature_url = url + ".minisig";
    // The signature is fetched as optional so that a 404 reaches the verifier as "no signature",
    // which then gives its own error instead of a general download message.
    auto signature_bytes = co_await fetch(**client, std::move(signature_url), k_signature_cap, true);
    if (!signature_bytes) co_return std::unexpected(std::move(signature_bytes).error());
    std::optional<std::string> signature;
    if (*signature_bytes) signature = core::utf8::lossy(**signature_bytes);
    auto verified = bundled_gw::verify_signature_with_key(context.signing_key, url, **archive, signature);
    if (!verified) co_return std::unexpected(std::move(verified).error());
    core::log::info(k_target, "release archive signature verified", {{"url", url}});
    co_return sha256_hex(**archive);
}

// Returns nullopt for text that is not a JSON object and for a "version" that is missing, not a
// string or blank. "v0.1.10" becomes "0.1.10", and a lone "v" counts as blank.
std::optional<std::string> latest_version_of(std::string_view body) {
    auto value = core::json::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    auto found = value->find("version");
    if (found == value->end() || !found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    std::string_view v = util::trim_white_space(text);
    while (v.starts_with('v')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

// An empty clock falls back to the steady clock; a caller can pass its own to control how entries
// age.
LatestRelease::LatestRelease(std::chrono::seconds max_age, Clock clock)
    : m_max_age(max_age), m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

LatestRelease& LatestRelease::process() {
    static LatestRelease cache;
    return cache;
}

// Answers from the entry while it is younger than m_max_age and otherwise asks the release host.
// The lock is released before the awaits, because the coroutine may resume on another thread and a
// mutex must be unlocked by the thread that locked it. Callers that meet an old entry at the same
// time may thus each send a request; the last to finish sets the entry.
asio::awaitable<std::optional<std::string>> LatestRelease::get(const ReleaseContext& context) {
    {
        std::lock_guard lock(m_lock);
        if (m_entry) {
            auto now = m_clock();
            // A time before the entry's cannot give an age: the entry still counts.
            if (now < m_entry->at || now - m_entry->at < m_max_age) co_return m_entry->version;
        }
    }
    std::optional<std::string> version;
    // Each failure on this path, from building the client to reading the JSON, leaves `version`
    // empty and is not told apart for the caller.
    if (auto client = context.latest_client()) {
        std::string url = context.release_base + "/gw/latest.json";
        auto response = co_await (*client)->get(std::move(url));
        if (response && response->status() >= 200 && response->status() <= 299) {
            auto body = co_await http::read_capped(std::move(*response), k_latest_cap);
            if (body) version = latest_version_of(*body);
        }
    }
    std::lock_guard lock(m_lock);
    // A failed lookup is stored as well, so for the next m_max_age callers get nullopt without a
    // new request.
    m_entry = Entry{m_clock(), version};
    co_return version;
}

} // namespace provision
