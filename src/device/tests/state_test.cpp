// The device store on temporary directories: opening, pruning, settling, trust moves,
// grants, enablement and the storage limits.
#include "device/state.hpp"

#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <regex>

namespace device {
namespace {

using state::Conflict;
using state::Needed;
using state::Trusted;
using state::Written;

// Each test gets its own temporary directory and a clock it moves by hand. The store is opened
// through open(), while raw connections to the same file look at the tables or put rows there
// behind the store's back.
class DeviceStore : public ::testing::Test {
protected:
    std::filesystem::path dir() const { return m_temp / "data/device-host"; }

    // The clock callback reads m_now at each call, so a later assignment also moves the time of a
    // store that is already open. It captures the fixture, so the store must not outlive the test.
    // A failed open records a non-fatal failure and gives null.
    std::unique_ptr<DeviceState> open() {
        auto opened = DeviceState::open(dir(), [this] { return m_now.load(); });
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        return opened ? std::move(*opened) : nullptr;
    }

    // A second connection to the file, for what the store itself never does.
    sqlite_db::Connection raw() {
        // There is no create flag here, so a store must have been opened first to make the file.
        auto c = sqlite_db::Connection::open(dir() / "device.sqlite", SQLITE_OPEN_READWRITE);
        EXPECT_TRUE(c);
        return std::move(*c);
    }
    // The ASSERT leaves only this helper when the SQL fails; the calling test is marked failed but
    // goes on.
    void exec(const std::string& sql) {
        auto c = raw();
        auto r = c.exec(sql);
        ASSERT_TRUE(r) << r.error().message;
    }
    // Gives the first column of the first row as text. It reads over its own connection, so it
    // sees only what the store has committed.
    std::string scalar_text(const std::string& sql) {
        auto c = raw();
        auto stmt = c.cached(sql);
        EXPECT_TRUE(stmt);
        auto row = (*stmt)->step();
        EXPECT_TRUE(row && *row);
        return (*stmt)->column_text(0);
    }

    test_support::TempDir m_temp;
    // Milliseconds, the unit that receipts and grants are stamped in.
    std::atomic<std::int64_t> m_now{1'700'000'000'000};
};

TEST_F(DeviceStore, OpenMakesAPrivateDirectoryTheTablesAndAStableDeviceId) {
    // Kept outside the block so that it outlives the first store: the second open must then find
    // the same id on disk, not in memory.
    std::string id;
    {
        auto store = open();
        ASSERT_TRUE(store);
        id = store->device_id();
    }
    EXPECT_TRUE(std::regex_match(id, std::regex("dev-[0-9a-f]{32}"))) << id;
    // The parent "data" does not exist beforehand either, so both levels must be created with
    // owner-only access.
    for (auto p : {m_temp / "data", dir()}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    // The inner ORDER BY fixes the order of the joined names. A table added to the schema has to
    // be added to this list too.
    EXPECT_EQ(scalar_text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                          "ORDER BY name)"),
              "clipboard,enablement,grants,kv,meta,receipts,trust");
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->device_id(), id);
}

TEST_F(DeviceStore, OpenFailsWithTheStoreTextWhenTheDirectoryIsAFile) {
    // A regular file takes the place where the store directory should go, so the directory cannot
    // be made.
    m_temp.write("data/device-host", "not a directory");
    auto opened = DeviceState::open(dir());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("device state: ")) << opened.error();
}

// The limit is inclusive: a receipt whose age equals the lifetime stays, and one that is a single
// millisecond older goes.
TEST_F(DeviceStore, OpenPrunesReceiptsOlderThanSevenDaysExactly) {
    const std::int64_t t = m_now;
    {
        auto store = open();
        // The store stamps receipts from the clock, so moving m_now before each write sets their
        // age: "older" gets t - 1 and "exact" gets t.
        m_now = t - 1;
        ASSERT_TRUE(store->put_receipt("a.b", "older", {{"status", "succeeded"}}));
        m_now = t;
        ASSERT_TRUE(store->put_receipt("a.b", "exact", {{"status", "succeeded"}}));
    }
    // On reopening, "exact" is RECEIPT_LIFETIME_MS old and "older" is RECEIPT_LIFETIME_MS + 1.
    m_now = t + state::RECEIPT_LIFETIME_MS;
    auto store = open();
    EXPECT_TRUE(store->receipt("a.b", "exact"));
    EXPECT_FALSE(store->receipt("a.b", "older"));
}

TEST_F(DeviceStore, SettlingMarksOnlyRunningReceiptsUnknown) {
    auto store = open();
    // The odd "error": 5 shows that settling overwrites an error that is already there.
    ASSERT_TRUE(store->put_receipt("a.b", "op-1", {{"operationId", "op-1"}, {"status", "running"}, {"error", 5}}));
    ASSERT_TRUE(store->put_receipt("a.b", "op-2", {{"operationId", "op-2"}, {"status", "succeeded"}}));
    // Rows whose status cannot be read as the text "running": an array, broken JSON and a numeric
    // status. They are inserted after the open, because with a creation time of 1 the pruning of
    // an open would remove them.
    exec("INSERT INTO receipts VALUES ('a.b', 'op-3', '[\"running\"]', 1), ('a.b', 'op-4', 'not json', 1), "
         "('a.b', 'op-5', '{\"status\": 7}', 1)");
    store->settle_interrupted();
    auto settled = store->receipt("a.b", "op-1");
    ASSERT_TRUE(settled);
    // The keys keep their stored order, with status and error replaced in place. An interrupted
    // operation may have finished, so it becomes "unknown" and not retryable.
    EXPECT_EQ(settled->dump(), R"({"operationId":"op-1","status":"unknown","error":{"code":"Unavailable","message":)"
                               R"("the app quit while this ran; whether it finished is unknown","retryable":false}})");
    EXPECT_EQ(store->receipt("a.b", "op-2")->dump(), R"({"operationId":"op-2","status":"succeeded"})");
    // Read with SQL because the exact text matters: the space in {"status": 7} would be lost if
    // the row had been parsed and written again.
    EXPECT_EQ(scalar_text("SELECT receipt FROM receipts WHERE operation_id = 'op-3'"), "[\"running\"]");
    EXPECT_EQ(scalar_text("SELECT receipt FROM receipts WHERE operation_id = 'op-4'"), "not json");
    EXPECT_EQ(scalar_text("SELECT receipt FROM receipts WHERE operation_id = 'op-5'"), "{\"status\": 7}");
    // A receipt that does not parse is reported as absent.
    EXPECT_FALSE(store->receipt("a.b", "op-4"));
}

// trust() can write as well as read: asked about a new digest with the same consented lines, it
// moves the stored trust to that digest by itself.
TEST_F(DeviceStore, TrustMovesOnlyWhenTheConsentedLinesAreIdentical) {
    auto store = open();
    const std::vector<std::string> lines = {"app x", "runs code on this computer with your account's access"};
    // With nothing trusted yet, every line needs consent.
    EXPECT_EQ(*store->trust("a.b", "d1", lines), state::Trust(Needed{lines}));
    ASSERT_TRUE(store->set_trusted("a.b", "d1", lines));
    // For the digest already trusted, the lines are not compared at all.
    EXPECT_EQ(*store->trust("a.b", "d1", {"other"}), state::Trust(Trusted{}));

    ASSERT_TRUE(store->grant_add("a.b", "gw", "ws", "a.b.run", "d1"));
    ASSERT_TRUE(store->allow_clipboard("a.b", "d1"));
    std::vector<std::string> added = lines;
    added.insert(added.begin(), "app new");
    // Only the line the user has not yet agreed to is listed, not the whole set.
    EXPECT_EQ(*store->trust("a.b", "d2", added), state::Trust(Needed{{"app new"}}));
    // Fewer lines, or the same lines in another order, add nothing to show, but they are not
    // identical. The answer is therefore Needed with an empty list, which must not be mistaken for
    // Trusted.
    EXPECT_EQ(*store->trust("a.b", "d2", {lines[1]}), state::Trust(Needed{}));
    EXPECT_EQ(*store->trust("a.b", "d2", {lines[1], lines[0]}), state::Trust(Needed{}));
    // The three Needed answers above must leave the stored digest and its grants as they were.
    EXPECT_EQ(store->trusted_digest("a.b"), "d1");
    EXPECT_TRUE(store->grant_matches("a.b", "gw", "ws", "a.b.run", "d1"));

    // This call moves the trust from d1 to d2, and the checks below see its effects.
    EXPECT_EQ(*store->trust("a.b", "d2", lines), state::Trust(Trusted{}));
    EXPECT_EQ(store->trusted_digest("a.b"), "d2");
    // Grants and the clipboard permission are tied to a digest, so they do not follow the trust to
    // d2.
    EXPECT_FALSE(store->grant_matches("a.b", "gw", "ws", "a.b.run", "d1"));
    EXPECT_FALSE(store->clipboard_allowed("a.b", "d1"));
    EXPECT_TRUE(store->grants("a.b").empty());
}

TEST_F(DeviceStore, SetTrustedForANewDigestKeepsOnlyThatDigestsGrants) {
    auto store = open();
    ASSERT_TRUE(store->set_trusted("a.b", "d1", {}));
    // No consented lines are stored as an empty array, not as NULL.
    EXPECT_EQ(scalar_text("SELECT items FROM trust"), "[]");
    ASSERT_TRUE(store->grant_add("a.b", "gw", "ws", "cmd", "d1"));
    // A grant can be added for a digest that is not the trusted one. This row is the one that has
    // to survive the switch to d2.
    ASSERT_TRUE(store->grant_add("a.b", "gw", "ws", "cmd", "d2"));
    ASSERT_TRUE(store->allow_clipboard("a.b", "d1"));
    // Another plugin with the same digest shows that the cleanup is limited to one plugin id.
    ASSERT_TRUE(store->grant_add("c.d", "gw", "ws", "cmd", "d1"));
    ASSERT_TRUE(store->set_trusted("a.b", "d2", {"x", "y"}));
    EXPECT_EQ(scalar_text("SELECT items FROM trust WHERE plugin_id = 'a.b'"), R"(["x","y"])");
    EXPECT_FALSE(store->grant_matches("a.b", "gw", "ws", "cmd", "d1"));
    EXPECT_TRUE(store->grant_matches("a.b", "gw", "ws", "cmd", "d2"));
    EXPECT_FALSE(store->clipboard_allowed("a.b", "d1"));
    EXPECT_TRUE(store->grant_matches("c.d", "gw", "ws", "cmd", "d1"));

    // Untrusting removes the plugin's remaining grants along with its trust, including the d2
    // grant kept above.
    ASSERT_TRUE(store->untrust("a.b"));
    EXPECT_FALSE(store->trusted_digest("a.b"));
    EXPECT_TRUE(store->grants("a.b").empty());
    EXPECT_TRUE(store->grant_matches("c.d", "gw", "ws", "cmd", "d1"));
}

TEST_F(DeviceStore, GrantsAreBoundToThisStoresDeviceId) {
    auto store = open();
    m_now = 42;
    ASSERT_TRUE(store->grant_add("a.b", "gw", "ws", "cmd", "d1"));
    EXPECT_EQ(scalar_text("SELECT device FROM grants"), store->device_id());
    // A row that matches in every field but the device id, which is not this store's.
    exec("INSERT INTO grants VALUES ('a.b', 'gw2', 'ws', 'cmd', 'd1', 'dev-00000000000000000000000000000000', 7)");
    EXPECT_FALSE(store->grant_matches("a.b", "gw2", "ws", "cmd", "d1"));
    auto listed = store->grants("a.b");
    // The listing does not filter by device, so it shows both rows, although only the first can
    // match. Clearing removes both as well.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].dump(), R"({"gateway":"gw","workspace":"ws","command":"cmd","createdAtMs":42})");
    ASSERT_TRUE(store->grants_clear("a.b"));
    EXPECT_TRUE(store->grants("a.b").empty());
}

TEST_F(DeviceStore, EnablementReadFailureIsAnErrorForDecisionsAndTrueForReports) {
    auto store = open();
    // A plugin without a row counts as enabled.
    EXPECT_TRUE(store->enabled("a.b"));
    ASSERT_TRUE(store->set_enabled("a.b", false));
    EXPECT_FALSE(store->enabled("a.b"));
    // The comparison holds only for a successful read of false; an error would not compare equal.
    EXPECT_EQ(store->enabled_checked("a.b"), false);
    // A stored number other than 0 or 1, here 5, still reads as enabled.
    exec("UPDATE enablement SET enabled = 5");
    EXPECT_EQ(store->enabled_checked("a.b"), true);
    // Without the table each read fails: enabled_checked() passes the error on, while enabled()
    // falls back to true.
    exec("DROP TABLE enablement");
    auto checked = store->enabled_checked("a.b");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "device state: no such table: enablement");
    EXPECT_TRUE(store->enabled("a.b"));
    // The mutex stays usable after a failure.
    EXPECT_TRUE(store->set_trusted("a.b", "d", {}));
}

TEST_F(DeviceStore, KvKeysAreOneTo256Bytes) {
    auto store = open();
    std::string wide(129, 'k');
    for (int i = 0; i < 64; ++i) wide += "\xC3\xA9";  // 193 characters, 257 bytes
    // Empty, one byte too long in ASCII, and one byte too long in two-byte characters. The last
    // would pass if characters were counted, 193 being under 256.
    for (const auto& key : {std::string(), std::string(257, 'k'), wide}) {
        auto r = store->kv_set("a.b", key, core::json::Value(1), std::nullopt);
        ASSERT_FALSE(r) << key.size();
        EXPECT_EQ(r.error(), "a storage key is 1-256 bytes");
    }
    EXPECT_EQ(*store->kv_set("a.b", std::string(256, 'k'), core::json::Value(1), std::nullopt),
              state::KvWrite(Written{1}));
}

TEST_F(DeviceStore, KvRevisionsConflictsAndDeletes) {
    auto store = open();
    // An expected revision of 0 means that the key must not exist yet.
    EXPECT_EQ(*store->kv_set("a.b", "k", core::json::Value("v1"), 0), state::KvWrite(Written{1}));
    // The key is now at revision 1, so the same call conflicts, and the answer carries the current
    // revision.
    EXPECT_EQ(*store->kv_set("a.b", "k", core::json::Value("v2"), 0), state::KvWrite(Conflict{1}));
    EXPECT_EQ(*store->kv_get("a.b", "k"), (state::KvEntry{"v1", 1}));
    // Without an expected revision the write is unconditional and raises the revision by one.
    EXPECT_EQ(*store->kv_set("a.b", "k", core::json::Value({{"b", 1}, {"a", 2}}), std::nullopt),
              state::KvWrite(Written{2}));
    // Values are stored as blobs of compact JSON with sorted keys; the cast makes the bytes
    // comparable as text.
    EXPECT_EQ(scalar_text("SELECT CAST(value AS TEXT) || typeof(value) FROM kv"), R"({"a":2,"b":1}blob)");
    // No value means delete. A missing key counts as revision 0, so expecting 3 conflicts with 0.
    EXPECT_EQ(*store->kv_set("a.b", "missing", std::nullopt, 3), state::KvWrite(Conflict{0}));
    EXPECT_EQ(*store->kv_set("a.b", "k", std::nullopt, std::nullopt), state::KvWrite(Written{0}));
    // Deleting a key that is already gone succeeds with the same result.
    EXPECT_EQ(*store->kv_set("a.b", "k", std::nullopt, std::nullopt), state::KvWrite(Written{0}));
    EXPECT_FALSE(*store->kv_get("a.b", "k"));
    // Deleting forgets the revision, so a recreated key starts again at 1.
    EXPECT_EQ(*store->kv_set("a.b", "k", core::json::Value(true), std::nullopt), state::KvWrite(Written{1}));
    EXPECT_FALSE(*store->kv_get("c.d", "k"));
}

TEST_F(DeviceStore, KvValueAndPluginLimits) {
    auto store = open();
    // The two quotes of a JSON string count towards its size, so text(65'536) holds 65,534
    // letters. The argument must be at least 2.
    auto text = [](std::size_t json_bytes) { return core::json::Value(std::string(json_bytes - 2, 'x')); };
    EXPECT_EQ(*store->kv_set("a.b", "big", text(65'536), std::nullopt), state::KvWrite(Written{1}));
    auto over = store->kv_set("a.b", "big", text(65'537), std::nullopt);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "a storage value is at most 65536 bytes");
    // The refused write leaves the earlier value at its revision.
    EXPECT_EQ(store->kv_get("a.b", "big")->value().revision, 1u);

    // With "big", 15 entries of 3 + 65,536 bytes; then "last" takes the plugin to exactly
    // 1 MiB.
    for (int i = 1; i < 15; ++i) ASSERT_TRUE(store->kv_set("a.b", "k" + std::to_string(10 + i), text(65'536), std::nullopt));
    // 15 * 65,539 = 983,085 bytes, counting each three-byte key with its value.
    const std::size_t used = 15 * (3 + 65'536);
    // 1,048,576 - 983,085 - 4 for the key "last" = 65,487. That is under the limit for one value,
    // so only the plugin limit can refuse room + 1.
    const std::size_t room = state::KV_PLUGIN_MAX_BYTES - used - 4;
    EXPECT_EQ(*store->kv_set("a.b", "last", text(room), std::nullopt), state::KvWrite(Written{1}));
    // Replacing counts only the new value.
    EXPECT_EQ(*store->kv_set("a.b", "last", text(room), std::nullopt), state::KvWrite(Written{2}));
    auto full = store->kv_set("a.b", "last", text(room + 1), std::nullopt);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "a plugin's device storage is at most 1048576 bytes");
    // The refused replacement changed neither the value nor the revision.
    EXPECT_EQ(store->kv_get("a.b", "last")->value(), (state::KvEntry{text(room), 2}));
    // Another plugin has its own allowance, and the transaction was ended.
    EXPECT_EQ(*store->kv_set("c.d", "last", text(room + 1), std::nullopt), state::KvWrite(Written{1}));
}

TEST_F(DeviceStore, KvCountsKeysInBytes) {
    auto store = open();
    auto text = [](std::size_t json_bytes) { return core::json::Value(std::string(json_bytes - 2, 'x')); };
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(store->kv_set("a.b", "k" + std::to_string(10 + i), text(65'536), std::nullopt));
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";  // 256 bytes, 128 characters
    ASSERT_TRUE(store->kv_set("a.b", wide, core::json::Value(1), std::nullopt));
    // 983,085 + 257 = 983,342, which leaves a room of 65,233 after the one-byte key "z". If the
    // wide key were counted as 128 characters, the total would be 128 lower and room + 1 would be
    // let through.
    const std::size_t used = 15 * (3 + 65'536) + 256 + 1;
    const std::size_t room = state::KV_PLUGIN_MAX_BYTES - used - 1;
    auto over = store->kv_set("a.b", "z", text(room + 1), std::nullopt);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "a plugin's device storage is at most 1048576 bytes");
    EXPECT_EQ(*store->kv_set("a.b", "z", text(room), std::nullopt), state::KvWrite(Written{1}));
}

TEST_F(DeviceStore, AFailedKvWriteKeepsTheOldRevisionAndRollsBack) {
    auto store = open();
    ASSERT_TRUE(store->kv_set("a.b", "k", core::json::Value(1), std::nullopt));
    // A trigger makes the insert itself fail after the revision was read.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON kv BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The message raised in the trigger comes back behind the store's usual prefix.
    auto failed = store->kv_set("a.b", "k", core::json::Value(2), std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "device state: refused");
    // This runs on another connection, so it also shows that the failed write's transaction has
    // ended: an open one would still hold the write lock.
    exec("DROP TRIGGER refuse");
    EXPECT_EQ(*store->kv_get("a.b", "k"), (state::KvEntry{1, 1}));
    // Expecting revision 1 succeeds, so the failed write did not use up revision 2.
    EXPECT_EQ(*store->kv_set("a.b", "k", core::json::Value(3), 1), state::KvWrite(Written{2}));
}

TEST_F(DeviceStore, KvGetRefusesAValueThatIsNotJson) {
    auto store = open();
    // One blob that does not parse, and one value stored as TEXT where the store writes blobs.
    exec("INSERT INTO kv VALUES ('a.b', 'bad', X'7B7B', 1), ('a.b', 'text', 'x', 1)");
    auto bad = store->kv_get("a.b", "bad");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("device state: ")) << bad.error();
    // There is no dereference here: the read itself must fail, unlike the successful but empty
    // answer for an absent key.
    EXPECT_FALSE(store->kv_get("a.b", "text"));
}

TEST_F(DeviceStore, PutReceiptTwiceKeepsTheSecond) {
    auto store = open();
    m_now = 100;
    ASSERT_TRUE(store->put_receipt("a.b", "op", {{"status", "running"}}));
    m_now = 200;
    ASSERT_TRUE(store->put_receipt("a.b", "op", {{"status", "succeeded"}}));
    // One row is left, with the second text and the second time. The age used for pruning thus
    // runs from the last write.
    EXPECT_EQ(scalar_text("SELECT count(*) || ',' || receipt || ',' || created_at_ms FROM receipts"),
              R"(1,{"status":"succeeded"},200)");
    EXPECT_FALSE(store->receipt("a.b", "other"));
}

} // namespace
} // namespace device
