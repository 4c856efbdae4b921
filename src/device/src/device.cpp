// The device side's start-up and shutdown.
#include "device/device.hpp"

#include "log_target.hpp"

#include <core/log.hpp>
#include <core/runtime.hpp>

namespace device {

namespace {
}

// Brings up the device side and gives access to its host. start returns a Device even when
// DeviceCore::open fails: the error is then logged and kept in m_error, and m_host stays empty.
// running hands out the host or that error, and shutdown does nothing without a host. The prompter
// kept in m_prompter is the same one the core was opened with.
std::shared_ptr<Device> Device::start(const std::filesystem::path& data_dir, const std::filesystem::path& package_root,
                                      std::shared_ptr<kestrafin::EventEmitter> events, Timing timing,
                                      device_host::HostSources sources) {
    auto device = std::make_shared<Device>();
    auto prompter = std::make_shared<WebviewPrompter>(events, timing);
    auto opened = DeviceCore::open(data_dir / std::string(DEVICE_DIR), package_root, prompter,
                                   main_window_emitter(events), timing);
    if (!opened) {
        core::log::warn(log_target, "the device host is unavailable", {{"error", opened.error()}});
        device->m_error = opened.error();
        return device;
    }
    device->m_host = device_host::DeviceHost::create(std::move(*opened), std::move(sources));
    device->m_prompter = std::move(prompter);
    return device;
}

void Device::shutdown() {
    if (!m_host) return;
    // Blocks the calling thread until the host's asynchronous shutdown has finished.
    core::runtime::block_on(m_host->shutdown());
}

std::expected<std::shared_ptr<device_host::DeviceHost>, std::string> Device::running() const {
    if (m_host) return m_host;
    if (m_error) return std::unexpected(*m_error);
    return std::unexpected(std::string(NOT_RUNNING));
}

} // namespace device
