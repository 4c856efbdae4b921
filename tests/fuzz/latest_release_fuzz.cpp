// The release host's "latest.json": the version is exactly what the reading rules give (the
// string under "version" of a JSON object, Unicode white space trimmed at both ends, then
// every leading "v" taken off; none for anything else or an empty rest), checked against
// a reading of the same JSON value by those rules; a version is valid UTF-8, not empty and
// never begins with "v". The input read as a version text the other way: a semantic
// version by the program's own reader, written as "version" with a "v" and blanks around
// it, reads back as itself.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/semver.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "provision/release.hpp"

#include <optional>
#include <string>

namespace {

using Value = core::json::Value;

// The bytes of `text` without the White_Space scalars at its two ends.
std::string_view trimmed_of_white_space(std::string_view text) {
    std::size_t begin = 0, end = 0, at = 0;
    bool seen = false;
    while (at < text.size()) {
        auto scalar = core::unicode::scalar_at(text.substr(at));
        if (!core::unicode::is_white_space(scalar.value)) {
            if (!seen) begin = at;
            seen = true;
            end = at + scalar.width;
        }
        at += scalar.width;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::optional<std::string> version_by_the_rules(std::string_view body) {
    auto value = core::json::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find("version");
    if (it == value->end() || !it->is_string()) return std::nullopt;
    std::string_view v = trimmed_of_white_space(it->get_ref<const std::string&>());
    while (v.starts_with('v')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

std::string body_with_version(std::string_view version) {
    core::json::Writer w;
    w.begin_object();
    w.field("name", "gw");
    w.field("version", version);
    w.end_object();
    auto text = std::move(w).finish();
    FUZZ_CHECK(text.has_value());
    return *text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    auto version = provision::latest_version_of(text);
    FUZZ_CHECK(version == version_by_the_rules(text));
    if (version) {
        FUZZ_CHECK(!version->empty() && !version->starts_with('v'));
        FUZZ_CHECK(core::utf8::is_valid(*version));
    }

    if (core::SemVer::parse(text)) {
        const std::string written = body_with_version("\u3000 v" + std::string(text) + "\t\n");
        FUZZ_CHECK(provision::latest_version_of(written) == std::string(text));
    }
    return 0;
}
