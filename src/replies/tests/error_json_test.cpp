// The page's error values, byte for byte as the page receives them: plain texts as JSON
// strings, and every structured error object with exactly its keys in sorted order.
#include "replies/error_json.hpp"

#include "core/json_write.hpp"
#include "core/result.hpp"

#include <gtest/gtest.h>

namespace {

namespace eo = kestrafin::error_objects;
using kestrafin::error_json;

// Gives the text as the page would receive it. A value the writer refuses gets an unquoted prefix,
// which cannot be mistaken for the quoted message string that `writable` puts in place of a bad
// value.
std::string wire(const nlohmann::json& v) {
    auto t = core::json::write_compact(v);
    return t ? *t : "unwritable: " + t.error().text();
}

TEST(ErrorJson, PlainTextsAreStrings) {
    // A string literal has neither `to_json()` nor `text()`, so the template's constraint rules it
    // out and the `string_view` overload takes the call.
    EXPECT_EQ(wire(error_json("history is disabled")), R"("history is disabled")");
    // An error object goes through the template instead, which passes its `text()` on to the
    // `string_view` overload.
    EXPECT_EQ(wire(error_json(core::Error{"the index is busy"})), R"("the index is busy")");
    // Quotes, backslashes and line breaks arrive escaped and intact.
    EXPECT_EQ(wire(error_json("say \"hi\"\\\nnext")), R"("say \"hi\"\\\nnext")");
}

TEST(ErrorJson, GatewayKindsCarryExactlyTheirKeys) {
    struct Case {
        nlohmann::json value;
        const char* wire;
    };
    // The expected keys are sorted, not in the builders' order: `gateway_not_connected` puts in
    // "type" first, but "host_id" leads the text. Paired arguments differ (3 and 2, "0.9.1" and
    // "1.0.0"), so swapping them in a builder would show up here.
    const Case cases[] = {
        {eo::gateway_cancelled(), R"({"type":"cancelled"})"},
        {eo::gateway_not_connected("p2p:abc"), R"({"host_id":"p2p:abc","type":"not_connected"})"},
        {eo::gateway_transport("connection reset"), R"({"message":"connection reset","type":"transport"})"},
        {eo::gateway_rpc(-32601, "method not found"), R"({"code":-32601,"message":"method not found","type":"rpc"})"},
        {eo::gateway_protocol_mismatch(3, 2), R"({"client":3,"gateway":2,"type":"protocol_mismatch"})"},
        {eo::gateway_timeout("local", 15000), R"({"host_id":"local","ms":15000,"type":"timeout"})"},
        {eo::gateway_incompatible("0.9.1", "1.0.0"), R"({"expected":"1.0.0","gateway":"0.9.1","type":"incompatible"})"},
        {eo::gateway_incompatible(std::nullopt, std::nullopt), R"({"expected":null,"gateway":null,"type":"incompatible"})"},
    };
    // The left side is a `std::string`, so the comparison is by content and not by pointer.
    for (const Case& c : cases) EXPECT_EQ(wire(c.value), c.wire);
}

TEST(ErrorJson, AreaShapes) {
    struct Case {
        nlohmann::json value;
        const char* wire;
    };
    // Sorting is by byte value: "retry_after_s" comes before "retryable" because an underscore is
    // lower than the letter a, and "retryAfterS" comes before "status". The cloud rows cover a
    // wait of 30, a wait of 0 that must stay 0, and a missing wait that becomes null. The first
    // GitHub row has neither optional key.
    const Case cases[] = {
        {eo::connect_failure("Host key changed.", true), R"({"message":"Host key changed.","needs_interactive":true})"},
        {eo::ports_failure("port 8080 is in use", true), R"({"busy":true,"message":"port 8080 is in use"})"},
        {eo::ports_failure("no such forward", false), R"({"busy":false,"message":"no such forward"})"},
        {eo::editor_ssh_failure("cannot write config"), R"({"message":"cannot write config"})"},
        {eo::editor_launch_failure(eo::EditorLaunchKind::needs_ssh_config, "m"), R"({"kind":"needs_ssh_config","message":"m"})"},
        {eo::editor_launch_failure(eo::EditorLaunchKind::update_gw, "m"), R"({"kind":"update_gw","message":"m"})"},
        {eo::editor_launch_failure(eo::EditorLaunchKind::unavailable, "m"), R"({"kind":"unavailable","message":"m"})"},
        {eo::editor_launch_failure(eo::EditorLaunchKind::not_installed, "m"), R"({"kind":"not_installed","message":"m"})"},
        {eo::editor_launch_failure(eo::EditorLaunchKind::failed, "m"), R"({"kind":"failed","message":"m"})"},
        {eo::push_failure("Push is not supported.", true), R"({"message":"Push is not supported.","unsupported":true})"},
        {eo::cloud_failure(eo::CloudCode::quota, "Quota reached.", "req-1", 30, true),
         R"({"code":"quota","message":"Quota reached.","request_id":"req-1","retry_after_s":30,"retryable":true})"},
        {eo::cloud_failure(eo::CloudCode::plan, "Upgrade your plan.", std::nullopt, 0, false),
         R"({"code":"plan","message":"Upgrade your plan.","request_id":null,"retry_after_s":0,"retryable":false})"},
        {eo::cloud_failure(eo::CloudCode::other, "x", std::nullopt, std::nullopt, false),
         R"({"code":"other","message":"x","request_id":null,"retry_after_s":null,"retryable":false})"},
        {eo::github_failure(eo::GithubCode::network, "offline", std::nullopt, std::nullopt), R"({"code":"network","message":"offline"})"},
        {eo::github_failure(eo::GithubCode::rate_limited, "slow down", 429, 60),
         R"({"code":"rate_limited","message":"slow down","retryAfterS":60,"status":429})"},
        {eo::secret_failure(eo::SecretCode::too_many, "m"), R"({"code":"too_many","message":"m"})"},
        {eo::declared_failure(eo::DeclaredCode::unknown_connection, "m"), R"({"code":"unknown_connection","message":"m"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(wire(c.value), c.wire);
}

TEST(ErrorJson, CodeNamesAreThePagesNames) {
    using eo::CloudCode;
    // This table and the three below are written by hand and list each enumerator of their enum. A
    // new enumerator needs its own row, as nothing here notices that one is absent.
    const std::pair<CloudCode, const char*> cloud[] = {
        {CloudCode::plan, "plan"},
        {CloudCode::quota, "quota"},
        {CloudCode::no_capacity, "no_capacity"},
        {CloudCode::disabled, "disabled"},
        {CloudCode::bad_image, "bad_image"},
        {CloudCode::invalid_state, "invalid_state"},
        {CloudCode::version_conflict, "version_conflict"},
        {CloudCode::idempotency_conflict, "idempotency_conflict"},
        {CloudCode::upgrade_required, "upgrade_required"},
        {CloudCode::signed_out, "signed_out"},
        {CloudCode::network, "network"},
        {CloudCode::other, "other"},
    };
    // `name` returns a `string_view`, so this too compares the characters and not the addresses.
    for (auto [code, text] : cloud) EXPECT_EQ(eo::name(code), text);
    using eo::GithubCode;
    const std::pair<GithubCode, const char*> github[] = {
        {GithubCode::invalid, "invalid"},       {GithubCode::unauthorized, "unauthorized"}, {GithubCode::not_found, "not_found"},
        {GithubCode::rate_limited, "rate_limited"}, {GithubCode::too_large, "too_large"}, {GithubCode::network, "network"},
        {GithubCode::http, "http"},
    };
    for (auto [code, text] : github) EXPECT_EQ(eo::name(code), text);
    using eo::SecretCode;
    const std::pair<SecretCode, const char*> secret[] = {
        {SecretCode::invalid_request, "invalid_request"},
        {SecretCode::too_many, "too_many"},
        {SecretCode::not_found, "not_found"},
        {SecretCode::unavailable, "unavailable"},
    };
    for (auto [code, text] : secret) EXPECT_EQ(eo::name(code), text);
    using eo::DeclaredCode;
    // Names such as "network", "too_large" and "unavailable" also occur in other enums. The type
    // of the code picks the `name` overload, so each enum's spelling is checked on its own.
    const std::pair<DeclaredCode, const char*> declared[] = {
        {DeclaredCode::invalid_request, "invalid_request"},
        {DeclaredCode::invalid_connection, "invalid_connection"},
        {DeclaredCode::unknown_connection, "unknown_connection"},
        {DeclaredCode::denied, "denied"},
        {DeclaredCode::not_connected, "not_connected"},
        {DeclaredCode::timeout, "timeout"},
        {DeclaredCode::too_large, "too_large"},
        {DeclaredCode::network, "network"},
        {DeclaredCode::unavailable, "unavailable"},
    };
    for (auto [code, text] : declared) EXPECT_EQ(eo::name(code), text);
}

// An area error type as the areas write them: a to_json built with the builders.
struct PortsError {
    std::string message;
    bool busy;
    // Having `to_json()` is enough to satisfy the template, so no `text()` is needed. The object
    // is checked twice, once in the builder and once in `error_json`; the second check returns it
    // unchanged.
    nlohmann::json to_json() const { return eo::ports_failure(message, busy); }
};

TEST(ErrorJson, AreaErrorsUseTheirOwnObject) {
    // The result must be the object itself, not a string holding its JSON text.
    EXPECT_EQ(wire(error_json(PortsError{"in use", true})), R"({"busy":true,"message":"in use"})");
}

TEST(ErrorJson, UnwritableTextBecomesTheWritersMessage) {
    // The bad byte is only in "message", but the "type" key is lost with it: what arrives is a
    // bare string, not a transport object.
    EXPECT_EQ(wire(eo::gateway_transport("bad \xff byte")), R"("string is not valid UTF-8")");
    // The plain-text route ends in the same message, here for a text cut off after the first byte
    // of a two-byte sequence.
    EXPECT_EQ(wire(error_json("bad \xc3")), R"("string is not valid UTF-8")");
}

}  // namespace
