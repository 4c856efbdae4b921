// The desktop requests of device code: the clipboard, screen captures, opening URLs and
// files, launching declared apps, the open-file dialog and image attachments for the chat.
// The broker has checked the request's device permission; each request then reads its
// params, makes its own checks, waits for an unlocked screen (all but "device.attach") and
// only then touches the desktop. The tools and the dialog have no time limit of their own:
// a request the channel abandons kills its tool or closes its dialog.
#pragma once

#include "platform/device_host/peer.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace device_host {

inline constexpr std::size_t CLIPBOARD_MAX_BYTES = 1'048'576;
inline constexpr std::size_t PICK_TITLE_MAX_CHARS = 120;
inline constexpr std::size_t PICK_EXTENSION_MAX_BYTES = 16;
inline constexpr std::size_t PICK_MAX_EXTENSIONS = 32;
inline constexpr std::size_t ATTACH_PREVIEW_MAX_BYTES = 4'194'304;
inline constexpr std::size_t ATTACH_OPERATION_ID_MAX_BYTES = 200;
inline constexpr std::size_t TRANSFER_ID_MAX_CHARS = 64;
inline constexpr std::string_view CAPTURE_HINT = "install grim (Wayland) or gnome-screenshot / ImageMagick (X11)";

namespace desktop {

// Serves one of the "device.*" methods whose permission the broker checked.
asio::awaitable<host::Answer> serve(std::shared_ptr<DevicePeer> peer, Invocation invocation, std::string method,
                                    Json params);

} // namespace desktop

// What the open-file dialog shows: its title (none: the dialog's own), one file or
// several, and the extensions of its one filter "Files" (none: no filter).
struct PickRequest {
    std::optional<std::string> title;
    bool multiple = false;
    std::vector<std::string> extensions;
};

// Shows the desktop's open-file dialog on the main thread and waits for the user: the
// chosen paths in the dialog's order, nothing for a cancel. Abandoning the wait closes the
// dialog.
asio::awaitable<std::expected<std::vector<std::filesystem::path>, PluginCallError>> pick_files(const PeerSources& sources,
                                                                                                PickRequest request);

// The dialog's settings from the params: the title cut to 120 characters, the extensions
// without leading dots, lower-cased, only those of 1 to 16 ASCII letters and digits, the
// first 32 of them.
PickRequest pick_request(std::optional<std::string> title, std::optional<bool> multiple,
                         const std::optional<std::vector<std::string>>& extensions);

// The number a "display" text names: none when absent; decimal digits with an optional
// leading "+" that fit 32 bits; otherwise InvalidArgument "display is a display number
// (1 = main)".
[[nodiscard]] std::expected<std::optional<std::uint32_t>, PluginCallError> broker_display_label(
    const std::optional<std::string>& display);

// Width and height of a PNG header: the big-endian 32-bit numbers at offsets 16 and 20,
// when there are at least 24 bytes.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> broker_be_pair(std::string_view bytes);

// "data:<media type>;base64,<bytes in standard Base64 with padding>"
[[nodiscard]] std::string data_url(std::string_view bytes, std::string_view media_type);

// "t-" and the first 64 ASCII letters, digits and "-" of the operation id.
[[nodiscard]] std::string transfer_id(std::string_view operation_id);

// PermissionDenied "<id> is not an app this plugin declares (`apps`)"
[[nodiscard]] PluginCallError undeclared_app_error(std::string_view app);
// Unsupported "<id> has no name for this OS"
[[nodiscard]] PluginCallError no_os_app_name_error(std::string_view app);

namespace linux::device {

// The clipboard's text: `wl-paste --no-newline`, then `xclip -o -selection clipboard`;
// none when the first tool that succeeds prints nothing. Invalid UTF-8 becomes U+FFFD.
asio::awaitable<std::expected<std::optional<std::string>, PluginCallError>> clipboard_read();
// Puts the text on the clipboard: `wl-copy`, then `xclip -selection clipboard`, the text on
// standard input. Only the tool's own exit is awaited: what it leaves behind to serve the
// selection gets no pipe but standard input.
asio::awaitable<std::expected<void, PluginCallError>> clipboard_write(std::string text);
// Captures the whole screen into `target`: `grim`, `gnome-screenshot -f`, `import -window
// root`; a tool succeeded when it exited 0 and left a regular file there.
asio::awaitable<std::expected<void, PluginCallError>> capture_screen(std::filesystem::path target);
// `gtk-launch <name> [argument]` with the host's streams; its exit is awaited.
asio::awaitable<std::expected<void, PluginCallError>> launch_app(std::string name, std::optional<std::string> argument);

} // namespace linux::device

} // namespace device_host
