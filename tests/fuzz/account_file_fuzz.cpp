// "account.json" and the get-session reply body: a file that reads is written again by
// the program's writer and reads back to the same record; a session reply either reads
// as a user (or none) or fails with a text, and the first byte of the input chooses which
// reader gets the rest.
#include "fuzz.hpp"

#include "account/account_manager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    bool session = steer.byte() & 1;
    std::string_view text = steer.rest();
    if (session) {
        auto user = account::parse_session_reply(text);
        if (!user) FUZZ_CHECK(!user.error().empty());
        return 0;
    }
    auto file = account::parse_file(text);
    if (!file) {
        FUZZ_CHECK(!file.error().empty());
        return 0;
    }
    auto again = account::parse_file(account::file_text(*file));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *file);
    return 0;
}
