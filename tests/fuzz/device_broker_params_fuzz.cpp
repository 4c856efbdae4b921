// The device broker's params readers and the receipt key: any JSON params either read as
// each record or fail with InvalidArgument, not retryable, "invalid params: ..." (naming
// "struct <record>" for params that are not an object, an array or null); a record
// read from an object came from its own keys only, with every required key present, and one
// read from an array from no more elements than it has keys. The register record is exact:
// an object with exactly a string "id", or a one-string array. "invocationId" is stripped
// at the entry, never by the reader. Receipt keys of calls that differ in caller scope or
// operation id never meet.
#include "fuzz.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "platform/device_host/broker.hpp"
#include "platform/device_host/desktop.hpp"
#include "platform/device_host/host.hpp"

namespace broker = device_host::broker;
using device_host::Json;

namespace {

struct Keys {
    std::vector<std::string_view> all;
    std::size_t required;  // the first ones of `all`
    std::string_view name;  // the record's name in the reader's texts
};

template <class Record>
void check_record(const Json& value, const Keys& keys) {
    auto record = broker::parse<Record>(value);
    if (!record) {
        FUZZ_CHECK(record.error().kind == gw_protocol::PluginCallErrorCode::InvalidArgument);
        FUZZ_CHECK(!record.error().retryable);
        FUZZ_CHECK(record.error().message.starts_with("invalid params: "));
        // Params of another JSON type are refused naming the record.
        if (!value.is_object() && !value.is_array() && !value.is_null())
            FUZZ_CHECK(record.error().message.ends_with(", expected struct " + std::string(keys.name)));
        return;
    }
    FUZZ_CHECK(value.is_object() || value.is_array() || value.is_null());
    if (value.is_null()) FUZZ_CHECK(keys.required == 0);
    if (value.is_array()) FUZZ_CHECK(value.size() <= keys.all.size() && value.size() >= keys.required);
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            FUZZ_CHECK(std::find(keys.all.begin(), keys.all.end(), it.key()) != keys.all.end());
        for (std::size_t i = 0; i < keys.required; ++i) FUZZ_CHECK(value.contains(std::string(keys.all[i])));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = core::json::parse(kf_fuzz::text_of(data, size));
    if (!value) return 0;

    auto record = broker::parse<broker::IdParams>(*value);
    bool shaped = (value->is_object() && value->size() == 1 && value->contains("id") && (*value)["id"].is_string()) ||
                  (value->is_array() && value->size() == 1 && (*value)[0].is_string());
    FUZZ_CHECK(record.has_value() == shaped);
    if (record) {
        FUZZ_CHECK(record->id == (value->is_array() ? (*value)[0] : (*value)["id"]).get<std::string>());
    } else {
        FUZZ_CHECK(record.error().kind == gw_protocol::PluginCallErrorCode::InvalidArgument);
        FUZZ_CHECK(!record.error().retryable);
        FUZZ_CHECK(record.error().message.starts_with("invalid params: "));
    }

    check_record<broker::StorageGetParams>(*value, {{"key"}, 1, "StorageGetParams"});
    check_record<broker::StorageSetParams>(*value, {{"key", "value", "expectedRevision"}, 2, "StorageSetParams"});
    check_record<broker::UrlParams>(*value, {{"url"}, 1, "UrlParams"});
    check_record<broker::HandleParams>(*value, {{"handle"}, 1, "HandleParams"});
    check_record<broker::LaunchParams>(*value, {{"app", "url", "handle"}, 1, "LaunchParams"});
    check_record<broker::PickParams>(*value, {{"multiple", "extensions", "title"}, 0, "PickParams"});
    check_record<broker::CaptureParams>(*value, {{"display"}, 0, "CaptureParams"});
    check_record<broker::TextParams>(*value, {{"text"}, 1, "TextParams"});
    check_record<broker::AttachParams>(*value, {{"handle", "operationId"}, 2, "AttachParams"});
    check_record<broker::ProcessParams>(*value, {{"program", "args", "cwd", "timeoutMs", "stdin", "env"}, 2, "ProcessParams"});
    check_record<broker::SecretStoreParams>(*value, {{"name", "value", "operationId"}, 3, "SecretStoreParams"});
    check_record<broker::SecretDeleteParams>(*value, {{"name", "operationId"}, 2, "SecretDeleteParams"});
    if (auto set = broker::parse<broker::StorageSetParams>(*value); set && value->is_object()) {
        FUZZ_CHECK(set->key == (*value)["key"].get<std::string>());
        FUZZ_CHECK(set->value == (*value)["value"]);
        const Json* expected = value->contains("expectedRevision") ? &(*value)["expectedRevision"] : nullptr;
        FUZZ_CHECK(set->expected_revision.has_value() == (expected && !expected->is_null()));
    }

    // The desktop requests' own checks on what the records read: a display is a number
    // that prints back as its digits; the dialog keeps at most 32 short lower-case
    // alphanumeric extensions and a title of at most 120 characters; a transfer id is "t-"
    // and at most 64 letters, digits and "-".
    if (auto capture = broker::parse<broker::CaptureParams>(*value)) {
        auto display = device_host::broker_display_label(capture->display);
        if (display && *display) {
            std::string_view digits = *capture->display;
            if (digits.starts_with('+')) digits.remove_prefix(1);
            FUZZ_CHECK(std::stoull(std::string(digits)) == **display);
        }
        if (!display) FUZZ_CHECK(display.error().message == "display is a display number (1 = main)");
        if (!capture->display) FUZZ_CHECK(display && !*display);
    }
    if (auto pick = broker::parse<broker::PickParams>(*value)) {
        auto request = device_host::pick_request(pick->title, pick->multiple, pick->extensions);
        FUZZ_CHECK(request.extensions.size() <= 32);
        for (const auto& e : request.extensions) {
            FUZZ_CHECK(!e.empty() && e.size() <= 16);
            for (char c : e) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
        }
        FUZZ_CHECK(request.title.has_value() == pick->title.has_value());
        if (request.title) FUZZ_CHECK(pick->title->starts_with(*request.title) && core::utf8::is_valid(*request.title));
    }
    if (auto attach = broker::parse<broker::AttachParams>(*value)) {
        auto id = device_host::transfer_id(attach->operation_id);
        FUZZ_CHECK(id.starts_with("t-") && id.size() <= 66);
        for (char c : std::string_view(id).substr(2))
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    }

    // The value as an identity: its key never equals the key of the user's call with the
    // same operation id unless the identity is local too.
    device::DeviceCall call{"acme.tools", "op", "acme.tools.run", *value, std::nullopt, nullptr};
    device::DeviceCall user{"acme.tools", "op", "acme.tools.run", Json{{"root", {{"origin", "user_admin"}}}}, std::nullopt,
                            nullptr};
    device::DeviceCall over_machine = call;
    over_machine.epoch = 1;
    const std::string user_key = device_host::receipt_key(user);
    FUZZ_CHECK(device_host::receipt_key(over_machine) != user_key);
    bool local = device::is_local(device::policy::classify(*value, "acme.tools"));
    FUZZ_CHECK((device_host::receipt_key(call) == user_key) == local);
    device::DeviceCall other_op = call;
    other_op.operation_id = "op2";
    FUZZ_CHECK(device_host::receipt_key(other_op) != device_host::receipt_key(call));
    return 0;
}
