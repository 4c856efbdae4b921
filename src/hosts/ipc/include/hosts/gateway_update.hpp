// The gateway release commands: the latest released daemon version (`gw_latest_release`)
// and the update of this computer's daemon from the gateway executable next to the
// program (`update_local_gateway`).
#pragma once

#include <bundled_gw/sidecar.hpp>
#include <provision/release.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace hosts {

struct LocalUpdateSeam {
    std::shared_ptr<bundled_gw::Sidecar> sidecar;  // null: the process-wide one
    // How long `gw self-update --from-self` may run before it is killed.
    std::chrono::milliseconds deadline{300'000};
    // The most bytes kept of each of its output streams.
    std::size_t output_cap = 1'048'576;
};

// Runs "<sidecar> self-update --from-self" and answers what it printed, trimmed. Fails
// with "no bundled gw sidecar next to the app executable", "could not read the version of
// <path>", "Kestrafin has a downloaded update — restart the app to update the gateway",
// "could not run <path>: <error>", "gw self-update did not finish within <N> s", or the
// failed run's output ("gw self-update failed (<exit status>)" when it printed nothing).
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> update_local_gateway(LocalUpdateSeam seam = {});

// The latest released version through the process-wide cache.
[[nodiscard]] asio::awaitable<std::optional<std::string>> gw_latest_release(
    const provision::ReleaseContext& context = provision::ReleaseContext::standard());

} // namespace hosts
