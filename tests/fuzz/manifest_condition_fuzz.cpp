// One condition text checked as a manifest's "when" or "enablement" is: any text over 512
// bytes is too long, every refusal gives one of the checker's reasons, and white space
// added between the tokens of an accepted condition, within the byte limit, keeps it
// accepted.
#include "fuzz.hpp"

#include "gw_plugins/manifest.hpp"

#include <array>
#include <string>
#include <vector>

namespace {

bool known(std::string_view key) { return key == "acme.tools.ready" || key.starts_with("other.kit."); }

bool digit(char c) { return c >= '0' && c <= '9'; }
bool word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '_' || c == '.' || c == '-';
}

// Where each token of an accepted condition ends (byte offsets): everything that does not
// start a token is white space.
std::vector<std::size_t> token_ends(std::string_view s) {
    std::vector<std::size_t> ends;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        std::string_view two = s.substr(i, 2);
        std::size_t end = i + 1;
        if (two == "&&" || two == "||" || two == "==" || two == "!=") end = i + 2;
        else if (c == '!' || c == '(' || c == ')') end = i + 1;
        else if (c == '"' || c == '\'') end = s.find(c, i + 1) + 1;
        else if (digit(c) || c == '-') {
            while (end < s.size() && digit(s[end])) ++end;
            if (end + 1 < s.size() && s[end] == '.' && digit(s[end + 1])) {
                end += 2;
                while (end < s.size() && digit(s[end])) ++end;
            }
        } else if (word(c)) {
            while (end < s.size() && word(s[end])) ++end;
        } else {
            ++i;
            continue;
        }
        ends.push_back(end);
        i = end;
    }
    return ends;
}

bool is_reason(const std::string& r) {
    for (std::string_view exact : {"condition is too long", "empty condition", "condition is nested too deeply",
                                   "missing ')'", "condition ends early", "unexpected trailing input"})
        if (r == exact) return true;
    auto number_after = [&](std::string_view prefix) {
        if (!r.starts_with(prefix) || r.size() == prefix.size()) return false;
        for (char c : std::string_view(r).substr(prefix.size()))
            if (!digit(c)) return false;
        return true;
    };
    if (number_after("unterminated string at ")) return true;
    if (r.starts_with("unexpected '")) {
        auto close = r.rfind("' at ");
        if (close != std::string::npos && number_after(r.substr(0, close + 5))) return true;
        for (std::string_view op : {"&&", "||", "==", "!=", "!", "(", ")"})
            if (r == "unexpected '" + std::string(op) + "'") return true;
        return false;
    }
    return r.starts_with("unknown context key '") && r.ends_with("'") && r.size() > 22;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = kf_fuzz::text_of(data, size);
    auto result = manifest::parse_condition_with(text, known);
    if (text.size() > 512) FUZZ_CHECK(!result && result.error() == "condition is too long");
    if (!result) {
        FUZZ_CHECK(is_reason(result.error()));
        return 0;
    }
    constexpr std::array<std::string_view, 5> spaces = {" ", "\t", "\n", "\u00a0", "\u3000"};
    std::string spaced;
    std::size_t from = 0, n = 0;
    for (auto end : token_ends(text)) {
        spaced += text.substr(from, end - from);
        spaced += spaces[n++ % spaces.size()];
        from = end;
    }
    spaced += text.substr(from);
    if (spaced.size() <= 512) FUZZ_CHECK(manifest::parse_condition_with(spaced, known));
    return 0;
}
