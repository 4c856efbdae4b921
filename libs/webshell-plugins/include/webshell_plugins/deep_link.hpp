// The shell's deep-link plugin "deep-link": the program's launch link and the links that
// reach it while it runs. A command line carries a link only when it holds exactly one
// argument after the program path and that argument parses as a URL of a configured
// scheme. A link handed over while running (a second launch) becomes the current link and
// is raised as the event "deep-link://new-url", whose payload is a JSON array of URL
// strings. Command: `get_current` (the current links, or null).
#pragma once

#include "webshell/plugin.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webshell::plugins::deep_link {

inline constexpr std::string_view plugin_name = "deep-link";
inline constexpr std::string_view new_url_event = "deep-link://new-url";

// The desktop schemes of the plugin's settings ({"desktop": {"schemes": [...]}}, scheme
// names compared in lower case). Fails with a text naming the bad key.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_schemes(const nlohmann::json& settings);

// The link of an argument vector (see the file comment), serialised; none otherwise.
std::optional<std::string> link_of(const std::vector<std::string>& argv, const std::vector<std::string>& schemes);

// The deep-link service, as managed state. Safe from any thread.
class Service {
public:
    // `launch_argv`: the program's own command line, program path first.
    Service(std::vector<std::string> schemes, const std::vector<std::string>& launch_argv);

    const std::vector<std::string>& schemes() const { return m_schemes; }
    std::optional<std::string> link_of(const std::vector<std::string>& argv) const;

    // The current links: the launch link, or the link handed over last; none without one.
    std::optional<std::vector<std::string>> current() const;

    // A second launch's argument vector: when it carries a link, makes it the current
    // link and raises "deep-link://new-url" with the one-element array. Before the
    // application is bound the event waits and is raised when it is.
    void hand_over(const std::vector<std::string>& argv);

    // Raises waiting events through the application from now on.
    void bind(const AppHandle& app);

private:
    void raise(const AppHandle& app, const std::string& link) const;

    std::vector<std::string> m_schemes;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_current;
    std::optional<AppHandle> m_app;
    std::vector<std::string> m_waiting;
};

struct Options {
    // The service to manage; none: one from the settings' schemes and this process's
    // command line.
    std::shared_ptr<Service> service;
};

[[nodiscard]] std::expected<Plugin, ShellError> plugin(Options options = {});

} // namespace webshell::plugins::deep_link
