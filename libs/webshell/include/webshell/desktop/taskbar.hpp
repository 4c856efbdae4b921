// The launcher badge and progress bar through the Unity launcher library, loaded at run
// time on the first request; without it there is no badge and no progress.
#pragma once

#include "webshell/desktop/window.hpp"

#include <optional>
#include <string>
#include <vector>

namespace webshell::taskbar {

// The seven functions of the launcher library, all required.
struct UnityLib {
    void* handle = nullptr;
    void* (*unity_launcher_entry_get_for_desktop_id)(const char*) = nullptr;
    void* (*unity_inspector_get_default)() = nullptr;
    int (*unity_inspector_get_unity_running)(void*) = nullptr;
    void (*unity_launcher_entry_set_progress)(void*, double) = nullptr;
    void (*unity_launcher_entry_set_progress_visible)(void*, int) = nullptr;
    void (*unity_launcher_entry_set_count)(void*, std::int64_t) = nullptr;
    void (*unity_launcher_entry_set_count_visible)(void*, int) = nullptr;
};

// The library names tried, in order.
inline const std::vector<std::string> unity_library_names{"libunity.so.4", "libunity.so.6", "libunity.so.9"};

// One per application, owned by the request dispatcher (GTK main thread only).
class TaskbarIndicator {
public:
    explicit TaskbarIndicator(std::vector<std::string> names = unity_library_names) : m_names(std::move(names)) {}
    void update_count(std::optional<std::int64_t> count, std::optional<std::string> desktop_filename);
    void update(const window::ProgressState& state);
    void ensure_lib_load();
    bool loaded() const { return m_lib.has_value(); }

private:
    bool ready(const std::optional<std::string>& desktop_filename);

    std::vector<std::string> m_names;
    bool m_attempted = false;
    std::optional<UnityLib> m_lib;
    void* m_inspector = nullptr;
    void* m_entry = nullptr;
    std::optional<std::string> m_desktop_filename;
    std::optional<std::string> m_desktop_id;
};

} // namespace webshell::taskbar
