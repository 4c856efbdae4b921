// The enabled web-bundle update state: status, the update check and download, the switch
// and its confirmation.
#include "web_update/web_updates.hpp"

#include <core/io_error.hpp>
#include <core/json_write.hpp>
#include <core/log.hpp>
#include <core/runtime.hpp>
#include <http/status.hpp>
#include <provision/release.hpp>
#include <rollout/rollout.hpp>

#include <fmt/format.h>

#include <exception>
#include <map>

namespace web_update {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_target = "web_update";

// Runs `job` on the blocking pool; a job that ends by an exception gives its text.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> blocking(F job) {
    // The co_await sits inside the try so that an exception from the job is caught here. Where a
    // job itself returns an expected, callers have two layers to test: the outer one for a job
    // that threw, the inner one for its own failure.
    try {
        co_return co_await core::runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    } catch (...) {
        co_return std::unexpected(std::string("the blocking task ended abnormally"));
    }
}

std::string status_failure(const std::string& url, int status) { return url + " answered " + http::status_text(status); }

std::string lock_failure() { return "the web-bundle store lock was cancelled"; }

} // namespace

void write_json(core::json::Writer& w, const StoreUpdate& update) {
    w.begin_object();
    w.field("version", update.version);
    w.field("url", update.url);
    w.end_object();
}

void write_json(core::json::Writer& w, const WebUpdateStatus& status) {
    w.begin_object();
    w.field("enabled", status.enabled);
    w.field("version", status.version);
    w.field("ready", status.ready);
    w.field("store", status.store);
    w.end_object();
}

// Gathers what Inner needs from outside: a client, the address of the web bundles and the rollout
// decision. The tests fill the same three members with a fake host and a fixed bucket.
Remote Remote::standard() {
    Remote remote;
    // A factory and not a client: it is called on each check, so a client that cannot be built
    // fails that check and not the construction of Inner.
    remote.client = [] { return http::clients::web_update_client(); };
    remote.web_base = std::string(provision::build_release_base()) + "/app/web";
    remote.admits = [](const std::optional<nlohmann::json>& rollout, bool manual) { return rollout::admits(rollout, manual); };
    return remote;
}

// Nothing is read from disk here. `current` starts without a listing, so running() names the
// built-in bundle until apply succeeds, even when the state file holds an active build.
Inner::Inner(fs::path dir_, Stamp builtin_, std::string pubkey_, Remote remote)
    : dir(std::move(dir_)), builtin(std::move(builtin_)), pubkey(std::move(pubkey_)),
      current(std::make_shared<Current>()), m_remote(std::move(remote)) {}

// Returns a copy made under the shared lock, so the answer stays whole while apply swaps the
// listing under the exclusive one.
Stamp Inner::running() const {
    std::shared_lock lock(current->lock);
    if (current->listing) return current->listing->stamp();
    return builtin;
}

// Reads the state from disk on the calling thread. It takes no store_lock, because check calls it
// while holding that lock.
WebUpdateStatus Inner::status() const {
    WebUpdateStatus report;
    report.enabled = true;
    report.version = running().version;
    const State state = read_state(dir);
    // A pending build is shown as ready only while its listing can be read; with the listing gone,
    // `ready` stays empty though the state still names the build.
    if (state.pending)
        if (auto listing = read_listing(dir, *state.pending)) report.ready = listing->version;
    // The offer is copied out so that the lock is not held while versions are parsed and compared.
    std::optional<StoreUpdate> offer;
    {
        std::lock_guard lock(store_update.lock);
        offer = store_update.value;
    }
    // An offer must beat both the running and the ready version. With 0.1.10 running and 0.3.0
    // ready, 0.2.0 is left out and 1.0.0 is shown.
    if (offer && newer(offer->version, *report.version) && (!report.ready || newer(offer->version, *report.ready)))
        report.store = std::move(offer);
    return report;
}

void Inner::replace_store_update(std::optional<StoreUpdate> update) {
    std::lock_guard lock(store_update.lock);
    store_update.value = std::move(update);
}

std::optional<StoreUpdate> Inner::store_listing(const gw_http::Client&) const { return std::nullopt; }

// The guard lives until the coroutine ends, so checks, switches and confirmations run one at a
// time on the store.
asio::awaitable<std::expected<WebUpdateStatus, std::string>> Inner::check(bool manual) {
    auto guard = co_await store_lock.lock();
    if (!guard) co_return std::unexpected(lock_failure());
    auto client = m_remote.client();
    if (!client) co_return std::unexpected(client.error().text());
    // The offer is replaced before the bundle check, so the new value stands even if that check
    // fails.
    replace_store_update(store_listing(**client));
    auto checked = co_await check_bundle(**client, manual);
    if (!checked) co_return std::unexpected(std::move(checked).error());
    // Computed last, so a build that check_bundle has just made pending already shows as ready.
    co_return status();
}

// The caller must hold store_lock: the state is read near the start and a changed copy is written
// back at the end, so a write in between would be lost. Success means that nothing failed, not
// that a build was downloaded; a bundle that is not wanted also ends in success.
asio::awaitable<std::expected<void, std::string>> Inner::check_bundle(const gw_http::Client& client, bool manual) {
    // The built-in fingerprint is part of the path, so each native shell asks for its own
    // latest.json.
    const std::string envelope_url = m_remote.web_base + "/" + builtin.fingerprint + "/latest.json";
    auto response = co_await client.get(envelope_url);
    if (!response) co_return std::unexpected(response.error().text());
    // Nothing published for this shell is a normal answer. The test must come before the general
    // one for 400 and above, which would make it an error.
    if (response->status() == 404) co_return std::expected<void, std::string>{};
    if (response->status() >= 400) co_return std::unexpected(status_failure(envelope_url, response->status()));

    // A bounded read: a broken or hostile answer must not fill memory.
    auto body = co_await http::read_capped(std::move(*response), envelope_cap);
    if (!body) {
        if (body.error().kind == http::CappedError::Kind::too_large)
            co_return std::unexpected("latest.json: the body is larger than " + std::to_string(envelope_cap) + " bytes");
        co_return std::unexpected("latest.json: " + body.error().error.text());
    }
    auto envelope = read_envelope(*body);
    if (!envelope) co_return std::unexpected("latest.json: " + envelope.error());
    // The signature is checked before the manifest is parsed, so version, build and file list are
    // all taken from verified bytes.
    auto bytes = verify(pubkey, *envelope);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    auto read = read_manifest(*bytes);
    if (!read) co_return std::unexpected("manifest: " + read.error());
    Manifest manifest = std::move(*read);

    // The jobs capture this copy by value, so they need neither `this` nor the coroutine's locals
    // while they run on another thread.
    fs::path store = dir;
    auto read_job = [store] { return read_state(store); };
    auto state_read = co_await blocking(std::move(read_job));
    if (!state_read) co_return std::unexpected(std::move(state_read).error());
    State state = std::move(*state_read);

    const auto& rollout = envelope->rollout;
    // A number of zero or less withdraws the build, even for a manual check; a text or null goes
    // on to `admits`. This must come before the filters below: with 1871 pending and withdrawn,
    // the test against the pending build would return first and the download would stay.
    if (rollout && rollout->is_number() && rollout->get<double>() <= 0) {
        // An empty `pending` equals no build, and a different pending build is left alone. Only
        // the state changes; the files and the listing stay in the store, where a later check can
        // still match the files by content.
        if (state.pending == manifest.build) {
            core::log::warn(k_target, fmt::format("web bundle {} (b{}) was halted; dropping the download",
                                                  manifest.version, manifest.build));
            state.pending.reset();
            auto write_job = [store, state] { return write_state(store, state); };
            auto written = co_await blocking(std::move(write_job));
            if (!written) co_return std::unexpected(std::move(written).error());
            if (!*written) co_return std::unexpected(written->error().text());
        }
        co_return std::expected<void, std::string>{};
    }

    // The address already holds the fingerprint, but this one comes from the signed manifest, so a
    // bundle placed under the wrong path is passed over.
    if (manifest.fingerprint != builtin.fingerprint) co_return std::expected<void, std::string>{};
    if (manifest.build <= running().build) co_return std::expected<void, std::string>{};
    // After a restart `current` is empty until the next switch, so the stored active build
    // counts too: `active` never moves back to an older build.
    if (state.active && manifest.build <= *state.active) co_return std::expected<void, std::string>{};
    // With 1871 pending, 1871 is not fetched again, while 1872 goes on and takes its place.
    if (state.pending && manifest.build <= *state.pending) co_return std::expected<void, std::string>{};
    // Bad builds are matched by exact number: 1873 in the list stops 1873 but not 1874.
    for (auto bad : state.bad)
        if (bad == manifest.build) co_return std::expected<void, std::string>{};

    // Asked last, so the "still rolling out" line is logged only for a build this install would
    // otherwise download.
    if (!m_remote.admits(rollout, manual)) {
        core::log::info(k_target, fmt::format("web bundle {} (b{}) is still rolling out; not this install yet",
                                              manifest.version, manifest.build));
        co_return std::expected<void, std::string>{};
    }

    // The directories, then the recorded times of the files the store's builds list.
    auto prepare_job = [store, state] {
        // The directories are made only now, once the build is wanted, so a check that takes
        // nothing leaves the store untouched.
        std::error_code ec;
        fs::create_directories(store / "files", ec);
        if (!ec) fs::create_directories(store / "bundles", ec);
        std::map<std::string, std::pair<std::uint64_t, std::optional<FileTime>>> known;
        // The map is keyed by digest, so a file that moved to another path is still found. When
        // several builds list the same digest, the later one in this order wins: previous over
        // active, pending over both.
        for (const auto& build : {state.active, state.previous, state.pending}) {
            if (!build) continue;
            auto listing = read_listing(store, *build);
            // A listing that cannot be read only loses its recorded times; its files are then
            // hashed instead.
            if (!listing) continue;
            for (const auto& [path, entry] : listing->files) known[entry.sha256] = {entry.size, entry.cached_modified};
        }
        return std::make_pair(ec, std::move(known));
    };
    auto prepared = co_await blocking(std::move(prepare_job));
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
    if (prepared->first) co_return std::unexpected(core::io_error_text(prepared->first));
    const auto& known = prepared->second;

    for (auto& [path, entry] : manifest.files) {
        // A time sent with the manifest says nothing about this disk, and cached_file_matches
        // would accept it in place of a hash. Only times from the store's own listings are put in.
        entry.cached_modified.reset();
        if (auto found = known.find(entry.sha256); found != known.end() && found->second.first == entry.size)
            entry.cached_modified = found->second.second;
        const fs::path file = store_file(store, entry.sha256);
        auto match_job = [file, entry] {
            const bool matches = cached_file_matches(file, entry, false);
            return std::make_pair(matches, matches ? modified_time(file) : std::nullopt);
        };
        auto matched = co_await blocking(std::move(match_job));
        if (!matched) co_return std::unexpected(std::move(matched).error());
        // Files kept from an earlier build or from a check that failed part way are taken over
        // here, so a repeated check fetches only what is still missing.
        if (matched->first) {
            entry.cached_modified = matched->second;
            continue;
        }

        const std::string file_url = m_remote.web_base + "/files/" + entry.sha256;
        auto file_response = co_await client.get(file_url);
        if (!file_response) co_return std::unexpected(file_response.error().text());
        if (file_response->status() >= 400) co_return std::unexpected(status_failure(file_url, file_response->status()));
        const std::string mismatch = fmt::format("file {} does not match the manifest", entry.sha256);
        // A declared length that differs is refused before the body is read. An answer without a
        // length is held by the cap on the read.
        if (auto length = file_response->content_length(); length && *length != entry.size)
            co_return std::unexpected(mismatch);
        auto content = co_await http::read_capped(std::move(*file_response), entry.size);
        if (!content) {
            if (content.error().kind == http::CappedError::Kind::too_large)
                co_return std::unexpected(std::string("file is larger than the manifest says"));
            co_return std::unexpected(content.error().error.text());
        }
        // The cap stops a body that is too long; this catches one that is short or has other
        // bytes. Nothing is written before it passes, so a file under a digest name starts out
        // with that content.
        if (content->size() != entry.size || sha256_hex(*content) != entry.sha256) co_return std::unexpected(mismatch);
        auto write_job = [file, data = std::move(*content)]() -> std::expected<std::optional<FileTime>, std::string> {
            // A buffered write is enough, as apply has load hash every file again before the
            // switch.
            auto written = gw_fs::write_atomic(file, data, std::nullopt, gw_fs::Durability::buffered);
            if (!written) return std::unexpected(written.error().text());
            auto time = modified_time(file);
            if (!time) return std::unexpected(core::io_error_text(std::error_code(errno, std::system_category())));
            return time;
        };
        auto stored = co_await blocking(std::move(write_job));
        if (!stored) co_return std::unexpected(std::move(stored).error());
        if (!*stored) co_return std::unexpected(stored->error());
        // The first star opens the result of the pool, the second that of the job.
        entry.cached_modified = **stored;
    }

    // Built after the loop, so that it holds the recorded time of every file now on disk.
    auto listing = listing_json(manifest);
    if (!listing) co_return std::unexpected(std::move(listing).error());
    const std::uint64_t build = manifest.build;
    // The listing is written before the state that names it. If the first write fails, the state
    // is untouched and `pending` does not point to a build without a listing. The lambda is
    // mutable because it changes its own copy of the state.
    auto finish_job = [store, build, text = std::move(*listing), state]() mutable -> std::expected<void, std::string> {
        auto written = gw_fs::write_atomic(manifest_path(store, build), text, std::nullopt, gw_fs::Durability::durable);
        if (!written) return std::unexpected(written.error().text());
        state.pending = build;
        auto saved = write_state(store, state);
        if (!saved) return std::unexpected(saved.error().text());
        return {};
    };
    auto finished = co_await blocking(std::move(finish_job));
    if (!finished) co_return std::unexpected(std::move(finished).error());
    if (!*finished) co_return std::unexpected(finished->error());
    core::log::info(k_target, fmt::format("web bundle {} (b{}) downloaded", manifest.version, manifest.build));
    co_return std::expected<void, std::string>{};
}

// Gives false when nothing is pending, true after a switch, and an error when the build is refused
// or the state cannot be written; in the error cases `current` keeps its old value.
asio::awaitable<std::expected<bool, std::string>> Inner::apply() {
    auto guard = co_await store_lock.lock();
    if (!guard) co_return std::unexpected(lock_failure());
    fs::path store = dir;
    Stamp stamp = builtin;
    // The empty optional means no pending build, which keeps that case apart from a build that
    // load refused.
    auto job = [store, stamp]() -> std::pair<State, std::optional<std::expected<Active, std::string>>> {
        State state = read_state(store);
        if (!state.pending) return {state, std::nullopt};
        // Asks for a full hash of each file, so a recorded time is not enough for a switch.
        return {state, load(store, *state.pending, stamp, true)};
    };
    auto loaded = co_await blocking(std::move(job));
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    auto& [state, listing] = *loaded;
    if (!listing) co_return false;
    if (!*listing) co_return std::unexpected(listing->error());
    const std::uint64_t build = *state.pending;
    // If the pending build is already active, `previous` stays as it is. With active 1871, pending
    // 1871 and previous 1800, a plain assignment would overwrite 1800 with 1871.
    if (state.active != build) state.previous = state.active;
    state.active = build;
    state.pending.reset();
    // The switch stays on trial until booted clears the flag.
    state.trial = true;
    // The state is saved before `current` changes, so a failed write leaves the old bundle running
    // in memory as well as on disk.
    auto write_job = [store, state] { return write_state(store, state); };
    auto written = co_await blocking(std::move(write_job));
    if (!written) co_return std::unexpected(std::move(written).error());
    if (!*written) co_return std::unexpected(written->error().text());
    // The object is made before the lock is taken, so the lock covers only the change of a
    // pointer.
    auto shared = std::make_shared<const Active>(std::move(**listing));
    {
        std::unique_lock lock(current->lock);
        current->listing = std::move(shared);
    }
    co_return true;
}

// Confirms a switch by clearing `trial`, with the read and the write in one job under the store
// lock. Without a trial it writes nothing, so calling it again does no harm.
asio::awaitable<std::expected<void, std::string>> Inner::booted() {
    auto guard = co_await store_lock.lock();
    if (!guard) co_return std::unexpected(lock_failure());
    fs::path store = dir;
    auto job = [store]() -> std::expected<void, std::string> {
        State state = read_state(store);
        if (!state.trial) return {};
        state.trial = false;
        auto written = write_state(store, state);
        if (!written) return std::unexpected(written.error().text());
        return {};
    };
    auto done = co_await blocking(std::move(job));
    if (!done) co_return std::unexpected(std::move(done).error());
    // Hands on the job's own result, either success or the text of the failed write.
    co_return *done;
}

std::shared_ptr<WebUpdates> WebUpdates::with(std::shared_ptr<Inner> inner) {
    auto updates = std::make_shared<WebUpdates>();
    updates->m_inner = std::move(inner);
    return updates;
}

} // namespace web_update
