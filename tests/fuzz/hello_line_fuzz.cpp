// The local daemon's answer to the start-up hello: a line decides only when it is a JSON
// object whose "id" is the integer 1; a version is the string at result.gateway_version;
// the method-not-found code means no version; any other error is unreachable.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "platform/bootstrap/startup.hpp"

namespace bootstrap = platform::unix::bootstrap;
using bootstrap::HelloOutcome;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line = kf_fuzz::text_of(data, size);
    auto outcome = bootstrap::judge_hello_line(line, "/run/kestrafin/gw.sock");
    if (!outcome) return 0;

    auto reply = core::json::parse(line);
    FUZZ_CHECK(reply.has_value() && reply->is_object());
    auto id = reply->find("id");
    FUZZ_CHECK(id != reply->end() && id->is_number_integer() && id->get<std::int64_t>() == 1);
    auto error = reply->find("error");
    switch (outcome->kind) {
    case HelloOutcome::Kind::version: {
        FUZZ_CHECK(error == reply->end());
        const auto& result = reply->at("result");
        FUZZ_CHECK(result.is_object() && result.at("gateway_version").is_string());
        FUZZ_CHECK(result.at("gateway_version").get<std::string>() == outcome->version);
        break;
    }
    case HelloOutcome::Kind::no_version:
        if (error != reply->end()) {
            FUZZ_CHECK(error->is_object() && error->at("code").is_number_integer());
            FUZZ_CHECK(error->at("code").get<std::int64_t>() == -32601);
        }
        break;
    case HelloOutcome::Kind::unreachable:
        FUZZ_CHECK(error != reply->end());
        if (error->is_object() && error->contains("code") && error->at("code").is_number_integer() &&
            !error->at("code").is_number_unsigned())
            FUZZ_CHECK(error->at("code").get<std::int64_t>() != -32601);
        break;
    }
    if (outcome->kind != HelloOutcome::Kind::version) FUZZ_CHECK(outcome->version.empty());
    return 0;
}
