// Raw key device events on X11: a thread with its own Xlib connection that listens for
// XInput2 raw key presses and releases on the root window and hands each to the GTK main
// thread. The events carry every keystroke of the display: they go to native listeners
// only and are never logged.
#pragma once

#include "webshell/desktop/window.hpp"

#include <string>
#include <vector>

namespace webshell::device {

using DeviceChannel = desktop::MainChannel<window::DeviceEvent>;

// Starts the detached thread; returns at once. The library names are tried in order
// (the first that loads is used). Call only when the GDK display is an X11 display.
void spawn(DeviceChannel::Sender sender, std::vector<std::string> x11_names, std::vector<std::string> xi_names);

} // namespace webshell::device
