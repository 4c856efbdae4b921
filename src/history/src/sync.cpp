// One machine's sync pass and the list rows it works from.
#include "history/sync.hpp"

#include "history_index/jobs.hpp"

#include "core/waits.hpp"

#include <set>

namespace history {

namespace {

using core::json::Value;

// Brings the stored copies of one machine up to date with its session list. A pass asks for the
// list, lets HistoryRows::apply turn the reply into full rows, and then takes the rows one after
// another: prepare_row finds the cursor, and pages are requested and stored until the copy reaches
// the row's last_seq. File work goes through disk, and the HistoryRows object carries rows, list
// version and cached records from one pass to the next. Copies of sessions missing from the list
// are stamped at the very end.
bool is_unsigned(const Value* v) { return v && v->is_number_unsigned(); }

// The pointer leads into the given object and is valid only while that object lives unchanged.
// Null stands for a missing key as well as for a value that is not an object.
const Value* member(const Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A row or head: an object with a string "id" and an unsigned "last_seq".
bool is_row(const Value& v) {
    const Value* id = member(v, "id");
    return id && id->is_string() && is_unsigned(member(v, "last_seq"));
}

bool is_rpc(const gateway::GatewayError& e, std::int64_t code) {
    return e.kind() == gateway::GatewayError::Kind::rpc && e.code() == code;
}

} // namespace

// Turns a reply into the complete list of rows, either from its "sessions" or, when it says
// "unchanged", from the kept rows with new last_seq values. None means the reply does not fit;
// rows and list_version are assigned only at the end, so they then still hold the previous list.
std::optional<std::vector<Value>> HistoryRows::apply(const Value& reply) {
    std::vector<Value> candidates;
    const Value* unchanged = member(reply, "unchanged");
    if (unchanged && unchanged->is_boolean() && unchanged->get<bool>()) {
        const Value* heads = member(reply, "heads");
        if (!heads || !heads->is_array()) return std::nullopt;
        std::map<std::string, std::uint64_t> newest;
        for (const Value& head : *heads) {
            if (!is_row(head)) return std::nullopt;
            newest[head["id"].get<std::string>()] = head["last_seq"].get<std::uint64_t>();
        }
        // The heads must match the kept rows one to one. Heads a, a against rows a, b collapse to
        // one id, and 1 differs from 2, so the reply is refused; equal sizes and the lookup below
        // rule out missing and extra ids.
        if (newest.size() != heads->size() || newest.size() != rows.size()) return std::nullopt;
        for (const Value& kept : rows) {
            const Value* id = member(kept, "id");
            if (!id || !id->is_string()) return std::nullopt;
            auto it = newest.find(id->get<std::string>());
            if (it == newest.end()) return std::nullopt;
            Value row = kept;
            row["last_seq"] = it->second;
            candidates.push_back(std::move(row));
        }
    } else {
        const Value* sessions = member(reply, "sessions");
        if (!sessions || !sessions->is_array()) return std::nullopt;
        candidates.assign(sessions->begin(), sessions->end());
    }
    for (const Value& row : candidates)
        if (!is_row(row)) return std::nullopt;
    // For a full list the heads take precedence over the last_seq in the rows. Malformed heads are
    // ignored here, as the rows are complete without them.
    if (const Value* heads = member(reply, "heads"); heads && heads->is_array()) {
        std::map<std::string, std::uint64_t> newest;
        for (const Value& head : *heads)
            if (is_row(head)) newest[head["id"].get<std::string>()] = head["last_seq"].get<std::uint64_t>();
        for (Value& row : candidates) {
            auto it = newest.find(row["id"].get<std::string>());
            if (it != newest.end()) row["last_seq"] = it->second;
        }
    }
    const Value* version = member(reply, "list_version");
    // A reply without a version clears the old one, so the next pass does not ask for changes
    // against an outdated list.
    list_version = is_unsigned(version) ? std::optional<std::uint64_t>(version->get<std::uint64_t>()) : std::nullopt;
    rows = candidates;
    return candidates;
}

// Runs one pass and stops at the first failure it cannot step over; pages stored until then remain
// and the next pass continues from their cursor. request, state and timing are references, so they
// must outlive the coroutine.
asio::awaitable<std::expected<void, SyncFailure>> sync_host_rows(const Request& request, std::string host_id, HistoryRows& state,
                                                                 bool peer_to_peer, const Timing& timing) {
    using Failure = std::unexpected<SyncFailure>;
    Value params = Value::object();
    if (!state.plain_list) {
        params["include_heads"] = true;
        if (state.list_version) params["since_version"] = *state.list_version;
    }
    auto reply = co_await request("session.list", params);
    if (!reply && !state.plain_list && is_rpc(reply.error(), -32602)) {
        // Remembered in the state, so later passes send the plain request at once.
        state.plain_list = true;
        reply = co_await request("session.list", Value::object());
    }
    if (!reply) co_return Failure(reply.error());
    auto rows = state.apply(*reply);
    if (!rows) {
        // Without since_version the reply has to stand on its own, which recovers from kept rows
        // that no longer match. A second misfit ends the pass.
        auto full = co_await request("session.list", Value::object());
        if (!full) co_return Failure(full.error());
        rows = state.apply(*full);
        if (!rows) co_return Failure(gateway::GatewayError::transport("invalid history session list"));
    }

    const std::uint64_t max_bytes = peer_to_peer ? p2p_page_bytes : page_bytes;
    const std::chrono::milliseconds pause = peer_to_peer ? timing.p2p_pause : timing.pause;
    std::set<std::string> listed;
    for (const Value& row : *rows) {
        std::string session_id = row["id"].get<std::string>();
        // An empty id would name the machine's folder itself: no session has it.
        if (session_id.empty()) continue;
        // Entered before the skips below, so that a session that is forgotten or already up to
        // date still counts as listed at the end.
        listed.insert(session_id);
        if (forgotten(host_id, session_id)) continue;
        const std::uint64_t head = row["last_seq"].get<std::uint64_t>();

        std::optional<CachedCopy> entry;
        if (auto it = state.cached.find(session_id); it != state.cached.end()) {
            // The entry is moved out and its slot removed, so a failed step leaves no emptied
            // entry behind.
            entry = std::move(it->second);
            state.cached.erase(it);
        }
        auto prepare = [entry = std::move(entry), host_id, session_id, row, head]() mutable {
            return prepare_row(std::move(entry), host_id, session_id, row, head);
        };
        auto prepared = co_await disk(std::move(prepare));
        if (!prepared) co_return Failure(prepared.error());
        if (prepared->entry) state.cached[session_id] = std::move(*prepared->entry);
        State cursor = std::move(prepared->state);
        const std::filesystem::path dir = prepared->dir;
        // With a cursor at 40 and a head of 40 there is nothing to fetch, and no page is
        // requested.
        if (cursor.last_seq >= head) continue;

        for (;;) {
            Value page_params = Value::object();
            page_params["session_id"] = session_id;
            page_params["after_seq"] = cursor.last_seq;
            // Null when the last page gave no offset to continue from.
            page_params["offset"] = cursor.next_offset ? Value(*cursor.next_offset) : Value();
            page_params["max_bytes"] = max_bytes;
            auto page = co_await request("session.events", page_params);
            if (!page) {
                // This code gives up only the current session and goes on with the next row; the
                // one below ends the whole pass with its own failure type.
                if (is_rpc(page.error(), -32001)) break;
                if (is_rpc(page.error(), -32601)) co_return Failure(NoSessionEvents{});
                co_return Failure(page.error());
            }
            // Read before the reply is moved into the store step, which leaves page without its
            // content.
            const Value* more_value = member(*page, "more");
            bool more = more_value && more_value->is_boolean() && more_value->get<bool>();
            auto store = [cursor, dir, reply = std::move(*page)] { return store_page(cursor, dir, reply); };
            auto stored = co_await disk(std::move(store));
            if (!stored) co_return Failure(stored.error());
            // Nothing was stored: the page had no new events, the pair was forgotten, or the copy
            // on disk changed meanwhile. Asking again from the same cursor could repeat forever,
            // so the session waits for the next pass.
            if (!*stored) break;
            cursor = std::move(**stored);
            // The kept entry describes the record before this page; within one tick of the
            // file system's clock the rewritten file could still match it.
            state.cached.erase(session_id);
            history_index::chat_changed(host_id, session_id);
            if (!more) break;
            co_await core::sleep_for(pause);
        }
    }
    // Drops cached records of sessions that left the list, so the map does not grow without end.
    std::erase_if(state.cached, [&](const auto& kv) { return !listed.contains(kv.first); });
    // Reached only when no row ended the pass, and given the full set of listed ids, so a pass
    // that broke off stamps nothing.
    auto unlisted = [host_id, listed] { return mark_unlisted(host_id, listed); };
    auto stamped = co_await disk(std::move(unlisted));
    if (!stamped) co_return Failure(stamped.error());
    co_return std::expected<void, SyncFailure>{};
}

} // namespace history
