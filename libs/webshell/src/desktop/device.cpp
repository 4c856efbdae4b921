// The raw-key device thread: XInput2 raw key events of the whole X11 display through an
// Xlib connection of its own, with Xlib and libXi loaded at run time. The events are never
// logged: they carry every keystroke.
#include "webshell/desktop/device.hpp"

#include "webshell/desktop/keycode.hpp"

#include "core/log.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <dlfcn.h>

#include <thread>

namespace webshell::device {

namespace {

constexpr const char* log_target = "webshell::desktop";

struct Xlib {
    Display* (*XOpenDisplay)(const char*) = nullptr;
    Window (*XDefaultRootWindow)(Display*) = nullptr;
    int (*XNextEvent)(Display*, XEvent*) = nullptr;
    Bool (*XFilterEvent)(XEvent*, Window) = nullptr;
    Bool (*XGetEventData)(Display*, XGenericEventCookie*) = nullptr;
    void (*XFreeEventData)(Display*, XGenericEventCookie*) = nullptr;
    int (*XISelectEvents)(Display*, Window, XIEventMask*, int) = nullptr;
};

void* open_first(const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    return nullptr;
}

template <class F>
bool bind(void* handle, const char* name, F& out) {
    void* symbol = dlsym(handle, name);
    if (!symbol) return false;
    out = reinterpret_cast<F>(symbol);
    return true;
}

void run(DeviceChannel::Sender sender, std::vector<std::string> x11_names, std::vector<std::string> xi_names) {
    void* x11 = open_first(x11_names);
    if (!x11) return;
    void* xi = open_first(xi_names);
    if (!xi) return;
    Xlib x;
    if (!bind(x11, "XOpenDisplay", x.XOpenDisplay) || !bind(x11, "XDefaultRootWindow", x.XDefaultRootWindow) ||
        !bind(x11, "XNextEvent", x.XNextEvent) || !bind(x11, "XFilterEvent", x.XFilterEvent) ||
        !bind(x11, "XGetEventData", x.XGetEventData) || !bind(x11, "XFreeEventData", x.XFreeEventData) ||
        !bind(xi, "XISelectEvents", x.XISelectEvents))
        return;
    Display* display = x.XOpenDisplay(nullptr);
    if (!display) return;

    const Window root = x.XDefaultRootWindow(display);
    unsigned char mask_bytes[4] = {0, 0, 0, 0};
    XISetMask(mask_bytes, XI_RawKeyPress);
    XISetMask(mask_bytes, XI_RawKeyRelease);  // together 0x6000
    XIEventMask mask{XIAllMasterDevices, sizeof(mask_bytes), mask_bytes};
    x.XISelectEvents(display, root, &mask, 1);

    for (;;) {
        XEvent event;
        x.XNextEvent(display, &event);
        if (x.XFilterEvent(&event, event.xany.window)) continue;  // consumed by the input method
        if (event.type != GenericEvent) continue;
        XGenericEventCookie* cookie = &event.xcookie;
        if (!x.XGetEventData(display, cookie)) continue;
        std::optional<window::DeviceEvent> out;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            window::RawKeyEvent key;
            key.physical_key = keycode::keycode_from_scancode(static_cast<std::uint32_t>(raw->detail));
            key.state = cookie->evtype == XI_RawKeyPress ? keyboard::ElementState::pressed : keyboard::ElementState::released;
            out = window::DeviceEvent{key};
        }
        x.XFreeEventData(display, cookie);
        if (!out) continue;
        if (auto sent = sender.send(*out); !sent) {
            core::log::info(log_target, "Failed to send device event " + sent.error() +
                                            " since receiver is closed. Closing x11 thread along with it");
            return;
        }
    }
}

} // namespace

void spawn(DeviceChannel::Sender sender, std::vector<std::string> x11_names, std::vector<std::string> xi_names) {
    std::thread(run, std::move(sender), std::move(x11_names), std::move(xi_names)).detach();
}

} // namespace webshell::device
