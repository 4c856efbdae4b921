// "slack.json" from the data directory: the reader gives tokens or one of its fixed
// messages, and a message never carries any of the file's text (tokens stay out of logs).
#include "fuzz.hpp"

#include "legacy_tokens/slack.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kf_fuzz::text_of(data, size);
    auto parsed = slack::parse_tokens(text);
    if (parsed) return 0;
    const std::string& message = parsed.error();
    const bool syntax = message.starts_with("slack.json isn't valid JSON (line ") && message.ends_with(")");
    bool shape = false;
    for (const char* why : {"not an object", "invalid type", "missing field", "invalid value", "invalid length",
                            "unknown field", "invalid"})
        shape = shape || message == std::string("slack.json isn't the shape the v1 app wrote (") + why + ")";
    FUZZ_CHECK(syntax || shape);
    if (syntax) {
        // Only digits, a comma and the fixed words inside the parentheses.
        const auto inner = message.substr(message.find('(') + 1);
        for (char c : inner) FUZZ_CHECK((c >= '0' && c <= '9') || std::string_view("line, column)").find(c) != std::string_view::npos);
    }
    return 0;
}
