// The request pieces the commands share: the create body, the id check and the list's
// path with its query.
#include "cloud_machines/cloud_machines.hpp"

#include <core/json_write.hpp>

#include <gtest/gtest.h>

namespace {

using cloud_machines::create_body;
using cloud_machines::list_path;

// Checks the pure helpers behind the cloud commands by comparing exact strings, with no site or
// account involved. Bodies are written out compactly through this function, so key order counts as
// much as the values do. The id test feeds both sides of the length and character rules, and the
// path test compares whole targets, query included.
std::string text(const nlohmann::ordered_json& value) { return *core::json::write_compact(value); }

TEST(CloudCreateBody, KeysInOrderAndTheLabelTrimmedOrLeftOut) {
    struct Case {
        std::optional<std::string> label;
        const char* body;
    };
    // Blanks come off the ends only: the second row loses its multi-byte blanks along with the tab
    // and line breaks, yet keeps both spaces between a and b. The third row's leading bytes do not
    // count as blank and stay. A label with nothing left after trimming drops its key, just as a
    // missing label does.
    const Case cases[] = {
        {"  Build box  ", R"({"idempotency_key":"k1","label":"Build box","sku_id":"mac-m2-8"})"},
        {"\t\n\xC2\xA0\xE3\x80\x80" "a  b\xE2\x80\xA8\r", R"({"idempotency_key":"k1","label":"a  b","sku_id":"mac-m2-8"})"},
        {"\xE2\x80\x8B" "x", "{\"idempotency_key\":\"k1\",\"label\":\"\xE2\x80\x8B" "x\",\"sku_id\":\"mac-m2-8\"}"},
        {"", R"({"idempotency_key":"k1","sku_id":"mac-m2-8"})"},
        {" \xE2\x80\x8A\xE1\x9A\x80\xC2\x85 ", R"({"idempotency_key":"k1","sku_id":"mac-m2-8"})"},
        {std::nullopt, R"({"idempotency_key":"k1","sku_id":"mac-m2-8"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(create_body("mac-m2-8", "k1", c.label)), c.body);
    // An empty sku or idempotency key is still written, unlike an empty label.
    EXPECT_EQ(text(create_body("", "", std::nullopt)), R"({"idempotency_key":"","sku_id":""})");
}

TEST(CloudResourceId, LettersDigitsAndDashesUpTo128Bytes) {
    const std::string longest(128, 'a');
    for (const std::string& id : {std::string("M-42-x"), std::string("0"), std::string("op-1"), longest}) {
        EXPECT_TRUE(cloud_machines::check_resource_id(id).has_value()) << id;
    }
    // The lone zero byte is built with a count because a literal "\0" would convert to an empty
    // string and repeat the first case.
    for (const std::string& id : {std::string(""), std::string(129, 'a'), std::string("m_1"), std::string("a.b"),
                                  std::string("a/b"), std::string("a b"), std::string("a%2F"), std::string("\xC3\xA9"),
                                  std::string("op_1"), std::string("ful_1"), std::string("a\n"), std::string(1, '\0')}) {
        auto checked = cloud_machines::check_resource_id(id);
        ASSERT_FALSE(checked.has_value()) << id;
        EXPECT_EQ(checked.error(), cloud_machines::CloudMachineError::invalid_resource());
    }
}

TEST(CloudListPath, QueryOnlyForWhatIsGiven) {
    struct Case {
        std::optional<std::string> cursor;
        std::optional<std::uint32_t> limit;
        const char* path;
    };
    // A limit above 100 is lowered to 100, so 250 becomes limit=100, while 0 is sent as it stands.
    // An empty cursor still produces cursor=, as only an absent one is left out. Escaping follows
    // the form style: a space becomes +, & becomes %26, and ~ is escaped while * - . _ are not.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "/api/cloud/machines"},
        {std::nullopt, 0u, "/api/cloud/machines?limit=0"},
        {std::nullopt, 100u, "/api/cloud/machines?limit=100"},
        {std::nullopt, 99u, "/api/cloud/machines?limit=99"},
        {std::nullopt, 250u, "/api/cloud/machines?limit=100"},
        {std::nullopt, 4294967295u, "/api/cloud/machines?limit=100"},
        {"", std::nullopt, "/api/cloud/machines?cursor="},
        {"a b&c=d", 5u, "/api/cloud/machines?cursor=a+b%26c%3Dd&limit=5"},
        {"\xC3\xA9/#?*-._~", std::nullopt, "/api/cloud/machines?cursor=%C3%A9%2F%23%3F*-._%7E"},
    };
    for (const Case& c : cases) EXPECT_EQ(list_path(c.cursor, c.limit), c.path) << c.path;
}

} // namespace
