// The refresh's blocking step.
#include "machines/settle.hpp"

#include <core/log.hpp>

#include <mutex>

namespace machines {

Settled settle(const FetchOutcome& outcome, const FetchedFor& session,
               const std::function<std::optional<std::string>()>& signed_in_token, const MachineCache& cache,
               std::int64_t now_ms) {
    if (!outcome) {
        if (auto cached = cache.load_for(session.site_origin, session.user_id))
            return Settled{std::move(cached->machines), cached->fetched_at_ms, outcome.error()};
        return Settled{{}, std::nullopt, outcome.error()};
    }
    {
        std::lock_guard held(CACHE_LOCK());
        // Checked under the lock: a sign-out deletes the file under the same lock, so a
        // list fetched for the former session can never be written back after it.
        std::optional<std::string> token = signed_in_token();
        if (token && *token == session.token) {
            if (auto saved = cache.save(CacheFile{session.site_origin, session.user_id, now_ms, *outcome}); !saved) {
                core::log::error("machines", "account machines: could not write the cache", {{"err", saved.error()}});
            }
        }
    }
    return Settled{*outcome, now_ms, std::nullopt};
}

} // namespace machines
