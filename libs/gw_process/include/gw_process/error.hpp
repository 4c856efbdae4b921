// The error of child-process work: an operating-system error, the deadline of a run, or
// another failure with its own text.
#pragma once

#include <string>
#include <system_error>

namespace gw_process {

class ProcessError {
public:
    enum class Kind { os, timed_out, other };

    static ProcessError os(std::error_code code) { return ProcessError(Kind::os, code, {}); }
    static ProcessError from_errno(int err) { return os(std::error_code(err, std::system_category())); }
    static ProcessError timed_out(std::string text) { return ProcessError(Kind::timed_out, {}, std::move(text)); }
    static ProcessError other(std::string text) { return ProcessError(Kind::other, {}, std::move(text)); }

    Kind kind() const { return m_kind; }
    // The system's error (kind os), else an empty code.
    std::error_code code() const { return m_code; }
    // Kind os: the system's description and number, "No such file or directory (os error 2)".
    std::string text() const;

    bool operator==(const ProcessError&) const = default;

private:
    ProcessError(Kind kind, std::error_code code, std::string text)
        : m_kind(kind), m_code(code), m_text(std::move(text)) {}
    Kind m_kind;
    std::error_code m_code;
    std::string m_text;
};

} // namespace gw_process
