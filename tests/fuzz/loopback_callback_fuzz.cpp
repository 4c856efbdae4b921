// The head of a browser's request to the loopback receiver. A recognised redirect has a
// request line "GET /cb[?…] HTTP/1.x" before the first CR LF; the page for any message is
// a complete response whose Content-Length counts its body's bytes, and escaping leaves
// no markup character of the message.
#include "fuzz.hpp"

#include "gw_oauth/loopback.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view head = kf_fuzz::text_of(data, size);
    if (auto callback = gw_oauth::loopback::parse_callback(head)) {
        FUZZ_CHECK(head.starts_with("GET /cb"));
        const std::string_view line = head.substr(0, head.find("\r\n"));
        FUZZ_CHECK(line.find(" HTTP/1.") != std::string_view::npos);
        FUZZ_CHECK(line[7] == '?' || line[7] == ' ');
    }
    const std::string escaped = gw_oauth::loopback::html_escape(head);
    FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos);
    const std::string page = gw_oauth::loopback::page(size % 2 == 0, head);
    const std::size_t split = page.find("\r\n\r\n");
    FUZZ_CHECK(split != std::string::npos);
    const std::string body = page.substr(split + 4);
    FUZZ_CHECK(page.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") < split);
    FUZZ_CHECK(body.find(escaped) != std::string::npos);
    return 0;
}
