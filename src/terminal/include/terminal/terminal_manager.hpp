// TerminalManager: the managed table of open terminals; start-up creates it empty. No
// terminal can be opened in this build yet, so it stays empty.
#pragma once

namespace terminal {

class TerminalManager {};

} // namespace terminal
