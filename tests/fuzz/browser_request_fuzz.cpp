// "browser.request" params: any text is either read or refused with a text; what is read
// has an object for args, and written back as an object it reads as the same request.
#include "fuzz.hpp"

#include "gw_protocol/browser.hpp"

#include <nlohmann/json.hpp>

namespace br = gw_protocol::browser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    auto read = br::BrowserRequest::read(text);
    if (!read) {
        FUZZ_CHECK(!read.error().message.empty());
        return 0;
    }
    FUZZ_CHECK(read->args.is_object());
    nlohmann::json again = {{"session_id", read->session_id}, {"op", read->op}, {"args", read->args},
                            {"deadline_ms", read->deadline_ms}, {"origins", read->origins}};
    auto back = br::BrowserRequest::read(again.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->session_id == read->session_id && back->op == read->op && back->deadline_ms == read->deadline_ms &&
               back->origins == read->origins && back->args == read->args);
    return 0;
}
