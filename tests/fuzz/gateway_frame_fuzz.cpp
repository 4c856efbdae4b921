// Gateway lines: every raw member of a parsed frame and of a peek is a slice of the line
// that is itself one JSON value equal to the member in the whole line; the raw decoders
// agree with the JSON reader; too-deep replies and the classification of the same line
// agree with the frame.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "gateway/frame.hpp"
#include "gateway/raw.hpp"

#include <limits>

namespace json = core::json;

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// A raw slice of `whole`: one well-formed value, decoding to `expected` when given.
void check_raw(std::optional<std::string_view> raw, std::string_view whole, const json::Value* expected) {
    if (!raw) return;
    FUZZ_CHECK(inside(*raw, whole));
    auto value = json::parse(*raw);
    FUZZ_CHECK(value.has_value());
    FUZZ_CHECK(!value->is_null());
    if (expected) FUZZ_CHECK(*value == *expected);

    auto str = gateway::raw_str(raw);
    FUZZ_CHECK(str.has_value() == value->is_string());
    if (str) {
        FUZZ_CHECK(str->view() == value->get_ref<const std::string&>());
        if (str->is_borrowed()) FUZZ_CHECK(inside(str->view(), *raw));
    }
    // The reader reads -0 as the unsigned 0; the raw reading refuses every negative, -0 too.
    auto number = gateway::raw_u64(raw);
    const std::size_t first = raw->find_first_not_of(" \t\n\r");
    const bool negative = first != std::string_view::npos && (*raw)[first] == '-';
    FUZZ_CHECK(number.has_value() == (value->is_number_unsigned() && !negative));
    if (number) FUZZ_CHECK(*number == value->get<std::uint64_t>());
}

const json::Value* member(const json::Value& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void check_peek(std::string_view raw) {
    auto peek = gateway::Peek::of(raw);
    // Repeats of other keys are allowed, and the seven are refused when repeated, so the
    // last-wins reading holds the same members.
    auto value = json::parse(raw);
    for (auto slice : {peek.subscription_id, peek.seq, peek.event_seq, peek.high_water_seq, peek.reason,
                       peek.gateway_version, peek.gateway_platform}) {
        if (!slice) continue;
        FUZZ_CHECK(value.has_value() && value->is_object());
        check_raw(slice, raw, nullptr);
    }
    if (value && value->is_object()) {
        check_raw(peek.seq, raw, member(*value, "seq"));
        check_raw(peek.subscription_id, raw, member(*value, "subscription_id"));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line = kf_fuzz::text_of(data, size);
    auto frame = gateway::Frame::parse(line);
    auto whole = json::parse(line);
    check_peek(line);

    if (frame) {
        FUZZ_CHECK(whole.has_value() && whole->is_object());
        check_raw(frame->id, line, member(*whole, "id"));
        check_raw(frame->method, line, member(*whole, "method"));
        check_raw(frame->params, line, member(*whole, "params"));
        check_raw(frame->result, line, member(*whole, "result"));
        if (frame->error) {
            FUZZ_CHECK(member(*whole, "error") && *frame->error == *member(*whole, "error"));
            (void)gateway::rpc_error_of(*frame->error).text();
        }
        if (frame->params) check_peek(*frame->params);
        if (frame->result) check_peek(*frame->result);
    } else {
        FUZZ_CHECK(!frame.error().message.empty());
        std::uint64_t id = 0;
        auto deep = gateway::too_deep_reply(line, frame.error(), std::nullopt, &id);
        if (deep) FUZZ_CHECK(frame.error().message == gateway::k_too_deep_message);
    }

    std::string_view trimmed = gateway::trim_line(line);
    FUZZ_CHECK(inside(trimmed, line));
    auto incoming = gateway::classify(line);
    if (auto* n = std::get_if<gateway::incoming::Notification>(&incoming)) {
        FUZZ_CHECK(n->params == "null" || inside(n->params, line));
    } else if (auto* r = std::get_if<gateway::incoming::Reply>(&incoming)) {
        if (r->outcome) FUZZ_CHECK(*r->outcome == "null" || inside(*r->outcome, line));
        if (r->outcome && *r->outcome != "null") FUZZ_CHECK(json::parse(*r->outcome).has_value());
    } else if (std::holds_alternative<gateway::incoming::Blank>(incoming)) {
        FUZZ_CHECK(trimmed.empty());
    }
    return 0;
}
