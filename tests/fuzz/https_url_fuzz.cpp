// URLs device code asks to open: every text is accepted or refused with one of the five
// messages; what is accepted is https:// with a plain host and no user part, within 2048
// bytes and without white space or control characters, and stays accepted with a path
// added when there is room.
#include "fuzz.hpp"

#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "device/policy.hpp"

namespace policy = device::policy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view url = kf_fuzz::text_of(data, size);
    if (!core::utf8::is_valid(url)) return 0;  // URLs arrive as JSON strings
    auto checked = policy::check_https_url(url);
    if (!checked) {
        const std::string& m = checked.error();
        FUZZ_CHECK(m == "the URL is longer than 2048 characters" ||
                   m == "the URL contains whitespace or control characters" || m == "only https:// URLs can be opened" ||
                   m == "the URL needs a host and may not carry a user name or password" ||
                   (m.starts_with("\"") && m.ends_with("\" is not a host name")));
        return 0;
    }
    FUZZ_CHECK(url.size() <= policy::URL_MAX_BYTES);
    FUZZ_CHECK(url.starts_with("https://"));
    std::string_view rest = url.substr(8);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    FUZZ_CHECK(!authority.empty() && authority.find('@') == std::string_view::npos);
    for (std::size_t i = 0; i < url.size();) {
        auto c = core::unicode::scalar_at(url.substr(i));
        FUZZ_CHECK(!core::unicode::is_white_space(c.value) && !core::unicode::is_control(c.value));
        i += c.width;
    }
    if (url.size() + 2 <= policy::URL_MAX_BYTES && authority.size() == rest.size())
        FUZZ_CHECK(policy::check_https_url(std::string(url) + "/x").has_value());
    return 0;
}
