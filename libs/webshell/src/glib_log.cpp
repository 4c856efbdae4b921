// Routes the structured log messages of GLib, GTK and WebKit (and every other library on
// GLib's logging) to the program's logger, target "glib::<domain>".
#include "app_state.hpp"

#include "core/log.hpp"

#include <cstring>

namespace webshell::detail {

namespace {

// The flags are a bit mask, so bits are tested from the most severe down: a warning that also
// carries the fatal flag still gives warn, and a mask with none of these bits gives debug.
core::log::Level level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return core::log::Level::error;
    if (flags & G_LOG_LEVEL_WARNING) return core::log::Level::warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return core::log::Level::info;
    return core::log::Level::debug;
}

GLogWriterOutput write(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
    std::string domain = "default", message;
    for (gsize i = 0; i < n; ++i) {
        const char* key = fields[i].key;
        // GLib marks a NUL-terminated value with a negative length; otherwise the length counts
        // bytes and no terminator may be assumed.
        std::string value = fields[i].length < 0
                                ? std::string(static_cast<const char*>(fields[i].value))
                                : std::string(static_cast<const char*>(fields[i].value), static_cast<std::size_t>(fields[i].length));
        if (std::strcmp(key, "GLIB_DOMAIN") == 0) domain = value;
        else if (std::strcmp(key, "MESSAGE") == 0) message = value;
    }
    const std::string target = "glib::" + domain;
    auto level = level_of(flags);
    if (core::log::enabled(level, target)) core::log::write(level, target, message);
    // Returned even when the level is filtered out, so GLib does not treat the message as
    // unhandled.
    return G_LOG_WRITER_HANDLED;
}

} // namespace

void route_glib_logs() {
    // GLib allows its writer function to be set once per process, so repeated calls must stop
    // before reaching it.
    static bool installed = false;
    if (installed) return;
    installed = true;
    g_log_set_writer_func(write, nullptr, nullptr);
}

} // namespace webshell::detail
