// How a failed reply becomes the cloud error (status, body, "retry-after"), the fixed
// errors of the layer, and the object the page is rejected with.
#include "cloud_machines/error.hpp"

#include <gtest/gtest.h>

namespace {

using cloud_machines::CloudErrorCode;
using cloud_machines::CloudMachineError;
using nlohmann::json;

// Pins how failures turn into `CloudMachineError` values and then into the JSON text given to the
// page. `page` serializes an error to a string, so the tests compare key order and explicit nulls
// as well as values. Replies go through `refusal` with a status, a parsed body and a wait already
// read as seconds, while the header text and the code names have tables of their own. The errors
// built without a reply are compared in the same written form.
std::string page(const CloudMachineError& error) { return cloud_machines::cloud_error_json(error).dump(); }

TEST(CloudRefusal, MapsStatusBodyAndRetryAfter) {
    struct Case {
        int status;
        const char* body;  // nullptr: no JSON body
        std::optional<std::uint64_t> retry_after;
        const char* page;
    };
    // The code comes first from the status when it is 401: that row says "quota" in its body and
    // still gives `signed_out`. Otherwise an exactly known `error` text decides, so 402 with
    // "quota" gives `quota`. Without one, 402 falls back to `plan` and the other statuses here to
    // `other`, as with "Quota" in capitals.
    const Case cases[] = {
        {401, R"({"error":"quota","message":"Sign in again","request_id":"r-1"})", std::nullopt,
         R"({"code":"signed_out","message":"Sign in again","request_id":"r-1","retry_after_s":null,"retryable":false})"},
        {402, nullptr, std::nullopt,
         R"({"code":"plan","message":"The cloud service could not complete this request","request_id":null,"retry_after_s":null,"retryable":false})"},
        {402, R"({"error":"quota"})", std::nullopt,
         R"({"code":"quota","message":"quota","request_id":null,"retry_after_s":null,"retryable":false})"},
        {409, R"({"error":"version_conflict"})", std::nullopt,
         R"({"code":"version_conflict","message":"version_conflict","request_id":null,"retry_after_s":null,"retryable":false})"},
        {400, R"({"error":"Quota","message":"Too many"})", std::nullopt,
         R"({"code":"other","message":"Too many","request_id":null,"retry_after_s":null,"retryable":false})"},
        {400, R"({"error":"Quota"})", std::nullopt,
         R"({"code":"other","message":"Quota","request_id":null,"retry_after_s":null,"retryable":false})"},
        {503, nullptr, 30,
         R"({"code":"other","message":"The cloud service could not complete this request","request_id":null,"retry_after_s":30,"retryable":true})"},
        {429, R"({"error":"no_capacity","message":"Full","request_id":"r-2"})", 7,
         R"({"code":"no_capacity","message":"Full","request_id":"r-2","retry_after_s":7,"retryable":true})"},
        {500, R"({"message":""})", std::nullopt,
         R"({"code":"other","message":"","request_id":null,"retry_after_s":null,"retryable":true})"},
        {499, R"({"error":5,"message":["x"],"request_id":7})", std::nullopt,
         R"({"code":"other","message":"The cloud service could not complete this request","request_id":null,"retry_after_s":null,"retryable":false})"},
        {404, R"(["error","quota"])", std::nullopt,
         R"({"code":"other","message":"The cloud service could not complete this request","request_id":null,"retry_after_s":null,"retryable":false})"},
        {426, R"({"error":"upgrade_required","message":"Update the app","extra":1})", std::nullopt,
         R"({"code":"upgrade_required","message":"Update the app","request_id":null,"retry_after_s":null,"retryable":false})"},
        {400, R"({"error":"signed_out"})", std::nullopt,
         R"({"code":"signed_out","message":"signed_out","request_id":null,"retry_after_s":null,"retryable":false})"},
    };
    // The message is the body's `message` if that is a string, even an empty one, then the `error`
    // text, then the fixed sentence. Members of the wrong type count as absent, and so does a body
    // that is an array. In these rows 429, 500 and 503 are retryable, while 499 and the other 4xx
    // statuses are not.
    for (const Case& c : cases) {
        // A JSON null stands for a reply that had no JSON body.
        json body = c.body ? json::parse(c.body) : json(nullptr);
        EXPECT_EQ(page(cloud_machines::refusal(static_cast<std::uint16_t>(c.status), body, c.retry_after)), c.page)
            << c.status << " " << (c.body ? c.body : "null");
    }
}

TEST(CloudRefusal, EveryCodeTextIsReadExactly) {
    const char* texts[] = {"plan",          "quota",           "no_capacity",          "disabled",
                           "bad_image",     "invalid_state",   "version_conflict",     "idempotency_conflict",
                           "upgrade_required", "signed_out",   "network",              "other"};
    for (const char* text : texts) {
        auto code = cloud_machines::code_of(text);
        // The next line dereferences the optional, so an unread text has to end the test here.
        ASSERT_TRUE(code.has_value()) << text;
        EXPECT_EQ(kestrafin::error_objects::name(*code), text);
    }
    // Case and trailing blanks matter, and an unknown text gives no code at all rather than
    // `other`.
    for (const char* text : {"", "Plan", "quota ", "unknown"}) EXPECT_FALSE(cloud_machines::code_of(text)) << text;
}

TEST(CloudRetryAfter, OnlyWholeDecimalSecondsCount) {
    struct Case {
        const char* header;
        std::optional<std::uint64_t> seconds;
    };
    // Accepted is one optional plus sign followed by decimal digits, leading zeros included.
    // 18446744073709551615 is the largest 64-bit unsigned value; one more gives no value instead
    // of wrapping or being capped. Blanks, fractions and the HTTP date form give none either.
    const Case cases[] = {
        {"30", 30},
        {"+7", 7},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-7", std::nullopt},
        {"1.5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"\xD9\xA3", std::nullopt},
    };
    // Comparing optionals keeps a wait of 0 seconds distinct from having no wait.
    for (const Case& c : cases) EXPECT_EQ(cloud_machines::retry_after(c.header), c.seconds) << c.header;
}

// `signed_out` and `account_changed` share one code, so only the message tells them apart. Of
// these five errors, the network failure and the invalid response are retryable.
TEST(CloudMachineError, FixedErrorsHaveTheirTexts) {
    EXPECT_EQ(page(CloudMachineError::signed_out()),
              R"({"code":"signed_out","message":"Sign in to use cloud machines","request_id":null,"retry_after_s":null,"retryable":false})");
    EXPECT_EQ(page(CloudMachineError::account_changed()),
              R"({"code":"signed_out","message":"Your account changed. Refresh and try again.","request_id":null,"retry_after_s":null,"retryable":false})");
    // The text passed in becomes the message unchanged.
    EXPECT_EQ(page(CloudMachineError::network("Couldn't reach h: timed out")),
              R"({"code":"network","message":"Couldn't reach h: timed out","request_id":null,"retry_after_s":null,"retryable":true})");
    EXPECT_EQ(page(CloudMachineError::invalid_response()),
              R"({"code":"other","message":"The cloud service returned an invalid response","request_id":null,"retry_after_s":null,"retryable":true})");
    EXPECT_EQ(page(CloudMachineError::invalid_resource()),
              R"({"code":"other","message":"Invalid cloud resource","request_id":null,"retry_after_s":null,"retryable":false})");
}

} // namespace
