// "~/.ssh/config" as the SSH set-up reads it, any text the user or another program wrote:
// the text without the include has no include in effect and stays the same when stripped
// again, and the text the install writes (the include line, then the text without it) has
// the include in effect and strips back to the same.
#include "fuzz.hpp"

#include "editor/ssh_config.hpp"

#include <string>

namespace ssh = editor::ssh_config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kf_fuzz::text_of(data, size);
    (void)ssh::include_in_effect(text);

    const std::string stripped = ssh::without_include(text);
    FUZZ_CHECK(!ssh::include_in_effect(stripped));
    FUZZ_CHECK(ssh::without_include(stripped) == stripped);
    FUZZ_CHECK(stripped.size() <= text.size());

    const std::string installed = std::string(ssh::k_include_line) + "\n" + stripped;
    FUZZ_CHECK(ssh::include_in_effect(installed));
    FUZZ_CHECK(ssh::without_include(installed) == stripped);
    return 0;
}
