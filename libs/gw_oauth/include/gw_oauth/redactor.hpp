// Masking of secret values in text that goes back to a plugin or into a log: every
// occurrence of a secret, and of its usual encoded forms, becomes "<redacted>".
//
// A redactor is built from the secret values that concern one use (a response, a log line,
// a program's output) and dropped afterwards. Building compiles every pattern into one
// matcher; redacting is then a single pass over the text whatever the number of secrets.
// The matcher is immutable and shared by copies, so a redactor may be copied cheaply and
// used from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gw_oauth {

class Redactor {
public:
    // The mask every secret stretch becomes.
    static constexpr std::string_view mask = "<redacted>";
    // Secrets shorter than this many bytes are left out, with their encodings.
    static constexpr std::size_t min_secret_bytes = 6;

    // For every secret of at least `min_secret_bytes` bytes the patterns are: the secret,
    // its standard Base64 with and without padding, its URL-safe Base64 without padding and
    // its form-urlencoded form. With no pattern left the redactor changes nothing.
    //
    // `engine` picks the matcher; every caller but the tests that hold both matchers to
    // one reference leaves it to `automatic`, which takes the byte table while the
    // patterns begin in few enough ways for its prefilter and the literal set beyond.
    enum class Engine { automatic, table, literal_set };
    [[nodiscard]] static Redactor make(std::vector<std::string> secrets, Engine engine = Engine::automatic);

    // The text with every occurrence of every pattern masked; occurrences that overlap or
    // touch become one mask. Patterns match bytes exactly and case-sensitively. A text the
    // matcher could not scan (its scratch memory could not be had) comes back as one mask.
    [[nodiscard]] std::string redact(std::string_view text) const;

    // Whether any pattern survived construction.
    [[nodiscard]] bool masks_anything() const noexcept { return matcher_ != nullptr; }

    struct Matcher;

private:
    explicit Redactor(std::shared_ptr<const Matcher> matcher) : matcher_(std::move(matcher)) {}
    std::shared_ptr<const Matcher> matcher_;
};

} // namespace gw_oauth
