// The application/x-www-form-urlencoded serializer and parser of the WHATWG URL Standard:
// how a list of name-value pairs becomes the text of a query or a form body, and back.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

using FormPair = std::pair<std::string, std::string>;

// Appends the bytes (UTF-8 for text outside ASCII) in their form-urlencoded form: ASCII
// letters, digits, "*", "-", "." and "_" as they are, a space as "+", every other byte as
// "%" and two upper-case hexadecimal digits.
void form_urlencoded_append(std::string& out, std::string_view bytes);

// The pairs as "name=value", each side encoded as above, joined by "&" in their order;
// empty for no pairs.
[[nodiscard]] std::string form_urlencoded_serialize(std::span<const FormPair> pairs);

// The pairs of a form text in their order: split at "&" (empty pieces skipped), each piece
// at its first "=" (none: the value is empty), "+" read as a space, "%" and two
// hexadecimal digits as that byte (any other "%" kept as written), then each side decoded
// as UTF-8 with ill-formed sequences replaced by U+FFFD. Repeated names are all kept.
[[nodiscard]] std::vector<FormPair> form_urlencoded_parse(std::string_view text);

} // namespace url
