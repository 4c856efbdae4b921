// TerminalManager: the managed table of open terminals; start-up creates it empty. No
// terminal can be opened in this build yet, so it stays empty.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

namespace terminal {

class TerminalManager {
public:
    // Closes every terminal that a page other than `page` opened (none can be open yet).
    asio::awaitable<void> release_other_pages(const std::string& page) {
        (void)page;
        co_return;
    }
};

} // namespace terminal
