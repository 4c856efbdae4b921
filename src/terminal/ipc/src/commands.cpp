// Arguments, managed states and replies of the terminal commands.
#include "terminal/commands.hpp"

#include <core/result.hpp>
#include <dispatch/command_call.hpp>

namespace terminal {
namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// Handlers turn a call from the page into a call on the terminal functions and turn the outcome
// back into a reply. Each one first fetches the managed state and then its arguments, returning at
// the first that fails, so nothing is queued or opened on a half-read request. Opening also wraps
// the page's channel as an output object, which the terminal's pump keeps using long after the
// reply has gone out. Later calls find the terminal by the id that the open returned. Registration
// needs the states to be managed under the names "manager" and "terminals".
class ChannelOutput final : public OutputChannel {
public:
    explicit ChannelOutput(kestrafin::Channel channel) : m_channel(std::move(channel)) {}
    bool send_bytes(std::vector<std::uint8_t> bytes) override { return m_channel.send(kestrafin::Bytes(std::move(bytes))); }
    bool send_json_text(std::string text) override { return m_channel.send(kestrafin::JsonText{std::move(text)}); }
    // Turns the channel's callback into something a coroutine can wait for: the callback fires a
    // one-shot signal and this waits on its receiver.
    asio::awaitable<bool> room() override {
        auto [sender, receiver] = core::oneshot<std::monostate>();
        // The callback owns its end: a wait that is cancelled leaves nothing it touches.
        auto slot = std::make_shared<std::optional<core::OneshotSender<std::monostate>>>(std::move(sender));
        // The sender is taken out of the slot before it is used, so a second run of the callback
        // finds it empty and does nothing.
        m_channel.when_room(k_max_held_output, [slot] {
            if (auto end = std::exchange(*slot, std::nullopt)) (void)std::move(*end).send(std::monostate{});
        });
        auto woken = co_await receiver.receive();
        // Only a cancelled wait gives false. Any other failure counts as room, so the pump goes on
        // to a send, and that send reports a page that has gone.
        co_return woken.has_value() || woken.error() != core::WaitError::cancelled;
    }

private:
    kestrafin::Channel m_channel;
};

// Shared by the commands that have no value to return: success is null, failure is the bare text.
CommandOutcome reply(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(kestrafin::reject_text(done.error()));
    return kestrafin::reply_null();
}

asio::awaitable<CommandOutcome> terminal_open_command(CommandCall& call) {
    auto gateway = call.state<gateway::GatewayManager>("manager");
    if (!gateway) co_return std::unexpected(gateway.error());
    auto terminals = call.state<TerminalManager>("terminals");
    if (!terminals) co_return std::unexpected(terminals.error());
    OpenRequest request;
    {
        auto host_id = call.arg<std::string>("hostId");
        if (!host_id) co_return std::unexpected(host_id.error());
        request.host_id = std::move(*host_id);
        auto cols = call.arg<std::uint16_t>("cols");
        if (!cols) co_return std::unexpected(cols.error());
        request.cols = *cols;
        auto rows = call.arg<std::uint16_t>("rows");
        if (!rows) co_return std::unexpected(rows.error());
        request.rows = *rows;
    }
    auto channel = call.channel("onOutput");
    if (!channel) co_return std::unexpected(channel.error());
    // Each key is paired with the address of its field in the request, so one loop fills all four.
    // An argument that was not given leaves its field empty, which later becomes null in the
    // attach params.
    for (auto [key, slot] : {std::pair{"page", &request.page}, std::pair{"chat", &request.chat},
                             std::pair{"cwd", &request.cwd}, std::pair{"login", &request.login}}) {
        auto value = call.optional_arg<std::string>(key);
        if (!value) co_return std::unexpected(value.error());
        *slot = std::move(*value);
    }
    auto opened = co_await terminal_open(std::move(*gateway), std::move(*terminals), std::move(request),
                                         channel_output(std::move(*channel)));
    if (!opened) co_return std::unexpected(kestrafin::reject_text(opened.error()));
    co_return kestrafin::reply_result(kestrafin::command_result_body(opened->json()));
}

asio::awaitable<CommandOutcome> terminal_write_command(CommandCall& call) {
    auto terminals = call.state<TerminalManager>("terminals");
    if (!terminals) co_return std::unexpected(terminals.error());
    auto id = call.arg<std::uint64_t>("id");
    if (!id) co_return std::unexpected(id.error());
    auto data = call.arg<std::string>("data");
    if (!data) co_return std::unexpected(data.error());
    // The string's bytes are queued one for one, so "ls" and a line feed become three bytes. A
    // null reply means the input was queued, not that the machine has received it.
    Input input = std::vector<std::uint8_t>(data->begin(), data->end());
    auto result = co_await send(std::move(*terminals), *id, std::move(input));
    co_return reply(std::move(result));
}

asio::awaitable<CommandOutcome> terminal_resize_command(CommandCall& call) {
    auto terminals = call.state<TerminalManager>("terminals");
    if (!terminals) co_return std::unexpected(terminals.error());
    auto id = call.arg<std::uint64_t>("id");
    if (!id) co_return std::unexpected(id.error());
    auto cols = call.arg<std::uint16_t>("cols");
    if (!cols) co_return std::unexpected(cols.error());
    auto rows = call.arg<std::uint16_t>("rows");
    if (!rows) co_return std::unexpected(rows.error());
    // A size change goes through the same queue as typed input, so it keeps its place among the
    // bytes sent before and after it.
    auto result = co_await send(std::move(*terminals), *id, Input(Resize{*cols, *rows}));
    co_return reply(std::move(result));
}

asio::awaitable<CommandOutcome> terminal_close_command(CommandCall& call) {
    auto terminals = call.state<TerminalManager>("terminals");
    if (!terminals) co_return std::unexpected(terminals.error());
    auto id = call.arg<std::uint64_t>("id");
    if (!id) co_return std::unexpected(id.error());
    // There is no result to check, since closing an unknown id is not an error; a page may close
    // twice.
    co_await terminal_close(std::move(*terminals), *id);
    co_return kestrafin::reply_null();
}

asio::awaitable<CommandOutcome> terminal_end_command(CommandCall& call) {
    auto terminals = call.state<TerminalManager>("terminals");
    if (!terminals) co_return std::unexpected(terminals.error());
    auto id = call.arg<std::uint64_t>("id");
    if (!id) co_return std::unexpected(id.error());
    // Unlike closing, this waits for the daemon's answer and leaves the entry in the table.
    auto result = co_await terminal_end(std::move(*terminals), *id);
    co_return reply(std::move(result));
}

} // namespace

std::shared_ptr<OutputChannel> channel_output(kestrafin::Channel channel) {
    return std::make_shared<ChannelOutput>(std::move(channel));
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    // The first registration that fails ends the function with its error, and the commands after
    // it are not added.
    KF_TRY_VOID(registry.add_async(CommandId::terminal_open, terminal_open_command));
    KF_TRY_VOID(registry.add_async(CommandId::terminal_write, terminal_write_command));
    KF_TRY_VOID(registry.add_async(CommandId::terminal_resize, terminal_resize_command));
    KF_TRY_VOID(registry.add_async(CommandId::terminal_close, terminal_close_command));
    KF_TRY_VOID(registry.add_async(CommandId::terminal_end, terminal_end_command));
    return {};
}

} // namespace terminal
