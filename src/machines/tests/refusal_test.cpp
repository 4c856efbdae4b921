// Refusal texts: the 401 text, the body's detail and its rules, the host with the status
// and its reason phrase, and the body size cap over a real loopback answer.
#include "machines/refusal.hpp"

#include "fake_http/fake_http.hpp"
#include "http/http.hpp"

#include <core/runtime.hpp>

#include <gtest/gtest.h>

namespace {

// Pins what a user is told when a site refuses a machine request. The first test feeds a table of
// statuses and bodies straight to `refusal_text`, so the choice between the body's own detail and
// the host-and-status line is checked without a network. The second sends real requests to a
// loopback server and passes the replies through `refused`, which reads the body itself and is
// bound by `refusal_body_cap`.
TEST(RefusalText, ChoosesTheTextFromStatusAndBody) {
    const std::string origin = "https://site.example:8443";
    struct Case {
        int status;
        std::optional<std::string> body;
        std::string text;
    };
    // Outside 401, a non-null `error` decides alone: a blank one falls through to the status line
    // and `message` is not tried, while a null or absent one gives way to `message`. An array is
    // read by position in the same way, so `[null, "second"]` gives "second". A wrong type, a
    // repeated key or trailing text spoils the whole body.
    const Case cases[] = {
        {401, R"({"error": "token revoked"})", "site.example:8443 did not accept this device's session; sign in again"},
        {401, std::nullopt, "site.example:8443 did not accept this device's session; sign in again"},
        {404, R"({"error": "no such machine", "message": "other"})", "no such machine"},
        {409, R"({"error": null, "message": "use the other one"})", "use the other one"},
        {409, R"({"message": "only message"})", "only message"},
        {409, R"({"error": " \t", "message": "not looked at"})", "site.example:8443 answered 409 Conflict"},
        {409, R"({"error": "", "message": "not looked at"})", "site.example:8443 answered 409 Conflict"},
        {409, R"({"error": "\u2003"})", "site.example:8443 answered 409 Conflict"},
        {400, R"({"error": "  padded  "})", "  padded  "},
        {400, R"(["from the array", "x"])", "from the array"},
        {400, R"([null, "second"])", "second"},
        {400, R"(["only one"])", "site.example:8443 answered 400 Bad Request"},
        {400, R"({"error": "x", "code": 7, "details": {"a": [1]}})", "x"},
        {400, R"({"error": "x", "error": "y"})", "site.example:8443 answered 400 Bad Request"},
        {400, R"({"error": 5, "message": "m"})", "site.example:8443 answered 400 Bad Request"},
        {400, R"({"error": {"text": "x"}})", "site.example:8443 answered 400 Bad Request"},
        {400, " {\"error\": \"spaced\"} \n", "spaced"},
        {400, R"({"error": "x"} trailing)", "site.example:8443 answered 400 Bad Request"},
        {502, "<html><body>Bad gateway</body></html>", "site.example:8443 answered 502 Bad Gateway"},
        {502, "", "site.example:8443 answered 502 Bad Gateway"},
        {599, "", "site.example:8443 answered 599 <unknown status code>"},
        {500, std::nullopt, "site.example:8443 answered 500 Internal Server Error"},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> body;
        // Left unset when the case has no body, so a missing body and an empty one reach the
        // function as different inputs.
        if (c.body) body = *c.body;
        EXPECT_EQ(machines::refusal_text(c.status, body, origin), c.text) << c.status << " " << c.body.value_or("-");
    }
}

TEST(Refused, ReadsTheBodyOfARealAnswerUpToTheCap) {
    const std::string big_detail(machines::refusal_body_cap, 'x');
    auto server = fake_http::Server::http([&](const fake_http::Request& r) {
        if (r.target == "/small") return fake_http::Response::text(R"({"error": "That machine is gone"})", 404);
        if (r.target == "/exact") {
            // A body of exactly the cap still counts.
            std::string body = R"({"error": ")" + std::string(machines::refusal_body_cap - 14, 'y') + "\"}";
            return fake_http::Response::text(body, 400);
        }
        // The detail alone is as long as the cap, so the JSON around it pushes the body over.
        fake_http::Response over = fake_http::Response::text(R"({"error": ")" + big_detail + "\"}", 400);
        // Chunked framing declares no length up front, so the excess can only be noticed while the
        // body is being read.
        over.framing = fake_http::Framing::chunked;
        return over;
    });
    auto client = http::builder().build();
    ASSERT_TRUE(client.has_value());
    // The path is taken by value so that it lives in the coroutine's frame; the captured
    // references hold because `block_on` finishes before the test's locals go. The check inside is
    // EXPECT because ASSERT's plain return does not compile in a coroutine.
    auto ask = [&](std::string path) -> asio::awaitable<std::string> {
        auto reply = co_await client->get(server->base_url() + path);
        EXPECT_TRUE(reply.has_value());
        co_return co_await machines::refused(std::move(*reply), server->base_url());
    };
    // The texts name host and port without the scheme.
    const std::string host = server->base_url().substr(std::string("http://").size());
    EXPECT_EQ(core::runtime::block_on(ask("/small")), "That machine is gone");
    EXPECT_EQ(core::runtime::block_on(ask("/exact")), std::string(machines::refusal_body_cap - 14, 'y'));
    // An oversized body is dropped whole, not cut: no run of x's appears, only the status line.
    EXPECT_EQ(core::runtime::block_on(ask("/over")), host + " answered 400 Bad Request");
}

} // namespace
