// HTTP status codes as people read them: the number followed by its standard reason
// phrase, for texts that name a server's answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The standard reason phrase of a status code ("Not Found" for 404), or none for a code
// without one.
std::optional<std::string_view> reason_phrase(int status);

// "<status> <phrase>", with "<unknown status code>" in place of the phrase for a code
// that has none: "502 Bad Gateway", "599 <unknown status code>".
std::string status_text(int status);

} // namespace http
