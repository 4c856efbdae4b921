// Failures of building the command authority from its tables, and of reading a scope.
#pragma once

#include <cstdint>
#include <string>

namespace authority {

struct AuthorityError {
    enum class Kind : std::uint8_t {
        invalid_pattern,  // a glob or remote URL pattern of the tables does not parse
        invalid_scope,    // a scope value is not an entry the scoped command can read
        invalid_table,    // the generated tables contradict themselves
    };
    Kind kind;
    std::string message;

    static AuthorityError invalid_pattern(std::string message) { return {Kind::invalid_pattern, std::move(message)}; }
    static AuthorityError invalid_scope(std::string message) { return {Kind::invalid_scope, std::move(message)}; }
    static AuthorityError invalid_table(std::string message) { return {Kind::invalid_table, std::move(message)}; }
    const std::string& text() const { return message; }
};

} // namespace authority
