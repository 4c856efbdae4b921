// `update_local_gateway` and `gw_latest_release`.
#include "hosts/gateway_update.hpp"

#include <core/log.hpp>
#include <core/utf8.hpp>
#include <gw_process/capture.hpp>
#include <util/text.hpp>

namespace hosts {
namespace {

// The local daemon's self-update lines share the target of its start-up.
constexpr std::string_view k_update_target = "platform::unix";

} // namespace

namespace {

// The coroutine owns its arguments through the shared pointer, so the seam reference stays valid
// across every wait.
asio::awaitable<std::expected<std::string, std::string>> update_task(std::shared_ptr<const LocalUpdateSeam> args) {
    const LocalUpdateSeam& seam = *args;
    std::shared_ptr<bundled_gw::Sidecar> sidecar = seam.sidecar ? seam.sidecar : bundled_gw::Sidecar::process();
    auto path = sidecar->path();
    if (!path) co_return std::unexpected(std::string("no bundled gw sidecar next to the app executable"));
    const std::string gw = path->string();
    // Two readings are compared: the version the sidecar object remembers and the one the file
    // reports now. If they differ, say 1.2 remembered and 1.3 now, the file was replaced while the
    // program was running, and the update waits for a restart. With nothing remembered there is
    // nothing to compare, and the update goes on.
    std::optional<std::string> cached = co_await sidecar->bundled_gw_version_async();
    std::optional<std::string> now = co_await sidecar->sidecar_version_now();
    if (!now) co_return std::unexpected("could not read the version of " + gw);
    if (cached && *cached != *now) {
        co_return std::unexpected(
            std::string("Kestrafin has a downloaded update \u2014 restart the app to update the gateway"));
    }

    gw_process::Command command(gw);
    // With no input attached, the child reads end of file at once and can't wait for an answer.
    command.args({"self-update", "--from-self"}).set_stdin(gw_process::Stdio::null());
    gw_process::CaptureLimits limits;
    limits.max_bytes = seam.output_cap;
    limits.deadline = seam.deadline;
    auto run = co_await gw_process::output_with_input(std::move(command), std::nullopt, std::move(limits));
    if (!run) {
        // Only a timeout gets its own text; other failures to run carry the process error.
        if (run.error().kind() == gw_process::ProcessError::Kind::timed_out) {
            // The cast drops fractions: 300'000 ms is shown as 300 s, and 1'500 ms as 1 s.
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(seam.deadline).count();
            co_return std::unexpected("gw self-update did not finish within " + std::to_string(seconds) + " s");
        }
        co_return std::unexpected("could not run " + gw + ": " + run.error().text());
    }
    // Invalid UTF-8 is replaced before trimming, so the text can go into a log entry or a JSON
    // reply.
    const std::string out(util::trim_white_space(core::utf8::lossy(run->stdout)));
    const std::string err(util::trim_white_space(core::utf8::lossy(run->stderr)));
    // Logged before the status is looked at, so it is kept for failed runs too; for a successful
    // run the log is the only place it goes.
    if (!err.empty()) {
        core::log::info(k_update_target, "gw self-update --from-self stderr",
                        {{"status", run->status.text()}, {"stderr", err}});
    }
    // The failure text uses whatever was printed: with "a" on stdout and "b" on stderr it is "a",
    // a line break, then "b"; with only one of them it is that one alone.
    if (!run->status.success()) {
        if (out.empty() && err.empty()) co_return std::unexpected("gw self-update failed (" + run->status.text() + ")");
        if (out.empty()) co_return std::unexpected(err);
        if (err.empty()) co_return std::unexpected(out);
        co_return std::unexpected(out + "\n" + err);
    }
    co_return out;
}

} // namespace

// Not a coroutine itself: GCC 12 mis-copies aggregates with default member initialisers
// into a coroutine frame.
asio::awaitable<std::expected<std::string, std::string>> update_local_gateway(LocalUpdateSeam seam) {
    return update_task(std::make_shared<const LocalUpdateSeam>(std::move(seam)));
}

asio::awaitable<std::optional<std::string>> gw_latest_release(const provision::ReleaseContext& context) {
    // The context is held by reference, so the caller must keep it alive until the awaitable has
    // finished.
    co_return co_await provision::LatestRelease::process().get(context);
}

} // namespace hosts
