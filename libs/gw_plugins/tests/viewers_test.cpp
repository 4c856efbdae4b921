// Fence renderers and viewers: languages, the fence's `when`, the ViewerMatch that refuses
// null though it has no required key, and `edit` none against false.
#include "gw_plugins/records.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::failure;
using read_cases::first;
using read_cases::Refusal;
using read_cases::value;

// The accepted inputs show that the object form, the array form and an array with trailing nulls
// read to equal records; the table then pins the exact text of each refusal.
TEST(ManifestFenceRenderers, ReadsAndRefuses) {
    // Members left out of the initializer keep their defaults, so each comparison with `f` also
    // checks that `when` and `platforms` stay unset.
    FenceRenderer f{.id = "f", .languages = {"mermaid"}, .entry = "f.js"};
    EXPECT_EQ(first(read_fence_renderers, R"({"id": "f", "languages": ["mermaid"], "entry": "f.js"})"), f);
    // In the array form a field is known by position: id, languages, entry, when, platforms. The
    // last two are optional, so three elements are enough.
    EXPECT_EQ(first(read_fence_renderers, R"(["f", ["mermaid"], "f.js"])"), f);
    EXPECT_EQ(first(read_fence_renderers, R"(["f", ["mermaid"], "f.js", null, null])"), f);
    // An enumeration value may also be written as a map whose single key is the variant and whose
    // value is null. The same input shows that `languages` must be present but may be empty.
    auto live = first(read_fence_renderers, R"({"id": "f", "languages": [], "entry": "f.js", "when": {"live": null}})");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->when, std::optional{FenceWhen::live});
    EXPECT_TRUE(live->languages.empty());
    // The expected optional holds an empty vector: an empty list is a successful read of no
    // records, not a missing result.
    EXPECT_EQ(value(read_fence_renderers, "[]"), std::optional{std::vector<FenceRenderer>{}});
    // Lengths in the array form depend on where reading stops. `["f", []]` ends before `entry` at
    // index 2, so length 2 is reported, while six elements are one too many for five fields. The
    // last row also lacks `languages` and `entry`, yet the unknown key is what gets reported.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {R"(["f"])", "invalid type: string \"f\", expected struct FenceRenderer"},
        {R"([["f", []]])", "invalid length 2, expected struct FenceRenderer with 5 elements"},
        {R"([["f", [], "e", null, null, 1]])", "invalid length 6, expected fewer elements in array"},
        {R"([{"id": "f", "languages": "js", "entry": "e"}])", "invalid type: string \"js\", expected a sequence"},
        {R"([{"id": "f", "languages": null, "entry": "e"}])", "invalid type: null, expected a sequence"},
        {R"([{"id": "f", "languages": [1], "entry": "e"}])", "invalid type: integer `1`, expected a string"},
        {R"([{"id": "f", "languages": [], "entry": "e", "when": "Live"}])",
         "unknown variant `Live`, expected `final` or `live`"},
        {R"([{"id": "f", "languages": [], "entry": "e", "when": true}])",
         "invalid type: boolean `true`, expected string or map"},
        {R"([{"id": "f", "languages": [], "entry": "e", "when": []}])", "invalid type: sequence, expected string or map"},
        {R"([{"id": "f", "languages": [], "entry": "e", "when": {"final": null, "live": null}}])",
         "invalid value: map, expected map with a single key"},
        {R"([{"id": "f", "languages": [], "entry": "e", "when": {"final": 1}}])", "invalid type: integer `1`, expected unit"},
        {R"([{"id": "f", "languages": [], "entry": "e", "platforms": [3]}])", "invalid type: integer `3`, expected a string"},
        {R"([{"id": "f", "languages": []}])", "missing field `entry`"},
        {R"([{"id": "f", "x": 1}])", "unknown field `x`, expected one of `id`, `languages`, `entry`, `when`, `platforms`"},
    };
    read_cases::expect_refusals(read_fence_renderers, cases);
}

// Both fields of the match are optional, so an empty object and an empty array give the default
// record. Null is still refused, because a field being optional does not make the record itself
// optional.
TEST(ManifestViewers, MatchHasNoRequiredKeyButRefusesNull) {
    EXPECT_EQ(value(read_viewer_match, "{}"), ViewerMatch{});
    EXPECT_EQ(value(read_viewer_match, "[]"), ViewerMatch{});
    EXPECT_EQ(value(read_viewer_match, R"([[".md"]])"), (ViewerMatch{.extensions = Strings{".md"}}));
    // Index 0 is the extensions and index 1 the MIME types, so a null placeholder is needed to set
    // only the second.
    EXPECT_EQ(value(read_viewer_match, R"([null, ["text/markdown"]])"), (ViewerMatch{.mime_types = Strings{"text/markdown"}}));
    // An empty list stays a set value while null becomes none; the two must not be merged.
    EXPECT_EQ(value(read_viewer_match, R"({"extensions": [], "mimeTypes": null})"), (ViewerMatch{.extensions = Strings{}}));
    // Keys are compared with their case, so `mimetypes` is unknown although `mimeTypes` exists.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected struct ViewerMatch"},
        {R"(".md")", "invalid type: string \".md\", expected struct ViewerMatch"},
        {"[[], [], []]", "invalid length 3, expected fewer elements in array"},
        {R"({"mimetypes": []})", "unknown field `mimetypes`, expected `extensions` or `mimeTypes`"},
        {R"({"extensions": ".md"})", "invalid type: string \".md\", expected a sequence"},
        {R"({"mimeTypes": [1]})", "invalid type: integer `1`, expected a string"},
    };
    read_cases::expect_refusals(read_viewer_match, cases);
}

TEST(ManifestViewers, ReadsAndRefuses) {
    // `match` is left at its default here, which is what both `{}` and `[]` in that position must
    // read to.
    Viewer v{.id = "v", .title = "V", .entry = "v.js"};
    EXPECT_EQ(first(read_viewers, R"({"id": "v", "title": "V", "match": {}, "entry": "v.js"})"), v);
    EXPECT_EQ(first(read_viewers, R"(["v", "V", {}, "v.js"])"), v);
    EXPECT_EQ(first(read_viewers, R"(["v", "V", [], "v.js", null])"), v);
    // The nested match uses its own array form: the outer brackets are the record and the inner
    // ones its list of extensions. Index 4 is `edit` and index 5 is `platforms`.
    auto edit = first(read_viewers, R"(["v", "V", [[".csv"]], "v.js", false, ["web"]])");
    ASSERT_TRUE(edit);
    // The comparison is with a set optional, since false must stay distinct from none; testing the
    // optional itself for truth would be true here.
    EXPECT_EQ(edit->edit, std::optional{false});
    EXPECT_EQ(edit->match.extensions, std::optional{Strings{".csv"}});
    EXPECT_EQ(edit->platforms, std::optional{Strings{"web"}});
    // A missing `match` and a null `match` fail with different messages, because null is handed to
    // the match reader. Errors inside the nested record come out unchanged, without the name of
    // the outer field.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {R"(["v"])", "invalid type: string \"v\", expected struct Viewer"},
        {R"([["v", "V", {}]])", "invalid length 3, expected struct Viewer with 6 elements"},
        {R"([["v", "V", {}, "e", null, null, 1]])", "invalid length 7, expected fewer elements in array"},
        {R"([{"id": "v", "title": "V", "entry": "e"}])", "missing field `match`"},
        {R"([{"id": "v", "title": "V", "match": null, "entry": "e"}])", "invalid type: null, expected struct ViewerMatch"},
        {R"([{"id": "v", "title": "V", "match": {"mimetypes": []}, "entry": "e"}])",
         "unknown field `mimetypes`, expected `extensions` or `mimeTypes`"},
        {R"([{"id": "v", "title": "V", "match": {}, "entry": "e", "edit": "yes"}])",
         "invalid type: string \"yes\", expected a boolean"},
        {R"([{"id": "v", "title": "V", "match": {}, "entry": null}])", "invalid type: null, expected a string"},
        {R"([{"id": "v", "x": 1}])", "unknown field `x`, expected one of `id`, `title`, `match`, `entry`, `edit`, `platforms`"},
    };
    read_cases::expect_refusals(read_viewers, cases);
}

} // namespace
