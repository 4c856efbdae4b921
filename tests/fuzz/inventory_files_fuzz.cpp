// The inventory's `files` entries read from the text through a TextReader. A failure's
// line and column lie inside the text; on success the reader stands right after the value,
// that slice parses to an object with exactly the map's paths, and the map written back as
// a `files` object reads to the same map.
#include "fuzz.hpp"

#include "gw_plugins/inventory.hpp"

#include <algorithm>
#include <string>

namespace json = core::json;

namespace {

void check_place(std::string_view text, const json::Error& error) {
    FUZZ_CHECK(!error.message.empty());
    FUZZ_CHECK(error.line >= 1);
    std::size_t line_start = 0;
    for (std::size_t line = 1; line < error.line; ++line) {
        std::size_t nl = text.find('\n', line_start);
        FUZZ_CHECK(nl != std::string_view::npos);
        line_start = nl + 1;
    }
    std::size_t line_end = std::min(text.find('\n', line_start), text.size());
    FUZZ_CHECK(error.column <= line_end - line_start);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    json::TextReader reader(text);
    auto files = pack::read_inventory_files(reader);
    if (!files) {
        check_place(text, files.error());
        return 0;
    }

    std::size_t end = reader.offset();
    FUZZ_CHECK(end <= text.size());
    auto slice = json::parse(text.substr(0, end));
    FUZZ_CHECK(slice && slice->is_object());
    FUZZ_CHECK(slice->size() == files->size());
    auto path = files->begin();
    for (auto it = slice->begin(); it != slice->end(); ++it, ++path) FUZZ_CHECK(it.key() == path->first);

    json::Value written = json::Value::object();
    for (const auto& [name, file] : *files) written[name] = {{"sha256", file.sha256}, {"size", file.size}};
    std::string again_text = written.dump();
    json::TextReader again(again_text);
    auto reread = pack::read_inventory_files(again);
    FUZZ_CHECK(reread && *reread == *files);
    FUZZ_CHECK(again.offset() == again_text.size());
    return 0;
}
