// The queue of accepted deep links until the page takes them: validation, de-duplication
// within 2 seconds, a rate limit of 10 links a minute, random reception ids, a bounded
// pending queue and the parameters of provider-add links kept by reception id.
#pragma once

#include "gw_protocol/deep_link.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace deep_link {

// The one desktop scheme the program accepts links of.
inline constexpr std::string_view k_scheme = "kestrafin";

// Limits of the queue, named so that tests read like the rules they check.
struct Limits {
    static constexpr std::size_t pending = 16;
    static constexpr std::size_t provider_links = 16;
    static constexpr std::size_t per_minute = 10;
    static constexpr std::chrono::seconds duplicate_window{2};
    static constexpr std::chrono::seconds rate_window{60};
};

// The two clocks acceptance reads.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

// The system's secure random source.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills all of `out`; false when the source cannot deliver.
    [[nodiscard]] virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// getrandom(2).
class SystemRandom final : public RandomSource {
public:
    [[nodiscard]] bool fill(std::span<std::uint8_t> out) override;
};

// One accepted link, as queued and as handed to the page.
struct Reception {
    std::string id;         // 32 lowercase hexadecimal digits
    std::string plugin_id;  // "" for a provider-add link
    std::string path;
    std::vector<std::string> segments;
    std::map<std::string, std::string> query;
    std::uint64_t received_at_ms = 0;

    nlohmann::ordered_json to_json() const;
    bool operator==(const Reception&) const = default;
};

// Why a link was not accepted.
struct Refusal {
    enum class Kind { invalid, host_owned, duplicate, rate_limited };
    Kind kind;
    std::string text;  // the parse message (invalid) or the host (host_owned)

    static Refusal invalid(std::string text) { return {Kind::invalid, std::move(text)}; }
    static Refusal host_owned(std::string host) { return {Kind::host_owned, std::move(host)}; }
    static Refusal duplicate() { return {Kind::duplicate, {}}; }
    static Refusal rate_limited() { return {Kind::rate_limited, {}}; }

    // The debug form logged with a refusal: `Invalid("...")`, `HostOwned("...")`,
    // `Duplicate`, `RateLimited`.
    std::string debug_form() const;
    bool operator==(const Refusal&) const = default;
};

// The JSON form of provider parameters: {"query": {...}}.
nlohmann::ordered_json provider_link_json(const gw_protocol::deep_link::ProviderAddLink& link);

class DeepLinks {
public:
    DeepLinks();
    DeepLinks(std::shared_ptr<const Clock> clock, std::shared_ptr<RandomSource> random);

    // Validates, de-duplicates and rate-limits one link; queues and returns its reception.
    [[nodiscard]] std::expected<Reception, Refusal> accept(std::string_view link,
                                                           std::chrono::steady_clock::time_point now);
    // Removes and returns every queued reception, oldest first.
    std::vector<Reception> take();
    // Removes and returns the provider parameters stored under a reception id.
    std::optional<gw_protocol::deep_link::ProviderAddLink> take_provider_link(const std::string& id);

    const Clock& clock() const { return *m_clock; }

private:
    struct Inner {
        std::deque<Reception> pending;
        std::deque<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> recent;
        std::deque<std::chrono::steady_clock::time_point> accepted;
        std::map<std::string, gw_protocol::deep_link::ProviderAddLink> provider_links;
    };

    std::shared_ptr<const Clock> m_clock;
    std::shared_ptr<RandomSource> m_random;
    std::mutex m_mutex;
    Inner m_inner;
};

// `deep_link::provider_link_take`: the stored parameters under an id, or none.
std::optional<gw_protocol::deep_link::ProviderAddLink> provider_link_take(const std::string& id, DeepLinks& links);

// Command bodies. `deep_link_take`: JSON array of receptions, oldest first.
nlohmann::ordered_json deep_link_take(DeepLinks& links);
// `provider_link_take`: the provider parameters object stored under `id`, else null.
nlohmann::ordered_json provider_link_take_json(const std::string& id, DeepLinks& links);

} // namespace deep_link
