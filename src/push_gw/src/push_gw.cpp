// The push command and its upload route.
#include "push_gw/push_gw.hpp"

#include "common.hpp"

#include <core/base64.hpp>

#include "bundled_gw/signature.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

#include <core/result.hpp>
#include <dispatch/command_call.hpp>

#include <algorithm>
#include <exception>

namespace push_gw {

// Runs the push command from the page's arguments to the daemon's answer. The command handler
// collects state and arguments, push_gw prepares the package off the coroutine's thread and
// settles the signature, and upload announces the package, sends it in order as base64 chunks and
// asks for the install. Progress flows back through a callback that turns each report into a page
// event, or does nothing when there is no event sink. Each request is awaited before the next,
// because the chunks and the install need the upload_id from the first answer.
Progress events_progress(std::shared_ptr<events::GwEvents> events, std::string host_id, std::string version) {
    return [events = std::move(events), host_id = std::move(host_id), version = std::move(version)](std::uint64_t sent,
                                                                                                    std::uint64_t total) {
        if (!events) return;
        nlohmann::json params{{"sent", sent}, {"total", total}, {"version", version}};
        events->push_payload(gateway::GwEventPayload::make(host_id, "gateway.push_progress", params));
    };
}

// The coroutine keeps references to services and package, so the caller must keep both alive until
// it has finished; push_gw does so by awaiting it while they sit in its own frame.
asio::awaitable<gateway::Answer> upload(const Services& services, std::string host_id, const Package& package,
                                        std::optional<std::string> signature, PushOptions options, Progress progress) {
    const std::uint64_t size = package.compressed.size();
    nlohmann::json begin{{"sha256", package.sha256},
                         {"signature", signature ? nlohmann::json(*signature) : nlohmann::json(nullptr)},
                         {"size", size},
                         {"version", package.version}};
    auto begun = co_await services.gateway->request(host_id, "gateway.upload_begin", std::move(begin));
    if (!begun) {
        const auto& e = begun.error();
        // -32601 is JSON-RPC's "method not found", so only a daemon without the upload methods
        // leads to the terminal route. Every other failure is returned as it came, and nothing has
        // been sent or reported as progress by then.
        if (e.kind() == gateway::GatewayError::Kind::rpc && e.code() == -32601) {
            co_return co_await push_through_terminal(services, host_id, package.compressed, package.sha256,
                                                     package.version, progress);
        }
        co_return std::unexpected(e);
    }
    if (!begun->is_object() || !begun->contains("upload_id") || !(*begun)["upload_id"].is_string())
        co_return transport("the gateway answered upload_begin without an upload_id");
    const std::string upload_id = (*begun)["upload_id"].get<std::string>();

    // Reported before the first chunk, so the page has the total while that chunk is still on its
    // way.
    progress(0, size);
    std::size_t offset = 0;
    while (offset < package.compressed.size()) {
        // The last chunk is whatever remains: 600,000 compressed bytes go out as 262,144 at offset
        // 0, 262,144 at offset 262,144 and 75,712 at offset 524,288. Offsets and sizes count
        // compressed bytes, not base64 characters.
        const std::size_t n = std::min(k_chunk_bytes, package.compressed.size() - offset);
        nlohmann::json chunk{{"data", core::base64::encode(std::span(package.compressed).subspan(offset, n))},
                             {"offset", offset},
                             {"upload_id", upload_id}};
        auto sent = co_await services.gateway->request(host_id, "gateway.upload_chunk", std::move(chunk));
        // A failed chunk ends the push without a retry, and no install is requested.
        if (!sent) co_return std::unexpected(sent.error());
        // Advanced only after the daemon has answered the chunk, so progress counts acknowledged
        // bytes and ends with sent equal to total.
        offset += n;
        progress(offset, size);
    }
    core::log::info(k_target, "sent gw; installing", {{"host_id", host_id}, {"version", package.version}, {"bytes", size}});
    nlohmann::json install{{"allow_downgrade", options.allow_downgrade},
                           {"upload_id", upload_id},
                           {"when_idle", options.when_idle}};
    co_return co_await services.gateway->request_from_page(host_id, "gateway.install_upload", std::move(install),
                                                           std::nullopt);
}

asio::awaitable<gateway::Answer> push_gw(Services services, std::string host_id, PushOptions options) {
    auto sidecar = services.sidecar ? services.sidecar : bundled_gw::Sidecar::process();
    auto path = sidecar->path();
    if (!path) co_return transport("this app carries no gw of its own to send");
    auto version = co_await sidecar->sidecar_version_now();
    if (!version) co_return transport("could not run " + path->string() + " --version");

    using Prepared = std::expected<Package, std::string>;
    // Starts empty because the result is assigned inside the try block and read after it; both
    // handlers return, so it holds a value from there on.
    std::optional<Prepared> prepared;
    try {
        // The job owns copies of the path and version, so it does not depend on this coroutine's
        // locals while it runs on another thread.
        auto job = [p = *path, v = *version]() { return prepare_package(p, v); };
        prepared = co_await core::runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return transport(std::string("preparing gw: ") + e.what());
    } catch (...) {
        co_return transport("preparing gw: the task failed");
    }
    // Two layers of failure: exceptions from the task were handled above, while an unreadable file
    // or a compression error arrives here as text.
    if (!*prepared) co_return transport(std::move(prepared->error()));
    Package package = std::move(**prepared);

    std::optional<std::string> signature;
    const std::string_view trimmed = trim(services.signature);
    // A signature of nothing but white space counts as none; upload then sends null for it and the
    // push still goes ahead.
    if (trimmed.empty()) {
        core::log::warn(k_target, "sending an unsigned gw: this app carries no sidecar signature", {{"host_id", host_id}});
    } else {
        signature = std::string(trimmed);
    }
    // Copies host_id, which the next statement moves from.
    auto progress = events_progress(services.events, host_id, package.version);
    co_return co_await upload(services, std::move(host_id), package, std::move(signature), options, std::move(progress));
}

namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

asio::awaitable<CommandOutcome> gateway_push_gw(CommandCall& call) {
    auto gateway = call.state<gateway::GatewayManager>("manager");
    if (!gateway) co_return std::unexpected(gateway.error());
    auto events = call.state<events::GwEvents>("events");
    if (!events) co_return std::unexpected(events.error());
    auto host_id = call.arg<std::string>("hostId");
    if (!host_id) co_return std::unexpected(host_id.error());
    auto when_idle = call.arg<bool>("whenIdle");
    if (!when_idle) co_return std::unexpected(when_idle.error());
    auto allow_downgrade = call.optional_arg<bool>("allowDowngrade");
    if (!allow_downgrade) co_return std::unexpected(allow_downgrade.error());

    Services services;
    services.gateway = std::move(*gateway);
    services.events = std::move(*events);
    services.signature = std::string(bundled_gw::sidecar_signature());
    PushOptions options{*when_idle, allow_downgrade->value_or(false)};
    auto answer = co_await push_gw(std::move(services), std::move(*host_id), options);
    // A gateway failure reaches the page as a structured JSON rejection, while missing state or a
    // bad argument is returned above with the error the call itself gave.
    if (!answer) {
        co_return std::unexpected(kestrafin::Rejection{nlohmann::json(gateway::gateway_error_json(answer.error()))});
    }
    co_return kestrafin::ResultBody(kestrafin::JsonBody{std::move(answer->text)});
}

} // namespace

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    KF_TRY_VOID(registry.add_async(kestrafin::CommandId::gateway_push_gw, gateway_push_gw));
    return {};
}

} // namespace push_gw
