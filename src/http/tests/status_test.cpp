// Status texts: standard phrases, and the stand-in for codes that have none.
#include "http/status.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StatusText, NamesTheNumberAndItsPhrase) {
    struct Case {
        int status;
        const char* text;
    };
    const Case cases[] = {
        {200, "200 OK"},
        {203, "203 Non-Authoritative Information"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {502, "502 Bad Gateway"},
        {511, "511 Network Authentication Required"},
        {100, "100 Continue"},
        {599, "599 <unknown status code>"},
        {299, "299 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const Case& c : cases) EXPECT_EQ(http::status_text(c.status), c.text) << c.status;
    EXPECT_EQ(http::reason_phrase(509), std::nullopt);
}

} // namespace
