// PreviewState: the managed state of the preview pages, one per process, created empty at
// start-up. Two locks that are never held together, never across a webview operation, an
// event or a wait: `picking` (the session whose page runs the element picker) and `views`
// (the table of live pages). It also carries the seam to the webview shell, filled once
// the application is set up.
#pragma once

#include "preview/rect.hpp"

#include "core/watch.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace preview {

class Shell;

// The load counters of a preview page: main-frame loads that began and that completed.
struct PageLoads {
    std::uint64_t started = 0;
    std::uint64_t finished = 0;
    bool operator==(const PageLoads&) const = default;
};

// The sending side of a page's load channel, shared by the page's load handler and the
// `loads` table; the channel closes once both are gone.
using PageLoadsSender = std::shared_ptr<core::WatchSender<PageLoads>>;

// The table of live pages.
struct Views {
    // The rectangle of the most recent dock (or of preview_set_bounds for the shown page).
    std::optional<Rect> bounds;
    // Every session with a live page, least recently used first; no duplicates.
    std::vector<std::string> order;
    // The session whose page is docked now, and the dock id of the dock that docked it.
    std::optional<std::string> shown;
    std::optional<std::string> owner;
    std::map<std::string, PageLoadsSender> loads;
};

class PreviewState {
public:
    PreviewState() = default;
    // With a shell already in place (tests).
    explicit PreviewState(std::shared_ptr<Shell> shell) : m_shell(std::move(shell)) {}

    std::mutex picking_mutex;
    std::optional<std::string> picking;

    std::mutex views_mutex;
    Views views;

    // The webview shell, or null before the application is set up. Safe from any thread.
    std::shared_ptr<Shell> shell() const { return m_shell.load(); }
    void set_shell(std::shared_ptr<Shell> shell) { m_shell.store(std::move(shell)); }

private:
    std::atomic<std::shared_ptr<Shell>> m_shell;
};

} // namespace preview
