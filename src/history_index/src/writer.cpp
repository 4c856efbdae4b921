// The writer thread, its jobs and the catch-up.
#include "history_index/writer.hpp"

#include "history_index/database.hpp"
#include "history_index/fold.hpp"

#include "history/copy.hpp"

#include "core/log.hpp"
#include "core/result.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace history_index {

namespace {

// Keeps the search index in step with the chat copies on disk, from one detached thread that owns
// the writing connection. start installs the sender, launches writer and queues a first catch-up;
// writer then takes jobs one at a time and passes them to run. A catch-up matches the chat rows to
// the copies in one transaction, then folds the chats by latest activity and handles waiting jobs
// between them. When a job reports a damaged database, writer deletes the index, opens a new one
// and queues another catch-up.
constexpr std::string_view log_target = "history_index";

// A missing value, or one that is not an unsigned number, counts as 0, which sorts the chat last.
std::uint64_t last_activity(const history::State& s) {
    if (!s.meta.is_object()) return 0;
    auto it = s.meta.find("last_activity_ms");
    if (it == s.meta.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

// Walks two levels, machine folders and then session folders. The error_code overloads turn an
// unreadable folder into an early end or a skipped machine instead of an exception, and a session
// without a loadable state is left out.
std::vector<history::State> collect_states() {
    std::vector<history::State> out;
    std::error_code ec;
    std::filesystem::directory_iterator machines(history::history_dir(), ec);
    if (ec) return out;
    for (; machines != std::filesystem::directory_iterator(); machines.increment(ec)) {
        if (ec) break;
        std::error_code inner;
        std::filesystem::directory_iterator sessions(machines->path(), inner);
        if (inner) continue;
        for (; sessions != std::filesystem::directory_iterator(); sessions.increment(inner)) {
            if (inner) break;
            if (auto state = history::load_state(sessions->path())) out.push_back(std::move(*state));
        }
    }
    return out;
}

// The chat's record from its copy folder, only when it names the chat.
std::optional<history::State> own_state(std::string_view host_id, std::string_view session_id) {
    auto state = history::load_state(history::copy_dir(host_id, session_id));
    if (state && state->names(host_id, session_id)) return state;
    return std::nullopt;
}

// The job carries only the chat's ids, so the copy is read afresh here. If it is gone or names
// another chat, the chat leaves the index.
IndexResult<void> changed(Connection& db, const Job::Changed& job, const Timing& timing) {
    if (auto state = own_state(job.host_id, job.session_id)) {
        auto folded = index_chat(db, *state, timing);
        if (!folded) return std::unexpected(std::move(folded).error());
        return {};
    }
    return forget(db, job.host_id, job.session_id);
}

// Must run outside a transaction, since SQLite refuses VACUUM inside one. The meta table is not
// touched, so the schema version stays in place.
IndexResult<void> clear(Connection& db) { return db.exec("DELETE FROM item_fts; DELETE FROM item; DELETE FROM chat; VACUUM;"); }

// The first phase of a catch-up: every copy's chat row, and no row without a copy.
IndexResult<void> reconcile(Connection& db, const std::vector<history::State>& states) {
    std::set<std::int64_t> seen;
    for (const auto& state : states) {
        ChatRow row = KF_TRY(upsert_chat(db, state));
        seen.insert(row.id);
    }
    // Stale ids are gathered before the first delete, so the SELECT is not stepping through chat
    // while rows vanish from it.
    std::vector<std::int64_t> stale;
    auto ids = KF_TRY(db.cached("SELECT id FROM chat"));
    for (;;) {
        bool row = KF_TRY(ids->step());
        if (!row) break;
        if (!seen.contains(ids->column_int64(0))) stale.push_back(ids->column_int64(0));
    }
    for (std::int64_t id : stale) {
        // The texts are found through the item rows, so they are deleted before the chat.
        auto texts = KF_TRY(db.cached("DELETE FROM item_fts WHERE rowid IN (SELECT rowid FROM item WHERE chat = ?1)"));
        KF_TRY_VOID(texts->bind(1, id));
        KF_TRY_VOID(texts->run());
        auto chat = KF_TRY(db.cached("DELETE FROM chat WHERE id = ?1"));
        KF_TRY_VOID(chat->bind(1, id));
        KF_TRY_VOID(chat->run());
    }
    return {};
}

// Compares the primary code, so extended codes such as SQLITE_CORRUPT_VTAB count as damage too.
bool is_damage(const IndexError& e) {
    return e.kind == IndexError::Kind::database && (e.primary() == SQLITE_CORRUPT || e.primary() == SQLITE_NOTADB);
}

} // namespace

// The receiver is passed along because a catch-up takes further jobs from it while it works.
IndexResult<void> run(Connection& db, Job job, JobReceiver& receiver, const Timing& timing) {
    if (auto* c = std::get_if<Job::Changed>(&job.kind)) return changed(db, *c, timing);
    if (auto* f = std::get_if<Job::Forgotten>(&job.kind)) return forget(db, f->host_id, f->session_id);
    if (std::holds_alternative<Job::Clear>(job.kind)) return clear(db);
    return catchup(db, receiver, timing);
}

IndexResult<void> catchup(Connection& db, JobReceiver& receiver, const Timing& timing) {
    if (!history::enabled()) return {};
    auto started = std::chrono::steady_clock::now();
    std::vector<history::State> states = collect_states();
    // Recent chats are folded first; stable sorting keeps chats with equal activity in the order
    // they were found.
    std::stable_sort(states.begin(), states.end(),
                     [](const history::State& a, const history::State& b) { return last_activity(a) > last_activity(b); });

    KF_TRY_VOID(db.exec("BEGIN"));
    // reconcile returns at its first error, possibly with some rows already changed, so the open
    // transaction is undone here.
    if (auto r = reconcile(db, states); !r) {
        rollback(db);
        return r;
    }
    KF_TRY_VOID(db.exec("COMMIT"));

    std::uint64_t caught_up = 0;
    for (const auto& state : states) {
        // Drains the queue before each chat, so a new change waits for one chat at most and not
        // for the whole pass.
        while (auto waiting = receiver.try_recv()) {
            // This pass already does the work of a queued catch-up, and running it would nest one
            // inside another.
            if (std::holds_alternative<Job::Catchup>(waiting->kind)) continue;
            // Ends the pass as well, because going on would fill the emptied index again.
            if (std::holds_alternative<Job::Clear>(waiting->kind)) return clear(db);
            KF_TRY_VOID(run(db, std::move(*waiting), receiver, timing));
        }
        // Reads the copy again, since the list was loaded at the start and the chat may have
        // changed or gone since then.
        if (auto current = own_state(state.host_id, state.session_id)) {
            bool folded = KF_TRY(index_chat(db, *current, timing));
            if (folded) ++caught_up;
        } else {
            KF_TRY_VOID(forget(db, state.host_id, state.session_id));
        }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    core::log::info(log_target, "history index: caught up",
                    {{"chats", states.size()}, {"caught_up", caught_up}, {"ms", static_cast<std::int64_t>(ms)}});
    return {};
}

void writer(JobReceiver receiver, RunJob run_job) {
    // An empty run_job selects run with its default timing.
    if (!run_job) {
        run_job = [](Connection& db, Job job, JobReceiver& rx) { return run(db, std::move(job), rx); };
    }
    std::optional<Connection> db;
    if (auto opened = open_writer(); opened) {
        db.emplace(std::move(*opened));
    } else {
        core::log::warn(log_target, "history index: cannot open; search is off", {{"err", opened.error().text()}});
        return;
    }
    GENERATION().fetch_add(1);
    while (auto job = receiver.recv()) {
        auto outcome = run_job(*db, std::move(*job), receiver);
        if (outcome) continue;
        // Any other error costs just the one job, and the connection stays in use.
        if (!is_damage(outcome.error())) {
            core::log::warn(log_target, "history index: a job failed", {{"err", outcome.error().text()}});
            continue;
        }
        core::log::warn(log_target, "history index: damaged; building a new one", {{"err", outcome.error().text()}});
        // The connection is let go before its files are deleted, and the new one is opened only
        // after that.
        db.reset();
        delete_index();
        auto reopened = open_writer();
        if (!reopened) {
            core::log::warn(log_target, "history index: cannot open; search is off", {{"err", reopened.error().text()}});
            return;
        }
        db.emplace(std::move(*reopened));
        // The new index has no chats, so a catch-up must fill it; this also covers the chat of the
        // failed job, which is not run again.
        send(Job::Catchup{});
    }
}

void start() {
    auto [sender, receiver] = job_channel();
    // When the sender is not installed, no thread is started and no job is sent.
    if (!install_sender(sender)) return;
    try {
        // The lambda is mutable so that it can move the receiver on into writer.
        std::thread thread([rx = std::move(receiver)]() mutable {
            ::pthread_setname_np(::pthread_self(), "history-index");
            writer(std::move(rx));
        });
        thread.detach();
    } catch (const std::system_error& e) {
        core::log::warn(log_target, "history index: no writer thread", {{"err", e.what()}});
        return;
    }
    send(Job::Catchup{});
}

} // namespace history_index
