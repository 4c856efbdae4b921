// EditorState's list and opener under its mutex, and the display name of a machine.
#include "editor/editor_state.hpp"

namespace editor {

// The copy is made under the lock, so callers can keep it through file writes and awaits while
// `set_machines` replaces the list.
std::vector<machines::NetMachine> EditorState::machines() const {
    std::lock_guard lock(m_mutex);
    return m_machines;
}

void EditorState::set_machines(std::vector<machines::NetMachine> list) {
    std::lock_guard lock(m_mutex);
    m_machines = std::move(list);
}

// An empty name is still a found name, so `display_name` shows it as it is and falls back to the
// id only for an unlisted machine.
std::optional<std::string> EditorState::name_of(std::string_view host_id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& m : m_machines)
        if (m.host_id == host_id) return m.name;
    return std::nullopt;
}

std::shared_ptr<UrlOpener> EditorState::url_opener() const {
    std::lock_guard lock(m_mutex);
    return m_opener;
}

void EditorState::set_url_opener(std::shared_ptr<UrlOpener> opener) {
    std::lock_guard lock(m_mutex);
    m_opener = std::move(opener);
}

std::string display_name(const EditorState& state, std::string_view host_id) {
    if (host_id == "local") return "This machine";
    if (auto name = state.name_of(host_id)) return *name;
    return std::string(host_id);
}

} // namespace editor
