// The event record readers: object and array forms, skipped keys, and what makes a line
// unreadable.
#include "history_index/records.hpp"

#include <gtest/gtest.h>

namespace history_index {
namespace {

// The expected value when nothing but the type was given; comparing whole records also shows that
// no other field was filled.
Outer of_type(std::string type) {
    Outer o;
    o.type = std::move(type);
    return o;
}

TEST(EventRecords, ReadableEvents) {
    {
        auto e = parse_outer(R"({"type":"turn_failed"})").value();
        EXPECT_EQ(e, of_type("turn_failed"));
    }
    {
        // A null payload reads as an absent one. The key extra may come twice because it is not a
        // known key; a repeated type is refused below.
        auto e = parse_outer(R"({"type":"x","payload":null,"extra":{"deep":[1,{"a":null}]},"extra":2})").value();
        EXPECT_EQ(e.type, "x");
        EXPECT_FALSE(e.payload);
    }
    {
        // In the array form a value's place stands for its key: the fifth element is the text,
        // nulls leave their fields unset, and the tail may be left out, as in the next array.
        auto e = parse_outer(R"(["agent_message", null, null, null, "done"])").value();
        EXPECT_EQ(e.type, "agent_message");
        EXPECT_EQ(e.text, "done");
        EXPECT_FALSE(e.item_id);
        EXPECT_FALSE(e.error);
    }
    EXPECT_EQ(parse_outer(R"(["session_title"])").value(), of_type("session_title"));
    {
        auto e = parse_outer(R"({"type":"item_completed","item_id":"i1","payload":{"content":[],"x":true,
            "presentation":{"task_label":"T"}}})").value();
        ASSERT_TRUE(e.payload);
        // A payload without a type reads with an empty one, while an event without a type is
        // refused. An empty content list is kept apart from a missing one.
        EXPECT_EQ(e.payload->type, "");
        ASSERT_TRUE(e.payload->content);
        EXPECT_TRUE(e.payload->content->empty());
        ASSERT_TRUE(e.payload->presentation);
        EXPECT_EQ(e.payload->presentation->task_label, "T");
        EXPECT_FALSE(e.payload->presentation->url);
    }
    {
        auto e = parse_outer(R"({"type":"item_completed","payload":[]})").value();
        EXPECT_EQ(e.payload, Item{});
    }
    {
        auto e = parse_outer(R"({"type":"item_completed","payload":{"type":"file_change","paths":["a","b"],
            "content":[["text","hi"],{"type":"file_reference","path":"/p","more":[]}]}})").value();
        EXPECT_EQ(e.payload->paths, (std::vector<std::string>{"a", "b"}));
        ASSERT_EQ(e.payload->content->size(), 2u);
        EXPECT_EQ((*e.payload->content)[0].text, "hi");
        EXPECT_EQ((*e.payload->content)[1].path, "/p");
    }
}

TEST(EventRecords, UnreadableEvents) {
    // An event array may not have an eighth element, nor a content entry a sixth. Known keys are
    // refused with a value of the wrong type, and a skipped value must still be valid JSON.
    const char* refused[] = {
        R"({"type":"a","type":"b"})",
        R"({"item_id":"i"})",
        R"([])",
        R"(null)",
        R"("item_started")",
        R"({"type":7})",
        R"({"type":"x","title":3})",
        R"({"type":"x","payload":"text"})",
        R"({"type":"x","payload":{"type":null}})",
        R"({"type":"x","payload":{"content":["text"]}})",
        R"({"type":"x","payload":{"content":{}}})",
        R"({"type":"x","payload":{"paths":[1]}})",
        R"({"type":"x","payload":{"content":[{"type":null}]}})",
        R"({"type":"x","payload":{"content":[["text","a",null,null,null,"six"]]}})",
        R"({"type":"x","payload":{"presentation":"p"}})",
        R"({"type":"x","payload":{"name":"a","name":"b"}})",
        R"(["x",null,null,null,null,null,null,"eighth"])",
        R"({"type":"x","skipped":[1,}})",
        R"({"type":"x"} tail)",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_outer(text)) << text;
}

TEST(EventRecords, LineRecords) {
    auto line = parse_line(R"({"seq":5,"at_ms":9,"payload":{"type":"x"},"other":"y"})").value();
    EXPECT_EQ(line.seq, 5u);
    EXPECT_EQ(line.at_ms, 9u);
    EXPECT_EQ(line.payload.type, "x");
    // seq may be missing and is then 0, but the payload is required in both forms.
    EXPECT_EQ(parse_line(R"({"payload":{"type":"x"}})").value().seq, 0u);
    EXPECT_EQ(parse_line(R"([3,4,{"type":"x"}])").value().at_ms, 4u);
    // A sequence number is refused when it is a string, negative or fractional. Of the arrays, the
    // first lacks its payload and the second has one element too many.
    const char* refused[] = {
        R"({"seq":5})",
        R"({"seq":"5","payload":{"type":"x"}})",
        R"({"seq":-1,"payload":{"type":"x"}})",
        R"({"seq":1.5,"payload":{"type":"x"}})",
        R"({"seq":1,"seq":2,"payload":{"type":"x"}})",
        R"({"payload":null})",
        R"([3,4])",
        R"([3,4,{"type":"x"},5])",
        R"({"payload":{"type":"x"}} {})",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_line(text)) << text;
}

} // namespace
} // namespace history_index
