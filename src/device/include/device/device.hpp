// Device: the device side's managed state, made once by `Device::start` at the end of the
// setup step: the running device host (over the opened device core) with its prompter, or
// the text of why the device side could not start (every device command then reports it).
// It never changes afterwards.
#pragma once

#include "device/core.hpp"
#include "device/prompts.hpp"

#include <platform/device_host/host.hpp>

#include <dispatch/app_services.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace device {

inline constexpr std::string_view DEVICE_DIR = "device-host";
inline constexpr std::string_view NOT_RUNNING = "the device host isn't running";

class Device {
public:
    // Opens the device core in "device-host" of `data_dir` with the package store root and
    // a prompter and an emitter towards the main window. Never fails: when the store
    // cannot be opened, the warning "the device host is unavailable" is logged and the
    // Device keeps the store's text.
    // Plugin processes start on their first call.
    static std::shared_ptr<Device> start(const std::filesystem::path& data_dir,
                                         const std::filesystem::path& package_root,
                                         std::shared_ptr<kestrafin::EventEmitter> events, Timing timing = {},
                                         device_host::HostSources sources = {});

    // The running host, or why there is none (the start-up error, or "the device host
    // isn't running").
    [[nodiscard]] std::expected<std::shared_ptr<device_host::DeviceHost>, std::string> running() const;
    const std::shared_ptr<WebviewPrompter>& prompter() const { return m_prompter; }
    const std::optional<std::string>& error() const { return m_error; }

    // Blocks the calling thread (never a runtime worker) until the host has stopped every
    // device plugin process: about 2 seconds at most, then the rest are killed. Does
    // nothing when start-up failed.
    void shutdown();

    Device() = default;

private:
    std::optional<std::string> m_error;
    std::shared_ptr<device_host::DeviceHost> m_host;
    std::shared_ptr<WebviewPrompter> m_prompter;
};

} // namespace device
