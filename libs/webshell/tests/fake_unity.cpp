// A stand-in for the Unity launcher library, built by the tests as "libunity.so.9": the
// seven functions the taskbar indicator uses, each recording its call.
#include <cstdint>
#include <cstdio>
#include <string>

namespace {
// Shared by the recording functions: one line per call, each ended by a newline, in call order
// until a reset.
std::string g_log;
int g_running = 1;
// Non-zero makes the entry lookup return null, though the call is still logged.
int g_entry_null = 0;
// Calls that take a handle compare it with these addresses, so a wrong pointer shows up as text in
// the log and is never dereferenced.
int g_inspector;  // addresses only
int g_entry;
void record(const std::string& line) { g_log += line + "\n"; }
} // namespace

extern "C" {

// The pointer is into g_log, so copy the text before any further call: appending or clearing
// invalidates it.
__attribute__((visibility("default"))) const char* fake_unity_log() { return g_log.c_str(); }
__attribute__((visibility("default"))) void fake_unity_reset(int running, int entry_null) {
    g_log.clear();
    g_running = running;
    g_entry_null = entry_null;
}

__attribute__((visibility("default"))) void* unity_inspector_get_default() {
    record("inspector_get_default");
    return &g_inspector;
}
__attribute__((visibility("default"))) int unity_inspector_get_unity_running(void* inspector) {
    record(inspector == &g_inspector ? "get_unity_running" : "get_unity_running of another inspector");
    return g_running;
}
__attribute__((visibility("default"))) void* unity_launcher_entry_get_for_desktop_id(const char* id) {
    // The id must not be null, since it is appended as a C string.
    record(std::string("get_for_desktop_id ") + id);
    return g_entry_null ? nullptr : &g_entry;
}
__attribute__((visibility("default"))) void unity_launcher_entry_set_progress(void* entry, double progress) {
    char buffer[64];
    // %g drops trailing zeros: 0.5 is logged as "set_progress 0.5" and 1.0 as "set_progress 1".
    std::snprintf(buffer, sizeof buffer, "set_progress %g%s", progress, entry == &g_entry ? "" : " (bad entry)");
    record(buffer);
}
__attribute__((visibility("default"))) void unity_launcher_entry_set_progress_visible(void* entry, int visible) {
    record("set_progress_visible " + std::to_string(visible) + (entry == &g_entry ? "" : " (bad entry)"));
}
__attribute__((visibility("default"))) void unity_launcher_entry_set_count(void* entry, std::int64_t count) {
    record("set_count " + std::to_string(count) + (entry == &g_entry ? "" : " (bad entry)"));
}
__attribute__((visibility("default"))) void unity_launcher_entry_set_count_visible(void* entry, int visible) {
    record("set_count_visible " + std::to_string(visible) + (entry == &g_entry ? "" : " (bad entry)"));
}
}
