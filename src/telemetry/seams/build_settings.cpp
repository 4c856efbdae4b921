// The three build settings. In the test program only (kf_test_seams), the environment may
// replace each of them: KF_TEST_CRASH_REPORT_ENDPOINT, KF_TEST_ANALYTICS_KEY and
// KF_TEST_ANALYTICS_HOST.
#include "telemetry/telemetry.hpp"

#include <cstdlib>

namespace telemetry::detail {

#ifdef KF_TEST_SEAMS
namespace {

std::string setting(const char* name, const char* built) {
    const char* env = std::getenv(name);
    return env ? env : built;
}

} // namespace

BuildSettings build_settings() {
    return {setting("KF_TEST_CRASH_REPORT_ENDPOINT", KF_CRASH_REPORT_ENDPOINT),
            setting("KF_TEST_ANALYTICS_KEY", KF_ANALYTICS_KEY), setting("KF_TEST_ANALYTICS_HOST", KF_ANALYTICS_HOST)};
}
#else
BuildSettings build_settings() { return {KF_CRASH_REPORT_ENDPOINT, KF_ANALYTICS_KEY, KF_ANALYTICS_HOST}; }
#endif

} // namespace telemetry::detail
