// Deep-link reception (start, receive, the link-arrival handler) and the shell's deep-link
// service that takes the launch link and a second launch's link.
#include "deep_link/reception.hpp"

#include "core/json_read.hpp"
#include "core/log.hpp"

#include <algorithm>

namespace deep_link {
namespace {
// Links come in at launch through start and later through on_new_url, and both end in receive,
// which leaves the decision to DeepLinks::accept. LinkService works on the process side: it picks
// a link out of an argument list, keeps it as the current one and passes later ones to its
// listeners as a JSON array of strings, the form on_new_url reads. Both routes give receive the
// parsed href, so the same link has the same text for the duplicate check.
constexpr std::string_view k_target = "deep_link";
} // namespace

void receive(Application& app, std::string_view link) {
    auto links = app.deep_links();
    if (!links) return;  // start manages it before anything can arrive
    auto outcome = links->accept(link, links->clock().monotonic_now());
    if (outcome) {
        // The log line carries the two ids and leaves out the link's path and query.
        core::log::info(k_target, "deep link received", {{"plugin", outcome->plugin_id}, {"link", outcome->id}});
        (void)app.emit(k_page_event, nullptr);
        return;
    }
    const Refusal& refusal = outcome.error();
    switch (refusal.kind) {
        case Refusal::Kind::host_owned:
            core::log::info(k_target, "deep link for the app itself; not a plugin's", {{"host", refusal.text}});
            break;
        // Duplicates are dropped without a log line.
        case Refusal::Kind::duplicate: break;
        case Refusal::Kind::invalid:
        case Refusal::Kind::rate_limited:
            core::log::warn(k_target, "deep link refused", {{"e", refusal.debug_form()}});
            break;
    }
}

// A payload counts as a whole: one element that is not a string or does not parse drops them all.
// That is why the links are collected first and received in a second loop.
void on_new_url(Application& app, std::string_view payload) {
    auto value = core::json::parse(payload);
    if (!value || !value->is_array()) return;
    std::vector<std::string> links;
    for (auto& element : *value) {
        if (!element.is_string()) return;
        auto parsed = url::Url::parse(element.get<std::string>());
        if (!parsed) return;
        links.push_back(parsed->href());
    }
    for (auto& link : links) receive(app, link);
}

void start(Application& app) {
    // This must precede the subscription, because receive drops a link when no DeepLinks is
    // managed. The handler below holds app by reference, so app must outlive it.
    app.manage(std::make_shared<DeepLinks>());
    // Subscribing first means a link that arrives during start-up is not missed.
    app.listen(k_new_url_event, [&app](std::string_view payload) { on_new_url(app, payload); });
    auto launch = app.launch_links();
    if (!launch) {
        // Only the launch links are lost here; the subscription above stays in place.
        core::log::warn(k_target, "reading the launch deep link failed", {{"error", launch.error()}});
        return;
    }
    for (auto& link : *launch) receive(app, link.href());
}

LinkService::LinkService(std::vector<std::string> schemes) : m_schemes(std::move(schemes)) {}

// Takes exactly two arguments, the program and one URL with a listed scheme; an extra argument
// means no link.
std::optional<url::Url> LinkService::link_of(const std::vector<std::string>& argv) const {
    if (argv.size() != 2) return std::nullopt;
    auto parsed = url::Url::parse(argv[1]);
    if (!parsed) return std::nullopt;
    if (std::find(m_schemes.begin(), m_schemes.end(), parsed->scheme()) == m_schemes.end()) return std::nullopt;
    return std::move(*parsed);
}

void LinkService::set_launch_args(const std::vector<std::string>& argv) {
    auto link = link_of(argv);
    std::lock_guard lock(m_mutex);
    // Cleared even when there is no link, so an older one does not linger.
    m_current.clear();
    if (link) m_current.push_back(std::move(*link));
}

std::vector<url::Url> LinkService::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

void LinkService::listen(std::function<void(std::string_view payload)> handler) {
    std::lock_guard lock(m_mutex);
    m_listeners.push_back(std::move(handler));
}

void LinkService::hand_over(const std::vector<std::string>& argv) {
    auto link = link_of(argv);
    // Without a link the current one stays, unlike in set_launch_args.
    if (!link) return;
    std::vector<std::function<void(std::string_view)>> listeners;
    {
        std::lock_guard lock(m_mutex);
        m_current = {*link};
        // The listeners are copied under the lock and called after it is released, so one of them
        // can call current or listen without deadlock.
        listeners = m_listeners;
    }
    std::string payload = nlohmann::json::array({link->href()}).dump();
    for (auto& listener : listeners) listener(payload);
}

} // namespace deep_link
