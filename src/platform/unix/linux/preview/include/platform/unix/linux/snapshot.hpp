// The WebKitGTK half of a preview snapshot: a PNG of what the webview's viewport shows.
// Main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace platform::unix::linux::preview {

using SnapshotResult = std::expected<std::vector<std::uint8_t>, std::string>;

// Asks WebKit for a snapshot of the visible region, without selection highlighting or a
// transparent background; `done` runs once on this thread with the PNG bytes or the error
// text ("the snapshot is not an image surface", "Cairo error: ...", "IO error: ...", or
// WebKit's message). When WebKit drops the request `done` is destroyed without running.
void snapshot(WebKitWebView* view, std::function<void(SnapshotResult)> done);

} // namespace platform::unix::linux::preview
