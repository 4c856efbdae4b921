// Reading a Rect from the page's JSON, and the rectangle as it is applied.
#include "preview/rect.hpp"

#include <gtest/gtest.h>

namespace preview {
namespace {

// Besides an object, an array of four numbers is read in the order x, y, width, height. Zero and
// negative sides are accepted as they are, since raising them is left to `applied`.
TEST(PreviewRect, ReadsFourNumbersAndIgnoresOtherKeys) {
    struct Case {
        nlohmann::json value;
        std::optional<Rect> rect;
        std::string error;
    };
    const Case cases[] = {
        {{{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}, Rect{10, 20, 300, 200}, ""},
        {{{"x", 0.5}, {"y", -3}, {"width", 0}, {"height", -7}, {"top", 4}}, Rect{0.5, -3, 0, -7}, ""},
        {nlohmann::json::array({1, 2, 3, 4}), Rect{1, 2, 3, 4}, ""},
        {{{"x", 1}, {"y", 2}, {"height", 4}}, std::nullopt, "missing field `width`"},
        {{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}, std::nullopt, "invalid type: string \"1\", expected f64"},
        {"rect", std::nullopt, "invalid type: string \"rect\", expected struct Rect"},
    };
    for (const auto& c : cases) {
        auto got = core::json::read<Rect>(c.value);
        // A row with a rectangle expects success and its error text goes unused; a row without one
        // must fail with exactly that text.
        if (c.rect) {
            ASSERT_TRUE(got.has_value()) << c.value.dump() << ": " << got.error().message;
            EXPECT_EQ(*got, *c.rect) << c.value.dump();
        } else {
            ASSERT_FALSE(got.has_value()) << c.value.dump();
            EXPECT_EQ(got.error().message, c.error) << c.value.dump();
        }
    }
}

// Only the sides are raised: y = -6 stays, a width of 0.5 becomes 1 and a height of 300 is
// unchanged.
TEST(PreviewRect, AppliedSidesAreAtLeastOne) {
    EXPECT_EQ((Rect{5, -6, 0, -2}.applied()), (Rect{5, -6, 1, 1}));
    EXPECT_EQ((Rect{5, 6, 0.5, 300}.applied()), (Rect{5, 6, 1, 300}));
}

} // namespace
} // namespace preview
