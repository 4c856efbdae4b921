// The error object of the wire: writing a call's failure for the plugin, reading the
// plugin's error object back, and the cut of long texts by characters.
#include "kestrafin_plugin_host/channel.hpp"

#include <gtest/gtest.h>

namespace {

using kestrafin_plugin_host::Json;
using kestrafin_plugin_host::PluginCallError;
using kestrafin_plugin_host::PluginCallErrorCode;
using kestrafin_plugin_host::channel::error_frame;
using kestrafin_plugin_host::channel::plugin_error;
using kestrafin_plugin_host::channel::truncate;
using Code = PluginCallErrorCode;

// Frames are compared as text, which pins the member order at each level: "code", "data",
// "message" inside "error", then "id" and "jsonrpc". The retry flag is copied from the error and
// not derived from its kind, as the InvalidArgument row with true shows.
TEST(ErrorFrame, WritesSortedMembersWithTheErrorsOwnFlag) {
    struct Case {
        // The id goes back as the JSON value it was, be it a number, a string or an object. An
        // object id is sorted too: z before a comes out as {"a":[1,2],"z":1}.
        Json id;
        PluginCallError error;
        const char* text;
    };
    const Case cases[] = {
        {Json(3), PluginCallError::make(Code::Cancelled, false, "cancelled"),
         R"({"error":{"code":-32062,"data":{"code":"Cancelled","retryable":false},"message":"cancelled"},"id":3,"jsonrpc":"2.0"})"},
        {Json("a\"b"), PluginCallError::make(Code::NotFound, false, "no such thing"),
         R"({"error":{"code":-32001,"data":{"code":"NotFound","retryable":false},"message":"no such thing"},"id":"a\"b","jsonrpc":"2.0"})"},
        {Json{{"z", 1}, {"a", [] { return Json::array({1, 2}); }()}}, PluginCallError::make(Code::InvalidArgument, true, "bad"),
         R"({"error":{"code":-32602,"data":{"code":"InvalidArgument","retryable":true},"message":"bad"},"id":{"a":[1,2],"z":1},"jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_frame(c.id, c.error), c.text);
}

// 5,000 characters is well over the 2,000 that plugin_error keeps, so the cut applies to reading a
// plugin's error and not to writing one.
TEST(ErrorFrame, KeepsTheWholeMessage) {
    std::string long_message(5000, 'm');
    auto text = error_frame(Json(1), PluginCallError::make(Code::PluginFailed, true, long_message));
    EXPECT_NE(text.find(long_message), std::string::npos);
}

// The kind comes from data.code by its exact name, and the retry flag follows from the kind.
// RateLimited sent with false is read as true, and NotFound sent with true as false. The numeric
// code is ignored: -32602 alone still gives PluginFailed.
TEST(PluginError, ReadsOnlyTheMessageAndTheNamedKind) {
    struct Case {
        const char* value;
        Code kind;
        bool retryable;
        const char* message;
    };
    // Message and kind fall back separately. A message that is not a string becomes "plugin error"
    // but keeps a valid kind, as with 5 and Conflict; a kind that is unknown, wrongly cased or not
    // a string becomes PluginFailed and keeps the message.
    const Case cases[] = {
        {R"({"message":"slow down","data":{"code":"RateLimited","retryable":false}})", Code::RateLimited, true, "slow down"},
        {R"({"code":-32602,"message":"bad input"})", Code::PluginFailed, true, "bad input"},
        {"null", Code::PluginFailed, true, "plugin error"},
        {R"("text")", Code::PluginFailed, true, "plugin error"},
        {"12", Code::PluginFailed, true, "plugin error"},
        {"[1]", Code::PluginFailed, true, "plugin error"},
        {"{}", Code::PluginFailed, true, "plugin error"},
        {R"({"message":"m","data":{"code":"NOTFOUND"}})", Code::PluginFailed, true, "m"},
        {R"({"message":"m","data":{"code":"notFound"}})", Code::PluginFailed, true, "m"},
        {R"({"message":"m","data":{"code":"NotFound","retryable":true}})", Code::NotFound, false, "m"},
        {R"({"message":"m","data":{"code":"Cancelled"}})", Code::Cancelled, false, "m"},
        {R"({"message":5,"data":{"code":"Conflict"}})", Code::Conflict, false, "plugin error"},
        {R"({"message":{"a":1},"data":{"code":"Unavailable"}})", Code::Unavailable, true, "plugin error"},
        {R"({"message":"m","data":"NotFound"})", Code::PluginFailed, true, "m"},
        {R"({"message":"m","data":{"code":14}})", Code::PluginFailed, true, "m"},
    };
    for (const auto& c : cases) {
        auto e = plugin_error(Json::parse(c.value));
        EXPECT_EQ(e, PluginCallError::make(c.kind, c.retryable, c.message)) << c.value;
        EXPECT_EQ(e.detail, std::nullopt);
    }
}

TEST(PluginError, CutsTheMessageToTwoThousandCharacters) {
    auto cut = plugin_error(Json{{"message", std::string(2001, 'x')}});
    EXPECT_EQ(cut.message, std::string(2000, 'x'));
    // 2,000 of these letters take 4,000 bytes in UTF-8. The text must come back whole, because the
    // limit counts characters.
    std::string two_byte;
    for (int i = 0; i < 2000; ++i) two_byte += "é";
    EXPECT_EQ(plugin_error(Json{{"message", two_byte}}).message, two_byte);
}

// A cut by bytes would split a character and leave invalid UTF-8. For "héllo" with a limit of 2
// the result is "hé", which is three bytes long; a text of exactly max characters stays as it is,
// and a limit of 0 gives an empty text.
TEST(Truncate, CutsByCharactersOnBoundaries) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"short", 10, "short"},
        {"exact", 5, "exact"},
        {"abcdef", 3, "abc"},
        {"anything", 0, ""},
        {"", 3, ""},
        {"héllo", 2, "hé"},
        {"€€€", 2, "€€"},
        {"a😀b", 2, "a😀"},
        {"😀😀", 1, "😀"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate(c.text, c.max), c.expected) << c.text << " " << c.max;
}

} // namespace
