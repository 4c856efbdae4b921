// The cloud API's reply bodies: a body that reads as any of the reply records is written
// for the page, reads again as the same record and is written again as the same bytes; a
// refusal's body maps to an error whose retry flag follows the status alone; a
// retry-after value that counts is digits after an optional "+".
#include "fuzz.hpp"

#include "cloud_machines/error.hpp"
#include "cloud_machines/records.hpp"

#include <core/json_read.hpp>
#include <core/json_write.hpp>

namespace {

using namespace cloud_machines;

template <class T>
void round_trip(std::string_view text) {
    auto record = parse_reply<T>(text);
    if (!record) {
        FUZZ_CHECK(!record.error().message.empty());
        return;
    }
    core::json::Writer writer;
    core::json::write(writer, *record);
    auto written = std::move(writer).finish();
    // Every text read is UTF-8, so the page's form can always be written.
    FUZZ_CHECK(written.has_value());
    auto again = parse_reply<T>(*written);
    FUZZ_CHECK(again.has_value() && *again == *record);
    core::json::Writer second;
    core::json::write(second, *again);
    FUZZ_CHECK(std::move(second).finish() == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    const std::uint16_t status = static_cast<std::uint16_t>(300 + steer.u16() % 300);
    std::string_view text = steer.rest();

    round_trip<CloudCatalog>(text);
    round_trip<CloudMachines>(text);
    round_trip<CloudMutation>(text);
    round_trip<CloudRenamed>(text);
    round_trip<CloudOperationResult>(text);
    round_trip<CloudFulfillmentResult>(text);
    round_trip<CloudCheckout>(text);

    auto body = core::json::parse(text);
    CloudMachineError error = refusal(status, body ? *body : nlohmann::json(nullptr), std::nullopt);
    FUZZ_CHECK(error.retryable == (status == 429 || status >= 500));
    FUZZ_CHECK(status != 401 || error.code == CloudErrorCode::signed_out);
    FUZZ_CHECK(!core::json::write_compact(cloud_error_json(error)).value_or("").empty());

    if (auto seconds = retry_after(text)) {
        std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
        FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
        FUZZ_CHECK(digits.find_first_not_of('0') == std::string_view::npos ||
                   digits.substr(digits.find_first_not_of('0')) == std::to_string(*seconds));
    }
    return 0;
}
