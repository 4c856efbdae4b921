// DeepLinks: acceptance of one link as a single step under the lock (duplicate check,
// rate check, evictions, insertion), and the takes of the page.
#include "deep_link/deep_links.hpp"

#include <sys/random.h>

#include <cerrno>
#include <functional>

namespace deep_link {
namespace {

namespace dl = gw_protocol::deep_link;

// Whole seconds from `then` to `now`; 0 when `now` is earlier.
std::int64_t whole_seconds_since(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now) {
    // `now` is chosen by the caller before accept() takes the lock, so another thread may already
    // have recorded a later time; that counts as no time passed.
    if (now <= then) return 0;
    // The cast truncates, so 1.9 s counts as 1 and an entry leaves the 2-second window only after
    // two full seconds.
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

std::uint64_t wall_ms(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    // A wall clock set before 1970 gives 0; converting the negative count to unsigned would give a
    // huge number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// High half of each byte first, with leading zeros kept: 0x0F becomes "0f", so 16 bytes always
// make 32 digits.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

} // namespace

bool SystemRandom::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // resumes at `done` until the span is full.
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

nlohmann::ordered_json Reception::to_json() const {
    nlohmann::ordered_json q = nlohmann::ordered_json::object();
    // The map is walked in key order and ordered_json keeps insertion order, so the query keys
    // come out sorted.
    for (auto& [k, v] : query) q[k] = v;
    return nlohmann::ordered_json{
        {"id", id}, {"pluginId", plugin_id}, {"path", path}, {"segments", segments}, {"query", q},
        {"receivedAtMs", received_at_ms},
    };
}

std::string Refusal::debug_form() const {
    switch (kind) {
        case Kind::invalid: return "Invalid(" + debug_quoted(text) + ")";
        case Kind::host_owned: return "HostOwned(" + debug_quoted(text) + ")";
        case Kind::duplicate: return "Duplicate";
        case Kind::rate_limited: return "RateLimited";
    }
    return {};
}

nlohmann::ordered_json provider_link_json(const dl::ProviderAddLink& link) {
    nlohmann::ordered_json q = nlohmann::ordered_json::object();
    for (auto& [k, v] : link.query) q[k] = v;
    return nlohmann::ordered_json{{"query", q}};
}

DeepLinks::DeepLinks() : DeepLinks(std::make_shared<SystemClock>(), std::make_shared<SystemRandom>()) {}

DeepLinks::DeepLinks(std::shared_ptr<const Clock> clock, std::shared_ptr<RandomSource> random)
    : m_clock(std::move(clock)), m_random(std::move(random)) {}

std::expected<Reception, Refusal> DeepLinks::accept(std::string_view link, std::chrono::steady_clock::time_point now) {
    static constexpr std::array<std::string_view, 1> schemes = {k_scheme};
    auto parsed = dl::parse(link, schemes);
    // Invalid and host-owned links return before the lock, so they use up neither a duplicate
    // entry nor a place in the rate limit.
    if (!parsed) return std::unexpected(Refusal::invalid(parsed.error().message));
    if (auto* own = std::get_if<dl::AppLink>(&*parsed)) return std::unexpected(Refusal::host_owned(own->host));

    Reception reception;
    std::optional<dl::ProviderAddLink> provider;
    if (auto* plugin = std::get_if<dl::DeepLink>(&*parsed)) {
        reception.plugin_id = plugin->plugin_id;
        reception.segments = plugin->segments;
        reception.query = plugin->query;
    } else {
        // A provider-add link keeps plugin_id and query empty and gets the path "provider/add";
        // its parameters are stored apart, to be fetched by reception id.
        reception.segments = {"provider", "add"};
        provider = std::get<dl::ProviderAddLink>(std::move(*parsed));
    }

    // Held to the end, so two threads bringing the same link cannot both pass the duplicate check.
    std::unique_lock lock(m_mutex);
    auto& in = m_inner;

    std::erase_if(in.recent, [&](auto& entry) {
        return whole_seconds_since(entry.second, now) >= Limits::duplicate_window.count();
    });
    // The hash covers the link text as received, so two spellings of one link count as different
    // links.
    std::uint64_t hash = std::hash<std::string_view>{}(link);
    for (auto& entry : in.recent)
        if (entry.first == hash) return std::unexpected(Refusal::duplicate());
    // Only a link that passed the check is recorded, so repeats do not extend the window: sent at
    // 0, 1.5 and 2.1 s, the second is a duplicate and the third is not.
    in.recent.emplace_back(hash, now);

    std::erase_if(in.accepted, [&](auto& at) { return whole_seconds_since(at, now) >= Limits::rate_window.count(); });
    // Ten links within 60 seconds pass and the eleventh is refused. Refused links are not added to
    // `accepted`, so retrying does not prolong the wait.
    if (in.accepted.size() >= Limits::per_minute) return std::unexpected(Refusal::rate_limited());
    in.accepted.push_back(now);

    reception.received_at_ms = wall_ms(m_clock->wall_now());
    std::array<std::uint8_t, 16> bytes{};
    // Returns before anything is queued, so `pending` never holds a reception without an id.
    if (!m_random->fill(bytes)) return std::unexpected(Refusal::invalid("Random id unavailable"));
    reception.id = hex(bytes);

    reception.path.clear();
    // Separators go only between segments: {"a", "b"} gives "a/b", and no segments give "".
    for (std::size_t i = 0; i < reception.segments.size(); ++i) {
        if (i) reception.path.push_back('/');
        reception.path += reception.segments[i];
    }

    // A full queue drops its oldest reception and the parameters stored under that id, which the
    // page never received and could not ask for. For a plugin link the erase finds nothing.
    if (in.pending.size() >= Limits::pending) {
        in.provider_links.erase(in.pending.front().id);
        in.pending.pop_front();
    }
    if (provider) {
        // take() empties `pending` but leaves this map alone, so parameters nobody collects would
        // pile up without a limit of their own.
        if (in.provider_links.size() >= Limits::provider_links) in.provider_links.erase(in.provider_links.begin());
        in.provider_links.emplace(reception.id, std::move(*provider));
    }
    in.pending.push_back(reception);
    return reception;
}

std::vector<Reception> DeepLinks::take() {
    std::lock_guard lock(m_mutex);
    std::vector<Reception> out(std::make_move_iterator(m_inner.pending.begin()),
                               std::make_move_iterator(m_inner.pending.end()));
    // The elements were moved from but still sit in the deque; without the clear, the next take
    // would return hollow receptions.
    m_inner.pending.clear();
    return out;
}

std::optional<dl::ProviderAddLink> DeepLinks::take_provider_link(const std::string& id) {
    std::lock_guard lock(m_mutex);
    auto it = m_inner.provider_links.find(id);
    if (it == m_inner.provider_links.end()) return std::nullopt;
    // Moved out before the erase, which destroys the map's element.
    auto link = std::move(it->second);
    m_inner.provider_links.erase(it);
    return link;
}

std::optional<dl::ProviderAddLink> provider_link_take(const std::string& id, DeepLinks& links) {
    return links.take_provider_link(id);
}

nlohmann::ordered_json deep_link_take(DeepLinks& links) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& r : links.take()) out.push_back(r.to_json());
    return out;
}

nlohmann::ordered_json provider_link_take_json(const std::string& id, DeepLinks& links) {
    auto link = provider_link_take(id, links);
    // The null is built as ordered_json so that both branches have the same type.
    return link ? provider_link_json(*link) : nlohmann::ordered_json(nullptr);
}

} // namespace deep_link
