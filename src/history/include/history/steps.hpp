// The three blocking steps of a machine's sync pass over the copy files, and `disk`, which
// runs such a step on the blocking pool and awaits it:
//   - the session step `prepare_row`: the cursor record for this pass, and a changed list
//     row saved at once when no events are pending;
//   - the page step `store_page`: one "session.events" page appended and the cursor moved;
//   - the unlisted step, `mark_unlisted` (copy.hpp).
// Writers decide under `STORE` (taken first; `FORGOTTEN` and the job queue only inside it)
// and never write into a folder whose state.json names another pair.
#pragma once

#include "history/copy.hpp"

#include "core/runtime.hpp"

#include <asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace history {

// What a pass keeps of one session between passes: the folder its copy was found in and
// the record read from there, so an unchanged state.json costs one metadata lookup.
struct CachedCopy {
    std::filesystem::path dir;
    CachedState cached;
};

struct PreparedRow {
    State state;                     // "meta" set to the row, `unlisted_ms` cleared
    std::filesystem::path dir;       // the pair's copy folder (`copy_dir`)
    std::optional<CachedCopy> entry;  // what to keep for the next pass
};

// The session step. `head` is the row's "last_seq". Fails only when saving the changed
// record fails.
[[nodiscard]] IoResult<PreparedRow> prepare_row(std::optional<CachedCopy> entry, std::string_view host_id,
                                                std::string_view session_id, const core::json::Value& row,
                                                std::uint64_t head);

// The page step: keeps the reply's "events" whose "seq" is an unsigned integer above the
// last one kept (starting from `state.last_seq`), and stores them as one member. None when
// nothing was stored: no such events, the pair forgotten, the folder holding another
// pair's copy, or the copy on disk no longer the one `state` describes.
[[nodiscard]] IoResult<std::optional<State>> store_page(State state, const std::filesystem::path& dir,
                                                        const core::json::Value& reply);

// The text of a blocking job that broke down instead of returning.
std::string job_failure_text(std::exception_ptr error);

// Runs a blocking step returning IoResult<T> on the blocking pool and awaits it; a step
// that throws becomes an I/O error carrying `job_failure_text`.
template <class F>
asio::awaitable<std::invoke_result_t<F>> disk(F step) {
    using R = std::invoke_result_t<F>;
    std::exception_ptr failure;
    try {
        co_return co_await core::runtime::spawn_blocking(std::move(step));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return R(std::unexpect, io_error(std::errc::io_error, job_failure_text(failure)));
}

} // namespace history
