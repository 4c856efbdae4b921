// The program's root-level start-up items: run and the window-event handler that ends
// the program with its main window.
#pragma once

#include "webshell/app.hpp"

namespace kestrafin {

// Takes the process from logging to the window loop; never returns.
[[noreturn]] void run();

// Ends the program when the window "main" is destroyed; ignores every other event.
void main_window_exit(webshell::Window& window, const webshell::WindowEvent& event);

} // namespace kestrafin
