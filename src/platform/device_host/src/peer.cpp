// The device peer's tables and operations.
#include "platform/device_host/peer.hpp"

#include "platform/device_host/broker.hpp"

#include <client_request/secrets.hpp>
#include <core/log.hpp>
#include <core/spawn_caught.hpp>
#include <gw_oauth/redactor.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace device_host {

namespace {

PluginCallError refuse(PluginCallErrorCode kind, bool retryable, std::string message) {
    return PluginCallError::make(kind, retryable, std::move(message));
}

std::expected<std::array<unsigned char, 16>, std::string> random_16() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::system_category().message(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

} // namespace

PeerSources program_sources() {
    return PeerSources{[](std::string_view plugin_id) { return secrets::values(plugin_id); },
                       []() -> std::expected<bool, std::string> { return false; }};
}

std::string redact_secrets(const SecretValues& values, std::string_view plugin_id, std::string line) {
    if (!values) return line;
    auto secrets = values(plugin_id);
    if (secrets.empty()) return line;
    return gw_oauth::Redactor::make(std::move(secrets)).redact(line);
}

asio::awaitable<std::expected<bool, PluginCallError>> screen_locked(ScreenQuery query) {
    if (!query) co_return false;
    auto job = [q = std::move(query)]() { return q(); };
    auto done = co_await core::runtime::spawn_blocking_caught(std::move(job), "the task ended without a result");
    if (!done)
        co_return std::unexpected(refuse(PluginCallErrorCode::Unavailable, true, "checking the screen lock: " + done.error()));
    if (!*done)
        co_return std::unexpected(refuse(PluginCallErrorCode::Unavailable, true, "checking the screen lock: " + done->error()));
    co_return **done;
}

DevicePeer::DevicePeer(std::shared_ptr<device::DeviceCore> core, std::uint64_t generation, device::DevicePackage package,
                       PeerSources sources)
    : m_core(std::move(core)), m_generation(generation), m_package(std::move(package)), m_sources(std::move(sources)),
      m_captures(m_core->root() / "captures" / m_package.plugin_id / std::to_string(generation)),
      m_data_dir(m_core->root() / "plugin-data" / m_package.plugin_id) {}

void DevicePeer::attach(host::FrameSender sender) {
    std::lock_guard lock(m_outbound_mutex);
    m_outbound.reset();
    m_outbound.emplace(std::move(sender));
}

void DevicePeer::notification(const std::string& method, const Json& frame) {
    if (method == "$/handle/release") {
        auto params = frame.find("params");
        if (params == frame.end() || !params->is_object()) return;
        auto handle = params->find("handle");
        if (handle == params->end() || !handle->is_string()) return;
        std::lock_guard lock(m_handles_mutex);
        m_handles.erase(handle->get<std::string>());
        return;
    }
    if (m_protocol.load() >= 2)
        core::log::debug("device_host", "ignoring a device notification", {{"plugin", m_package.plugin_id}, {"method", method}});
}

std::string DevicePeer::redact_log(std::string text) {
    return redact_secrets(m_sources.secret_values, m_package.plugin_id, std::move(text));
}

asio::awaitable<host::Answer> DevicePeer::handle_request(std::string method, Json params, std::string invocation) {
    std::optional<std::string> id;
    if (!invocation.empty()) id = std::move(invocation);
    co_return co_await handle_with(shared_from_this(), std::move(method), std::move(params), std::move(id));
}

void DevicePeer::turn_off() {
    m_turned_off.exchange(true);
    m_calls.abort_all();
    drop_handles();
}

void DevicePeer::begin_activation() {
    std::set<std::string> old;
    {
        std::lock_guard lock(m_registrations_mutex);
        old = std::exchange(m_registrations, {});
    }
    m_activating.exchange(true);
}

std::set<std::string> DevicePeer::commit_registrations() {
    m_activating.exchange(false);
    std::lock_guard lock(m_registrations_mutex);
    return std::exchange(m_registrations, {});
}

std::expected<void, PluginCallError> DevicePeer::register_handler(const std::string& id) {
    if (!m_activating.load())
        return std::unexpected(refuse(PluginCallErrorCode::InvalidContext, false, "handlers are registered during activate()"));
    if (!m_package.command(id))
        return std::unexpected(
            refuse(PluginCallErrorCode::InvalidArgument, false, id + " is not a device command this package declares"));
    std::lock_guard lock(m_registrations_mutex);
    // Checked again under the lock: a commit that closed the window meanwhile has taken the
    // set, and a registration after it must be refused rather than left behind.
    if (!m_activating.load())
        return std::unexpected(refuse(PluginCallErrorCode::InvalidContext, false, "handlers are registered during activate()"));
    if (!m_registrations.insert(id).second)
        return std::unexpected(refuse(PluginCallErrorCode::Conflict, false, id + " is already registered"));
    return {};
}

void DevicePeer::add_invocation(const std::string& id, Invocation invocation) {
    std::lock_guard lock(m_invocations_mutex);
    m_invocations.insert_or_assign(id, std::move(invocation));
}

void DevicePeer::remove_invocation(const std::string& id) {
    std::lock_guard lock(m_invocations_mutex);
    m_invocations.erase(id);
}

std::expected<Invocation, PluginCallError> DevicePeer::caller(const std::optional<std::string>& id) const {
    if (!id)
        return Invocation{device::SamePluginCaller{},
                          Json{{"root", {{"origin", "plugin"}, {"plugin", m_package.plugin_id}}}}};
    std::lock_guard lock(m_invocations_mutex);
    auto it = m_invocations.find(*id);
    if (it == m_invocations.end())
        return std::unexpected(refuse(PluginCallErrorCode::StaleContext, false, "that invocation has already finished"));
    return it->second;
}

std::expected<void, PluginCallError> DevicePeer::need(std::string_view permission) const {
    if (m_package.permissions.contains(std::string(permission))) return {};
    return std::unexpected(refuse(PluginCallErrorCode::PermissionDenied, false,
                                  m_package.plugin_id + " doesn't declare the device permission " + std::string(permission)));
}

std::expected<Json, PluginCallError> DevicePeer::mint(bool image, std::filesystem::path path, std::string label) {
    std::string id;
    {
        std::lock_guard lock(m_handles_mutex);
        if (m_handles.size() >= MAX_HANDLES)
            return std::unexpected(refuse(PluginCallErrorCode::RateLimited, true,
                                          "at most " + std::to_string(MAX_HANDLES) + " live handles; release some"));
        auto bytes = random_16();
        if (!bytes) return std::unexpected(refuse(PluginCallErrorCode::Unavailable, true, bytes.error()));
        static constexpr char hex[] = "0123456789abcdef";
        id = "h:";
        for (unsigned char b : *bytes) {
            id.push_back(hex[b >> 4]);
            id.push_back(hex[b & 0xF]);
        }
        m_handles.insert_or_assign(id, Handle{std::move(path), label, image});
    }
    return Json{{"handle", id},
                {"kind", image ? "image" : "file"},
                {"label", std::move(label)},
                {"scope", {{"generation", m_generation}, {"plugin", m_package.plugin_id}, {"realm", "device"}}}};
}

std::expected<Handle, PluginCallError> DevicePeer::handle(std::string_view id) const {
    std::lock_guard lock(m_handles_mutex);
    auto it = m_handles.find(std::string(id));
    if (it == m_handles.end())
        return std::unexpected(
            refuse(PluginCallErrorCode::StaleContext, false, std::string(id) + " is not a live handle of this plugin"));
    return it->second;
}

std::size_t DevicePeer::live_handles() const {
    std::lock_guard lock(m_handles_mutex);
    return m_handles.size();
}

void DevicePeer::drop_handles() {
    std::map<std::string, Handle> old;
    {
        std::lock_guard lock(m_handles_mutex);
        old = std::exchange(m_handles, {});
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_captures, ignored);
}

asio::awaitable<std::expected<void, PluginCallError>> DevicePeer::unlocked() {
    const auto& timing = m_core->timing();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto locked = co_await screen_locked(m_sources.screen_query);
        if (!locked) co_return std::unexpected(std::move(locked.error()));
        if (!*locked) co_return std::expected<void, PluginCallError>{};
        if (std::chrono::steady_clock::now() - start > timing.screen_wait)
            co_return std::unexpected(refuse(PluginCallErrorCode::Unavailable, true, "this computer's screen is locked"));
        asio::steady_timer pause(co_await asio::this_coro::executor, timing.screen_poll);
        (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

} // namespace device_host
