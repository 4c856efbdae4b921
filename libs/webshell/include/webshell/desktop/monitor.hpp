// Monitors of a GDK display.
#pragma once

#include "webshell/desktop/window.hpp"

namespace webshell::monitor {
// The monitor at a point of the display, matched back to the display's list by geometry.
std::optional<window::MonitorHandle> from_point(GdkDisplay* display, double x, double y);
// The index of a monitor among the display's monitors, if it is one of them.
std::optional<int> index_of(GdkDisplay* display, GdkMonitor* monitor);
} // namespace webshell::monitor
