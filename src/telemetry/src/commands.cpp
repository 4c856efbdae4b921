// The telemetry commands: status and error reports answered on the spot, consent changes
// on the pool for blocking work.
#include "telemetry/commands.hpp"

#include <core/result.hpp>
#include <core/runtime.hpp>

namespace telemetry {

namespace {

// Connects the page's telemetry commands to the telemetry functions: each handler reads its
// arguments, calls one function and turns the result into a reply. Status and consent changes
// answer with the same JSON body, so the page gets the full new state back after a change. Error
// reports answer with null. The consent change is a coroutine, as it waits for work done on the
// blocking pool.
kestrafin::CommandOutcome telemetry_status(kestrafin::CommandCall&) { return telemetry_settings_body(state()); }

// A missing or mistyped argument ends the command before anything is reported. The views passed on
// point into the local strings, which live until the call returns.
kestrafin::CommandOutcome report_error(kestrafin::CommandCall& call) {
    auto name = KF_TRY(call.arg<std::string>("name"));
    auto message = KF_TRY(call.arg<std::string>("message"));
    auto stack = KF_TRY(call.optional_arg<std::string>("stack"));
    auto handled = KF_TRY(call.arg<bool>("handled"));
    telemetry_report_error(name, message, stack ? std::optional<std::string_view>(*stack) : std::nullopt, handled);
    return kestrafin::reply_null();
}

asio::awaitable<kestrafin::CommandOutcome> telemetry_set(kestrafin::CommandCall& call) {
    auto crash_reports = call.optional_arg<bool>("crashReports");
    if (!crash_reports) co_return std::unexpected(crash_reports.error());
    auto usage = call.optional_arg<bool>("usage");
    if (!usage) co_return std::unexpected(usage.error());
    // The two consents are captured by value, so the job owns what it needs on the other thread.
    // One the page left out stays an empty optional, distinct from false.
    auto job = [crash = *crash_reports, use = *usage] { return telemetry_set_blocking(crash, use); };
    std::expected<TelemetryState, std::string> changed = co_await core::runtime::spawn_blocking(std::move(job));
    if (!changed) co_return std::unexpected(kestrafin::reject_text(changed.error()));
    co_return telemetry_settings_body(*changed);
}

} // namespace

// The ordered JSON type keeps the keys as inserted; the default one would sort them.
// `usage_config` is written as null when there is none, so the key is present either way.
kestrafin::ResultBody telemetry_settings_body(const TelemetryState& state) {
    nlohmann::ordered_json body;
    body["crash_reports"] = state.crash_reports;
    body["usage"] = state.usage;
    body["crash_reports_available"] = state.crash_reports_available;
    if (state.usage_config) {
        nlohmann::ordered_json config;
        config["key"] = state.usage_config->key;
        config["host"] = state.usage_config->host;
        body["usage_config"] = std::move(config);
    } else {
        body["usage_config"] = nullptr;
    }
    body["install_id"] = state.install_id;
    // Invalid UTF-8 in a string is replaced on output; with the default handler `dump` would
    // throw.
    return kestrafin::JsonBody{body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// Stops at the first command that cannot be added and returns its error; those added before it
// stay registered.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    KF_TRY_VOID(registry.add_sync(kestrafin::CommandId::telemetry_status, telemetry_status));
    KF_TRY_VOID(registry.add_sync(kestrafin::CommandId::telemetry_report_error, report_error));
    return registry.add_async(kestrafin::CommandId::telemetry_set, telemetry_set);
}

} // namespace telemetry
