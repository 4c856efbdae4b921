// The desktop's handlers reached through GIO (`GioOpener`): the default desktop of the
// "opener" plugin. A file of its own, apart from the plugin's commands: what only opens
// URLs and files through the desktop then does not link the shell's webview code.
#include "webshell_plugins/opener.hpp"

#include "core/log.hpp"

#include <gio/gio.h>

#include <memory>

namespace webshell::plugins::opener {

namespace {

// Opens URLs, files and folders through GIO and reports the outcome through a `Done` callback. URL
// and file opens share one asynchronous launch; a reveal first asks the session bus's file manager
// to show the items and falls back to that same launch on the first item's folder. The callback
// travels in a heap-allocated struct passed as GIO user data, which the completion function takes
// over and frees. Completions arrive through the GLib main context, so a main loop has to run.
constexpr std::string_view log_target = "webshell::opener";

// Takes ownership of `error`: the message is copied before the error is freed, so callers must not
// touch it afterwards. A null error gives the fallback.
std::string take_error(GError* error, std::string_view fallback) {
    if (!error) return std::string(fallback);
    std::string text = error->message ? error->message : std::string(fallback);
    g_error_free(error);
    return text;
}

// Holds the completion across a GIO callback.
struct Pending {
    Done done;
    std::string target;
};

void on_uri_launched(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        pending->done({});
        return;
    }
    pending->done(std::unexpected("failed to open " + pending->target + ": " + take_error(error, "unknown error")));
}

void launch_uri(const std::string& uri, std::string target, Done done) {
    // Ownership passes to `on_uri_launched`, which GIO calls once per launch; freeing it here
    // would leave the callback a dangling pointer.
    auto* pending = new Pending{std::move(done), std::move(target)};
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_uri_launched, pending);
}

struct RevealPending {
    Done done;
    std::string folder_uri;
    std::string target;
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealPending> pending(static_cast<RevealPending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        pending->done({});
        return;
    }
    // No file manager serves ShowItems: open the folder instead.
    core::log::debug(log_target, "file manager ShowItems failed; opening the folder",
                     {{"error", take_error(error, "unknown error")}});
    launch_uri(pending->folder_uri, std::move(pending->target), std::move(pending->done));
}

} // namespace

void GioOpener::open_url(const std::string& url, Done done) { launch_uri(url, url, std::move(done)); }

void GioOpener::open_file(const std::string& path, Done done) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string text = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    launch_uri(text, path, std::move(done));
}

void GioOpener::reveal(const std::vector<std::string>& paths, Done done) {
    if (paths.empty()) {
        done({});
        return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& path : paths) {
        GFile* file = g_file_new_for_path(path.c_str());
        char* uri = g_file_get_uri(file);
        g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
        g_object_unref(file);
    }
    GFile* first = g_file_new_for_path(paths.front().c_str());
    GFile* parent = g_file_get_parent(first);
    char* folder = g_file_get_uri(parent ? parent : first);
    auto* pending = new RevealPending{std::move(done), folder, paths.front()};
    g_free(folder);
    if (parent) g_object_unref(parent);
    g_object_unref(first);

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        // `g_variant_new` below normally consumes the builder; on this path it must be cleared by
        // hand.
        g_variant_builder_clear(&uris);
        core::log::debug(log_target, "no session bus for the file manager; opening the folder",
                         {{"error", take_error(error, "unknown error")}});
        // No D-Bus call will hand `pending` to its callback, so it is freed here.
        std::unique_ptr<RevealPending> owned(pending);
        launch_uri(owned->folder_uri, std::move(owned->target), std::move(owned->done));
        return;
    }
    // With auto-start off, a file manager that is not running makes the call fail instead of being
    // launched, and `on_show_items` opens the folder; so does a reply that takes over 5000 ms.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, on_show_items, pending);
    g_object_unref(bus);
}

} // namespace webshell::plugins::opener
