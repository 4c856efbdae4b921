// The element picker's shell plugin "preview-pick": its one command "picked" receives the
// element the user chose in a preview page (or null for a cancelled pick), takes the
// page's snapshot, cuts the element out and sends the event "preview-pick" to the main
// page. Only the page whose session `PreviewState::picking` names is heard.
#pragma once

#include "preview/image.hpp"
#include "preview/preview_state.hpp"
#include "preview/rect.hpp"

#include "webshell/plugin.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace preview {

inline constexpr std::string_view picker_plugin_name = "preview-pick";
inline constexpr std::string_view pick_event = "preview-pick";
inline constexpr double pick_margin = 16;
inline constexpr std::size_t pick_text_limit = 500;
// What the page runs to switch the picker on and off.
inline constexpr std::string_view picker_start = "window.__kestrafinPicker && window.__kestrafinPicker.start()";
inline constexpr std::string_view picker_stop = "window.__kestrafinPicker && window.__kestrafinPicker.stop()";

// The page's inner size in CSS pixels.
struct Viewport {
    double width = 0;
    double height = 0;
};

// What the picker script reports of the chosen element.
struct Pick {
    std::string selector;
    std::string tag;
    std::string text;
    Rect rect;
    Viewport viewport;
};

[[nodiscard]] core::json::Result<Viewport> read_json(const core::json::Value& value, core::json::Tag<Viewport>);
// "selector", "rect" and "viewport" required; "tag" and "text" default to ""; other keys
// ignored.
[[nodiscard]] core::json::Result<Pick> read_json(const core::json::Value& value, core::json::Tag<Pick>);

// The first `limit` Unicode scalar values of UTF-8 text.
[[nodiscard]] std::string first_scalars(std::string_view text, std::size_t limit);

// The body of "picked" for the page labelled `caller`: nothing when `picking` does not
// name that page's session (else it is emptied); the event otherwise, after the snapshot
// and the image steps for a pick.
asio::awaitable<void> picked(std::shared_ptr<PreviewState> state, std::string caller, std::optional<Pick> pick);

// The plugin; fails with "valid plugin" when the shell refuses to build it.
[[nodiscard]] std::expected<webshell::Plugin, webshell::ShellError> picker_plugin();

} // namespace preview
