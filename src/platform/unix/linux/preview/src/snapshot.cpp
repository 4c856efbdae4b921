// webkit_web_view_get_snapshot and cairo's PNG writer. The completion callback runs on
// the thread-default main context of the requesting thread, which is the main loop's.
#include "platform/unix/linux/snapshot.hpp"

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace platform::unix::linux::preview {

namespace {

// Allocated by snapshot() and passed through WebKit as a raw pointer; snapshot_taken takes
// ownership back and frees it.
struct Request {
    std::function<void(SnapshotResult)> done;
    GThread* thread = nullptr;  // the requesting thread; the callback comes back on it
};

// Called by cairo once per chunk of PNG data. An exception must not pass through cairo's C frames,
// so running out of memory is reported as a write error.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(closure);
    try {
        bytes->insert(bytes->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
}

SnapshotResult png_of(cairo_surface_t* surface) {
    if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE)
        return std::unexpected(std::string("the snapshot is not an image surface"));
    // A surface in an error state is a failed snapshot, not something to draw from.
    if (const cairo_status_t status = cairo_surface_status(surface); status != CAIRO_STATUS_SUCCESS)
        return std::unexpected("Cairo error: " + std::string(cairo_status_to_string(status)));
    std::vector<std::uint8_t> bytes;
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &bytes);
    // The status append_png returns on failure, so running out of memory there surfaces as "IO
    // error: ..." and not as a cairo one.
    if (status == CAIRO_STATUS_WRITE_ERROR)
        return std::unexpected("IO error: " + std::string(cairo_status_to_string(status)));
    if (status != CAIRO_STATUS_SUCCESS)
        return std::unexpected("Cairo error: " + std::string(cairo_status_to_string(status)));
    return bytes;
}

void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // Remains the result when WebKit gives back neither a surface nor an error.
    SnapshotResult out = std::unexpected(std::string("the snapshot was dropped"));
    if (error) {
        out = std::unexpected(std::string(error->message ? error->message : "snapshot failed"));
        g_error_free(error);
    } else if (surface) {
        out = png_of(surface);
    }
    // The finish call hands over a reference of its own; by now png_of has copied the pixels into
    // PNG bytes.
    if (surface) cairo_surface_destroy(surface);
    request->done(std::move(out));
}

} // namespace

void snapshot(WebKitWebView* view, std::function<void(SnapshotResult)> done) {
    // Keeps the view alive until this function is through with it.
    g_object_ref(view);
    GMainContext* context = g_main_context_ref_thread_default();
    // Acquires the context only when this thread does not own it yet, and only that acquisition is
    // released below. Called from inside the running main loop, the thread is already the owner,
    // so acquired is false and the loop's ownership is left alone.
    const bool acquired = !g_main_context_is_owner(context) && g_main_context_acquire(context);
    auto* request = new Request{std::move(done), g_thread_self()};
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 snapshot_taken, request);
    if (acquired) g_main_context_release(context);
    g_main_context_unref(context);
    g_object_unref(view);
}

} // namespace platform::unix::linux::preview
