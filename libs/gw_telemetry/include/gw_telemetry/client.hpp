// The crash-report client: events are JSON objects in their wire form ("event_id",
// "timestamp", "level", "exception", ...), each POSTed alone to the endpoint. The endpoint
// is an https URL, or an http URL whose host is a loopback address. `capture` fills the
// event id, the time, the release, the environment and the platform, runs the event hook
// and queues what it returns; one sender thread drains a bounded queue (a full queue drops
// the event). Closing waits at most the given time for the queue to drain.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gw_telemetry {

using EventHook = std::function<std::optional<nlohmann::json>(nlohmann::json)>;

struct ClientOptions {
    std::string endpoint;
    std::string release;
    std::string environment;
    // Put into events that carry no "server_name"; empty puts nothing.
    std::string server_name;
    EventHook before_send;
    EventHook before_breadcrumb;
    // Events waiting to be sent at most; one more is dropped.
    std::size_t queue_capacity = 64;
    // Each POST's own limit.
    std::chrono::milliseconds request_timeout{10000};
};

// The endpoint with surrounding white space kept as given, when it is a usable one:
// "https://<host>[:port]/<path>", or "http://" with 127.0.0.0/8, "localhost" or "[::1]".
std::optional<std::string> parse_endpoint(std::string_view endpoint);

class Client {
public:
    // Starts the sender thread; the options' endpoint must have passed `parse_endpoint`.
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool enabled() const;
    // Fills the event, runs the hook and queues the result. Returns the event id, or an
    // empty text when the hook dropped it, the queue was full or the client is closed.
    std::string capture(nlohmann::json event);
    // Breadcrumbs pass the breadcrumb hook; whatever it keeps is held with the next events.
    void add_breadcrumb(nlohmann::json breadcrumb);
    // Waits until every queued event was sent or given up, at most `limit`; true when done.
    bool flush(std::chrono::milliseconds limit);
    // Flushes for at most `limit`, then stops the sender (a POST under way is abandoned).
    void close(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The process-wide client: bound by `init`, used by `capture_event`.
void bind_client(std::shared_ptr<Client> client);
std::shared_ptr<Client> bound_client();
// Captures through the bound client; an empty text when none is bound.
std::string capture_event(nlohmann::json event);

} // namespace gw_telemetry
