// The address rules of preview pages: which addresses a preview may open (http on this
// computer's loopback names), which ones are the application's own, and where a preview
// page may move. Addresses are compared in their parsed WHATWG form, so LOCALHOST, 127.1
// and [0:0:0:0:0:0:0:1] are "localhost", "127.0.0.1" and "[::1]".
#pragma once

#include "url/url.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace preview {

class Shell;

inline constexpr std::string_view not_a_url_prefix = "Not a URL: ";
inline constexpr std::string_view localhost_only_text = "Preview opens localhost addresses only";
inline constexpr std::string_view own_dev_server_text = "That address is this app's own dev server";

// The front-end addresses of the application itself, and the scheme under which the
// shell serves its own pages.
struct OwnOrigins {
    std::string own_scheme;
    std::vector<url::Url> origins;
};

// The development-server address of the shell's configuration when it has one that
// parses, else none.
OwnOrigins own_origins(const Shell& shell);
OwnOrigins own_origins(std::string own_scheme, const std::optional<std::string>& dev_url);

// True when the address is of the application itself: its own scheme, a host under
// ".localhost", or the origin (default ports filled in) of one of the own origins.
bool app_origin(const url::Url& address, const OwnOrigins& own);
// True for http without user name or password on localhost, 127.0.0.1 or [::1].
bool allowed(const url::Url& address);
// True for an http or https address that is not the application's own.
bool may_navigate(const url::Url& address, const OwnOrigins& own);
bool may_navigate(std::string_view address, const OwnOrigins& own);
// The http and https addresses of the application itself (the own origins and hosts under
// ".localhost"), as URL filters of the engine's content rules, so that a page's main
// frame is kept off them before a request goes out.
std::vector<std::string> refused_main_frame_filters(const OwnOrigins& own);
// The address the page typed, trimmed and parsed, if a preview may open it; else one of
// the three texts above ("Not a URL: " with the text as received).
[[nodiscard]] std::expected<url::Url, std::string> checked(std::string_view text, const OwnOrigins& own);

} // namespace preview
