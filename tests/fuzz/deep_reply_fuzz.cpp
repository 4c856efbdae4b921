// The stepper over a reply line the reader refused for its nesting: the line is the
// input's top-level members around a value nested as deep as the input asks. When the
// whole line is one JSON object (no key twice at its top level), the stepper finds the
// same numeric id as a full parse and none when a "method" string is there; when the
// reader gives any other refusal, no reply is failed at all.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "gateway/frame.hpp"

#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    const std::size_t depth = steer.u16() % 2048;
    const bool wrap = steer.byte() % 2 == 0;
    std::string_view rest = steer.rest();

    // Either the input as the line, or the input's text with a deep array behind a "result".
    std::string line;
    if (wrap) {
        std::size_t cut = rest.rfind('}');
        std::string_view head = cut == std::string_view::npos ? rest : rest.substr(0, cut);
        line.append(head);
        line.append(head.find(':') == std::string_view::npos ? "{\"result\":" : ",\"result\":");
        line.append(depth, '[');
        line.append(depth, ']');
        line.append("}");
    } else {
        line.assign(rest);
    }

    auto frame = gateway::Frame::parse(line);
    if (frame) return 0;
    const core::json::Error& error = frame.error();
    std::uint64_t id = 0;
    auto any = gateway::too_deep_reply(line, error, std::nullopt, &id);
    if (error.message != gateway::k_too_deep_message) {
        FUZZ_CHECK(!any);
        return 0;
    }
    if (any) {
        FUZZ_CHECK(any->kind() == gateway::GatewayError::Kind::transport);
        FUZZ_CHECK(any->message() == "undecodable answer: " + error.text());
        FUZZ_CHECK(gateway::too_deep_reply(line, error, id).has_value());
        FUZZ_CHECK(!gateway::too_deep_reply(line, error, id + 1).has_value());
    }

    // The full parse has no nesting bound; its callback sees the top-level keys.
    std::set<std::string> keys;
    bool twice = false;
    auto note_keys = [&](int level, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (level == 1 && event == nlohmann::json::parse_event_t::key) {
            if (!keys.insert(parsed.get<std::string>()).second) twice = true;
        }
        return true;
    };
    auto whole = nlohmann::json::parse(line, note_keys, /*allow_exceptions=*/false);
    if (whole.is_discarded() || !whole.is_object() || twice) return 0;
    auto method = whole.find("method");
    auto whole_id = whole.find("id");
    bool is_reply = !(method != whole.end() && method->is_string()) && whole_id != whole.end() &&
                    whole_id->is_number_unsigned();
    FUZZ_CHECK(any.has_value() == is_reply);
    if (any) FUZZ_CHECK(id == whole_id->get<std::uint64_t>());
    return 0;
}
