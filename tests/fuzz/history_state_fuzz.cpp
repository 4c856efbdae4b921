// A history copy's cursor record "state.json": the reader takes exactly what the record's
// rules allow, checked against a reading of the same JSON value by those rules (the
// object with its six required keys and two optional ones in any order, unknown keys
// ignored, or the array of seven or eight values in record order; a key given twice, a
// wrong type or anything after the value refused). A record that reads is written again
// as one line of valid UTF-8 and reads back to the same record, as the object and as the
// positional array, and its text is written the same again.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "history/copy.hpp"

#include <optional>

namespace {

using Value = core::json::Value;

bool text_of_field(const Value* v, std::string& out) {
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool count_of_field(const Value* v, std::uint64_t& out) {
    if (!v || !v->is_number_unsigned()) return false;
    out = v->get<std::uint64_t>();
    return true;
}

bool optional_count_of_field(const Value* v, std::optional<std::uint64_t>& out) {
    if (!v || v->is_null()) return true;
    if (!v->is_number_unsigned()) return false;
    out = v->get<std::uint64_t>();
    return true;
}

// The eight fields in record order, each a value of the record or none when absent.
std::optional<history::State> record_by_the_rules(std::string_view text) {
    static constexpr const char* keys[] = {"host_id", "session_id", "last_seq",     "next_offset",
                                           "gz_len",  "meta",       "synced_at_ms", "unlisted_ms"};
    auto value = core::json::parse(text, {core::json::DuplicateKeys::refuse});
    if (!value) return std::nullopt;
    const Value* field[8] = {};
    if (value->is_object()) {
        for (std::size_t i = 0; i < 8; ++i) {
            auto it = value->find(keys[i]);
            if (it != value->end()) field[i] = &*it;
        }
    } else if (value->is_array()) {
        if (value->size() < 7 || value->size() > 8) return std::nullopt;
        for (std::size_t i = 0; i < value->size(); ++i) field[i] = &(*value)[i];
    } else {
        return std::nullopt;
    }
    history::State s;
    if (!text_of_field(field[0], s.host_id) || !text_of_field(field[1], s.session_id) ||
        !count_of_field(field[2], s.last_seq) || !optional_count_of_field(field[3], s.next_offset) ||
        !count_of_field(field[4], s.gz_len) || !field[5] || !count_of_field(field[6], s.synced_at_ms) ||
        !optional_count_of_field(field[7], s.unlisted_ms))
        return std::nullopt;
    s.meta = *field[5];
    return s;
}

std::string positional_text(const history::State& s) {
    auto optional = [](const std::optional<std::uint64_t>& n) { return n ? Value(*n) : Value(nullptr); };
    Value array = Value::array({s.host_id, s.session_id, s.last_seq, optional(s.next_offset), s.gz_len, s.meta,
                                s.synced_at_ms, optional(s.unlisted_ms)});
    auto text = core::json::write_compact(array);
    FUZZ_CHECK(text.has_value());
    return *text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    auto state = history::parse_state(text);
    FUZZ_CHECK(state == record_by_the_rules(text));
    if (!state) return 0;

    const std::string written = history::state_text(*state);
    FUZZ_CHECK(written.starts_with(R"({"host_id":)"));
    FUZZ_CHECK(written.find('\n') == std::string::npos);
    FUZZ_CHECK(core::utf8::is_valid(written));
    auto again = history::parse_state(written);
    FUZZ_CHECK(again.has_value() && *again == *state);
    FUZZ_CHECK(history::state_text(*again) == written);

    auto positional = history::parse_state(positional_text(*state) + " \n");
    FUZZ_CHECK(positional.has_value() && *positional == *state);
    return 0;
}
