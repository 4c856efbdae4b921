// What the push commands read from outside: the site's grant reply and the page's
// notification options. The first byte of the input chooses the reader. A grant reply
// that reads holds a grant exactly when the body's "grant" is a string; options that read
// carry the title and body the page gave, in either form.
#include "fuzz.hpp"

#include "push/commands.hpp"

#include <core/json_read.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    const bool options = steer.byte() & 1;
    std::string_view text = steer.rest();
    auto value = core::json::parse(text);
    if (!options) {
        auto reply = push::parse_grant_reply(text);
        if (!reply) {
            FUZZ_CHECK(!reply.error().empty());
            return 0;
        }
        FUZZ_CHECK(value.has_value());
        if (value->is_object()) {
            auto it = value->find("grant");
            FUZZ_CHECK(reply->grant.has_value() == (it != value->end() && it->is_string()));
        }
        return 0;
    }
    if (!value) return 0;
    auto read = core::json::read<push::NotificationOptions>(*value);
    if (!read) {
        FUZZ_CHECK(!read.error().message.empty());
        return 0;
    }
    const core::json::Value& title = value->is_array() ? (*value)[0] : (*value)["title"];
    FUZZ_CHECK(value->is_object() || value->size() == 4);
    FUZZ_CHECK(title.is_string() && title.get<std::string>() == read->title);
    return 0;
}
