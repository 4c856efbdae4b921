// The inventory's `files` entries read from the text as it comes: file order with the later
// of two equal paths kept, the reader left right after the value, and every failure with
// its place, including which of two faults comes first.
#include "gw_plugins/inventory.hpp"

#include "test_support/expected.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using pack::InventoryFile;
using pack::InventoryFiles;
using test_support::HasValue;

namespace json = core::json;

json::Result<InventoryFiles> read_inventory(std::string_view text) {
    json::TextReader reader(text);
    return pack::read_inventory_files(reader);
}

std::string failure(std::string_view text) {
    auto result = read_inventory(text);
    if (result) return "<read>";
    EXPECT_NE(result.error().line, 0u) << text;
    return result.error().text();
}

TEST(InventoryFiles, ReadsEntriesInPathOrder) {
    EXPECT_THAT(read_inventory("{}"), HasValue(InventoryFiles{}));
    EXPECT_THAT(read_inventory(" \n\t{ }"), HasValue(InventoryFiles{}));
    auto files = read_inventory(R"({
        "z.js": {"size": 2, "sha256": "aa"},
        "a/b.js": ["bb", 18446744073709551615],
        "z.js": ["cc", 0],
        "caf\u00e9.txt": {"sha256": "", "size": 1}
    })");
    ASSERT_THAT(files, HasValue());
    EXPECT_EQ(*files, (InventoryFiles{{"a/b.js", {"bb", 18446744073709551615ULL}},
                                      {"caf\xc3\xa9.txt", {"", 1}},
                                      {"z.js", {"cc", 0}}}));
    EXPECT_EQ(files->begin()->first, "a/b.js");
}

TEST(InventoryFiles, StopsRightAfterTheValue) {
    const std::string_view text = R"({"files": {"a": ["x", 1]}, "version": 1, "extra": [} )";
    json::TextReader reader(text);
    ASSERT_THAT(reader.begin_object(), HasValue());
    auto key = reader.next_key();
    ASSERT_THAT(key, HasValue());
    ASSERT_EQ(**key, "files");
    EXPECT_THAT(pack::read_inventory_files(reader), HasValue(InventoryFiles{{"a", {"x", 1}}}));
    EXPECT_EQ(text.substr(reader.offset(), 2), ", ");
    // The caller goes on with the rest, which this reader never looked at.
    key = reader.next_key();
    ASSERT_THAT(key, HasValue());
    EXPECT_EQ(**key, "version");
}

TEST(InventoryFiles, FailuresCarryTheirPlace) {
    struct Case {
        const char* text;
        const char* failure;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 2"},
        {"null", "invalid type: null, expected a map at line 1 column 4"},
        {R"({"a": 5})", "invalid type: integer `5`, expected struct InventoryFile at line 1 column 7"},
        {R"({"a": null})", "invalid type: null, expected struct InventoryFile at line 1 column 10"},
        {R"({"a": {"sha256": "x", "sha256": "y"}})", "duplicate field `sha256` at line 1 column 31"},
        {R"({"a": {"size": 1, "size": 2}})", "duplicate field `size` at line 1 column 25"},
        {R"({"a": {"sha256": "x"}})", "missing field `size` at line 1 column 21"},
        // Both missing: `sha256` is reported first.
        {R"({"a": {}})", "missing field `sha256` at line 1 column 8"},
        {R"({"a": {"size": 1}})", "missing field `sha256` at line 1 column 17"},
        // An unknown key fails as it is read, before its value (which is not even valid).
        {R"({"a": {"mode": {"deep": [}}})", "unknown field `mode`, expected `sha256` or `size` at line 1 column 14"},
        // The repeated key is reached before the missing one is judged.
        {R"({"a": {"size": 1, "size": 2, "x": 1}})", "duplicate field `size` at line 1 column 25"},
        {"{\"a\": {\"sha256\": \"x\",\n  \"size\": -1}}", "invalid value: integer `-1`, expected u64 at line 2 column 12"},
        {R"({"a": {"sha256": "x", "size": 1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 33"},
        {R"({"a": {"sha256": "x", "size": "12"}})", "invalid type: string \"12\", expected u64 at line 1 column 34"},
        {R"({"a": {"sha256": 1, "size": 1}})", "invalid type: integer `1`, expected a string at line 1 column 18"},
        {R"({"a": []})", "invalid length 0, expected struct InventoryFile with 2 elements at line 1 column 8"},
        {R"({"a": ["x"]})", "invalid length 1, expected struct InventoryFile with 2 elements at line 1 column 11"},
        {R"({"a": ["x", 1, 2]})", "trailing characters at line 1 column 16"},
        {R"({"a": ["x", 1,]})", "trailing comma at line 1 column 15"},
        {R"({"a": {"sha256": "x", "size": 1},})", "trailing comma at line 1 column 34"},
        {R"({"a" {})", "expected `:` at line 1 column 6"},
        {R"({"a": {"sha256": "x" "size": 1}})", "expected `,` or `}` at line 1 column 22"},
        {R"({1: {}})", "key must be a string at line 1 column 2"},
        {R"({"a": ["x", 1])", "EOF while parsing an object at line 1 column 14"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.text), c.failure) << c.text;
}

} // namespace
