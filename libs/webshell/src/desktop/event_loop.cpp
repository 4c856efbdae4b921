// The layer's event loop: built once on the GTK main thread with the request dispatcher,
// then the raw-key device thread (X11 only), then the colour-scheme follower.
#include "loop_shared.hpp"

#include "webshell/desktop/portal.hpp"

#include "core/log.hpp"

#include <gdk/gdkx.h>

namespace webshell::window {

std::shared_ptr<EventLoop> EventLoop::build(GtkApplication* app, EventSinks sinks, Options options) {
    auto loop = std::make_shared<EventLoop>();
    auto shared = std::make_shared<LoopShared>();
    loop->m_shared = shared;
    shared->app = app;
    shared->sinks = std::move(sinks);

    // The dispatcher: takes the requests in order and carries each out.
    auto [sender, receiver] = RequestChannel::create();
    shared->sender = sender;
    std::weak_ptr<LoopShared> weak = shared;
    std::move(receiver).attach(nullptr, G_PRIORITY_DEFAULT, [weak](std::pair<WindowId, WindowRequest>&& item) {
        auto loop = weak.lock();
        if (!loop) return false;
        auto& [id, request] = item;
        if (GtkWindow* window = gtk_application_get_window_by_id(loop->app, id)) {
            apply_request(*loop, window, std::move(request));
        } else if (id == reserved_id) {
            apply_reserved(*loop, std::move(request));
        }
        // Otherwise the window is gone: the request is dropped.
        return true;
    });

    // Raw key device events, on an X11 display only.
    if (options.raw_keys && GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        auto [device_sender, device_receiver] = device::DeviceChannel::create();
        std::move(device_receiver).attach(nullptr, G_PRIORITY_DEFAULT, [weak](window::DeviceEvent&& e) {
            auto loop = weak.lock();
            if (!loop) return false;
            if (loop->sinks.device_event)
                if (auto sent = loop->sinks.device_event(e); !sent)
                    core::log::warn(log_target, "Fail to send device event to event channel: " + sent.error());
            return loop->keep_receiving_devices;
        }, [weak] {
            if (auto loop = weak.lock()) loop->raw_keys_receiving = false;
        });
        device::spawn(std::move(device_sender), options.x11_names, options.xi_names);
        shared->raw_keys_started = true;
        shared->raw_keys_receiving = true;
    }

    // The desktop's colour scheme, followed for the whole run.
    if (options.follow_theme)
        if (auto following = portal::receive_theme_changed(shared->sender); !following)
            core::log::debug(log_target, "Unable to receive theme changed events: " + following.error().text());
    return loop;
}

GtkApplication* EventLoop::application() const { return m_shared->app; }
RequestSender EventLoop::sender() const { return m_shared->sender; }
bool EventLoop::raw_keys_started() const { return m_shared->raw_keys_started; }
bool EventLoop::raw_keys_receiving() const { return m_shared->raw_keys_receiving; }

} // namespace webshell::window
