// The form-urlencoded serializer: which bytes stay, the space, percent-encoding of every
// other byte (UTF-8 byte by byte), and how pairs are joined; and the parser back.
#include "url/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each row pins one class of byte: those that pass through, the space that becomes "+", and the
// rest as a percent sign with two upper-case hex digits. "é" is two bytes in UTF-8, hence the two
// escapes %C3%A9.
TEST(FormUrlencoded, EncodesEachByteAsTheStandardSays) {
    struct Case {
        // A std::string rather than a C string, because one row holds a NUL byte and would
        // otherwise end before its first character.
        std::string input;
        const char* encoded;
    };
    const Case cases[] = {
        {"AZaz09*-._", "AZaz09*-._"},
        {"a b", "a+b"},
        {"&=+%?#/", "%26%3D%2B%25%3F%23%2F"},
        {"~!'()", "%7E%21%27%28%29"},
        {"é", "%C3%A9"},
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
        {std::string("\0\n\x7F", 3), "%00%0A%7F"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // Starting from "x" shows that the function appends to its output and keeps what was
        // there.
        std::string out = "x";
        url::form_urlencoded_append(out, c.input);
        EXPECT_EQ(out, std::string("x") + c.encoded) << c.input;
    }
}

TEST(FormUrlencoded, JoinsPairsInOrder) {
    const std::vector<url::FormPair> none;
    EXPECT_EQ(url::form_urlencoded_serialize(none), "");
    const std::vector<url::FormPair> one{{"cursor", ""}};
    EXPECT_EQ(url::form_urlencoded_serialize(one), "cursor=");
    // The "&" and "=" inside the first value must come out escaped, or they would read as
    // separators. The pair with empty name and value still writes its "=".
    const std::vector<url::FormPair> pairs{{"cursor", "a b&c=d"}, {"limit", "100"}, {"", ""}, {"k y", "v"}};
    EXPECT_EQ(url::form_urlencoded_serialize(pairs), "cursor=a+b%26c%3Dd&limit=100&=&k+y=v");
}

TEST(FormUrlencodedParse, SplitsDecodesAndKeepsOrderAndRepeats) {
    using Pairs = std::vector<url::FormPair>;
    struct Case {
        std::string text;
        Pairs pairs;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"a", {{"a", ""}}},
        {"=v", {{"", "v"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a+b=c+d&a=%20", {{"a b", "c d"}, {"a", " "}}},
        {"k=%2B%26%3d", {{"k", "+&="}}},
        {"k=%zz%4&m=%", {{"k", "%zz%4"}, {"m", "%"}}},
        {"k=%C3%A9", {{"k", "é"}}},
        {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
        {"code=a&code=b", {{"code", "a"}, {"code", "b"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(url::form_urlencoded_parse(c.text), c.pairs) << c.text;
    // What the serializer writes reads back to the same pairs.
    const Pairs round{{"a b", "c&d=e"}, {"é", "+%"}, {"", ""}};
    // The empty pair survives only because it is written as "=": the parser drops an empty piece
    // between two "&", as the "&&a=1&&" row shows.
    EXPECT_EQ(url::form_urlencoded_parse(url::form_urlencoded_serialize(round)), round);
}

} // namespace
