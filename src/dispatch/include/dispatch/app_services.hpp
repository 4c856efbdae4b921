// What command bodies reach of the application besides their arguments: application
// events towards windows and webviews by label (an interface the shell implements; tests
// use a fake), and the registry of managed states.
#pragma once

#include <core/state_registry.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrafin {

class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    // Emits an application event to every window and webview carrying `label` (none when
    // no such window exists). Fails only when the event could not be sent at all.
    // Payload keys reach the page in the order the caller built them.
    virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                     const nlohmann::ordered_json& payload) = 0;
    // Emits an application event to every page.
    virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

struct AppServices {
    std::shared_ptr<EventEmitter> events;
    // The process's managed states (one shared instance per type).
    std::shared_ptr<const core::StateRegistry> states;
};

} // namespace kestrafin
