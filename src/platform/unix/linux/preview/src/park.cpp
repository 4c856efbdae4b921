// Parking by moving.
#include "platform/unix/linux/preview.hpp"

namespace platform::unix::linux::preview {

// Passing false does not bring a parked page back; whoever shows it again must set its position.
std::expected<void, std::string> park(const webshell::Webview& webview, bool park) {
    if (!park) return {};
    auto moved = webview.set_position({park_x, park_y});
    if (!moved) return std::unexpected(moved.error().message);
    return {};
}

} // namespace platform::unix::linux::preview
