// Quoting for remote POSIX shell commands: every path, URL and digest the program puts
// into a command run on a machine goes through sh_quote.
#pragma once

#include <string>
#include <string_view>

namespace provision {

// Single-quotes the word ("'" becomes '\''), except that a leading "$HOME/" stays
// expandable: "$HOME/x" gives "$HOME"/'x'. The empty word gives ''.
[[nodiscard]] std::string sh_quote(std::string_view word);

} // namespace provision
