// The one text form of an input/output error: the system's description followed by its
// number, "No such file or directory (os error 2)", for errors of the operating system;
// the bare description for every other error (end of file, "write zero", ...).
#pragma once

#include <string>
#include <system_error>

namespace core {

[[nodiscard]] std::string io_error_text(const std::error_code& error);

} // namespace core
