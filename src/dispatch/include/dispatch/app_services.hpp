// What command bodies reach of the application besides their arguments: application
// events towards windows and webviews by label, and the managed states. The shell side
// implements both interfaces; tests use small fakes.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

namespace kestrafin {

class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    // Emits an application event to every window and webview carrying `label` (none when
    // no such window exists). Fails only when the event could not be sent at all.
    virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                     const nlohmann::json& payload) = 0;
    // Emits an application event to every page.
    virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// The registry of managed states, keyed by type: one shared instance per type for the
// life of the process.
class ManagedStates {
public:
    virtual ~ManagedStates() = default;
    // The instance managed under `type`, or null when none is.
    virtual std::shared_ptr<void> find(std::type_index type) const = 0;
};

struct AppServices {
    std::shared_ptr<EventEmitter> events;
    std::shared_ptr<const ManagedStates> states;
};

} // namespace kestrafin
