// Deep-link reception: the launch links and the links that arrive while the program runs
// go through DeepLinks, are logged, and are announced to the page with the application
// event "deep-link" (null payload); the page then takes them with `deep_link_take`.
#pragma once

#include "deep_link/deep_links.hpp"

#include "url/url.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace deep_link {

// The shell event that carries links arriving while the program runs: a JSON array of URL
// strings.
inline constexpr std::string_view k_new_url_event = "deep-link://new-url";
// The application event that tells the page a link waits.
inline constexpr std::string_view k_page_event = "deep-link";

// What reception needs of the application handle.
class Application {
public:
    virtual ~Application() = default;
    // Makes `links` the managed DeepLinks unless one is managed already; returns the
    // managed one.
    virtual std::shared_ptr<DeepLinks> manage(std::shared_ptr<DeepLinks> links) = 0;
    // The managed DeepLinks, or null.
    virtual std::shared_ptr<DeepLinks> deep_links() = 0;
    // Subscribes to a shell event for the life of the process; the handler gets the payload.
    virtual void listen(std::string_view event, std::function<void(std::string_view payload)> handler) = 0;
    // The URLs the program was launched with, none, or the deep-link service's error.
    [[nodiscard]] virtual std::expected<std::vector<url::Url>, std::string> launch_links() = 0;
    // Emits an application event to every window.
    [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view event,
                                                                const nlohmann::json& payload) = 0;
};

// Runs one link through DeepLinks::accept, logs the outcome and announces an accepted link.
void receive(Application& app, std::string_view link);

// The setup step's deep-link start: manages DeepLinks, subscribes to arriving links, then
// receives the launch links. Logs instead of failing.
void start(Application& app);

// The link-arrival handler: a JSON array of URL strings, else the event is ignored.
void on_new_url(Application& app, std::string_view payload);

// The shell's deep-link service: the launch link taken from the command line, and the
// hand-over of a second launch's command line, which raises "deep-link://new-url".
class LinkService {
public:
    explicit LinkService(std::vector<std::string> schemes);

    // The link of an argument vector: exactly one argument after the program path that
    // parses as a URL of a configured scheme.
    std::optional<url::Url> link_of(const std::vector<std::string>& argv) const;

    // Records the launch link of the program's own command line.
    void set_launch_args(const std::vector<std::string>& argv);
    // The recorded current links.
    std::vector<url::Url> current() const;

    // Subscribes to "deep-link://new-url"; the handler gets the JSON array text.
    void listen(std::function<void(std::string_view payload)> handler);
    // A second launch's argument vector: when it carries a link, records it as the current
    // link and raises the event with the one-element array. Safe from any thread.
    void hand_over(const std::vector<std::string>& argv);

private:
    std::vector<std::string> m_schemes;
    mutable std::mutex m_mutex;
    std::vector<url::Url> m_current;
    std::vector<std::function<void(std::string_view)>> m_listeners;
};

} // namespace deep_link
