# Run with cmake -P: FRAGMENTS (a list), SCRIPT (the joined file), SOURCE (the C++ file
# holding its bytes) and NAMESPACE.
set(text "")
foreach(fragment IN LISTS FRAGMENTS)
  file(READ ${fragment} part)
  string(APPEND text "${part}")
endforeach()
file(WRITE ${SCRIPT}.part "${text}")
file(RENAME ${SCRIPT}.part ${SCRIPT})

file(READ ${SCRIPT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Forty bytes a line keeps the generated file readable in a debugger.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){40})" "\\1\n    " bytes "${bytes}")
file(WRITE ${SOURCE}.part "// Generated from the script's fragments; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char k_bytes[${size} + 1] = {
    ${bytes}'\\0'};
} // namespace

std::string_view script() { return {k_bytes, ${size}}; }

} // namespace ${NAMESPACE}
")
file(RENAME ${SOURCE}.part ${SOURCE})
