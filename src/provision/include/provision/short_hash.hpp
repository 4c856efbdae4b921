// The short name of an SSH alias in the provisioning master's control socket path.
#pragma once

#include <string>
#include <string_view>

namespace provision {

// The first eight of the 16 lower-case hex digits of the text's 64-bit FNV-1a hash
// (offset basis 0xcbf29ce484222325, prime 0x100000001b3): "cbf29ce4" for the empty text.
[[nodiscard]] std::string short_hash(std::string_view text);

} // namespace provision
