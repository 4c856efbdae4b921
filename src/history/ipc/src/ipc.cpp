// Argument reading, the blocking jobs and the replies of the history commands.
#include "history/ipc.hpp"

#include "history/commands.hpp"
#include "history/copy.hpp"
#include "history/steps.hpp"
#include "history_index/search.hpp"

#include "core/json_write.hpp"
#include "core/runtime.hpp"

#include <algorithm>

namespace history {

namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;
using kestrafin::reject_text;

// One element of "only": exactly two strings.
struct OnlyPair {
    std::string host_id;
    std::string session_id;
};

// Turns one element of "only" into a pair, stopping at the first fault. The tests show its text
// behind the "invalid args `only`" prefix: ["m1","s1","x"] gives "invalid length 3, expected a
// tuple of size 2", and ["m1",2] gives the string reader's own error for the second element.
core::json::Result<OnlyPair> read_json(const core::json::Value& value, core::json::Tag<OnlyPair>) {
    if (!value.is_array()) return std::unexpected(core::json::invalid_type(value, "a tuple of size 2"));
    // The length is settled before value[0] and value[1] are read, so both indexes exist by then.
    if (value.size() != 2)
        return std::unexpected(core::json::Error{"invalid length " + std::to_string(value.size()) + ", expected a tuple of size 2"});
    auto host = core::json::read_string(value[0]);
    if (!host) return std::unexpected(host.error());
    auto session = core::json::read_string(value[1]);
    if (!session) return std::unexpected(session.error());
    return OnlyPair{std::move(*host), std::move(*session)};
}

// Runs a blocking job; a job that throws becomes the runtime's text for it.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> blocking(F job) {
    using R = std::invoke_result_t<F>;
    // Holds the exception past the end of the handler, so that its text can be made after the try
    // block.
    std::exception_ptr failure;
    try {
        co_return co_await core::runtime::spawn_blocking(std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    // Sets the outer error. Most jobs here return an expected themselves, so their callers test
    // twice: the outer level says that the job threw, the inner one that it ran and reported a
    // failure.
    co_return std::expected<R, std::string>(std::unexpect, job_failure_text(failure));
}

// For text that is already complete JSON: it is wrapped as it stands, not encoded again as a JSON
// string.
CommandOutcome reply_text(std::string json_text) { return kestrafin::JsonBody{std::move(json_text)}; }

// Both figures of the status reply, gathered in one job so that the command goes to the blocking
// pool once.
struct StatusCounts {
    DirSize size;
    core::json::Value index;
};

} // namespace

asio::awaitable<CommandOutcome> history_status_command(CommandCall&) {
    auto job = [] { return StatusCounts{dir_size(history_dir()), history_index::status()}; };
    auto counts = co_await blocking(std::move(job));
    if (!counts) co_return std::unexpected(reject_text(counts.error()));
    bool on = enabled();
    core::json::Writer w;
    w.begin_object();
    w.field("bytes", counts->size.bytes);
    w.field("chats", counts->size.copies);
    w.field("enabled", on);
    // Both keys are written whatever the index reports: an index status that is no object, or
    // lacks the key, yields null for it, so the reply keeps its five fields.
    for (const char* key : {"index_bytes", "pending_chats"}) {
        w.key(key);
        const auto& index = counts->index;
        if (index.is_object() && index.contains(key))
            w.value(index[key]);
        else
            w.null();
    }
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) co_return std::unexpected(reject_text(text.error().message));
    co_return reply_text(std::move(*text));
}

asio::awaitable<CommandOutcome> history_set_enabled_command(CommandCall& call) {
    auto on = call.arg<bool>("enabled");
    // The argument reader's error is already a rejection and is passed on as it is; plain strings
    // from the jobs go through `reject_text` first.
    if (!on) co_return std::unexpected(on.error());
    auto job = [value = *on] { return set_enabled(value); };
    auto done = co_await blocking(std::move(job));
    if (!done) co_return std::unexpected(reject_text(done.error()));
    if (!*done) co_return std::unexpected(reject_text(done->error()));
    co_return kestrafin::reply_null();
}

asio::awaitable<CommandOutcome> history_read_command(CommandCall& call) {
    auto host = call.arg<std::string>("hostId");
    if (!host) co_return std::unexpected(host.error());
    auto session = call.arg<std::string>("sessionId");
    if (!session) co_return std::unexpected(session.error());
    // The job owns its ids, since it runs on the blocking pool and not in this coroutine's body.
    auto job = [h = std::move(*host), s = std::move(*session)] { return read_copy(h, s); };
    auto copy = co_await blocking(std::move(job));
    if (!copy) co_return std::unexpected(reject_text(copy.error()));
    if (!*copy) co_return std::unexpected(reject_text(copy->error().message));
    // The first star opens the job's result, the second the copy's JSON text. A pair without a
    // copy is no error: the text is then "null".
    co_return reply_text(std::move(**copy));
}

asio::awaitable<CommandOutcome> history_search_command(CommandCall& call) {
    auto query = call.arg<std::string>("query");
    if (!query) co_return std::unexpected(query.error());
    // Two levels again: an error for a value of the wrong type, and an empty optional for an
    // argument that is absent or null.
    auto limit_chats = call.optional_arg<std::uint64_t>("limitChats");
    if (!limit_chats) co_return std::unexpected(limit_chats.error());
    auto per_chat = call.optional_arg<std::uint64_t>("perChat");
    if (!per_chat) co_return std::unexpected(per_chat.error());
    auto only = call.optional_arg<std::vector<OnlyPair>>("only");
    if (!only) co_return std::unexpected(only.error());

    // Absent means 20 and the ceiling is 100: 1000 becomes 100 without an error, while an explicit
    // 0 stays 0 and finds no chats.
    std::uint64_t chats = std::min<std::uint64_t>(limit_chats->value_or(20), 100);
    // Absent means 3 and the ceiling is 10, so 50 becomes 10; with 0 a matching chat is still
    // listed, but without items.
    std::uint64_t per = std::min<std::uint64_t>(per_chat->value_or(3), 10);
    std::optional<std::vector<history_index::ChatPair>> pairs;
    if (*only) {
        // Engages the optional before the loop, so that an empty "only" stays an empty list, which
        // matches nothing, and is not mistaken for an absent one, which leaves the search
        // unrestricted.
        pairs.emplace();
        for (auto& p : **only) pairs->emplace_back(std::move(p.host_id), std::move(p.session_id));
    }
    auto job = [q = std::move(*query), chats, per, pairs = std::move(pairs)] { return history_index::search(q, chats, per, pairs); };
    auto result = co_await blocking(std::move(job));
    if (!result) co_return std::unexpected(reject_text(result.error()));
    if (!*result) co_return std::unexpected(reject_text((*result).error().text()));
    co_return kestrafin::reply_result(kestrafin::command_result_body(**result));
}

asio::awaitable<CommandOutcome> history_clear_command(CommandCall&) {
    auto job = [] { return history_clear(); };
    auto done = co_await blocking(std::move(job));
    if (!done) co_return std::unexpected(reject_text(done.error()));
    if (!*done) co_return std::unexpected(reject_text(done->error()));
    co_return kestrafin::reply_null();
}

asio::awaitable<CommandOutcome> history_forget_command(CommandCall& call) {
    auto host = call.arg<std::string>("hostId");
    if (!host) co_return std::unexpected(host.error());
    auto session = call.arg<std::string>("sessionId");
    if (!session) co_return std::unexpected(session.error());
    // An empty id names no copy: its folder would be the machine's, or the whole history.
    if (host->empty()) co_return std::unexpected(reject_text("hostId must not be empty"));
    // Both arguments have been read by now, so an empty hostId sent without a sessionId is
    // answered with the missing key, not with the empty id.
    if (session->empty()) co_return std::unexpected(reject_text("sessionId must not be empty"));
    auto job = [h = std::move(*host), s = std::move(*session)] { return history_forget(h, s); };
    auto done = co_await blocking(std::move(job));
    if (!done) co_return std::unexpected(reject_text(done.error()));
    if (!*done) co_return std::unexpected(reject_text(done->error()));
    co_return kestrafin::reply_null();
}

// Stops at the first command that the registry refuses and returns that error; the commands added
// before it are not taken back.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    if (auto r = registry.add_async(CommandId::history_status, history_status_command); !r) return r;
    if (auto r = registry.add_async(CommandId::history_set_enabled, history_set_enabled_command); !r) return r;
    if (auto r = registry.add_async(CommandId::history_read, history_read_command); !r) return r;
    if (auto r = registry.add_async(CommandId::history_search, history_search_command); !r) return r;
    if (auto r = registry.add_async(CommandId::history_clear, history_clear_command); !r) return r;
    return registry.add_async(CommandId::history_forget, history_forget_command);
}

} // namespace history
