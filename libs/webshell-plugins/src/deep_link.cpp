// The "deep-link" plugin: the launch-link rule, the current links and the hand-over event.
#include "webshell_plugins/deep_link.hpp"

#include "webshell_plugins/process.hpp"

#include "core/log.hpp"
#include "url/url.hpp"

#include <algorithm>
#include <cctype>

namespace webshell::plugins::deep_link {

namespace {
constexpr std::string_view log_target = "webshell::deep_link";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char may hold for bytes above 0x7F.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
} // namespace

// Null settings, or a missing or null `desktop` or `schemes`, give an empty list and no error;
// link_of then accepts nothing. A value of the wrong type fails instead, so a mistyped setting
// stops the plugin's setup.
std::expected<std::vector<std::string>, std::string> read_schemes(const nlohmann::json& settings) {
    std::vector<std::string> out;
    if (settings.is_null()) return out;
    if (!settings.is_object()) return std::unexpected(std::string("deep-link settings: expected an object"));
    auto desktop = settings.find("desktop");
    if (desktop == settings.end() || desktop->is_null()) return out;
    if (!desktop->is_object()) return std::unexpected(std::string("deep-link settings: `desktop` must be an object"));
    auto schemes = desktop->find("schemes");
    if (schemes == desktop->end() || schemes->is_null()) return out;
    if (!schemes->is_array()) return std::unexpected(std::string("deep-link settings: `desktop.schemes` must be a list"));
    for (const auto& scheme : *schemes) {
        if (!scheme.is_string() || scheme.get_ref<const std::string&>().empty())
            return std::unexpected(std::string("deep-link settings: every scheme must be a non-empty text"));
        // Stored in lower case because link_of compares exactly with the parser's scheme, which is
        // always lower case.
        out.push_back(lower(scheme.get<std::string>()));
    }
    return out;
}

std::optional<std::string> link_of(const std::vector<std::string>& argv, const std::vector<std::string>& schemes) {
    if (argv.size() != 2) return std::nullopt;
    auto parsed = url::Url::parse(argv[1]);
    if (!parsed) return std::nullopt;
    if (std::find(schemes.begin(), schemes.end(), parsed->scheme()) == schemes.end()) return std::nullopt;
    return parsed->href();
}

Service::Service(std::vector<std::string> schemes, const std::vector<std::string>& launch_argv)
    : m_schemes(std::move(schemes)) {
    // Uses m_schemes because the parameter has been moved from by now. The launch link only
    // becomes current; no event is queued for it.
    if (auto link = deep_link::link_of(launch_argv, m_schemes)) m_current.push_back(std::move(*link));
}

std::optional<std::string> Service::link_of(const std::vector<std::string>& argv) const {
    return deep_link::link_of(argv, m_schemes);
}

std::optional<std::vector<std::string>> Service::current() const {
    std::lock_guard lock(m_mutex);
    if (m_current.empty()) return std::nullopt;
    return m_current;
}

void Service::hand_over(const std::vector<std::string>& argv) {
    auto link = link_of(argv);
    if (!link) return;
    // The handle is copied under the lock and used after it is released, so that code run by the
    // event can call current() without blocking on m_mutex.
    std::optional<AppHandle> app;
    {
        std::lock_guard lock(m_mutex);
        m_current = {*link};
        // Deciding between raising and queueing under the same lock that bind takes means a link
        // cannot slip in unseen between the two.
        if (m_app) app = m_app;
        else m_waiting.push_back(*link);
    }
    if (app) raise(*app, *link);
}

void Service::bind(const AppHandle& app) {
    std::vector<std::string> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_app = app;
        // The swap empties the queue, so a later bind does not raise the same links again.
        waiting.swap(m_waiting);
    }
    for (const auto& link : waiting) raise(app, link);
}

// A failed emit is only logged; the link stays readable through current().
void Service::raise(const AppHandle& app, const std::string& link) const {
    auto sent = app.emit(new_url_event, nlohmann::json::array({link}));
    if (!sent) core::log::warn(log_target, "raising a deep link failed", {{"error", sent.error()}});
}

std::expected<Plugin, ShellError> plugin(Options options) {
    auto given = options.service;
    PluginBuilder builder{std::string(plugin_name)};
    builder.setup([given](AppHandle& app, const nlohmann::json& settings) -> std::expected<void, std::string> {
        auto service = given;
        // Settings are read only when no service was given, so a given service keeps its own
        // schemes.
        if (!service) {
            auto schemes = read_schemes(settings);
            if (!schemes) return std::unexpected(schemes.error());
            service = std::make_shared<Service>(std::move(*schemes), process::current_arguments());
        }
        if (!app.manage(service)) return std::unexpected(std::string("the deep-link service is managed already"));
        service->bind(app);
        return {};
    });
    builder.sync_command("get_current", [](const AppHandle& app, const Invoke&) -> std::expected<nlohmann::json, std::string> {
        auto service = app.state<Service>();
        if (!service) return std::unexpected(std::string("the deep-link plugin was not set up"));
        auto links = service->current();
        // The nullptr becomes JSON null, which tells the caller that there is no link.
        if (!links) return nullptr;
        return nlohmann::json(*links);
    });
    return builder.build();
}

} // namespace webshell::plugins::deep_link
