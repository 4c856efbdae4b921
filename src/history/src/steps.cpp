// The session and page steps of the sync pass.
#include "history/steps.hpp"

#include "history_index/jobs.hpp"

#include "core/result.hpp"
#include "util/util.hpp"

#include <mutex>
#include <vector>

namespace history {

namespace {

// The record to work on from a cached or freshly read state: only one that names the pair.
std::optional<State> own(std::optional<State> state, std::string_view host_id, std::string_view session_id) {
    if (state && state->names(host_id, session_id)) return state;
    return std::nullopt;
}

} // namespace

IoResult<PreparedRow> prepare_row(std::optional<CachedCopy> entry, std::string_view host_id, std::string_view session_id,
                                  const core::json::Value& row, std::uint64_t head) {
    PreparedRow out;
    std::optional<State> state;
    if (entry) {
        CachedRead read = cached_state(entry->dir, std::move(entry->cached));
        state = own(std::move(read.state), host_id, session_id);
        if (state) {
            out.dir = entry->dir;
            if (read.entry) out.entry = CachedCopy{entry->dir, std::move(*read.entry)};
        }
    }
    if (!state) {
        out.dir = copy_dir(host_id, session_id);
        CachedRead read = cached_state(out.dir, std::nullopt);
        state = own(std::move(read.state), host_id, session_id);
        if (state && read.entry) out.entry = CachedCopy{out.dir, std::move(*read.entry)};
    }
    if (!state) state = fresh_state(host_id, session_id);

    bool changed = state->meta != row || state->unlisted_ms.has_value();
    state->meta = row;
    state->unlisted_ms.reset();

    if (changed && state->gz_len != 0 && state->last_seq >= head) {
        std::lock_guard lock(store_lock());
        if (!forgotten(host_id, session_id)) {
            std::optional<State> on_disk = load_state(out.dir);
            if (on_disk && on_disk->names(host_id, session_id) && on_disk->gz_len == state->gz_len) {
                KF_TRY_VOID(save_state(out.dir, *state));
                history_index::chat_changed(host_id, session_id);
            }
        }
        // The entry described the file before this step; a rewrite within one tick of the
        // file system's clock and of the same size would leave it looking current, and the
        // next pass would take the old record for the one on disk. Keep what is there now.
        CachedRead now = cached_state(out.dir, std::nullopt);
        out.entry.reset();
        if (now.entry && now.entry->state.names(host_id, session_id))
            out.entry = CachedCopy{out.dir, std::move(*now.entry)};
    }
    out.state = std::move(*state);
    return out;
}

IoResult<std::optional<State>> store_page(State state, const std::filesystem::path& dir, const core::json::Value& reply) {
    if (!reply.is_object()) return std::optional<State>{};
    auto events = reply.find("events");
    if (events == reply.end() || !events->is_array()) return std::optional<State>{};

    // Only events beyond what the copy holds, each beyond the one before: a page that
    // repeats stored events must neither duplicate them nor move the cursor back.
    std::vector<core::json::Value> kept;
    std::uint64_t last = state.last_seq;
    for (const auto& event : *events) {
        if (!event.is_object()) continue;
        auto seq = event.find("seq");
        if (seq == event.end() || !seq->is_number_unsigned()) continue;
        std::uint64_t value = seq->get<std::uint64_t>();
        if (value <= last) continue;
        last = value;
        kept.push_back(event);
    }
    if (kept.empty()) return std::optional<State>{};

    std::lock_guard lock(store_lock());
    std::optional<State> on_disk = load_state(dir);
    if (forgotten(state.host_id, state.session_id)) return std::optional<State>{};
    if (on_disk && !on_disk->names(state.host_id, state.session_id)) return std::optional<State>{};
    std::uint64_t disk_len = on_disk ? on_disk->gz_len : 0;
    if (disk_len != state.gz_len) return std::optional<State>{};

    KF_TRY_VOID(create_private_dirs(dir));
    KF_TRY_VOID(append_page(dir, state, kept));
    state.last_seq = last;
    state.next_offset.reset();
    if (auto next = reply.find("next_offset"); next != reply.end() && next->is_number_unsigned())
        state.next_offset = next->get<std::uint64_t>();
    state.synced_at_ms = util::now_ms();
    KF_TRY_VOID(save_state(dir, state));
    return std::optional<State>(std::move(state));
}

std::string job_failure_text(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("the blocking job failed: ") + e.what();
    } catch (...) {
    }
    return "the blocking job failed";
}

} // namespace history
