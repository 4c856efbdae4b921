// The body of a site refusal: the detail is exactly the one the reading rules choose (the
// "error" string, else the "message" string, of {"error", "message"} or of the array of
// those two values; null or absent allowed, a member given twice or of another type
// refused; a blank choice is no detail, "message" then not looked at), checked against a
// reading of the same JSON value by those rules; a detail is valid UTF-8 and never empty or
// only Unicode white space, and it is the refusal's text as sent; a 401 always gives the
// session text, and without a detail the text names the host and the status.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "machines/refusal.hpp"

#include <optional>
#include <string>

namespace {

using Value = core::json::Value;

bool only_white_space(std::string_view text) {
    while (!text.empty()) {
        auto scalar = core::unicode::scalar_at(text);
        if (!core::unicode::is_white_space(scalar.value)) return false;
        text.remove_prefix(scalar.width);
    }
    return true;
}

// A member: none when absent or null; false when of another type than a string.
bool member_of(const Value* v, std::optional<std::string>& out) {
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

std::optional<std::string> detail_by_the_rules(std::string_view body) {
    auto value = core::json::parse(body, {core::json::DuplicateKeys::refuse});
    if (!value) return std::nullopt;
    const Value* error = nullptr;
    const Value* message = nullptr;
    if (value->is_object()) {
        if (auto it = value->find("error"); it != value->end()) error = &*it;
        if (auto it = value->find("message"); it != value->end()) message = &*it;
    } else if (value->is_array() && value->size() == 2) {
        error = &(*value)[0];
        message = &(*value)[1];
    } else {
        return std::nullopt;
    }
    std::optional<std::string> e, m;
    if (!member_of(error, e) || !member_of(message, m)) return std::nullopt;
    std::optional<std::string> chosen = e ? e : m;
    if (!chosen || only_white_space(*chosen)) return std::nullopt;
    return chosen;
}

constexpr std::string_view k_origin = "https://site.example:8443";
constexpr std::string_view k_host = "site.example:8443";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body = kf_fuzz::text_of(data, size);
    auto detail = machines::refusal_detail(body);
    FUZZ_CHECK(detail == detail_by_the_rules(body));
    if (detail) {
        FUZZ_CHECK(core::utf8::is_valid(*detail));
        FUZZ_CHECK(!only_white_space(*detail));
    }

    FUZZ_CHECK(machines::refusal_text(401, body, k_origin) ==
               std::string(k_host) + " did not accept this device's session; sign in again");
    const std::string text = machines::refusal_text(409, body, k_origin);
    if (detail) FUZZ_CHECK(text == *detail);
    else FUZZ_CHECK(text == std::string(k_host) + " answered 409 Conflict");
    return 0;
}
