// The "request" argument of a plugin's declared-connection request, read as the command
// reads it from the page's text: it reads exactly when the strict value reader reads the
// value and no key of the request's own object repeats; a refusal is the dispatcher's text
// for that key; a read request holds what the value holds under its keys.
#include "fuzz.hpp"

#include "client_request/commands.hpp"

#include <core/json_read.hpp>

#include <set>
#include <string>

namespace {

constexpr std::string_view k_command = "declared_connection_request";

// Whether the last "request" at the top of `text` repeats one of its own keys.
bool top_key_repeats(std::string_view text) {
    core::json::TextReader reader(text);
    if (reader.peek() != '{' || !reader.begin_object()) return false;
    std::optional<std::string_view> found;
    for (;;) {
        auto key = reader.next_key();
        if (!key || !*key) break;
        auto raw = reader.raw_value();
        if (!raw) return false;
        if (**key == "request") found = *raw;
    }
    if (!found) return false;
    core::json::TextReader inner(*found);
    if (inner.peek() != '{' || !inner.begin_object()) return false;
    std::set<std::string> seen;
    for (;;) {
        auto key = inner.next_key();
        if (!key || !*key) return false;
        if (!seen.insert(**key).second) return true;
        if (!inner.raw_value()) return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    auto parsed = core::json::parse(text);
    if (!parsed) return 0;
    kestrafin::Call call;
    call.command = std::string(k_command);
    call.payload = *parsed;
    call.text = std::string(text);
    kestrafin::CommandCall command(std::make_shared<kestrafin::AppServices>(), std::move(call));
    auto params = command.arg<declared::RequestParams>("request");
    const nlohmann::json* value = parsed->is_object() && parsed->contains("request") ? &(*parsed)["request"] : nullptr;
    const bool readable = value && core::json::read<declared::RequestParams>(*value).has_value();
    FUZZ_CHECK(params.has_value() == (readable && !top_key_repeats(text)));
    if (!params) {
        FUZZ_CHECK(params.error().value.is_string());
        FUZZ_CHECK(params.error().value.get_ref<const std::string&>().starts_with("invalid args `request` for command `" +
                                                                                  std::string(k_command) + "`: "));
        return 0;
    }
    FUZZ_CHECK(params->connection == (*value)["connection"].get<std::string>());
    FUZZ_CHECK(params->path == (*value)["path"].get<std::string>());
    FUZZ_CHECK(params->json.has_value() == (value->contains("json") && !(*value)["json"].is_null()));
    if (params->query) FUZZ_CHECK(params->query->size() == (*value)["query"].size());
    return 0;
}
