// The reply form of the page's telemetry state: compact, keys in the record's order.
#include "telemetry/commands.hpp"

#include <gtest/gtest.h>

namespace telemetry {
namespace {

std::string text(const kestrafin::ResultBody& body) { return std::get<kestrafin::JsonBody>(body).text; }

TEST(TelemetrySettingsBody, KeysInRecordOrder) {
    EXPECT_EQ(text(telemetry_settings_body({true, false, false, std::nullopt, "id"})),
              R"({"crash_reports":true,"usage":false,"crash_reports_available":false,"usage_config":null,"install_id":"id"})");
    EXPECT_EQ(text(telemetry_settings_body({false, true, true, UsageConfig{"k", "https://h"}, "i\"d"})),
              R"({"crash_reports":false,"usage":true,"crash_reports_available":true,"usage_config":{"key":"k","host":"https://h"},"install_id":"i\"d"})");
}

} // namespace
} // namespace telemetry
