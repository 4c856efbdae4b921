// The plugin call error kinds and the JSON form of the plugin status records.
#include "gw_protocol/plugin.hpp"

#include <gtest/gtest.h>

namespace {

using gw_protocol::PluginCallErrorCode;
using Code = PluginCallErrorCode;

// Pins what other programs can see of the plugin records: for each call error kind its name, RPC
// number and default retry flag, and for the status records their exact JSON text. The first test
// walks the list of kinds beside a table of its own, so adding, removing or reordering a kind
// means changing both. The status tests share json_of, which writes a record through the JSON
// writer and returns the text for comparison.
TEST(PluginCallErrorCode, HasFifteenKindsWithTheirNamesCodesAndDefaultFlags) {
    struct Row {
        Code code;
        const char* name;
        int rpc;
        bool retryable;
    };
    const Row rows[] = {
        {Code::InvalidArgument, "InvalidArgument", -32602, false},
        {Code::InvalidContext, "InvalidContext", -32060, false},
        {Code::PermissionDenied, "PermissionDenied", -32007, false},
        {Code::Unsupported, "Unsupported", -32004, false},
        {Code::Unavailable, "Unavailable", -32061, true},
        {Code::Cancelled, "Cancelled", -32062, false},
        {Code::DeadlineExceeded, "DeadlineExceeded", -32063, true},
        {Code::Conflict, "Conflict", -32050, false},
        {Code::StaleContext, "StaleContext", -32064, false},
        {Code::CursorExpired, "CursorExpired", -32065, false},
        {Code::NeedsUserInput, "NeedsUserInput", -32051, false},
        {Code::PluginFailed, "PluginFailed", -32066, true},
        {Code::Incompatible, "Incompatible", -32052, false},
        {Code::RateLimited, "RateLimited", -32067, true},
        {Code::NotFound, "NotFound", -32001, false},
    };
    const auto& all = gw_protocol::plugin_call_error_codes();
    // The sizes must agree before the loop starts, because it uses one index for both lists.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], rows[i].code) << i;
        EXPECT_EQ(gw_protocol::name(rows[i].code), rows[i].name);
        EXPECT_EQ(gw_protocol::rpc_code(rows[i].code), rows[i].rpc) << rows[i].name;
        EXPECT_EQ(gw_protocol::default_retryable(rows[i].code), rows[i].retryable) << rows[i].name;
        // The lookup by name must undo name(), so every kind survives the trip to text and back.
        EXPECT_EQ(gw_protocol::plugin_call_error_code_from_name(rows[i].name), rows[i].code);
    }
}

TEST(PluginCallErrorCode, NamesAreCaseSensitive) {
    // A name has to match exactly: other case, a trailing space or the one-l spelling gives
    // nullopt and no nearest guess.
    for (const char* text : {"notfound", "NOTFOUND", "notFound", "NotFound ", "", "Canceled"})
        EXPECT_EQ(gw_protocol::plugin_call_error_code_from_name(text), std::nullopt) << text;
}

// finish() is called on the moved writer, so the writer is spent afterwards; value() throws if
// writing failed, which fails the test.
template <class T>
std::string json_of(const T& value) {
    core::json::Writer w;
    core::json::write(w, value);
    return std::move(w).finish().value();
}

TEST(PluginStatus, WritesMembersInOrderLeavingOutAbsentOnes) {
    // The zero counts are still written; only the empty optionals disappear.
    gw_protocol::PluginProcessStatus bare{"acme.tool", "dormant", std::nullopt, std::nullopt, 0, 0, std::nullopt};
    EXPECT_EQ(json_of(bare), R"({"plugin_id":"acme.tool","state":"dormant","in_flight":0,"recent_crashes":0})");
    // The four numbers all differ, so a swap of two members would show in the text.
    gw_protocol::PluginProcessStatus full{"acme.tool", "active", 3, 4242, 2, 1, "boom"};
    EXPECT_EQ(json_of(full),
              R"({"plugin_id":"acme.tool","state":"active","generation":3,"pid":4242,"in_flight":2,"recent_crashes":1,"last_error":"boom"})");

    gw_protocol::PluginRuntimeStatus missing;
    missing.version = "20.1.0";
    missing.missing_reason = "not installed";
    // Platform, path and size are absent and left out, but the two flags and the plugins list are
    // written even when false or empty.
    EXPECT_EQ(json_of(missing),
              R"({"installed":false,"version":"20.1.0","installing":false,"missing_reason":"not installed","plugins":[]})");
    // The nested plugin record is written with the same members as on its own.
    gw_protocol::PluginRuntimeStatus installed{true, "20.1.0", "linux-x64", "/opt/node", 1234, false, std::nullopt, {bare}};
    EXPECT_EQ(json_of(installed),
              R"({"installed":true,"version":"20.1.0","platform":"linux-x64","path":"/opt/node","size_bytes":1234,"installing":false,"plugins":[{"plugin_id":"acme.tool","state":"dormant","in_flight":0,"recent_crashes":0}]})");
}

} // namespace
