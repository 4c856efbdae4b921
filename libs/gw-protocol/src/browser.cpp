// Loopback host check: only the three usual spellings count, nothing else of 127/8.
#include "gw_protocol/browser.hpp"

namespace gw_protocol::browser {

bool is_loopback_host(std::string_view host) noexcept {
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    if (host.size() > 9) return false;
    char buf[9];
    for (std::size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view lower(buf, host.size());
    return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

} // namespace gw_protocol::browser
