// Version texts, ratings and the expected version with its fallback.
#include "gateway/compat.hpp"

#include "log_target.hpp"

#include <atomic>
#include <limits>
#include <mutex>

namespace gateway {
namespace {

// Rates a gateway's version text against the version this app expects. A text is reduced to three
// numbers, which decide the rating, and an optional build number that breaks a tie. The expected
// version comes from a replaceable, mutex-guarded source and falls back to the built-in one when
// the source gives nothing usable. The rating then feeds the event for the page and the refusal of
// requests to a blocked gateway.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::mutex g_source_mutex;
// Starts as an empty source and is replaced only by a freshly made one, so it is never null and
// callers dereference it without a check.
std::shared_ptr<const BundledGwSource> g_source = std::make_shared<BundledGwSource>();
// Shared by the whole process, so the unreadable-sidecar warning appears once however many links
// ask.
std::atomic<bool> g_warned_unreadable{false};

// An unset callback counts as no sidecar, the same as one that returns no path.
bool sidecar_present(const BundledGwSource& source) { return source.sidecar_path && source.sidecar_path().has_value(); }

// The compatibility line: the major number, and the minor number too below 1.0.
std::pair<std::uint64_t, std::uint64_t> line_of(const Version& v) {
    auto [major, minor, patch] = v;
    (void)patch;
    // 1.4.2 gives {1, 0} and so matches 1.9.0, while 0.4.2 gives {0, 4} and does not match 0.5.0.
    return {major, major == 0 ? minor : 0};
}

} // namespace

// Rating::unknown has no name; compat_event_params() sends it as a null state.
std::optional<std::string_view> rating_name(Rating rating) {
    switch (rating) {
    case Rating::compatible: return "compatible";
    case Rating::outdated: return "outdated";
    case Rating::incompatible: return "incompatible";
    case Rating::too_old: return "too_old";
    case Rating::unknown: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> leading_digits(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying whether v * 10 + d would pass the 64-bit maximum, so an
        // overlong number is refused instead of wrapping.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Reads up to three dot-separated numbers and leaves missing ones at 0: " v1.2 " gives 1.2.0 and
// "0.5.3+b12" gives 0.5.3. A piece that does not start with a digit, such as the empty one in
// "1..2", fails the whole text.
std::optional<Version> numeric_parts(std::string_view text) {
    std::string_view s = trim(text);
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
    std::uint64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = s.find('.');
        std::string_view piece = s.substr(0, dot);
        auto n = leading_digits(piece);
        if (!n) return std::nullopt;
        parts[i] = *n;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return Version{parts[0], parts[1], parts[2]};
}

// Looks through the dot-separated pieces after the first plus sign for a 'b' followed by digits
// alone: "0.5.3+abc.b12" gives 12.
std::optional<std::uint64_t> build_number(std::string_view text) {
    std::string_view s = trim(text);
    std::size_t plus = s.find('+');
    if (plus == std::string_view::npos) return std::nullopt;
    s.remove_prefix(plus + 1);
    while (true) {
        std::size_t dot = s.find('.');
        std::string_view piece = s.substr(0, dot);
        if (piece.size() >= 2 && piece[0] == 'b') {
            std::string_view digits = piece.substr(1);
            if (digits[0] == '+') digits.remove_prefix(1);
            bool all = !digits.empty();
            for (char c : digits) all = all && c >= '0' && c <= '9';
            if (all) {
                if (auto n = leading_digits(digits)) return n;
            }
        }
        if (dot == std::string_view::npos) return std::nullopt;
        s.remove_prefix(dot + 1);
    }
}

// The checks run from coarse to fine: readable, same line, numbers, then build. With 0.5.3+b9
// expected, 0.5.3+b7 is outdated, 0.5.4 is compatible and 0.6.0 is incompatible.
Rating compute_compat(std::optional<std::string_view> gateway, std::string_view expected) {
    if (!gateway) return Rating::too_old;
    auto e = numeric_parts(expected);
    if (!e) return Rating::incompatible;
    auto g = numeric_parts(*gateway);
    if (!g) return Rating::incompatible;
    if (line_of(*g) != line_of(*e)) return Rating::incompatible;
    if (*g > *e) return Rating::compatible;
    if (*g < *e) return Rating::outdated;
    auto bg = build_number(*gateway);
    auto be = build_number(expected);
    if (bg && be && *bg < *be) return Rating::outdated;
    // On equal numbers, a gateway with a build number passes when the expected text has none; the
    // reverse case below is outdated.
    if (bg) return Rating::compatible;
    if (be) return Rating::outdated;
    return Rating::compatible;
}

// The lock covers just the pointer swap. A caller that already holds the previous source keeps it
// alive through its own shared pointer.
void set_bundled_gw_source(BundledGwSource source) {
    auto shared = std::make_shared<const BundledGwSource>(std::move(source));
    std::lock_guard lock(g_source_mutex);
    g_source = std::move(shared);
}

std::shared_ptr<const BundledGwSource> bundled_gw_source() {
    std::lock_guard lock(g_source_mutex);
    return g_source;
}

asio::awaitable<std::string> expected_gw_version() {
    // This frame holds the source while the other overload, which takes it by reference, is
    // suspended; a replacement meanwhile cannot destroy it.
    auto source = bundled_gw_source();
    co_return co_await expected_gw_version(*source);
}

// Ends with some version text in each branch, so callers need no missing case. The branches differ
// in what they log.
asio::awaitable<std::string> expected_gw_version(const BundledGwSource& source) {
    const std::string fallback(k_built_in_gw_version);
    std::optional<std::string> version;
    if (source.version) version = co_await source.version();
    if (version) {
        if (numeric_parts(*version)) co_return *version;
        core::log::debug(k_target,
                         "bundled gw reported an unparseable version; rating gateways against the gw version this app "
                         "was built with",
                         {{"bundled", *version}, {"fallback", fallback}});
        co_return fallback;
    }
    if (!sidecar_present(source)) {
        core::log::debug(k_target, "no bundled gw sidecar; rating gateways against the gw version this app was built with",
                         {{"fallback", fallback}});
        co_return fallback;
    }
    // The exchange lets a single caller see false, even when several links get here together.
    if (!g_warned_unreadable.exchange(true)) {
        core::log::warn(k_target,
                        "could not read the bundled gw sidecar's version; rating gateways against the gw version this "
                        "app was built with until a retry succeeds",
                        {{"fallback", fallback}});
    }
    co_return fallback;
}

nlohmann::json compat_event_params(const CompatInfo& info) { return compat_event_params(info, *bundled_gw_source()); }

nlohmann::json compat_event_params(const CompatInfo& info, const BundledGwSource& source) {
    // A missing value becomes JSON null, so the event has the same keys whatever is known.
    auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json out = nlohmann::json::object();
    out["expected_gw_version"] = text(info.expected);
    out["gateway_platform"] = text(info.gateway_platform);
    out["gateway_version"] = text(info.gateway_version);
    out["local_platform"] = sidecar_present(source) ? nlohmann::json(std::string(k_local_platform)) : nlohmann::json(nullptr);
    auto name = rating_name(info.rating);
    out["state"] = name ? nlohmann::json(std::string(*name)) : nlohmann::json(nullptr);
    return out;
}

// These requests still go out to a blocked gateway, so it can be greeted and updated out of the
// block.
bool passes_block(std::string_view method) {
    return method == "hello" || method == "gateway.update" || method == "gateway.upload_begin" ||
           method == "gateway.upload_chunk" || method == "gateway.update_status" || method == "gateway.install_upload";
}

std::optional<GatewayError> blocked_refusal(const CompatInfo& info) {
    if (!is_blocked(info.rating)) return std::nullopt;
    return GatewayError::incompatible(info.gateway_version, info.expected);
}

} // namespace gateway
