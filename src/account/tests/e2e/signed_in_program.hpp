// The real program under the test display, signed in to a fake site: `token`, a session
// of the site, saved as the program's account.json in `data`, the site origin the fake's.
#pragma once

#include "e2e/program.hpp"

#include <account/account_manager.hpp>
#include <fake_site/fake_site.hpp>
#include <test_support/temp_dir.hpp>

#include <expected>
#include <string>

namespace account_testing {

inline std::expected<e2e::Program, std::string> start_signed_in(fake_site::FakeSite& site, const std::string& token,
                                                                 const test_support::TempDir& root,
                                                                 const test_support::TempDir& data) {
    account::AccountFile file{token,
                              account::AccountUser{"user-1", "Ada Lovelace", "ada@example.com", true, std::nullopt}, 0,
                              site.origin()};
    if (auto saved = account::save_file(data / "account.json", file); !saved) return std::unexpected("saving account.json");
    e2e::Options options;
    options.root = root.path();
    options.probe = true;
    options.env = {{"KESTRAFIN_SITE_ORIGIN", site.origin()}, {"GW_CLIENT_DATA_DIR", data.path().string()}};
    return e2e::Program::start(options);
}

} // namespace account_testing
