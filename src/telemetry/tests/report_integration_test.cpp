// The page's error reports through a real crash-report client to a collector on loopback:
// nothing leaves without consent and a client set up by init, and what leaves is scrubbed.
#include "telemetry/telemetry.hpp"

#include <fake_http/fake_http.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace telemetry {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::unique_ptr<fake_http::Server> collector() {
    return fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::json("{}"); });
}

// A client is bound that sends whatever it is given, but crash reporting was never set up
// with the user's consent: the report is dropped before it reaches the client. The marker
// captured after it goes through the same queue, so a report queued before it would have
// arrived first.
TEST(ReportEvent, NothingWithoutCrashReporting) {
    auto server = collector();
    gw_telemetry::ClientOptions options;
    options.endpoint = server->base_url() + "/api/events";
    options.before_send = [](json event) -> std::optional<json> { return event; };
    auto client = std::make_shared<gw_telemetry::Client>(options);
    gw_telemetry::bind_client(client);
    gw_telemetry::set_enabled(false);
    ASSERT_FALSE(gw_telemetry::reporting_enabled());

    telemetry_report_error("E", "not to be sent", std::nullopt, true);
    ASSERT_FALSE(gw_telemetry::capture_event({{"message", "marker"}}).empty());
    EXPECT_TRUE(client->flush(10s));
    gw_telemetry::bind_client(nullptr);
    client->close(0ms);

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0].body).value("message", ""), "marker");
}

// With an endpoint and consent, a page's error leaves scrubbed in every field it fills:
// the type, the message, each frame's function and source.
TEST(ReportEvent, ScrubbedWhenAnEndpointIsConfigured) {
    ::setenv("HOME", "/home/u", 1);  // the local names are taken by init
    auto server = collector();
    gw_telemetry::TelemetryOptions options;
    options.release = "kestrafin-app@0.1.10";
    options.install_id = "11111111-2222-4333-8444-555555555555";
    options.endpoint = server->base_url() + "/api/events";
    options.environment = "production";
    options.crash_reports = true;
    {
        auto guard = gw_telemetry::init(options);
        ASSERT_TRUE(guard);
        gw_telemetry::set_enabled(true);
        ASSERT_TRUE(gw_telemetry::reporting_enabled());
        telemetry_report_error("/home/u/.ssh/id_rsa leaked",
                               "Authorization: Bearer abc123 token=xyz password: hunter2 api_key=k1",
                               "at /home/u/.ssh/id_rsa (https://user:pw@cdn.example/src/a.js:1:2)", false);
    }
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const json exception = json::parse(requests[0].body)["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "<path> leaked");
    EXPECT_EQ(exception["value"], "Authorization: Bearer <redacted> token=<redacted> password: <redacted> api_key=<redacted>");
    const json frame = exception["stacktrace"]["frames"][0];
    EXPECT_EQ(frame["function"], "<path>");
    EXPECT_EQ(frame["filename"], "https://cdn.example/src/a.js");
}

} // namespace
} // namespace telemetry
