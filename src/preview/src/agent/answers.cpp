// The browser agent's event, origin check and the readers of page answers.
#include "preview/agent/answers.hpp"

#include "preview/shell.hpp"

#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "gw_protocol/browser.hpp"
#include "url/url.hpp"

#include <limits>

namespace preview::agent {

namespace {

nlohmann::ordered_json or_null(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The code point of the well-formed UTF-8 sequence of `width` bytes at the start.
char32_t code_point(std::string_view bytes, std::size_t width) {
    // Each byte goes through unsigned char first: where char is signed, 0xC2 would otherwise widen
    // to a huge value and spoil the masks below.
    auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i])); };
    switch (width) {
    case 1: return b(0);
    // The lead byte keeps its low five bits and each later byte its low six: C2 A0 gives (0x02 <<
    // 6) | 0x20 = 0xA0, the no-break space.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool blank(std::string_view text) {
    while (!text.empty()) {
        std::size_t width = core::utf8::sequence_width(text);
        // A width of 0 marks bytes that are not well-formed UTF-8. They count as content, so the
        // text is not blank, and code_point never sees a sequence it can't read.
        if (width == 0) return false;
        if (!is_space(code_point(text, width))) return false;
        text.remove_prefix(width);
    }
    return true;
}

// Whether arrays and objects nest deeper than the strict reader takes (127): such text is
// no JSON this program reads, and writing it back would recurse that deep.
bool too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // The escaped character is skipped, so in "a\"[" the inner quote does not end the
            // string and the bracket is not counted.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            // 127 open levels still pass and the 128th ends the scan. Mixed-up closing brackets
            // are not noticed here; the parser rejects those.
            if (++depth > 127) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

} // namespace

RpcFailure failed(std::string message) { return RpcFailure{failed_code, std::move(message), nullptr}; }

nlohmann::ordered_json to_json(const AgentEvent& event) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["host_id"] = event.host_id;
    out["session_id"] = event.session_id;
    out["op"] = event.op;
    out["phase"] = event.phase;
    out["url"] = or_null(event.url);
    out["element"] = or_null(event.element);
    out["error"] = or_null(event.error);
    return out;
}

// The result is dropped, so an event that can't be delivered does not fail the operation that
// raised it.
void emit(Shell& shell, const AgentEvent& event) { (void)shell.emit(agent_event, to_json(event)); }

std::optional<RpcFailure> check_origin(const std::optional<std::string>& address,
                                       const std::vector<std::string>& origins) {
    if (!address) return std::nullopt;
    auto parsed = url::Url::parse(*address);
    if (!parsed) return std::nullopt;
    const std::string& scheme = parsed->scheme();
    if (scheme != "http" && scheme != "https") return std::nullopt;
    auto host = parsed->host();
    if (host && gw_protocol::browser::is_loopback_host(*host)) return std::nullopt;
    // url::Url keeps no port equal to the scheme's default.
    std::string origin = scheme + "://" + host.value_or("");
    if (auto port = parsed->port()) origin += ":" + std::to_string(*port);
    for (const auto& allowed : origins)
        if (allowed == origin) return std::nullopt;
    nlohmann::json data = nlohmann::json::object();
    data["origin"] = origin;
    data["url"] = *address;
    return RpcFailure{origin_code, std::string(page_is_on_prefix) + origin, std::move(data)};
}

asio::awaitable<std::optional<RpcFailure>> check_origin(Shell& shell, Page page, std::vector<std::string> origins) {
    std::optional<std::string> address;
    // The address is read on the main thread; the comparison then needs only the copy.
    co_await shell.on_main([&] { address = shell.url(page.label); });
    co_return check_origin(address, origins);
}

std::expected<std::string, RpcFailure> decode(std::string_view text) {
    if (blank(text)) return std::unexpected(failed(std::string(no_answer_text)));
    if (too_deep(text)) return std::string(text);
    // Ordered, so an object comes back with its keys as the page wrote them.
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    // Text that is no JSON, like text nested too deep, goes back as it came rather than as a
    // failure.
    if (value.is_discarded()) return std::string(text);
    // A JSON string loses its quotes and escapes, which lets a page hand over JSON inside a string
    // for answer() to parse. Other values are written back compactly: { "b": 1, "a": 2 } becomes
    // {"b":1,"a":2}.
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<nlohmann::json, RpcFailure> answer(std::string_view text) {
    // Reads the envelope run_js and poll get from the page: {"ok": value} yields the value,
    // {"error": {...}} a failure, and an object with neither yields null. An error is looked for
    // first, so it wins when both keys are there.
    auto value = core::json::parse(text);
    if (!value) return std::unexpected(failed(std::string(unreadable_text)));
    if (!value->is_object()) return nlohmann::json(nullptr);
    if (auto error = value->find("error"); error != value->end()) {
        if (!error->is_object()) return std::unexpected(failed(std::string(page_failed_text)));
        std::int64_t code = failed_code;
        if (auto c = error->find("code"); c != error->end()) {
            if (c->is_number_integer() && c->is_number_unsigned()) {
                auto u = c->get<std::uint64_t>();
                // A code above the int64 maximum would change its value in the cast, so it leaves
                // failed_code in place, as does a code that is no integer.
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    code = static_cast<std::int64_t>(u);
            } else if (c->is_number_integer()) {
                code = c->get<std::int64_t>();
            }
        }
        std::string message(page_failed_text);
        if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
        return std::unexpected(RpcFailure{code, std::move(message), nullptr});
    }
    if (auto ok = value->find("ok"); ok != value->end()) return *ok;
    return nlohmann::json(nullptr);
}

} // namespace preview::agent
