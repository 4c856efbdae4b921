// Error texts of the operating system's errors, numbered like the system numbers them.
#include "core/io_error.hpp"

#include <asio/error.hpp>
#include <fmt/format.h>

namespace core {

std::string io_error_text(const std::error_code& error) {
    const auto& category = error.category();
    if (category == std::system_category() || category == std::generic_category() ||
        category == asio::error::get_system_category()) {
        return fmt::format("{} (os error {})", error.message(), error.value());
    }
    return error.message();
}

} // namespace core
