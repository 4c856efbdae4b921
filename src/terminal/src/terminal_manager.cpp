// The table of open terminals, the command bodies and the pump.
#include "terminal/terminal_manager.hpp"

#include "core/io_error.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "core/select.hpp"
#include "core/waits.hpp"
#include "gw_protocol/stream.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace terminal {
namespace {

using namespace std::string_literals;

// `work` raced against the limit: its value, or nothing when the limit came first. Losing
// the race drops the work and whatever link it held.
template <class T>
asio::awaitable<std::optional<std::optional<T>>> finish_work(asio::awaitable<T> work) {
    T value = co_await std::move(work);
    // Work cut short by the race still hands back a value, often just an error about the cut, so
    // it is dropped here rather than taken for the real outcome.
    if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
}

// The limit as a branch of the race. A sleep that runs to its end gives an engaged outer optional
// around an empty inner one, which means "timed out"; a sleep cut short gives no result at all.
template <class T>
asio::awaitable<std::optional<std::optional<T>>> expire(std::shared_ptr<gateway::Clock> clock,
                                                        std::chrono::milliseconds limit) {
    auto sleep = clock->sleep_for(limit);
    const bool came = co_await std::move(sleep);
    if (!came) co_return std::nullopt;
    // Returning std::nullopt here instead would empty the outer optional, and the timeout would
    // look like a cancelled branch.
    co_return std::optional<T>();
}

template <class T>
asio::awaitable<std::optional<T>> within(std::shared_ptr<gateway::Clock> clock, std::chrono::milliseconds limit,
                                         asio::awaitable<T> work) {
    std::vector<asio::awaitable<std::optional<std::optional<T>>>> branches;
    branches.push_back(finish_work<T>(std::move(work)));
    branches.push_back(expire<T>(std::move(clock), limit));
    auto done = co_await core::select(std::move(branches));
    // No branch had a result, as when the caller itself is cancelled. The caller sees the same
    // empty value as for a timeout.
    if (done.empty()) co_return std::nullopt;
    co_return std::move(done.front().value);
}

// The pointer leads into `object`, so it holds only while that value stays alive and unchanged. A
// key holding JSON null gives a non-null pointer, so callers still check the type.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type both count as unequal. The type test must come first,
// because get_ref throws on a mismatch.
bool is_string_equal(const nlohmann::json* value, const std::string& expected) {
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::string control_ready() { return R"({"type":"ready"})"; }

// Both values are plain numbers, so nothing needs escaping: 80 and 24 give
// {"type":"restore","cols":80,"rows":24}.
std::string control_restore(std::uint16_t cols, std::uint16_t rows) {
    return R"({"type":"restore","cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) + "}";
}

// High byte first: 0x01 0x2C gives 300. The caller makes sure that two bytes are there.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Each high byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
// fit a signed int. Bytes 00 00 00 81 give 129.
std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The text is also compared: output_side recognises a cut read by the exact wording this gives for
// operation_aborted, so both places must build it here.
std::string lost(const std::error_code& ec) {
    return "connection to the machine was lost (" + core::io_error_text(ec) + ")";
}

// How a branch of the pump's race ended; only the output side has a last message.
struct PumpEnd {
    // Empty when the side ended with nothing to tell the page; run_terminal skips such sides.
    std::optional<EndReason> reason;
};

asio::awaitable<std::optional<PumpEnd>> output_side(BufferedReader& read, OutputChannel& output) {
    EndReason reason = co_await pump_output(read, output);
    // A read cut short by the race is no end of the stream; an end the pump reached itself
    // keeps its reason, also when another side finished in the same turn.
    const bool cancelled = co_await core::was_cancelled();
    // Both tests are needed. An exit with code 3 read just as a stop arrives is still reported,
    // and an aborted connection without a cancelled race counts as a real loss.
    if (cancelled && reason == EndReason::closed(lost(asio::error::operation_aborted))) co_return std::nullopt;
    co_return PumpEnd{std::move(reason)};
}

// One loop writes both kinds of input, so keystrokes and resizes reach the machine in queue order
// and their frames cannot interleave.
asio::awaitable<std::optional<PumpEnd>> input_side(gw_net::BoxedWriter& write, core::QueueReceiver<Input>& input) {
    for (;;) {
        auto next = co_await input.receive();
        if (!next) {
            // A closed queue ends the whole pump without a message. Other errors come from the
            // race cutting the wait short and give no result.
            if (next.error() == core::WaitError::closed) co_return PumpEnd{};
            co_return std::nullopt;
        }
        // A broken stream shows on the output side, which ends the pump.
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*next)) {
            (void)co_await write_frame(write, k_kind_data, *bytes);
        } else {
            // Kept in a named local so that the bytes outlive the suspended write.
            const auto payload = size_payload(std::get<Resize>(*next));
            (void)co_await write_frame(write, k_kind_resize, payload);
        }
    }
}

// Whatever ends the wait, except the race's own cancel, counts as a stop. That includes an error
// because the sender is gone: the table's Terminal owns it, so dropping the entry stops the pump.
asio::awaitable<std::optional<PumpEnd>> stop_side(core::OneshotReceiver<std::monostate>& stop) {
    auto fired = co_await stop.receive();
    if (!fired && fired.error() == core::WaitError::cancelled) co_return std::nullopt;
    co_return PumpEnd{};
}

} // namespace

// Columns first, then rows, each high byte first: 80 by 24 becomes 00 50 00 18.
std::vector<std::uint8_t> size_payload(Resize size) {
    return {static_cast<std::uint8_t>(size.cols >> 8), static_cast<std::uint8_t>(size.cols),
            static_cast<std::uint8_t>(size.rows >> 8), static_cast<std::uint8_t>(size.rows)};
}

// Only the field that fits the kind is written, so exit code 3 gives {"code":3,"type":"exit"}. If
// the writer yields nothing, the text is "null", which is still valid JSON.
std::string EndReason::json() const {
    nlohmann::json value = nlohmann::json::object();
    if (kind == Kind::exit) {
        value["code"] = code;
        value["type"] = "exit";
    } else {
        value["message"] = message;
        value["type"] = "closed";
    }
    return core::json::write_compact(value).value_or("null");
}

nlohmann::ordered_json Opened::json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["id"] = id;
    value["shell"] = shell;
    return value;
}

// If the lock is not granted, the terminal is destroyed with this frame, its senders included, and
// the caller is not told.
asio::awaitable<void> TerminalManager::insert(std::uint64_t id, Terminal terminal) {
    auto guard = co_await m_mutex.lock();
    if (!guard) co_return;
    m_terminals.insert_or_assign(id, std::move(terminal));
}

asio::awaitable<bool> TerminalManager::remove(std::uint64_t id) {
    // Declared outside the locked block so that the Terminal, with its senders, is destroyed after
    // the mutex is released.
    std::optional<Terminal> removed;
    {
        auto guard = co_await m_mutex.lock();
        if (!guard) co_return false;
        auto it = m_terminals.find(id);
        // An unknown id is an ordinary case: a closed terminal is removed once by the command and
        // again when its pump ends.
        if (it == m_terminals.end()) co_return false;
        removed.emplace(std::move(it->second));
        m_terminals.erase(it);
    }
    co_return true;
}

// Hands out a copy of the sender, so the caller can wait on a full queue without holding the
// table's lock and stalling other terminals.
asio::awaitable<std::optional<core::QueueSender<Input>>> TerminalManager::input_of(std::uint64_t id) {
    auto guard = co_await m_mutex.lock();
    if (!guard) co_return std::nullopt;
    auto it = m_terminals.find(id);
    if (it == m_terminals.end()) co_return std::nullopt;
    co_return it->second.input;
}

// Copies all that an end request needs, so the request runs without the lock and survives removal
// of the entry meanwhile.
asio::awaitable<std::optional<TerminalManager::EndTarget>> TerminalManager::end_target_of(std::uint64_t id) {
    auto guard = co_await m_mutex.lock();
    if (!guard) co_return std::nullopt;
    auto it = m_terminals.find(id);
    if (it == m_terminals.end()) co_return std::nullopt;
    co_return EndTarget{it->second.target, it->second.route, it->second.session_id, it->second.attachment_id};
}

asio::awaitable<std::vector<std::uint64_t>> TerminalManager::ids() {
    std::vector<std::uint64_t> out;
    {
        auto guard = co_await m_mutex.lock();
        if (!guard) co_return out;
        for (const auto& [id, terminal] : m_terminals) out.push_back(id);
    }
    // Sorts the local copy after the lock is released. The list is a snapshot; terminals may come
    // and go before the caller uses it.
    std::sort(out.begin(), out.end());
    co_return out;
}

asio::awaitable<void> TerminalManager::release_other_pages(std::string page) {
    // Collects the entries so that they are destroyed after the lock is released.
    std::vector<Terminal> released;
    {
        auto guard = co_await m_mutex.lock();
        if (!guard) co_return;
        for (auto it = m_terminals.begin(); it != m_terminals.end();) {
            // Terminals opened without a page belong to nobody's reload and stay. With "B" as the
            // page, those of "A" go.
            if (it->second.page && *it->second.page != page) {
                released.push_back(std::move(it->second));
                it = m_terminals.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Each pass waits for room, reads one whole frame and passes it on, until something gives a reason
// to end.
asio::awaitable<EndReason> pump_output(BufferedReader& read, OutputChannel& output) {
    for (;;) {
        // While the page holds too much, nothing more is read: the machine's daemon waits.
        // A wait cut short by the pump's race ends the pump as a cut read does.
        const bool room = co_await output.room();
        if (!room) co_return EndReason::closed(lost(asio::error::operation_aborted));
        // A head and a payload already in the buffer are taken without a suspension, and
        // the payload's bytes are copied once, into a vector that is not cleared first.
        std::array<std::uint8_t, gw_protocol::stream::k_header_size> head{};
        if (!read.take_buffered(head)) {
            if (auto ec = co_await read.read_exact(asio::buffer(head))) co_return EndReason::closed(lost(ec));
        }
        const auto header = gw_protocol::stream::read_header(head);
        // Checked before the payload is read, so a corrupt length cannot ask for a huge buffer. A
        // length of exactly k_max_frame is accepted.
        if (header.length > k_max_frame) co_return EndReason::closed("the terminal stream is corrupt");
        std::vector<std::uint8_t> payload;
        if (!read.append_buffered(payload, header.length)) {
            if (auto ec = co_await read.read_exact_append(payload, header.length)) co_return EndReason::closed(lost(ec));
        }
        // Stays true for frames that are skipped, such as unknown kinds or payloads of the wrong
        // size. Their payload is already consumed, so the next read starts at a header.
        bool delivered = true;
        switch (header.kind) {
        case k_kind_data:
            delivered = output.send_bytes(std::move(payload));
            break;
        case k_kind_exit:
            if (payload.size() == 4) co_return EndReason::exit(be32(payload.data()));
            break;
        case k_kind_restore:
            if (payload.size() == 4) delivered = output.send_json_text(control_restore(be16(payload.data()), be16(payload.data() + 2)));
            break;
        case k_kind_ready:
            if (payload.empty()) delivered = output.send_json_text(control_ready());
            break;
        default:
            break;
        }
        if (!delivered) co_return EndReason::closed("the window went away");
    }
}

// The branches refer to the stream, receivers and output held in this frame, so these are taken by
// value and must outlive the race.
asio::awaitable<void> run_terminal(OpenedStream stream, core::QueueReceiver<Input> input,
                                   core::OneshotReceiver<std::monostate> stop, std::shared_ptr<OutputChannel> output,
                                   std::shared_ptr<TerminalManager> terminals, std::uint64_t id) {
    std::vector<asio::awaitable<std::optional<PumpEnd>>> branches;
    branches.push_back(output_side(stream.read, *output));
    branches.push_back(input_side(stream.write, input));
    branches.push_back(stop_side(stop));
    core::rotate_randomly(branches);
    auto done = co_await core::select(std::move(branches));
    // Removed before the last message goes out, so a page that has heard the exit no longer finds
    // the terminal. The id may already be gone, which does no harm.
    co_await terminals->remove(id);
    // The output side's end, whichever of the sides that finished in the same turn came first.
    for (auto& side : done) {
        if (!side.value.reason) continue;
        (void)output->send_json_text(side.value.reason->json());
        break;
    }
    // The stream and its connection handle go with this frame.
}

// Absent texts are sent as null, not left out, so the request has the same five keys each time.
nlohmann::json attach_params(const OpenRequest& request) {
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json params = nlohmann::json::object();
    params["chat"] = text_or_null(request.chat);
    params["cols"] = request.cols;
    params["cwd"] = text_or_null(request.cwd);
    params["login"] = text_or_null(request.login);
    params["rows"] = request.rows;
    return params;
}

asio::awaitable<std::expected<Opened, std::string>> terminal_open(std::shared_ptr<gateway::GatewayManager> gateway,
                                                                 std::shared_ptr<TerminalManager> terminals,
                                                                 OpenRequest request,
                                                                 std::shared_ptr<OutputChannel> output) {
    auto target = co_await gateway->target(request.host_id);
    if (!target) co_return std::unexpected("This machine is not connected."s);
    const auto& deps = gateway->deps();
    UpgradeOptions route{deps.p2p, deps.clock, deps.timing};
    using Requested = std::expected<OpenedStream, std::string>;
    auto attach = terminal_request(*target, "pty.attach", attach_params(request), route);
    auto raced = within<Requested>(terminals->options().clock, terminals->options().timing.open, std::move(attach));
    auto requested = co_await std::move(raced);
    // The outer optional is the time limit, the inner expected is the request's own answer; they
    // fail with different texts.
    if (!requested) co_return std::unexpected("Timed out reaching the machine."s);
    if (!*requested) co_return std::unexpected(std::move(requested->error()));
    OpenedStream stream = std::move(**requested);

    // Refers into `stream`, which is moved into the pump below. Whatever is needed later must be
    // copied out before that.
    const nlohmann::json& result = stream.result;
    // The daemon must echo the chat it was asked for. Without the echo the shell may not be that
    // chat's, so the open fails and the stream is dropped.
    if (request.chat && !is_string_equal(member(result, "chat"), *request.chat))
        co_return std::unexpected("Update the gateway on this machine to open a chat's terminal."s);
    if (request.login && !is_string_equal(member(result, "login"), *request.login))
        co_return std::unexpected("Update the gateway on this machine to sign in here."s);
    const nlohmann::json* shell = member(result, "shell");
    std::string shell_text = shell && shell->is_string() ? shell->get<std::string>() : std::string();
    const nlohmann::json* session = member(result, "session_id");
    // Session and attachment ids are required because terminal_end names the terminal by them,
    // whereas a missing shell just becomes an empty string.
    if (!session || !session->is_string()) co_return std::unexpected("missing terminal session identity"s);
    const nlohmann::json* attachment = member(result, "attachment_id");
    if (!attachment || !attachment->is_number_unsigned())
        co_return std::unexpected("missing terminal attachment identity"s);

    // Taken after the last check, so a failed open uses up no id.
    const std::uint64_t id = NEXT_TERMINAL_ID.fetch_add(1);
    auto [input_sender, input_receiver] = core::bounded_queue<Input>(k_input_capacity);
    auto [stop_sender, stop_receiver] = core::oneshot<std::monostate>();
    Terminal terminal{std::move(request.page), std::move(*target),     route, session->get<std::string>(),
                      attachment->get<std::uint64_t>(), std::move(input_sender), std::move(stop_sender)};
    // Must come before the spawn: a stream that ends at once would otherwise remove its id first,
    // and the later insert would leave a dead entry.
    co_await terminals->insert(id, std::move(terminal));
    core::runtime::spawn(run_terminal(std::move(stream), std::move(input_receiver), std::move(stop_receiver),
                                      std::move(output), terminals, id));
    co_return Opened{id, std::move(shell_text)};
}

asio::awaitable<std::expected<void, std::string>> send(std::shared_ptr<TerminalManager> terminals, std::uint64_t id,
                                                      Input input) {
    auto sender = co_await terminals->input_of(id);
    // An unknown id and a queue that closes during the send give the same text, so the page need
    // not tell them apart.
    if (!sender) co_return std::unexpected("terminal closed"s);
    auto sent = co_await sender->send(std::move(input));
    if (!sent) co_return std::unexpected("terminal closed"s);
    co_return std::expected<void, std::string>{};
}

// Dropping the entry stops the pump, which then sends no last message. No "pty.end" is sent, and
// closing an unknown id succeeds.
asio::awaitable<void> terminal_close(std::shared_ptr<TerminalManager> terminals, std::uint64_t id) {
    co_await terminals->remove(id);
}

// Asks the machine to end the session over a separate request. The table entry stays; it goes when
// the pump ends, so the page can still receive the exit.
asio::awaitable<std::expected<void, std::string>> terminal_end(std::shared_ptr<TerminalManager> terminals,
                                                              std::uint64_t id) {
    auto found = co_await terminals->end_target_of(id);
    if (!found) co_return std::unexpected("terminal disconnected"s);
    nlohmann::json params = nlohmann::json::object();
    params["attachment_id"] = found->attachment_id;
    params["session_id"] = found->session_id;
    using Requested = std::expected<OpenedStream, std::string>;
    auto end = terminal_request(found->target, "pty.end", std::move(params), found->route);
    auto raced = within<Requested>(terminals->options().clock, terminals->options().timing.end, std::move(end));
    auto requested = co_await std::move(raced);
    if (!requested) co_return std::unexpected("Timed out ending the terminal session"s);
    if (!*requested) co_return std::unexpected(std::move(requested->error()));
    // The stream it opened is dropped with `requested`; its reply is not needed.
    co_return std::expected<void, std::string>{};
}

} // namespace terminal
