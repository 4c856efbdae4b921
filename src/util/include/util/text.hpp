// Text helpers: UTF-8 checks and trims of Unicode White_Space.
#pragma once

#include <string_view>

namespace util {

bool is_utf8(std::string_view text);
// Removes leading and trailing Unicode White_Space (the text must be UTF-8).
std::string_view trim_white_space(std::string_view text);

} // namespace util
