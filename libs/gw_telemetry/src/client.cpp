// The crash-report client: event filling, the bounded queue and its one sender thread.
#include "gw_telemetry/client.hpp"
#include "internal.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace gw_telemetry {

namespace {

// Turns events into JSON texts and sends them one at a time over HTTP from a background thread.
// Capturing threads fill in the event, let the hook change or drop it and append the text to a
// bounded queue; the sender takes texts from the front and posts them with libcurl. One mutex
// guards the queue, the breadcrumbs and the two state flags, and one condition variable wakes both
// the sender and the threads waiting in a flush. Closing waits up to a limit, clears the queue,
// aborts a transfer under way and joins the thread.
constexpr std::size_t k_breadcrumb_limit = 100;

bool loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string now_rfc3339() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm utc{};
    gmtime_r(&ts.tv_sec, &utc);
    std::array<char, 40> buffer{};
    std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%S", &utc);
    std::array<char, 32> fraction{};
    std::snprintf(fraction.data(), fraction.size(), ".%03ldZ", ts.tv_nsec / 1000000);
    return std::string(buffer.data(), n) + fraction.data();
}

// Reports the whole chunk as taken, since a smaller count would make libcurl fail the transfer.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

} // namespace

// Checks the parts of the URL but returns the text unchanged. For "[::1]:8080" the host becomes
// "[::1]" and authority shrinks to ":8080", whose port must have one to five digits and be at most
// 65535. White space or a control byte anywhere refuses the endpoint.
std::optional<std::string> parse_endpoint(std::string_view endpoint) {
    std::string_view rest;
    bool https = false;
    if (endpoint.starts_with("https://")) {
        https = true;
        rest = endpoint.substr(8);
    } else if (endpoint.starts_with("http://")) {
        rest = endpoint.substr(7);
    } else {
        return std::nullopt;
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    for (char c : endpoint) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    }
    std::string_view host = authority;
    if (host.starts_with("[")) {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view after = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!after.empty() && !after.starts_with(":")) return std::nullopt;
        authority = after;
    } else {
        std::size_t colon = host.find(':');
        authority = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    if (!authority.empty()) {
        std::string_view port = authority.substr(1);
        if (port.empty() || port.size() > 5) return std::nullopt;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        if (std::stoi(std::string(port)) > 65535) return std::nullopt;
    }
    if (!https && !loopback_host(host)) return std::nullopt;
    return std::string(endpoint);
}

struct Client::State {
    ClientOptions options;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::vector<nlohmann::json> breadcrumbs;
    bool in_flight = false;
    bool closing = false;
    std::atomic<bool> abandon{false};
    std::thread sender;

    static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        // A non-zero result makes libcurl abort the transfer, which is how close ends a POST under
        // way.
        return static_cast<State*>(self)->abandon.load() ? 1 : 0;
    }

    void post(const std::string& body) {
        CURL* curl = curl_easy_init();
        if (!curl) return;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, options.endpoint.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer without copying the data, so body has to outlive the
        // transfer.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
        // The progress callback is called only while progress reporting is switched on.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &State::progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        (void)curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return closing || !queue.empty(); });
            // Looked at before the queue, so texts still waiting are not sent once closing is set.
            if (closing) return;
            std::string body = std::move(queue.front());
            queue.pop_front();
            // Set under the same lock as the pop, so a flush cannot see an empty queue and take
            // this unsent text for done.
            in_flight = true;
            lock.unlock();
            post(body);
            lock.lock();
            in_flight = false;
            changed.notify_all();
        }
    }
};

Client::Client(ClientOptions options) : m_state(std::make_shared<State>()) {
    static std::once_flag global;
    std::call_once(global, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (sodium_init() < 0) std::abort();
    });
    // The options are in place before the thread starts and are not changed later, so both sides
    // read them without the lock.
    m_state->options = std::move(options);
    // The thread holds a bare pointer; it stays valid because the destructor closes, and so joins,
    // before the client lets go of the state.
    m_state->sender = std::thread([state = m_state.get()] { state->run(); });
}

Client::~Client() { close(std::chrono::milliseconds(0)); }

bool Client::enabled() const { return parse_endpoint(m_state->options.endpoint).has_value(); }

std::string Client::capture(nlohmann::json event) {
    if (!event.is_object()) event = nlohmann::json::object();
    const ClientOptions& o = m_state->options;
    std::string id = random_hex(16);
    event["event_id"] = id;
    if (!event.contains("timestamp")) event["timestamp"] = now_rfc3339();
    if (!event.contains("level")) event["level"] = "error";
    if (!event.contains("platform")) event["platform"] = "native";
    if (!o.release.empty()) event["release"] = o.release;
    if (!o.environment.empty()) event["environment"] = o.environment;
    if (!o.server_name.empty() && !event.contains("server_name")) event["server_name"] = o.server_name;
    {
        std::lock_guard lock(m_state->mutex);
        // Copied, not taken out: the same breadcrumbs go along with later events too.
        if (!m_state->breadcrumbs.empty()) event["breadcrumbs"] = {{"values", m_state->breadcrumbs}};
    }
    if (o.before_send) {
        // Runs without the lock, so a slow hook holds up neither the sender nor other captures.
        std::optional<nlohmann::json> kept = o.before_send(std::move(event));
        if (!kept) return {};
        event = std::move(*kept);
    }
    // Invalid UTF-8 inside strings becomes U+FFFD here; the default handling would throw.
    std::string body = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(m_state->mutex);
    if (m_state->closing || m_state->queue.size() >= o.queue_capacity) return {};
    m_state->queue.push_back(std::move(body));
    // The sender and flushes wait on the same condition variable, so waking just one thread could
    // reach the wrong one.
    m_state->changed.notify_all();
    return id;
}

void Client::add_breadcrumb(nlohmann::json breadcrumb) {
    const ClientOptions& o = m_state->options;
    if (o.before_breadcrumb) {
        std::optional<nlohmann::json> kept = o.before_breadcrumb(std::move(breadcrumb));
        if (!kept) return;
        breadcrumb = std::move(*kept);
    }
    std::lock_guard lock(m_state->mutex);
    // Breadcrumbs are added one at a time, so the list never passes 100; the oldest makes room.
    if (m_state->breadcrumbs.size() == k_breadcrumb_limit) m_state->breadcrumbs.erase(m_state->breadcrumbs.begin());
    m_state->breadcrumbs.push_back(std::move(breadcrumb));
}

// A client that is closing also counts as done, so a flush does not wait out its limit then.
bool Client::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] {
        return m_state->closing || (m_state->queue.empty() && !m_state->in_flight);
    });
}

void Client::close(std::chrono::milliseconds limit) {
    // A second close, such as the destructor's after an explicit one, finds the thread already
    // joined and returns.
    if (!m_state->sender.joinable()) return;
    (void)flush(limit);
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closing = true;
        m_state->queue.clear();
    }
    m_state->abandon = true;
    m_state->changed.notify_all();
    m_state->sender.join();
}

namespace {
std::mutex g_bound_mutex;
std::shared_ptr<Client> g_bound;
} // namespace

void bind_client(std::shared_ptr<Client> client) {
    std::lock_guard lock(g_bound_mutex);
    g_bound = std::move(client);
}

std::shared_ptr<Client> bound_client() {
    std::lock_guard lock(g_bound_mutex);
    // Hands out an owning copy, so a client stays alive through a capture even if another is bound
    // meanwhile.
    return g_bound;
}

std::string capture_event(nlohmann::json event) {
    std::shared_ptr<Client> client = bound_client();
    return client ? client->capture(std::move(event)) : std::string{};
}

} // namespace gw_telemetry
