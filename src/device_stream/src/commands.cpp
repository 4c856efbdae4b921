// Arguments, managed states and replies of the three device stream commands.
#include "device_stream/device_stream_manager.hpp"

#include <core/result.hpp>
#include <dispatch/command_call.hpp>
#include <terminal/commands.hpp>

namespace device_stream {
namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// Arguments are checked in turn and the first failure is the reply, so nothing reaches the machine
// until all of them are present.
asio::awaitable<CommandOutcome> device_stream_open_command(CommandCall& call) {
    auto gateway = call.state<gateway::GatewayManager>("manager");
    if (!gateway) co_return std::unexpected(gateway.error());
    auto streams = call.state<DeviceStreamManager>("streams");
    if (!streams) co_return std::unexpected(streams.error());
    auto host_id = call.arg<std::string>("hostId");
    if (!host_id) co_return std::unexpected(host_id.error());
    auto params = call.arg<nlohmann::json>("params");
    if (!params) co_return std::unexpected(params.error());
    auto channel = call.channel("onFrame");
    if (!channel) co_return std::unexpected(channel.error());
    // A missing page is no failure: the stream then belongs to no page, and release_other_pages()
    // leaves it open.
    auto page = call.optional_arg<std::string>("page");
    if (!page) co_return std::unexpected(page.error());
    auto opened = co_await device_stream_open(std::move(*gateway), std::move(*streams), std::move(*host_id),
                                              std::move(*params), std::move(*page),
                                              terminal::channel_output(std::move(*channel)));
    if (!opened) {
        // The error passes through its text form to become the plain nlohmann::json value that the
        // rejection carries.
        co_return std::unexpected(
            kestrafin::Rejection{nlohmann::json::parse(gateway::gateway_error_json(opened.error()).dump())});
    }
    // "id" before "config", as written.
    co_return kestrafin::ResultBody(kestrafin::JsonBody{opened->json().dump()});
}

// The stream id travels in a header because the payload is taken up by the frames, raw or as a
// JSON array. Failures are plain texts here, not the error objects of the open command.
asio::awaitable<CommandOutcome> device_stream_send_command(CommandCall& call) {
    auto streams = call.state<DeviceStreamManager>("streams");
    if (!streams) co_return std::unexpected(streams.error());
    auto sent = co_await device_stream_send(std::move(*streams), call.header("device-stream"), call.payload());
    if (!sent) co_return std::unexpected(kestrafin::reject_text(sent.error()));
    co_return kestrafin::reply_null();
}

// Replies null whether or not the id was in the table, so closing a stream that has already ended
// is no error.
asio::awaitable<CommandOutcome> device_stream_close_command(CommandCall& call) {
    auto streams = call.state<DeviceStreamManager>("streams");
    if (!streams) co_return std::unexpected(streams.error());
    auto id = call.arg<std::uint64_t>("id");
    if (!id) co_return std::unexpected(id.error());
    co_await device_stream_close(std::move(*streams), *id);
    co_return kestrafin::reply_null();
}

} // namespace

// Stops at the first command that cannot be added and returns its error; commands added before it
// are not taken back here.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    KF_TRY_VOID(registry.add_async(CommandId::device_stream_open, device_stream_open_command));
    KF_TRY_VOID(registry.add_async(CommandId::device_stream_send, device_stream_send_command));
    KF_TRY_VOID(registry.add_async(CommandId::device_stream_close, device_stream_close_command));
    return {};
}

} // namespace device_stream
