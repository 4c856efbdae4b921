// The program's access check as the shell's bridge hands it each call: the caller's
// origin decides, and a call that came without one never counts as the program's page.
#include "kestrafin/bridge.hpp"

#include <gtest/gtest.h>

namespace {

const webshell::AccessCheck& check() {
    static const auto access = [] {
        auto built = authority::CommandAuthority::from_generated();
        if (!built) throw std::runtime_error(built.error().message);
        return kestrafin::authority_access_check(std::make_shared<const authority::CommandAuthority>(std::move(*built)));
    }();
    return *access;
}

TEST(BridgeAccessCheck, OnlyTheProgramsOwnOriginCountsAsLocal) {
    struct Case {
        std::optional<std::string> origin;
        bool allowed;
    };
    const Case cases[] = {
        {std::string(webshell::asset_origin), true},
        {std::string(webshell::asset_origin) + "/index.html", true},
        {std::nullopt, false},  // no Origin header: not the page the webview shows
        {std::string("null"), false},
        {std::string(""), false},
        {std::string("http://localhost:3000"), false},
    };
    for (const auto& c : cases) {
        webshell::InvokeCaller caller{"main", "main", c.origin};
        auto granted = check().check("gw_request", caller);
        EXPECT_EQ(granted.has_value(), c.allowed) << c.origin.value_or("<none>");
        if (!c.allowed && !granted) {
            EXPECT_EQ(granted.error(), "Command gw_request not allowed by ACL");
        }
    }
}

} // namespace
