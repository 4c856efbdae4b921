// The launcher badge and progress bar through the Unity launcher API, loaded at run time.
#include "webshell/desktop/taskbar.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace webshell::taskbar {

namespace {

// F is deduced from the field passed as out, so the symbol is cast to exactly the type that field
// declares. If the symbol is missing, out stays untouched.
template <class F>
bool bind(void* handle, const char* name, F& out) {
    void* symbol = dlsym(handle, name);
    if (!symbol) return false;
    out = reinterpret_cast<F>(symbol);
    return true;
}

// All or nothing: the library counts as usable only when every function below resolves; otherwise
// it is unloaded and the next name can be tried.
std::optional<UnityLib> open_unity(const std::string& name) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::nullopt;
    UnityLib lib;
    lib.handle = handle;
    const bool all = bind(handle, "unity_launcher_entry_get_for_desktop_id", lib.unity_launcher_entry_get_for_desktop_id) &&
                     bind(handle, "unity_inspector_get_default", lib.unity_inspector_get_default) &&
                     bind(handle, "unity_inspector_get_unity_running", lib.unity_inspector_get_unity_running) &&
                     bind(handle, "unity_launcher_entry_set_progress", lib.unity_launcher_entry_set_progress) &&
                     bind(handle, "unity_launcher_entry_set_progress_visible", lib.unity_launcher_entry_set_progress_visible) &&
                     bind(handle, "unity_launcher_entry_set_count", lib.unity_launcher_entry_set_count) &&
                     bind(handle, "unity_launcher_entry_set_count_visible", lib.unity_launcher_entry_set_count_visible);
    if (!all) {
        dlclose(handle);
        return std::nullopt;
    }
    return lib;
}

} // namespace

// Keeps the first library in m_names that opens. The attempt flag is set first, so a failure is
// remembered and not retried on later updates.
void TaskbarIndicator::ensure_lib_load() {
    if (m_attempted) return;
    m_attempted = true;
    for (const auto& name : m_names) {
        if (auto lib = open_unity(name)) {
            m_lib = *lib;
            break;
        }
    }
    if (m_lib)
        if (void* inspector = m_lib->unity_inspector_get_default()) m_inspector = inspector;
}

// Common gate of both updates; false means the update is dropped, not queued. A given file name is
// stored even then, so a later call without one can still use it.
bool TaskbarIndicator::ready(const std::optional<std::string>& desktop_filename) {
    if (desktop_filename) m_desktop_filename = desktop_filename;
    ensure_lib_load();
    // Asked again on each call, as the launcher may start or stop while the program runs.
    if (!m_lib || !m_inspector || !m_lib->unity_inspector_get_unity_running(m_inspector)) return false;
    if (m_desktop_filename) {
        // A name with a NUL byte cannot be a C string: it becomes the empty id.
        m_desktop_id = m_desktop_filename->find('\0') == std::string::npos ? *m_desktop_filename : std::string();
    }
    // The entry is looked up once and reused from then on.
    if (!m_entry) {
        if (!m_desktop_id) return false;
        void* entry = m_lib->unity_launcher_entry_get_for_desktop_id(m_desktop_id->c_str());
        if (!entry) return false;
        m_entry = entry;
    }
    return true;
}

// No count sends 0 and hides the badge, while a count of 0 stays visible.
void TaskbarIndicator::update_count(std::optional<std::int64_t> count, std::optional<std::string> desktop_filename) {
    if (!ready(desktop_filename)) return;
    m_lib->unity_launcher_entry_set_count(m_entry, count.value_or(0));
    m_lib->unity_launcher_entry_set_count_visible(m_entry, count.has_value());
}

// An absent field leaves that part of the launcher entry as it was. Percent becomes a fraction
// capped at 1: 45 gives 0.45 and 150 gives 1.0.
void TaskbarIndicator::update(const window::ProgressState& state) {
    if (!ready(state.desktop_filename)) return;
    if (state.progress)
        m_lib->unity_launcher_entry_set_progress(m_entry, double(std::min<std::uint64_t>(*state.progress, 100)) / 100.0);
    if (state.status)
        m_lib->unity_launcher_entry_set_progress_visible(m_entry, *state.status != window::ProgressStatus::none);
}

} // namespace webshell::taskbar
