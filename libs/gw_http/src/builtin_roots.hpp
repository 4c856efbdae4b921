// The compiled-in table of trusted root certificates (generated at build time).
#pragma once

#include <cstddef>
#include <span>

namespace gw_http::detail {

struct RootEntry {
    const unsigned char* der;
    std::size_t size;
};

std::span<const RootEntry> builtin_root_table();

} // namespace gw_http::detail
