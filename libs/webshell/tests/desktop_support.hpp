// What the window layer's GUI tests share: GTK on the test's display, one GtkApplication,
// the layer's event loop with recording sinks, and a main-loop pump with a deadline.
#pragma once

#include "webshell/desktop/window.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace desktop_test {

namespace wl = webshell::window;

// Runs the default main context until `done` holds or the deadline passes.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs whatever is ready for a while (idle callbacks included).
inline void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

// A session bus address where no bus listens: libdbus then fails at once instead of
// starting one.
inline constexpr const char* no_bus = "unix:path=/nonexistent/kf-no-session-bus";

struct Layer {
    GtkApplication* app = nullptr;
    std::shared_ptr<wl::EventLoop> loop;
    std::vector<std::pair<wl::WindowId, wl::WindowEvent>> events;
    std::vector<wl::DeviceEvent> devices;

    // False when there is no display to test on.
    bool start(wl::EventLoop::Options options = {}) {
        if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) return false;
        app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
        if (!g_application_register(G_APPLICATION(app), nullptr, nullptr)) return false;
        wl::EventSinks sinks;
        sinks.window_event = [this](wl::WindowId id, wl::WindowEvent e) -> std::expected<void, std::string> {
            events.emplace_back(id, std::move(e));
            return {};
        };
        sinks.device_event = [this](const wl::DeviceEvent& e) -> std::expected<void, std::string> {
            devices.push_back(e);
            return {};
        };
        loop = wl::EventLoop::build(app, std::move(sinks), options);
        return true;
    }

    template <class E>
    std::vector<std::pair<wl::WindowId, E>> events_of() const {
        std::vector<std::pair<wl::WindowId, E>> out;
        for (const auto& [id, e] : events)
            if (const auto* x = std::get_if<E>(&e)) out.emplace_back(id, *x);
        return out;
    }
};

#define KF_START_LAYER(layer, ...)                                            \
    do {                                                                      \
        if (!(layer).start(__VA_ARGS__)) GTEST_SKIP() << "no X display to test on"; \
    } while (0)

} // namespace desktop_test
