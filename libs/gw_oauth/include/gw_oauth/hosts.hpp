// Host overrides: a URL whose host has an override is sent to another origin instead, its
// path, query and fragment kept exactly as written.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace gw_oauth::hosts {

// Host (as the URL parser writes it: lower case, IPv6 in brackets) to the origin that
// replaces it ("http://127.0.0.1:4000").
using Overrides = std::map<std::string, std::string, std::less<>>;

// The URL to use: `url` with its origin replaced when its host has an override and its
// text begins with that origin (compared without regard to ASCII case); otherwise `url`
// unchanged (it does not parse, has no host, no override, or carries user information).
std::string rewrite(std::string_view url, const Overrides& overrides);

} // namespace gw_oauth::hosts
