// The supported desktop editors, the URL that opens a remote folder over SSH, and the
// two ways of opening it: the desktop's URL handler, or the editor's own command.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace editor {

// The desktop's default handler for a URL's scheme. Fails with the handler's text.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual asio::awaitable<std::expected<void, std::string>> open_url(std::string url) = 0;
};

enum class RemoteBy { url_handler, own_command };

struct Editor {
    std::string_view id;
    std::string_view name;
    RemoteBy remote;
    std::string_view scheme;  // empty for the editor opened through its own command
    std::vector<std::string_view> commands;
};

// The table, in its fixed order: VS Code, Cursor, Windsurf, Zed.
[[nodiscard]] std::span<const Editor> editors();
// The row whose id equals `id` exactly.
[[nodiscard]] const Editor* find_editor(std::string_view id);

// "<scheme>://vscode-remote/ssh-remote+<alias><path>", or "ssh://<alias><path>" for the
// editor opened by its own command; the path gets a leading "/" and is percent-encoded
// byte by byte (letters, digits, "-._~/" stay).
[[nodiscard]] std::string remote_url(const Editor& editor, std::string_view alias, std::string_view path);

struct LaunchTiming {
    // How long a started editor may run before its start counts as a success.
    std::chrono::milliseconds window{10'000};
};

// Opens the remote folder: the own command with the URL, or the URL handed to `opener`.
// Fails with the launch's or the handler's text.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> open_remote(const Editor& editor,
                                                                            const std::filesystem::path& command,
                                                                            std::string_view alias, std::string_view path,
                                                                            UrlOpener& opener, LaunchTiming timing = {});

} // namespace editor
