// The editor table, remote URLs, and opening a remote folder.
#include "editor/launch.hpp"

#include "editor/platform.hpp"

#include <algorithm>
#include <array>

namespace editor {

namespace {

// Command order counts: "zed" is searched for in every directory before "zeditor". The table is
// never changed and lives as long as the program, so the pointers from `find_editor` stay valid.
const std::array<Editor, 4> k_editors{{
    {"vscode", "VS Code", RemoteBy::url_handler, "vscode", {"code"}},
    {"cursor", "Cursor", RemoteBy::url_handler, "cursor", {"cursor"}},
    {"windsurf", "Windsurf", RemoteBy::url_handler, "windsurf", {"windsurf"}},
    {"zed", "Zed", RemoteBy::own_command, "", {"zed", "zeditor"}},
}};

bool stays(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

} // namespace

std::span<const Editor> editors() { return k_editors; }

const Editor* find_editor(std::string_view id) {
    auto it = std::find_if(k_editors.begin(), k_editors.end(), [&](const Editor& e) { return e.id == id; });
    return it == k_editors.end() ? nullptr : &*it;
}

std::string remote_url(const Editor& editor, std::string_view alias, std::string_view path) {
    std::string part = path.empty() ? "/" : (path.front() == '/' ? std::string(path) : "/" + std::string(path));
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char ch : part) {
        // Where plain `char` is signed, a UTF-8 byte such as 0xC3 would be negative and index
        // outside `hex`; unsigned, it gives "%C3".
        auto c = static_cast<unsigned char>(ch);
        if (stays(c)) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0xF];
        }
    }
    if (editor.remote == RemoteBy::own_command) return "ssh://" + std::string(alias) + encoded;
    return std::string(editor.scheme) + "://vscode-remote/ssh-remote+" + std::string(alias) + encoded;
}

// The references and views are not copied, so the caller must keep them alive until the await
// ends.
asio::awaitable<std::expected<void, std::string>> open_remote(const Editor& editor, const std::filesystem::path& command,
                                                              std::string_view alias, std::string_view path,
                                                              UrlOpener& opener, LaunchTiming timing) {
    std::string url = remote_url(editor, alias, path);
    if (editor.remote == RemoteBy::own_command)
        co_return co_await platform::unix::linux::editor::editor_launch(command, std::move(url), timing);
    co_return co_await opener.open_url(std::move(url));
}

} // namespace editor
