// The cloud records: what each reader accepts and refuses (a table per record), and the
// page's form of each, every key in the record's order whatever order the service used.
#include "cloud_machines/records.hpp"

#include <gtest/gtest.h>

namespace {

using namespace cloud_machines;


// The service's machine with its keys in another order than the page's, and one more.
const char* const k_machine =
    R"({"region":"eu-west","sku_id":"mac-m2-8","allowed_actions":["stop","stop","restart"],"version":4,)"
    R"("generation":2,"updated_at_ms":-2,"created_at_ms":1700000000000,"state":"ready","image":"macos",)"
    R"("label":"Build box","id":"cm-1","future":{"x":[1,2]},"phase":null})";
// Nullable members the service left out, such as `endpoint_id`, are written as null, and the
// unknown `future` is dropped. The repeated "stop" and the negative time pass through unchanged.
const char* const k_machine_page =
    R"({"id":"cm-1","label":"Build box","image":"macos","state":"ready","error":null,"endpoint_id":null,)"
    R"("created_at_ms":1700000000000,"updated_at_ms":-2,"version":4,"generation":2,"phase":null,)"
    R"("allowed_actions":["stop","stop","restart"],"operation_id":null,"sku_id":"mac-m2-8","region":"eu-west",)"
    R"("last_backup_at_ms":null,"retention_expired_at_ms":null})";
// The generation is the largest signed 64-bit integer, which a detour through a double would
// change. `kind` is free text, unlike `state`, which has to be a known name.
const char* const k_operation =
    R"({"updated_at_ms":2,"created_at_ms":1,"error":"disk full","generation":9223372036854775807,)"
    R"("state":"failed","kind":"anything at all","machine_id":"cm-1","id":"op-1","more":null})";
const char* const k_operation_page =
    R"({"id":"op-1","machine_id":"cm-1","kind":"anything at all","state":"failed","generation":9223372036854775807,)"
    R"("error":"disk full","created_at_ms":1,"updated_at_ms":2})";
// Empty strings, a limit of 0 and a negative `used` are all valid here. `x` and `y` place unknown
// keys inside the nested objects, and `refusal` and `price` are left out.
const char* const k_catalog =
    R"({"terms":{"support":"","retention":"r","backup":"b","allocation":"a","os_version":"o","x":1},)"
    R"("used":-1,"limit":0,"can_checkout":false,"can_create":true,"protocol_version":3,)"
    R"("sku":{"region":"","disk_gb":256,"memory_gb":16,"cpus":8,"image":"macos","name":"","id":"mac-m2-8","y":2}})";
// Key order and the dropping of unknown keys apply inside `sku` and `terms` as well, and the two
// members left out appear as null.
const char* const k_catalog_page =
    R"({"protocol_version":3,"sku":{"id":"mac-m2-8","name":"","image":"macos","cpus":8,"memory_gb":16,)"
    R"("disk_gb":256,"region":""},"can_create":true,"can_checkout":false,"refusal":null,"limit":0,"used":-1,)"
    R"("price":null,"terms":{"os_version":"o","allocation":"a","backup":"b","retention":"r","support":""}})";

// Works for a whole record or a single member such as a price. Finishing consumes the writer and
// may yield no text; that is reported here, and the empty string returned then matches none of the
// expected texts.
template <class T>
std::string page(const T& record) {
    core::json::Writer w;
    core::json::write(w, record);
    auto text = std::move(w).finish();
    EXPECT_TRUE(text.has_value());
    return text ? *text : "";
}

// `text` with `key`'s value replaced by `value` (raw JSON), or the key removed.
std::string with(const char* object, const std::string& key, std::optional<std::string> value) {
    // The ordered JSON type keeps the other keys where they were. A replaced key stays in its
    // place and a new one goes to the end.
    auto parsed = nlohmann::ordered_json::parse(object);
    if (value) parsed[key] = nlohmann::ordered_json::parse(*value);
    else parsed.erase(key);
    // The text is written anew from parsed values, so a number may change its spelling: `1e3` is
    // parsed as a floating-point number and reaches the reader as `1000.0`.
    return parsed.dump();
}

TEST(CloudRecords, MachineReadsAndIsWrittenInItsOrder) {
    auto machine = parse_reply<CloudMachine>(k_machine);
    ASSERT_TRUE(machine.has_value()) << machine.error().text();
    EXPECT_EQ(page(*machine), k_machine_page);
    // Written and read again, it is the same record.
    auto again = parse_reply<CloudMachine>(page(*machine));
    // The page's form, with its explicit nulls, must itself be readable, and the comparison covers
    // the record as a whole instead of its text.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *machine);
}

TEST(CloudRecords, MachineReaderRefusesWhatTheServiceMayNotSend) {
    struct Case {
        const char* key;
        std::optional<std::string> value;  // none: the key left out
        bool reads;
    };
    // Enumeration texts must match exactly, case included. Integers may have no fraction and must
    // fit a signed 64-bit number: 9223372036854775807 reads and 9223372036854775808 does not.
    // Nullable members such as `error` accept null but not another type, whereas `label` and
    // `allowed_actions` refuse null.
    const Case cases[] = {
        {"id", std::nullopt, false},
        {"label", "null", false},
        {"image", R"("linux")", false},
        {"image", R"("MacOS")", false},
        {"state", R"("hibernating")", false},
        {"state", R"("deleted")", true},
        {"allowed_actions", "null", false},
        {"allowed_actions", "[]", true},
        {"allowed_actions", R"(["stop","pause"])", false},
        {"allowed_actions", R"(["Stop"])", false},
        {"version", "1.0", false},
        {"version", "1e3", false},
        {"version", "9223372036854775807", true},
        {"version", "9223372036854775808", false},
        {"version", "-9223372036854775808", true},
        {"version", R"("4")", false},
        {"created_at_ms", std::nullopt, false},
        {"error", "null", true},
        {"error", "5", false},
        {"endpoint_id", R"("ab")", true},
        {"last_backup_at_ms", "-5", true},
        {"last_backup_at_ms", "0.5", false},
        {"operation_id", "false", false},
        {"sku_id", std::nullopt, false},
        {"region", std::nullopt, false},
    };
    // Each row changes one key of a machine that is known to read, so the outcome can be put down
    // to that key.
    for (const Case& c : cases) {
        std::string body = with(k_machine, c.key, c.value);
        EXPECT_EQ(parse_reply<CloudMachine>(body).has_value(), c.reads) << body;
    }
}

TEST(CloudRecords, AKeyGivenTwiceFailsEvenWhenTheFirstIsNull) {
    for (const char* body : {R"({"phase":null,"phase":null,)", R"({"phase":"a","phase":"a",)", R"({"id":"cm-1",)"}) {
        // Adding 1 skips the opening brace of `k_machine`, since `body` brings its own. The third
        // row thus becomes `{"id":"cm-1","region":...` with a second `id` further on. The text is
        // joined by hand because `with` goes through a parsed object, which holds a key only once.
        std::string text = std::string(body) + (k_machine + 1);
        EXPECT_FALSE(parse_reply<CloudMachine>(text).has_value()) << text;
    }
    // Nested, too.
    std::string text = R"({"machine":)" + std::string(k_machine) + R"(,"operation":{"id":"a","id":"a"}})";
    EXPECT_FALSE(parse_reply<CloudMutation>(text).has_value());
}

TEST(CloudRecords, OperationAndFulfillment) {
    auto operation = parse_reply<CloudOperation>(k_operation);
    ASSERT_TRUE(operation.has_value()) << operation.error().text();
    EXPECT_EQ(page(*operation), k_operation_page);
    // One change at a time to a valid operation. `kind` may be any text, yet it can be neither
    // null nor left out.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"state", R"("paused")"}, {"kind", std::nullopt}, {"kind", "null"}, {"generation", "1.5"},
             {"machine_id", std::nullopt}, {"updated_at_ms", std::nullopt}}) {
        EXPECT_FALSE(parse_reply<CloudOperation>(with(k_operation, key, value)).has_value()) << key;
    }

    // This fulfillment has no `machine_id`, `operation_id` or `error`, and all three must come out
    // as null. The `x` beside it is dropped.
    auto fulfillment = parse_reply<CloudFulfillmentResult>(
        R"({"fulfillment":{"updated_at_ms":6,"created_at_ms":5,"state":"checkout","id":"ful-1"},"x":1})");
    ASSERT_TRUE(fulfillment.has_value()) << fulfillment.error().text();
    EXPECT_EQ(page(*fulfillment),
              R"({"fulfillment":{"id":"ful-1","state":"checkout","machine_id":null,"operation_id":null,"error":null,)"
              R"("created_at_ms":5,"updated_at_ms":6}})");
    // The body already has the page's key order and no unknown keys, so writing the record must
    // give back the same text. Reading and `text_of` are thereby held to the same name for each
    // state.
    for (const char* state : {"reserved", "checkout", "paid", "fulfilled", "compensating", "compensated", "expired"}) {
        std::string body = std::string(R"({"fulfillment":{"id":"f","state":")") + state +
                           R"(","machine_id":"m","operation_id":"o","error":"e","created_at_ms":1,"updated_at_ms":2}})";
        auto read = parse_reply<CloudFulfillmentResult>(body);
        ASSERT_TRUE(read.has_value()) << state;
        EXPECT_EQ(text_of(read->fulfillment.state), state);
        EXPECT_EQ(page(*read), body);
    }
    // Apart from its state this fulfillment has the members that the first one above was read
    // with, so the unknown name is what gets it refused.
    EXPECT_FALSE(parse_reply<CloudFulfillmentResult>(
                     R"({"fulfillment":{"id":"f","state":"refunded","created_at_ms":1,"updated_at_ms":2}})")
                     .has_value());
}

TEST(CloudRecords, ReplyRecordsNeedEveryMemberAndDropOthers) {
    // Held as `std::string` because the rows below join them to literals with `+`, which two plain
    // character pointers do not allow.
    const std::string machine = k_machine;
    const std::string operation = k_operation;
    struct Case {
        std::string body;
        bool reads;
    };
    // Both members must be present and not null, in either order. Whitespace around the object is
    // allowed, but any other text after it, like the `x`, makes the whole reply fail.
    const Case mutations[] = {
        {R"({"machine":)" + machine + R"(,"operation":)" + operation + "}", true},
        {R"({"operation":)" + operation + R"(,"machine":)" + machine + R"(,"extra":[1]})", true},
        {R"({"machine":)" + machine + "}", false},
        {R"({"machine":)" + machine + R"(,"operation":null})", false},
        {R"({"machine":null,"operation":)" + operation + "}", false},
        {R"({"machine":)" + machine + R"(,"operation":)" + operation + "} x", false},
        {" \r\n\t{\"machine\":" + machine + R"(,"operation":)" + operation + "} \n", true},
        {"", false},
        {"null", false},
    };
    for (const Case& c : mutations) {
        auto read = parse_reply<CloudMutation>(c.body);
        EXPECT_EQ(read.has_value(), c.reads) << c.body;
        // Only accepted rows have a record to write. All three must give the same text, whatever
        // the key order, extra keys or whitespace of their input.
        if (read) {
            EXPECT_EQ(page(*read), R"({"machine":)" + std::string(k_machine_page) + R"(,"operation":)" +
                                       k_operation_page + "}");
        }
    }
    // The body holds a machine as well, but this record has no such member, so it is dropped like
    // any unknown key.
    auto removed = parse_reply<CloudOperationResult>(R"({"machine":)" + machine + R"(,"operation":)" + operation + "}");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(page(*removed), R"({"operation":)" + std::string(k_operation_page) + "}");
    EXPECT_FALSE(parse_reply<CloudOperationResult>(R"({"operation":null})").has_value());

    auto renamed = parse_reply<CloudRenamed>(R"({"machine":)" + machine + "}");
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(page(*renamed), R"({"machine":)" + std::string(k_machine_page) + "}");

    // Reading asks of `url` only that it is present and a string: an empty text and an ftp address
    // both read, a number does not.
    const Case checkouts[] = {
        {R"({"fulfillment_id":"ful-1","url":"","more":{}})", true},
        {R"({"url":"ftp://pay.example/c","fulfillment_id":"ful-1"})", true},
        {R"({"url":"https://pay.example/c"})", false},
        {R"({"url":5,"fulfillment_id":"ful-1"})", false},
    };
    for (const Case& c : checkouts) EXPECT_EQ(parse_reply<CloudCheckout>(c.body).has_value(), c.reads) << c.body;
    auto checkout = parse_reply<CloudCheckout>(checkouts[1].body);
    EXPECT_EQ(page(*checkout), R"({"url":"ftp://pay.example/c","fulfillment_id":"ful-1"})");
}

TEST(CloudRecords, CatalogReadsAndIsWrittenInItsOrder) {
    auto catalog = parse_reply<CloudCatalog>(k_catalog);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
    EXPECT_EQ(page(*catalog), k_catalog_page);

    // `k_catalog` has no price, so `with` appends one. Its keys are in reverse order with an extra
    // `note`, and the page's form must restore the order, drop the note and keep the negative
    // amount.
    auto priced = parse_reply<CloudCatalog>(
        with(k_catalog, "price", R"({"interval":"month","currency":"EUR","amount":-4900,"note":"x"})"));
    ASSERT_TRUE(priced.has_value());
    EXPECT_EQ(page(priced->price), R"({"amount":-4900,"currency":"EUR","interval":"month"})");
    for (const char* refusal : {"plan", "quota", "no_capacity", "disabled"}) {
        auto refused = parse_reply<CloudCatalog>(with(k_catalog, "refusal", std::string("\"") + refusal + "\""));
        ASSERT_TRUE(refused.has_value()) << refusal;
        // A single value is written as JSON too, so the expected text includes the quotes.
        EXPECT_EQ(page(refused->refusal), std::string("\"") + refusal + "\"");
    }

    struct Case {
        const char* key;
        std::optional<std::string> value;
        bool reads;
    };
    // `refusal` and `price` may be null, but a price that is given needs all three of its members,
    // and `terms` all five. The integer rule reaches into nested objects, where `cpus` as `8.0` is
    // refused, and the number 1 does not pass for a boolean.
    const Case cases[] = {
        {"refusal", "null", true},
        {"refusal", R"("maintenance")", false},
        {"price", "null", true},
        {"price", R"({"amount":1,"currency":"EUR"})", false},
        {"terms", std::nullopt, false},
        {"terms", "null", false},
        {"terms", R"({"os_version":"o","allocation":"a","backup":"b","retention":"r"})", false},
        {"sku", R"({"id":"s","name":"n","image":"linux","cpus":8,"memory_gb":16,"disk_gb":1,"region":"r"})", false},
        {"sku", R"({"id":"s","name":"n","image":"macos","cpus":8.0,"memory_gb":16,"disk_gb":1,"region":"r"})", false},
        {"limit", "1e3", false},
        {"used", "null", false},
        {"can_create", "1", false},
        {"protocol_version", std::nullopt, false},
    };
    for (const Case& c : cases) {
        std::string body = with(k_catalog, c.key, c.value);
        EXPECT_EQ(parse_reply<CloudCatalog>(body).has_value(), c.reads) << body;
    }
    // Inserting at position 1 puts a second `used` right after the opening brace. Both values
    // would be valid alone, so the repetition is what fails.
    EXPECT_FALSE(parse_reply<CloudCatalog>(std::string(k_catalog).insert(1, R"("used":1,)")).has_value());
}

TEST(CloudRecords, MachineListPage) {
    // The keys are in a different order from the page's, with an unknown `x`, and the nested
    // machine and catalog are the samples from above. The expected text can therefore be assembled
    // from their page forms.
    const std::string list = std::string(R"({"next_cursor":null,"catalog":)") + k_catalog + R"(,"images":["macos"],)" +
                             R"("machines":[)" + k_machine + R"(],"protocol_version":3,"x":1})";
    auto read = parse_reply<CloudMachines>(list);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(page(*read), std::string(R"({"protocol_version":3,"machines":[)") + k_machine_page +
                               R"(],"images":["macos"],"catalog":)" + k_catalog_page + R"(,"next_cursor":null})");
    struct Case {
        const char* key;
        std::optional<std::string> value;
        bool reads;
    };
    // `next_cursor` is the one member here that may be left out. Empty lists are fine, but a
    // single bad element refuses the whole page: the second machine has only an `id`, so the valid
    // one before it is not returned either.
    const Case cases[] = {
        {"next_cursor", std::nullopt, true},
        {"next_cursor", R"("after-2")", true},
        {"images", std::nullopt, false},
        {"images", "[]", true},
        {"images", R"(["macos","windows"])", false},
        {"machines", std::nullopt, false},
        {"machines", "[]", true},
        {"machines", std::string("[") + k_machine + R"(,{"id":"cm-2"}])", false},
        {"catalog", std::nullopt, false},
        {"protocol_version", std::nullopt, false},
    };
    for (const Case& c : cases) {
        std::string body = with(list.c_str(), c.key, c.value);
        EXPECT_EQ(parse_reply<CloudMachines>(body).has_value(), c.reads) << body;
    }
    EXPECT_FALSE(parse_reply<CloudMachines>(std::string(list).insert(1, R"("images":[],)")).has_value());
}

TEST(CloudRecords, EnumerationTextsInOrder) {
    const char* states[] = {"pending", "provisioning", "ready",      "stopping", "stopped",  "starting",
                            "restarting", "unavailable", "suspended", "failed",   "deleting", "deleted"};
    // The position in the table is cast to the enumerator, so both the texts and the numeric order
    // are pinned. Index 2, for example, must be `ready`; an enumerator inserted before it would
    // shift the rest and fail the test.
    for (std::size_t i = 0; i < std::size(states); ++i)
        EXPECT_EQ(text_of(static_cast<CloudMachineState>(i)), states[i]);
    const char* operations[] = {"queued", "running", "succeeded", "failed"};
    for (std::size_t i = 0; i < std::size(operations); ++i)
        EXPECT_EQ(text_of(static_cast<CloudOperationState>(i)), operations[i]);
    const char* actions[] = {"start", "stop", "restart", "retry"};
    for (std::size_t i = 0; i < std::size(actions); ++i) {
        EXPECT_EQ(text_of(static_cast<CloudAction>(i)), actions[i]);
        // Actions are checked in the reading direction as well, so a text and its enumerator must
        // map to each other both ways.
        auto read = core::json::read<CloudAction>(nlohmann::json(actions[i]));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, static_cast<CloudAction>(i));
    }
    auto refused = core::json::read<CloudAction>(nlohmann::json("pause"));
    ASSERT_FALSE(refused.has_value());
    // The message quotes the refused text and lists the accepted ones in the enumeration's order,
    // so adding or reordering actions changes it.
    EXPECT_EQ(refused.error().message, "unknown variant `pause`, expected one of `start`, `stop`, `restart`, `retry`");
}

TEST(CloudRecords, ResultBodiesOfTheCommands) {
    // The operation comes first in this input on purpose: the command's body must still put the
    // machine first.
    auto mutation = parse_reply<CloudMutation>(std::string(R"({"operation":)") + k_operation + R"(,"machine":)" +
                                               k_machine + "}");
    ASSERT_TRUE(mutation.has_value());
    // The record is moved into the body, so `mutation` is not used after this.
    auto body = cloud_machine_result_body(std::move(*mutation));
    ASSERT_TRUE(body.has_value());
    // `std::get` throws if the body holds another alternative, so this line also checks that the
    // result is JSON text.
    EXPECT_EQ(std::get<kestrafin::JsonBody>(*body).text,
              std::string(R"({"machine":)") + k_machine_page + R"(,"operation":)" + k_operation_page + "}");
    auto result = parse_reply<CloudOperationResult>(std::string(R"({"operation":)") + k_operation + "}");
    ASSERT_TRUE(result.has_value());
    auto operation = cloud_operation_body(std::move(*result));
    ASSERT_TRUE(operation.has_value());
    EXPECT_EQ(std::get<kestrafin::JsonBody>(*operation).text, std::string(R"({"operation":)") + k_operation_page + "}");
}

} // namespace
