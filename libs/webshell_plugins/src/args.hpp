// Reading the arguments of the shell plugins' commands, with the same failure texts the
// program's own command dispatcher gives, so the page sees one wording for both.
#pragma once

#include "webshell/ipc.hpp"

#include "core/json_read.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace webshell::plugins::detail {

inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(detail);
}

// The value under `key` of the call's JSON object body; nullptr when absent or null.
inline const nlohmann::json* arg(const Invoke& invoke, std::string_view key) {
    const nlohmann::json* body = invoke.json();
    if (!body || !body->is_object()) return nullptr;
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return nullptr;
    return &*it;
}

template <class T>
[[nodiscard]] std::expected<T, std::string> required(const Invoke& invoke, std::string_view command,
                                                     std::string_view key) {
    if (!invoke.json())
        return std::unexpected("command " + std::string(command) + " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload");
    const nlohmann::json* value = arg(invoke, key);
    if (!value)
        return std::unexpected(
            invalid_args(key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
    auto read = core::json::read<T>(*value);
    if (!read) return std::unexpected(invalid_args(key, command, read.error().message));
    return std::move(*read);
}

template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> optional(const Invoke& invoke, std::string_view command,
                                                                    std::string_view key) {
    const nlohmann::json* value = arg(invoke, key);
    if (!value) return std::optional<T>{};
    auto read = core::json::read<T>(*value);
    if (!read) return std::unexpected(invalid_args(key, command, read.error().message));
    return std::optional<T>(std::move(*read));
}

} // namespace webshell::plugins::detail
