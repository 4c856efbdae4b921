// What the request dispatcher and the window handlers share (GTK main thread).
#pragma once

#include "webshell/desktop/device.hpp"
#include "webshell/desktop/taskbar.hpp"
#include "webshell/desktop/window.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace webshell::window {

struct LoopShared : std::enable_shared_from_this<LoopShared> {
    GtkApplication* app = nullptr;
    EventSinks sinks;
    RequestSender sender;
    taskbar::TaskbarIndicator taskbar;
    bool raw_keys_started = false;
    bool raw_keys_receiving = false;
    bool keep_receiving_devices = true;
};

inline constexpr const char* log_target = "webshell::desktop";

// Sends a window event, logging a failure as "<prefix><error>".
void send_event(LoopShared& loop, WindowId id, WindowEvent event, std::string_view failure_prefix);

// The request dispatcher's effect of one request on a GTK window (GTK main thread).
void apply_request(LoopShared& loop, GtkWindow* window, WindowRequest&& request);
// The effect of a request to the reserved id.
void apply_reserved(LoopShared& loop, WindowRequest&& request);

} // namespace webshell::window
