// The enabled web-bundle state of the end-to-end tests, from their environment, in the
// test program only (kf_test_seams); updates stay off in the program a user runs.
#include "web_update/web_updates.hpp"

#include <cstdlib>

namespace web_update {

std::shared_ptr<WebUpdates> from_test_environment([[maybe_unused]] std::string_view web_bundle_json) {
#ifdef KF_TEST_SEAMS
    const char* store = std::getenv("KF_TEST_WEB_UPDATE_STORE");
    const char* base = std::getenv("KF_TEST_WEB_UPDATE_BASE");
    const char* pubkey = std::getenv("KF_TEST_WEB_UPDATE_PUBKEY");
    if (!store || !base || !pubkey || !*store || !*base) return WebUpdates::empty();
    auto value = core::json::parse(web_bundle_json);
    if (!value) return WebUpdates::empty();
    auto builtin = core::json::read<Stamp>(*value);
    if (!builtin) return WebUpdates::empty();
    Remote remote = Remote::standard();
    remote.web_base = base;  // the web-bundle client allows http, for the loopback fake host
    return WebUpdates::with(std::make_shared<Inner>(store, std::move(*builtin), pubkey, std::move(remote)));
#else
    return WebUpdates::empty();
#endif
}

} // namespace web_update
