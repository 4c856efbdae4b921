// GatewayError texts and JSON objects, kind by kind.
#include "gateway/error.hpp"

#include <gtest/gtest.h>

namespace {

using gateway::GatewayError;

// Runs one table through both renderings of an error. Each row builds the error with its factory
// function, then gives the sentence from text() and the JSON from gateway_error_json. The JSON is
// compared as dumped text, so member order counts: "type" comes before "host_id", which a
// key-sorted object would reverse.
TEST(GatewayError, TextsAndJson) {
    struct Case {
        GatewayError error;
        std::string text;
        std::string json;
    };
    // An absent version reads differently in the two forms: with std::nullopt for the gateway, the
    // sentence says "gateway unknown" while the JSON keeps the member and sets it to null.
    for (const auto& c : std::vector<Case>{
             {GatewayError::cancelled(), "request cancelled", R"({"type":"cancelled"})"},
             {GatewayError::not_connected("p2p:ab"), "not connected to host `p2p:ab`",
              R"({"type":"not_connected","host_id":"p2p:ab"})"},
             {GatewayError::transport("undecodable answer: expected value at line 1 column 1"),
              "transport error: undecodable answer: expected value at line 1 column 1",
              R"({"type":"transport","message":"undecodable answer: expected value at line 1 column 1"})"},
             {GatewayError::rpc(-32601, "method not found"), "gateway error -32601: method not found",
              R"({"type":"rpc","code":-32601,"message":"method not found"})"},
             {GatewayError::protocol_mismatch(1, 2), "protocol mismatch: client speaks 1, gateway speaks 2",
              R"({"type":"protocol_mismatch","client":1,"gateway":2})"},
             {GatewayError::timeout("local", 8000), "request to host `local` timed out after 8000ms",
              R"({"type":"timeout","host_id":"local","ms":8000})"},
             {GatewayError::incompatible(std::nullopt, "0.1.10"), "gateway is incompatible (gateway unknown, app expects 0.1.10)",
              R"({"type":"incompatible","gateway":null,"expected":"0.1.10"})"},
             {GatewayError::incompatible("0.2.0", std::nullopt), "gateway is incompatible (gateway 0.2.0, app expects unknown)",
              R"({"type":"incompatible","gateway":"0.2.0","expected":null})"},
         }) {
        EXPECT_EQ(c.error.text(), c.text);
        // Comparing dump() with a string also pins number types: the timeout's 8000 must come out
        // as a bare number, not as "8000".
        EXPECT_EQ(gateway::gateway_error_json(c.error).dump(), c.json);
    }
}

} // namespace
