// The installation over SSH with its master connection.
#include "ssh/provision_host.hpp"

#include <backend/backend.hpp>

#include <memory>

namespace ssh {

// Runs one installation over SSH, with the driver's commands sharing a master connection when one
// can be opened. `provision_host` packs its arguments and hands them to a coroutine, which fills
// in the driver's options, opens the master, runs the driver and closes the master before it
// returns the outcome.
std::optional<std::string> configured_relay_url() {
    backend::BackendConfig config = backend::config();
    if (config.relay_url.source == backend::ValueSource::default_) return std::nullopt;
    return config.relay_url.value;
}

namespace {

struct HostArgs {
    std::string alias;
    ProvisionOptions options;
    ProvisionSeam seam;
};

// The shared pointer in the coroutine's frame keeps the arguments alive across each suspension.
asio::awaitable<std::expected<provision::ProvisionOutcome, provision::RemoteError>> provision_host_task(
    std::shared_ptr<HostArgs> args) {
    const std::string alias = args->alias;
    ProvisionOptions& options = args->options;
    const ProvisionSeam& seam = args->seam;
    provision::ProvisionOptions driver_options;
    driver_options.version = std::move(options.version);
    driver_options.data_dir = std::move(options.data_dir);
    driver_options.relay_url = configured_relay_url();
    driver_options.upgrade = true;
    driver_options.enable_p2p = true;

    std::string master_alias = alias;
    std::optional<ProvisionMaster> master = co_await ProvisionMaster::open(std::move(master_alias), seam.master);
    // Without a master the shell gets no control path, and the installation goes on.
    SshShell shell(alias, master ? std::optional<std::filesystem::path>(master->control_path()) : std::nullopt);
    // `release` is a bare pointer, so a context supplied by the caller must outlive this
    // coroutine.
    auto outcome = co_await provision::provision(shell, std::move(driver_options), *seam.release, seam.timing);
    // The shell's commands ride on this socket, so it closes only after the driver has finished.
    if (master) co_await master->close();
    co_return outcome;
}

} // namespace

// Not a coroutine itself: GCC 12 mis-copies aggregates with default member initialisers
// into a coroutine frame.
asio::awaitable<std::expected<provision::ProvisionOutcome, provision::RemoteError>> provision_host(
    std::string alias, ProvisionOptions options, ProvisionSeam seam) {
    return provision_host_task(std::make_shared<HostArgs>(HostArgs{std::move(alias), std::move(options), seam}));
}

} // namespace ssh
