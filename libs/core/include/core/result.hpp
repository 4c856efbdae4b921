// Error-as-value conventions shared by every module: std::expected plus the TRY macros.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace core {

template <class T, class E>
using Result = std::expected<T, E>;

// The plain-text error of modules whose failures are sentences and nothing more.
struct Error {
    std::string message;
    const std::string& text() const { return message; }
    bool operator==(const Error&) const = default;
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

} // namespace core

// Evaluates EXPR (a std::expected); on error returns the error from the enclosing
// function, otherwise yields the value. GCC's statement expressions keep this one line.
#define KF_TRY(expr)                                                   \
    ({                                                                 \
        auto&& kf_try_result_ = (expr);                                \
        if (!kf_try_result_) return std::unexpected(std::move(kf_try_result_).error()); \
        std::move(kf_try_result_).value();                             \
    })

// As KF_TRY for std::expected<void, E>.
#define KF_TRY_VOID(expr)                                              \
    do {                                                               \
        auto&& kf_try_result_ = (expr);                                \
        if (!kf_try_result_) return std::unexpected(std::move(kf_try_result_).error()); \
    } while (0)

// Coroutine forms (co_return instead of return).
#define KF_CO_TRY(expr)                                                \
    ({                                                                 \
        auto&& kf_try_result_ = (expr);                                \
        if (!kf_try_result_) co_return std::unexpected(std::move(kf_try_result_).error()); \
        std::move(kf_try_result_).value();                             \
    })

#define KF_CO_TRY_VOID(expr)                                           \
    do {                                                               \
        auto&& kf_try_result_ = (expr);                                \
        if (!kf_try_result_) co_return std::unexpected(std::move(kf_try_result_).error()); \
    } while (0)
