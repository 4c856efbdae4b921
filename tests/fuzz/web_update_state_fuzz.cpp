// "state.json" of the web-bundle store: the reader takes exactly what the file's rules
// allow (one object, "trial" a boolean and "bad" a list of builds required, the three
// builds absent, null or a non-negative integer, unknown keys skipped, a key given twice
// refused), checked against a reading of the same JSON value by those rules; a state that
// reads is written again as one compact line with the five keys in order and reads back
// to the same state, and its text is written the same again.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "web_update/store.hpp"

#include <optional>

namespace {

using Value = core::json::Value;

// A build of the file: none when absent or null, an error when not a non-negative integer.
bool build_of(const Value& object, const char* key, std::optional<std::uint64_t>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

std::optional<web_update::State> state_by_the_rules(std::string_view text) {
    auto value = core::json::parse(text, {core::json::DuplicateKeys::refuse});
    if (!value || !value->is_object()) return std::nullopt;
    web_update::State state;
    if (!build_of(*value, "active", state.active) || !build_of(*value, "pending", state.pending) ||
        !build_of(*value, "previous", state.previous))
        return std::nullopt;
    auto trial = value->find("trial");
    if (trial == value->end() || !trial->is_boolean()) return std::nullopt;
    state.trial = trial->get<bool>();
    auto bad = value->find("bad");
    if (bad == value->end() || !bad->is_array()) return std::nullopt;
    for (const Value& build : *bad) {
        if (!build.is_number_unsigned()) return std::nullopt;
        state.bad.push_back(build.get<std::uint64_t>());
    }
    return state;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    auto state = web_update::parse_state(text);
    FUZZ_CHECK(state == state_by_the_rules(text));
    if (!state) return 0;

    const std::string written = web_update::state_json(*state);
    FUZZ_CHECK(written.starts_with(R"({"active":)") && written.ends_with("]}"));
    FUZZ_CHECK(written.find_first_of(" \t\r\n") == std::string::npos);
    auto again = web_update::parse_state(written);
    FUZZ_CHECK(again.has_value() && *again == *state);
    FUZZ_CHECK(web_update::state_json(*again) == written);
    return 0;
}
