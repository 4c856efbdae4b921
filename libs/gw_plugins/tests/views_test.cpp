// Views: 23 keys of which five are required, none against empty and false, the
// enumerations of a view, its locations, its smallest size and the array form's positions.
#include "gw_plugins/records.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::failure;
using read_cases::Refusal;
using read_cases::value;

// The tail of every unknown-key message expected for a view. A key added to, removed from or moved
// within the view's list changes this text, and a change in their number also changes the `23
// elements` texts below.
constexpr const char* view_keys =
    "one of `id`, `title`, `icon`, `category`, `role`, `context`, `presentation`, `load`, `entry`, `provider`, "
    "`preferredLocation`, `allowedLocations`, `multipleInstances`, `minimumSize`, `compact`, `requiredCapabilities`, "
    "`slot`, `region`, `order`, `when`, `trust`, `row`, `platforms`";

// Sets only the required fields and leaves the rest at their defaults, so comparing a whole view
// with it also proves that no optional field was filled in.
const View minimal{.id = "v",
                   .title = "V",
                   .role = ViewRole::composer,
                   .context = ViewContext::session,
                   .presentation = Presentation::webview};

TEST(ManifestViews, ReadsTheFiveRequiredKeysWithEveryOtherNone) {
    EXPECT_EQ(value(read_view, R"({"id": "v", "title": "V", "role": "composer", "context": "session",
        "presentation": "webview"})"),
              minimal);
    // `role` is at index 4, so `icon` and `category` need null placeholders before it. The array
    // may stop after `presentation` at index 6, because everything behind it is optional.
    EXPECT_EQ(value(read_view, R"(["v", "V", null, null, {"composer": null}, "session", "webview"])"), minimal);
    // Null reads as none for optional keys of different kinds: lists, a boolean, a size and
    // enumerations.
    EXPECT_EQ(value(read_view, R"({"id": "v", "title": "V", "role": "composer", "context": "session",
        "presentation": "webview", "allowedLocations": null, "compact": null, "minimumSize": null, "load": null,
        "trust": null, "preferredLocation": null, "platforms": null})"),
              minimal);
    EXPECT_EQ(value(read_views, "[]"), std::optional{std::vector<View>{}});
}

TEST(ManifestViews, ReadsEveryKey) {
    // The values sit on edges where a careless reader would lose something: false instead of an
    // absent key, a repeated location, the largest 32-bit order and an enumeration in map form.
    auto v = value(read_view, R"({"id": "v", "title": "V", "icon": "i", "category": "c", "role": "auxiliary",
        "context": "global", "presentation": "component", "load": "eager", "entry": "e.js", "provider": "p",
        "preferredLocation": "right", "allowedLocations": ["left", "left"], "multipleInstances": false,
        "minimumSize": [320, 200], "compact": true, "requiredCapabilities": ["x"], "slot": "s", "region": "r",
        "order": 4294967295, "when": "w", "trust": {"bundled": null}, "row": false, "platforms": ["beos"]})");
    // Stops the test here on a failed read, since the lines below dereference the optional.
    ASSERT_TRUE(v);
    EXPECT_EQ(v->load, std::optional{ViewLoad::eager});
    EXPECT_EQ(v->preferred_location, std::optional{Location::right});
    // The list keeps its duplicates and is not turned into a set. The extra parentheses stop the
    // macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(v->allowed_locations, (std::optional{std::vector{Location::left, Location::left}}));
    EXPECT_EQ(v->multiple_instances, std::optional{false});
    // The array form of a size gives the width first, then the height.
    EXPECT_EQ(v->minimum_size, (std::optional{Size{.width = 320, .height = 200}}));
    // 4294967295 is the largest value of an unsigned 32-bit integer and must be kept exactly; one
    // more is refused in the table of refusals.
    EXPECT_EQ(v->order, std::optional<std::uint32_t>{4294967295u});
    EXPECT_EQ(v->trust, std::optional{Trust::bundled});
    EXPECT_EQ(v->row, std::optional{false});
    // Platform names are kept as plain strings, so a name need not belong to a fixed set as a
    // location must.
    EXPECT_EQ(v->platforms, std::optional{Strings{"beos"}});
    auto empty = value(read_view, R"({"id": "v", "title": "V", "role": "composer", "context": "session",
        "presentation": "webview", "allowedLocations": [], "requiredCapabilities": [], "platforms": []})");
    ASSERT_TRUE(empty);
    // An empty list must come back as a set optional holding nothing, unlike the null in the test
    // of the required keys, which reads as none.
    EXPECT_EQ(empty->allowed_locations, std::optional{std::vector<Location>{}});
    EXPECT_EQ(empty->required_capabilities, std::optional{Strings{}});
}

// The reported length is the index of the first required field without an element, not always the
// number of elements given. Optional positions past the end are passed over as none.
TEST(ManifestViews, ArrayFormReportsTheFirstRequiredRowNotReached) {
    // With `["v", "V"]`, indexes 2 and 3 are optional and passed over, so reading fails at `role`,
    // index 4, and reports length 4; one or two added nulls change nothing. Five elements fail at
    // `context` and six at `presentation`. In the last row the position of `role` is reached but
    // holds null, which is a type error rather than a length error.
    const Refusal cases[] = {
        {"[]", "invalid length 0, expected struct View with 23 elements"},
        {R"(["v"])", "invalid length 1, expected struct View with 23 elements"},
        {R"(["v", "V"])", "invalid length 4, expected struct View with 23 elements"},
        {R"(["v", "V", null])", "invalid length 4, expected struct View with 23 elements"},
        {R"(["v", "V", null, null])", "invalid length 4, expected struct View with 23 elements"},
        {R"(["v", "V", null, null, "composer"])", "invalid length 5, expected struct View with 23 elements"},
        {R"(["v", "V", null, null, "composer", "session"])", "invalid length 6, expected struct View with 23 elements"},
        {R"(["v", "V", null, null, "composer", "session", "webview", null, null, null, null, null, null, null, null,
            null, null, null, null, null, null, null, null, null])",
         "invalid length 24, expected fewer elements in array"},
        {R"(["v", "V", null, null, null, "session", "webview"])", "invalid type: null, expected string or map"},
    };
    read_cases::expect_refusals(read_view, cases);
}

TEST(ManifestViews, Refusals) {
    // Holds all five required keys with valid values, so that a row built from it can fail only
    // through the entry added to it.
    const std::string base = R"("id": "v", "title": "V", "role": "composer", "context": "session", "presentation": "webview")";
    // Appends one entry to the valid object. Rows about a required key write out their whole
    // object instead, because that key must be absent or wrong.
    auto with = [&](const char* extra) { return "{" + base + ", " + extra + "}"; };
    // Owns its strings, because many texts and messages are joined at run time; pointers into
    // those temporaries would dangle once the table is built.
    struct Case {
        std::string text;
        std::string failure;
    };
    // Numbers fail in two ways: -1 and 4294967296 are integers outside the 32-bit range and give
    // an invalid value, while 1.5 and 1e3 are floating point and give an invalid type, even though
    // 1e3 is a whole number. The quoted `\"` row checks that a string is escaped again inside the
    // message.
    const Case cases[] = {
        {"null", "invalid type: null, expected struct View"},
        {R"({"id": null})", "invalid type: null, expected a string"},
        {R"({"id": "v", "title": "V", "context": "session", "presentation": "webview"})", "missing field `role`"},
        {R"({"id": "v", "title": "V", "role": "composer", "presentation": "webview"})", "missing field `context`"},
        {R"({"id": "v", "title": "V", "role": "composer", "context": "session"})", "missing field `presentation`"},
        {with(R"("role2": 1)"), std::string("unknown field `role2`, expected ") + view_keys},
        {with(R"("Title": "x")"), std::string("unknown field `Title`, expected ") + view_keys},
        {R"({"id": "v", "title": "V", "role": "Composer", "context": "session", "presentation": "webview"})",
         "unknown variant `Composer`, expected one of `navigation`, `conversation`, `composer`, `auxiliary`"},
        {R"({"id": "v", "title": "V", "role": {"composer": null, "auxiliary": null}, "context": "session",
            "presentation": "webview"})",
         "invalid value: map, expected map with a single key"},
        {R"({"id": "v", "title": "V", "role": null, "context": "session", "presentation": "webview"})",
         "invalid type: null, expected string or map"},
        {R"({"id": "v", "title": "V", "role": "composer", "context": "local", "presentation": "webview"})",
         "unknown variant `local`, expected one of `global`, `workspace`, `session`"},
        {R"({"id": "v", "title": "V", "role": "composer", "context": "session", "presentation": "html"})",
         "unknown variant `html`, expected one of `native`, `webview`, `component`"},
        {with(R"("load": "later")"), "unknown variant `later`, expected `lazy` or `eager`"},
        {with(R"("trust": "trusted")"), "unknown variant `trusted`, expected `bundled`"},
        {with(R"("trust": {"bundled": 1})"), "invalid type: integer `1`, expected unit"},
        {with(R"("preferredLocation": "top")"), "unknown variant `top`, expected one of `left`, `main`, `right`, `bottom`"},
        {with(R"("allowedLocations": [null])"), "invalid type: null, expected string or map"},
        {with(R"("allowedLocations": "left")"), "invalid type: string \"left\", expected a sequence"},
        {with(R"("multipleInstances": "yes")"), "invalid type: string \"yes\", expected a boolean"},
        {with(R"("requiredCapabilities": [1])"), "invalid type: integer `1`, expected a string"},
        {with(R"("platforms": ["linux", 3])"), "invalid type: integer `3`, expected a string"},
        {with(R"("order": -1)"), "invalid value: integer `-1`, expected u32"},
        {with(R"("order": 4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {with(R"("order": 1.5)"), "invalid type: floating point `1.5`, expected u32"},
        {with(R"("order": 1e3)"), "invalid type: floating point `1000.0`, expected u32"},
        {with(R"("order": "5")"), "invalid type: string \"5\", expected u32"},
        {with(R"("order": "\"")"), "invalid type: string \"\\\"\", expected u32"},
        // Size.
        {with(R"("minimumSize": {"width": 1})"), "missing field `height`"},
        {with(R"("minimumSize": {})"), "missing field `width`"},
        {with(R"("minimumSize": [])"), "invalid length 0, expected struct Size with 2 elements"},
        {with(R"("minimumSize": [1])"), "invalid length 1, expected struct Size with 2 elements"},
        {with(R"("minimumSize": [1, 2, 3])"), "invalid length 3, expected fewer elements in array"},
        {with(R"("minimumSize": {"width": 1, "height": 2, "depth": 3})"),
         "unknown field `depth`, expected `width` or `height`"},
        {with(R"("minimumSize": "320x200")"), "invalid type: string \"320x200\", expected struct Size"},
        {with(R"("minimumSize": [-1, 2])"), "invalid value: integer `-1`, expected u32"},
        // Entries before missing keys, in byte order.
        {R"({"id": "v", "zzz": 1})", std::string("unknown field `zzz`, expected ") + view_keys},
        {R"({"id": "v", "allowedLocations": ["up"], "zzz": 1})",
         "unknown variant `up`, expected one of `left`, `main`, `right`, `bottom`"},
    };
    // Printing the input names the row that failed, and the loop goes on to the remaining rows.
    for (const Case& c : cases) EXPECT_EQ(failure(read_view, c.text), c.failure) << c.text;
    EXPECT_EQ(failure(read_views, "null"), "invalid type: null, expected a sequence");
    // An element of the list is refused with the message of the view reader, without its index in
    // the list.
    EXPECT_EQ(failure(read_views, "[1]"), "invalid type: integer `1`, expected struct View");
}

} // namespace
