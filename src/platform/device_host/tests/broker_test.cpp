// The broker's params records, its answers' small builders (storage entries, secret store
// failures, the masking of program output) and the time limit of a program run, without a
// plugin process.
#include "platform/device_host/broker.hpp"

#include <gw_fs/write_atomic.hpp>

#include <gtest/gtest.h>

#include <cerrno>

#include <limits>

namespace device_host {
namespace {

namespace broker_ns = device_host::broker;
using broker_ns::parse;

// Builds the whole error a failed read is compared with: kind InvalidArgument, not retryable, and
// the reader's text after the prefix "invalid params: ". The tests compare complete
// PluginCallError values, so a change in kind, flag or wording fails them alike.
PluginCallError params_refusal(std::string text) {
    return PluginCallError::make(PluginCallErrorCode::InvalidArgument, false, "invalid params: " + std::move(text));
}

Json from_text(const char* text) { return Json::parse(text); }

// Each record can be given as an object, read by key, or as an array, read by position in the
// order of the fields. Null counts as an object without keys.
TEST(BrokerParams, RecordsReadFromObjectsArraysAndNull) {
    using broker_ns::AttachParams;
    using broker_ns::LaunchParams;
    using broker_ns::PickParams;
    using broker_ns::StorageSetParams;

    EXPECT_EQ(parse<broker_ns::StorageGetParams>(from_text(R"({"key":"k"})")).value().key, "k");
    EXPECT_EQ(parse<broker_ns::StorageGetParams>(from_text(R"(["k"])")).value().key, "k");
    EXPECT_EQ(parse<broker_ns::IdParams>(from_text(R"(["a.b.run"])")).value().id, "a.b.run");

    EXPECT_EQ(parse<StorageSetParams>(from_text(R"({"key":"k","value":{"a":[1]},"expectedRevision":3})")).value(),
              (StorageSetParams{"k", Json{{"a", {1}}}, 3}));
    // Null means two things in one record. For `value` it is a JSON value like another and is
    // kept, while for `expectedRevision` it reads the same as leaving the key out. Leaving out
    // `value` is an error, as the table of faults below shows.
    EXPECT_EQ(parse<StorageSetParams>(from_text(R"({"key":"k","value":null,"expectedRevision":null})")).value(),
              (StorageSetParams{"k", Json(), std::nullopt}));
    // Trailing optional fields may be left off an array: two elements fill `key` and `value`, and
    // the revision stays empty.
    EXPECT_EQ(parse<StorageSetParams>(from_text(R"(["k", 5])")).value(), (StorageSetParams{"k", Json(5), std::nullopt}));

    EXPECT_EQ(parse<LaunchParams>(from_text(R"({"app":"editor","handle":"h:1"})")).value(),
              (LaunchParams{"editor", std::nullopt, "h:1"}));
    // Null reads here because no key of this record is required. The same null given to
    // StorageGetParams fails with "missing field `key`".
    EXPECT_EQ(parse<PickParams>(Json()).value(), PickParams{});
    EXPECT_EQ(parse<PickParams>(from_text(R"([true, ["png"], "Pick"])")).value(),
              (PickParams{true, std::vector<std::string>{"png"}, "Pick"}));
    EXPECT_EQ(parse<broker_ns::CaptureParams>(from_text(R"({"display":"1"})")).value().display, "1");
    EXPECT_EQ(parse<broker_ns::TextParams>(from_text(R"({"text":""})")).value().text, "");
    EXPECT_EQ(parse<AttachParams>(from_text(R"(["h:1","op"])")).value(), (AttachParams{"h:1", "op"}));
    EXPECT_EQ(parse<broker_ns::UrlParams>(from_text(R"({"url":"https://a.test/"})")).value().url, "https://a.test/");
    EXPECT_EQ(parse<broker_ns::HandleParams>(from_text(R"(["h:2"])")).value().handle, "h:2");
    EXPECT_EQ(parse<broker_ns::SecretStoreParams>(from_text(R"(["n","v","op"])")).value(),
              (broker_ns::SecretStoreParams{"n", "v", "op"}));
    EXPECT_EQ(parse<broker_ns::SecretDeleteParams>(from_text(R"({"name":"n","operationId":""})")).value(),
              (broker_ns::SecretDeleteParams{"n", ""}));

    auto run = parse<broker_ns::ProcessParams>(from_text(R"({"program":"sh","args":["-c","true"],"timeoutMs":null,"cwd":null})"));
    // A fatal check, because the lines below dereference `run`, which is undefined when it holds
    // an error.
    ASSERT_TRUE(run);
    EXPECT_EQ(run->program, "sh");
    EXPECT_FALSE(run->timeout_ms);
    EXPECT_FALSE(run->cwd);
}

TEST(BrokerParams, FaultsAreInvalidParamsWithTheReadersText) {
    struct Row {
        const char* params;
        // A plain function pointer hides the record's type, so that rows for different records fit
        // in one table.
        std::expected<void, PluginCallError> (*read)(const Json&);
        const char* text;
    };
// Reads the params as record R, drops the value and passes on the error. The lambda captures
// nothing, which is what lets it convert to the function pointer in the tables. It is a macro
// because R is pasted in as a type name of broker_ns.
#define KF_READ(R) [](const Json& p) -> std::expected<void, PluginCallError> { \
        auto r = parse<broker_ns::R>(p);                                         \
        if (!r) return std::unexpected(r.error());                               \
        return {};                                                               \
    }
    // The wording depends on the fault. For a u64, -1 has the right type but is out of range, so
    // it is an "invalid value", while 1.5 is an "invalid type". An unknown key is reported
    // together with the keys the record knows: a single name as it is, several as "one of".
    const std::vector<Row> rows = {
        {R"({"key":"k","other":1})", KF_READ(StorageGetParams), "unknown field `other`, expected `key`"},
        {R"({})", KF_READ(StorageGetParams), "missing field `key`"},
        {R"(null)", KF_READ(StorageGetParams), "missing field `key`"},
        {R"({"key":5})", KF_READ(StorageGetParams), "invalid type: integer `5`, expected a string"},
        {R"("k")", KF_READ(StorageGetParams), "invalid type: string \"k\", expected struct StorageGetParams"},
        {R"({"key":"k"})", KF_READ(StorageSetParams), "missing field `value`"},
        {R"({"key":"k","value":1,"expectedRevision":-1})", KF_READ(StorageSetParams),
         "invalid value: integer `-1`, expected u64"},
        {R"({"key":"k","value":1,"expectedRevision":1.5})", KF_READ(StorageSetParams),
         "invalid type: floating point `1.5`, expected u64"},
        {R"(["k",1,2,3])", KF_READ(StorageSetParams), "invalid length 4, expected fewer elements in array"},
        {R"({"url":"x","handle":"h"})", KF_READ(LaunchParams), "missing field `app`"},
        {R"({"multiple":"yes"})", KF_READ(PickParams), "invalid type: string \"yes\", expected a boolean"},
        {R"({"extensions":["png",1]})", KF_READ(PickParams), "invalid type: integer `1`, expected a string"},
        {R"({"display":1})", KF_READ(CaptureParams), "invalid type: integer `1`, expected a string"},
        {R"({"handle":"h"})", KF_READ(AttachParams), "missing field `operationId`"},
        {R"({"program":"sh"})", KF_READ(ProcessParams), "missing field `args`"},
        {R"({"program":"sh","args":[],"secretEnv":{}})", KF_READ(ProcessParams),
         "unknown field `secretEnv`, expected one of `program`, `args`, `cwd`, `timeoutMs`, `stdin`, `env`"},
        {R"({"name":"n","value":"v","operationId":"o","extra":1})", KF_READ(SecretStoreParams),
         "unknown field `extra`, expected one of `name`, `value`, `operationId`"},
        {R"(["n"])", KF_READ(SecretDeleteParams), "invalid length 1, expected struct SecretDeleteParams with 2 elements"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.params);
        auto read = row.read(from_text(row.params));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), params_refusal(row.text));
    }

    // Params that are neither an object, an array nor null name the record they should be;
    // an array too short for a required key names it with its length.
    struct Record {
        std::string name;
        std::expected<void, PluginCallError> (*read)(const Json&);
        // For the other records this is the number of elements the message names, optional ones
        // included. StorageSetParams has 3 here although an array of two elements reads, and
        // ProcessParams has 6 although `cwd` and `timeoutMs` may be null.
        std::size_t keys;  // 0: no key is required, an empty array reads
    };
    const std::vector<Record> records = {
        {"IdParams", KF_READ(IdParams), 1},
        {"StorageGetParams", KF_READ(StorageGetParams), 1},
        {"StorageSetParams", KF_READ(StorageSetParams), 3},
        {"UrlParams", KF_READ(UrlParams), 1},
        {"HandleParams", KF_READ(HandleParams), 1},
        {"LaunchParams", KF_READ(LaunchParams), 3},
        {"PickParams", KF_READ(PickParams), 0},
        {"CaptureParams", KF_READ(CaptureParams), 0},
        {"TextParams", KF_READ(TextParams), 1},
        {"AttachParams", KF_READ(AttachParams), 2},
        {"ProcessParams", KF_READ(ProcessParams), 6},
        {"SecretStoreParams", KF_READ(SecretStoreParams), 3},
        {"SecretDeleteParams", KF_READ(SecretDeleteParams), 2},
    };
    // Each value stands beside the reader's description of it. Strings are shown in double quotes,
    // numbers and booleans in backquotes, and a negative integer is still an "integer".
    const std::vector<std::pair<Json, std::string>> others = {
        {Json("x"), "string \"x\""}, {Json(5), "integer `5`"}, {Json(-2), "integer `-2`"},
        {Json(1.5), "floating point `1.5`"}, {Json(true), "boolean `true`"}};
    for (const auto& record : records) {
        SCOPED_TRACE(record.name);
        for (const auto& [value, found] : others)
            EXPECT_EQ(record.read(value).error(), params_refusal("invalid type: " + found + ", expected struct " + record.name));
        // The empty array goes by a rule of its own: it has the right shape, so the error speaks
        // of its length and not of its type.
        auto empty = record.read(Json::array());
        if (record.keys == 0) {
            EXPECT_TRUE(empty);
        } else {
            ASSERT_FALSE(empty);
            // The noun follows the count: "with 1 element" for IdParams, "with 2 elements" for
            // AttachParams.
            EXPECT_EQ(empty.error(), params_refusal("invalid length 0, expected struct " + record.name + " with " +
                                                    std::to_string(record.keys) +
                                                    (record.keys == 1 ? " element" : " elements")));
        }
    }
#undef KF_READ
}

// The repeated names arrive as a list, since a parsed object keeps one value per key and can't
// show the repeat itself. No names mean no error. With several, the first in the list is reported,
// not the first in the alphabet: "value" wins over "key" here.
TEST(BrokerParams, AKeyGivenTwiceIsRefusedByItsFirstName) {
    EXPECT_FALSE(broker_ns::repeated_key_error({}));
    const std::vector<std::string> repeated = {"value", "key"};
    EXPECT_EQ(broker_ns::repeated_key_error(repeated), params_refusal("duplicate field `value`"));
}

TEST(BrokerAnswers, StorageEntriesAndSecretStoreFailures) {
    // A key without an entry gives no JSON at all, which a caller can tell from an entry whose
    // value is null.
    EXPECT_FALSE(broker_ns::kv_value_json(std::nullopt));
    auto entry = broker_ns::kv_value_json(device::state::KvEntry{Json{{"b", 1}}, 4});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->dump(), R"({"revision":4,"value":{"b":1}})");

    struct Row {
        const char* code;
        PluginCallErrorCode kind;
        bool retryable;
    };
    // The store's code decides the kind and the retry flag, and its message passes through
    // unchanged. "too_large" ends as Unavailable and retryable, just as "unavailable" does, while
    // "not_found" and "invalid_request" are final.
    const std::vector<Row> rows = {{"too_many", PluginCallErrorCode::RateLimited, true},
                                   {"not_found", PluginCallErrorCode::NotFound, false},
                                   {"invalid_request", PluginCallErrorCode::InvalidArgument, false},
                                   {"unavailable", PluginCallErrorCode::Unavailable, true},
                                   {"too_large", PluginCallErrorCode::Unavailable, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(broker_ns::secret_error_kind(secrets::SecretError{row.code, "the store says no"}),
                  PluginCallError::make(row.kind, row.retryable, "the store says no"));
    }
    EXPECT_EQ(broker_ns::broker_error_message("device state: disk I/O error"),
              PluginCallError::make(PluginCallErrorCode::Unavailable, true, "device state: disk I/O error"));
}

// Two sources of text are covered. A bare error code is spelled out as the system's message with
// its number, so EACCES, which is 13 on Linux, gives "Permission denied (os error 13)". An IoError
// brings its own text, which is used in place of the code's.
TEST(BrokerAnswers, FileSystemFailuresAreUnavailableAndRetryableWithTheirText) {
    const std::error_code denied(EACCES, std::system_category());
    EXPECT_EQ(broker_ns::broker_error_to_text(denied),
              PluginCallError::make(PluginCallErrorCode::Unavailable, true, "Permission denied (os error 13)"));
    EXPECT_EQ(broker_ns::broker_error_to_text(gw_fs::IoError{denied, "/data/x is not a directory"}),
              PluginCallError::make(PluginCallErrorCode::Unavailable, true, "/data/x is not a directory"));
}

TEST(BrokerAnswers, TheMergedEnvironmentIsAnObjectOfStringsOrNull) {
    auto env = broker_ns::env_json({{"B", "2"}, {"A", "value"}});
    ASSERT_TRUE(env);
    // The keys come out sorted, whatever order the pairs were given in: B is passed first and A is
    // written first.
    EXPECT_EQ(env->dump(), R"({"A":"value","B":"2"})");
    EXPECT_EQ(broker_ns::secret_env_or_default(env), *env);
    // No variables give an empty object, not null. Null is kept for an environment that could not
    // be written.
    EXPECT_EQ(broker_ns::env_json({}).value(), Json::object());
    // A value that is not UTF-8 cannot be written as JSON: "env" becomes null.
    auto broken = broker_ns::env_json({{"A", "ok"}, {"B", "\xFF"}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broker_ns::secret_env_or_default(broken), Json());
}

TEST(BrokerAnswers, ProgramOutputIsMaskedOnlyInItsTwoStreams) {
    const Json output{{"exitCode", 0},
                      {"stderr", "in a wordS3CRETword"},
                      {"stdout", "S3CRET\nand S3CRET\nS3CRETS3CRET"},
                      {"timedOut", false},
                      {"truncated", false}};
    // Without values to mask, the output comes back equal to what went in.
    EXPECT_EQ(broker_ns::redact_process(output, {}).value(), output);

    auto masked = broker_ns::redact_process(output, {"S3CRET"});
    ASSERT_TRUE(masked);
    // The value is masked wherever it occurs, also inside a longer word, and touching matches
    // merge. The last line of stdout holds the value twice in a row and ends as one mask.
    EXPECT_EQ((*masked)["stdout"], "<redacted>\nand <redacted>\n<redacted>");
    EXPECT_EQ((*masked)["stderr"], "in a word<redacted>word");
    EXPECT_EQ((*masked)["exitCode"], 0);

    // Overlapping values give one mask; members that are not strings stay.
    auto overlapping =
        broker_ns::redact_process(Json{{"stdout", "xABCDEFGHIJy"}, {"stderr", 5}}, {"ABCDEFGH", "DEFGHIJ"});
    // In "xABCDEFGHIJy" the first value covers places 1 to 8 and the second places 4 to 10.
    // Together they cover 1 to 10, so x and y remain around one mask. Replacing one value after
    // the other would break the second match and leave "IJ" readable.
    EXPECT_EQ(overlapping.value(), (Json{{"stdout", "x<redacted>y"}, {"stderr", 5}}));
    // Output that is not an object has no streams, so an array passes unchanged even though it
    // holds the value.
    EXPECT_EQ(broker_ns::redact_process(Json::array({"S3CRET"}), {"S3CRET"}).value(), Json::array({"S3CRET"}));

    // An error keeps its kind and flag.
    host::Answer failed = std::unexpected(
        PluginCallError::make(PluginCallErrorCode::Unavailable, true, "could not run the program: S3CRET is bad"));
    // The message is masked too, because the reason why a program could not run may quote a value.
    EXPECT_EQ(broker_ns::redact_process(failed, {"S3CRET"}).error(),
              PluginCallError::make(PluginCallErrorCode::Unavailable, true, "could not run the program: <redacted> is bad"));
}

TEST(BrokerAnswers, TheTimeLimitIsClampedToTenthOfASecondAndTenMinutes) {
    using std::chrono::milliseconds;
    // Given times are held between 100 and 600,000 ms: 50 becomes 100, 1,500 stays and 10,000,000
    // becomes 600,000. The largest 64-bit number must also end at the upper limit, which fails if
    // it is turned into signed milliseconds before the comparison. No time at all is a case of its
    // own and gives 60,000 ms, not one of the limits.
    const std::vector<std::pair<std::optional<std::uint64_t>, milliseconds>> rows = {
        {0, milliseconds(100)},          {50, milliseconds(100)},
        {100, milliseconds(100)},        {1'500, milliseconds(1'500)},
        {600'000, milliseconds(600'000)}, {10'000'000, milliseconds(600'000)},
        {std::numeric_limits<std::uint64_t>::max(), milliseconds(600'000)},
        {std::nullopt, milliseconds(60'000)},
    };
    for (const auto& [given, limit] : rows) {
        SCOPED_TRACE(given ? std::to_string(*given) : "absent");
        EXPECT_EQ(broker_ns::process_time_limit(given), limit);
    }
}

TEST(BrokerAnswers, TokenVariablesGoByTheExactProgramName) {
    // Copies the names out of the returned span into strings, so that a whole list, order
    // included, can be compared at once.
    auto names = [](std::string_view program) {
        auto span = broker_ns::token_variables(program);
        return std::vector<std::string>(span.begin(), span.end());
    };
    EXPECT_EQ(names("gh"), (std::vector<std::string>{"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN",
                                                     "GITHUB_ENTERPRISE_TOKEN", "GH_HOST", "GH_CONFIG_DIR"}));
    EXPECT_EQ(names("glab"), (std::vector<std::string>{"GITLAB_TOKEN", "GITLAB_HOST", "GLAB_CONFIG_DIR"}));
    // Near misses give no names: another case ("GH"), a longer name that starts the same ("gh2",
    // "glab-cli") and the empty name.
    for (const char* other : {"git", "GH", "gh2", "glab-cli", ""}) EXPECT_TRUE(names(other).empty()) << other;
}

} // namespace
} // namespace device_host
