// EditorState: the managed state of the editor commands: the page's list of machines (for
// display names and host aliases), replaced whole by `editor_set_machines` and read as
// copies, and the desktop URL opener that remote opens hand their links to.
#pragma once

#include "editor/launch.hpp"
#include "machines/book.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace editor {

class EditorState {
public:
    // A copy of the list, in the page's order.
    std::vector<machines::NetMachine> machines() const;
    void set_machines(std::vector<machines::NetMachine> list);
    // The name of the first entry with that id, or nothing.
    std::optional<std::string> name_of(std::string_view host_id) const;

    // The desktop's URL handler; nothing until the program's start-up sets it.
    std::shared_ptr<UrlOpener> url_opener() const;
    void set_url_opener(std::shared_ptr<UrlOpener> opener);

private:
    mutable std::mutex m_mutex;
    std::vector<machines::NetMachine> m_machines;
    std::shared_ptr<UrlOpener> m_opener;
};

// The name to show for a machine: "This machine" for "local", else the page's name for it
// (an empty name included), else the id itself.
[[nodiscard]] std::string display_name(const EditorState& state, std::string_view host_id);

} // namespace editor
