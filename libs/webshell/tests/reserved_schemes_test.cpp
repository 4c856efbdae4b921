// The schemes this shell registers for itself are ones no plugin may claim: the plugin
// manifest keeps its own copy of them, held to the shell's here.
#include "webshell/asset_protocol.hpp"

#include "gw_plugins/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

bool reserved(std::string_view scheme) {
    const auto& list = manifest::RESERVED_SCHEMES;
    return std::find(list.begin(), list.end(), scheme) != list.end();
}

TEST(ReservedSchemes, HoldTheShellsOwnSchemes) {
    EXPECT_TRUE(reserved(webshell::asset_scheme));
    EXPECT_TRUE(reserved("ipc"));
}

} // namespace
