// The single-instance guard as start-up uses it on the webview shell: the bus check, the
// relaunch wait and the claim run at once (a second launch hands over and exits 0 here,
// before any window exists); while this process is the instance, the "single-instance"
// plugin is added, whose handler hands links to the deep-link service and brings the
// window "main" forward on the main thread.
#pragma once

#include "deep_link/reception.hpp"
#include "platform/single_instance/single_instance.hpp"

#include <webshell/app.hpp>
#include <webshell/plugin.hpp>

#include <memory>

namespace platform::single_instance {

// Managed while the service runs; `release` gives up the bus name (at exit).
class SingleInstanceGuard {
public:
    explicit SingleInstanceGuard(std::shared_ptr<Service> service) : m_service(std::move(service)) {}
    void release() { m_service.reset(); }

private:
    std::shared_ptr<Service> m_service;
};

struct ShellOptions {
    std::string identifier;            // the generated configuration's identifier
    std::vector<std::string> argv;     // this process's full argument vector
    std::shared_ptr<deep_link::LinkService> links;
};

// `platform::single_instance::single_instance` for start-up: adds the plugin to `builder`
// when a session bus is usable and this process owns the name; leaves it unchanged
// otherwise. Fails only when the plugin does not validate.
[[nodiscard]] std::expected<void, webshell::ShellError> single_instance(webshell::Builder& builder, ShellOptions options);

} // namespace platform::single_instance
