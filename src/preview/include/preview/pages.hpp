// Preview pages: child webviews of the main window, one per chat session, found by a
// label made from the session id. At most two live at once: one docked in the page's
// pane, the others parked out of sight (moved, never hidden), where the browser agent and
// captures still reach them.
#pragma once

#include "preview/address.hpp"
#include "preview/preview_state.hpp"
#include "preview/rect.hpp"

#include "core/watch.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace preview {

inline constexpr std::size_t page_limit = 2;
inline constexpr std::string_view main_window = "main";
inline constexpr std::string_view closed_event = "preview-closed";
inline constexpr std::string_view url_event = "preview-url";
inline constexpr std::string_view no_main_window_text = "no main window";

// The scripts every page carries at the start of each main-frame document: the element
// picker's, then the browser agent's.
extern const std::string_view picker_script;
extern const std::string_view agent_script;

// "preview-" followed by the session id, every character other than an ASCII letter,
// digit or "-" replaced by one "_" (one per character, however many bytes it takes).
std::string label_for(std::string_view session_id);

// A live page, named by its label.
struct Page {
    std::string label;
    bool operator==(const Page&) const = default;
};

struct Ensured {
    Page page;
    bool created = false;
};

// Moves the session to the most recently used end of `order`. The caller holds the lock.
void mark_used(Views& views, std::string_view session_id);

// The session's live page. Main thread.
std::optional<Page> preview(const Shell& shell, std::string_view session_id);

// Finds the session's page or makes one that loads `address`: with `bounds` it is left
// visible at them (not docked); without, it is made for an agent, sized as the last dock
// (or the default rectangle) and parked. Making one first closes the least recently used
// pages that are not shown while two or more live. Fails with "no main window" or the
// shell's text.
[[nodiscard]] asio::awaitable<std::expected<Ensured, std::string>> ensure(PreviewState& state, std::string session_id,
                                                                         url::Url address, std::optional<Rect> bounds);

// Shows the page in the dock at `rect` on behalf of the dock `owner`, parking the page
// shown before it. Fails with the shell's text of placing or showing.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> dock(PreviewState& state, std::string session_id,
                                                                    Page page, Rect rect,
                                                                    std::optional<std::string> owner);

// Forgets the session's page and closes it when it exists; never fails. Main thread.
void close_webview(PreviewState& state, Shell& shell, std::string_view session_id);

// Parks the session's page if it is live (main thread); nothing when there is none.
std::expected<void, std::string> park_page(Shell& shell, std::string_view session_id);

enum class NewWindowAction : std::uint8_t { InPreview, InBrowser, Ignore };

// What a page's request for a new window on `address` turns into.
NewWindowAction new_window(const url::Url& address, const OwnOrigins& own);

// A subscription to the session's page-load counters, or none without a page.
std::optional<core::WatchReceiver<PageLoads>> loads(PreviewState& state, std::string_view session_id);

// Sends an event to the window "main"; a failure is ignored.
void emit(Shell& shell, std::string_view event, const nlohmann::ordered_json& payload);

} // namespace preview
