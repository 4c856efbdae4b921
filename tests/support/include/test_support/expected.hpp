// gMock matchers for std::expected: HasValue(), HasValue(v), HasError(matcher).
#pragma once

#include <gmock/gmock.h>

#include <expected>

namespace test_support {

MATCHER(HasValue, "holds a value") {
    if (!arg.has_value()) {
        *result_listener << "holds an error";
        return false;
    }
    return true;
}

MATCHER_P(HasValue, value_matcher, "holds a value that matches") {
    if (!arg.has_value()) {
        *result_listener << "holds an error";
        return false;
    }
    return ::testing::ExplainMatchResult(value_matcher, *arg, result_listener);
}

// HasError(m): the expected holds an error matching m.
MATCHER_P(HasError, error_matcher, "holds an error that matches") {
    if (arg.has_value()) {
        *result_listener << "holds a value";
        return false;
    }
    return ::testing::ExplainMatchResult(error_matcher, arg.error(), result_listener);
}

} // namespace test_support
