// Helpers shared by the library's sources.
#pragma once

#include "gw_telemetry/telemetry.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gw_telemetry::internal {

struct Decoded {
    char32_t code;
    std::size_t length;
    bool valid = true;
};
// The character at `at` (a byte that starts no valid UTF-8 sequence reads as U+FFFD, one byte).
Decoded decode(std::string_view text, std::size_t at);
// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string to_text(std::string_view bytes);
bool is_white_space(char32_t c);
// Without Unicode white space at either end.
std::string_view trim(std::string_view text);

// The once-set cells.
void set_local_names(LocalNames names);
std::optional<std::string> install_id();

} // namespace gw_telemetry::internal
