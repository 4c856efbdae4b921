// The declared-connection store and its operations on a temporary data directory with a
// key store in memory: revisions, the Linear key's move, sealed and plain files, files
// kept aside, failed removals, the plugin check, the binding match, set-key limits, status,
// usability and polling.
#include "client_request/declared.hpp"

#include <at_rest/testing/memory_key_store.hpp>
#include <core/log.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace declared;
using gw_oauth::ApiKeySpec;
using gw_oauth::OAuth2Spec;
using Mode = at_rest::testing::MemoryKeyStore::Mode;

// Its defaults describe the same connection that key_record binds its records to. A test that
// changes only the header or the hosts therefore shows whether that one part counts when a saved
// record is matched to a spec.
ConnectionSpec key_spec(std::string plugin = "acme.tool", std::string id = "acme.tool.key",
                        std::string header = "X-Api-Key") {
    return ConnectionSpec{plugin, std::move(id), "Acme", {"api.acme.test"}, {ApiKeySpec{std::move(header), false}}};
}

// Shares its plugin with key_spec but has its own connection id, so both records can lie side by
// side in the one file of acme.tool.
ConnectionSpec oauth_spec() {
    return ConnectionSpec{"acme.tool", "acme.tool.oauth", "Acme", {"api.acme.test"},
                          {OAuth2Spec{"https://acme.test/a", "https://acme.test/t", std::nullopt, "cid", {}, true,
                                      gw_oauth::Exchange::direct}}};
}

// The order of the members matters: C++ initialises them as declared, the protector takes the key
// store, and the store takes both the directory and the protector. GoogleTest builds a new fixture
// for each test, so every test starts with an empty directory and a key store of its own.
class DeclaredStoreTest : public ::testing::Test {
protected:
    // The fixture keeps its own pointer besides the one given to the protector, so a test can
    // change the mode after the store has been built.
    std::shared_ptr<at_rest::testing::MemoryKeyStore> keys = std::make_shared<at_rest::testing::MemoryKeyStore>();
    at_rest::Protector protector{keys, at_rest::Timing{std::chrono::milliseconds(2000)}};
    test_support::TempDir dir;
    Store store{dir.path(), protector};

    // The binding comes from key_spec() whatever plugin and connection id the record is then saved
    // under. That does not disturb get, which returns a record without comparing bindings; the
    // comparison shows only in status and usable.
    TokenRecord key_record(const std::string& key) { return TokenRecord::api_key(key, key_spec(), 10, 0); }
};

// Revisions count per connection, not per file: acme.tool.key has reached 2 when acme.tool.other,
// saved for the same plugin, starts at 1. A lookup with other letter case finds nothing.
TEST_F(DeclaredStoreTest, SavesUnderRevisionsPerConnection) {
    EXPECT_FALSE(store.get("acme.tool", "acme.tool.key"));
    EXPECT_EQ(store.put("acme.tool", "acme.tool.key", key_record("key-one"))->revision, 1u);
    EXPECT_EQ(store.put("acme.tool", "acme.tool.key", key_record("key-two"))->revision, 2u);
    EXPECT_EQ(store.put("acme.tool", "acme.tool.other", key_record("key-three"))->revision, 1u);
    EXPECT_EQ(store.get("acme.tool", "acme.tool.key")->access_token, "key-two");
    EXPECT_FALSE(store.get("acme.tool", "ACME.tool.key"));

    // The counter wraps at 2^64.
    Records records = store.read_all("acme.tool");
    records["acme.tool.key"].revision = std::numeric_limits<std::uint64_t>::max();
    // write_all keeps the revisions it is given, whereas put raises them by one. That is how the
    // test brings the counter to its top without saving that often.
    ASSERT_TRUE(store.write_all("acme.tool", records));
    EXPECT_EQ(store.put("acme.tool", "acme.tool.key", key_record("key-four"))->revision, 0u);
}

// The two records are saved in the order b, a so that the order found in the file cannot come from
// the order of saving.
TEST_F(DeclaredStoreTest, WritesACompactPrivateFileWithoutTheSecrets) {
    ::umask(022);
    TokenRecord oauth;
    oauth.kind = gw_oauth::TokenKind::oauth2;
    oauth.access_token = "access-secret";
    oauth.refresh_token = "refresh-secret";
    oauth.binding = oauth_spec().binding();
    ASSERT_TRUE(store.put("acme.tool", "b.oauth", oauth));
    ASSERT_TRUE(store.put("acme.tool", "a.key", key_record("the-api-key")));
    const auto file = dir.path() / "plugin-connections" / "acme.tool.json";
    EXPECT_EQ(store.path("acme.tool"), file);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    // Under the umask 022 set above, a file created with the common mode 0666 would end up as
    // 0644, so 0600 has to come from the store itself. lstat looks at the entry and would not
    // follow a link.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = test_support::TempDir::read(file);
    for (const char* secret : {"access-secret", "refresh-secret", "the-api-key"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(text.find(' '), std::string::npos);
    // Records are written sorted by connection id: a.key comes first although it was saved second.
    EXPECT_LT(text.find("\"a.key\""), text.find("\"b.oauth\""));
    // rfind with position 0 can match only at the very start, so this is a prefix check. It fixes
    // the order of the fields and the marker in front of a sealed value; the kind stays readable,
    // the key does not.
    EXPECT_EQ(text.rfind("{\"a.key\":{\"kind\":\"apiKey\",\"accessToken\":\"kf-sealed-1:", 0), 0u);
    auto back = store.get("acme.tool", "b.oauth");
    ASSERT_TRUE(back);
    // The caller gets the opened value back, so sealing is confined to the file.
    EXPECT_EQ(back->refresh_token, "refresh-secret");
    EXPECT_EQ(back->binding, oauth_spec().binding());
}

TEST_F(DeclaredStoreTest, ReadsDefaultsAndSkipsUnknownKeysButRefusesARecordWithoutRevision) {
    // Two records carry the id c. The later one replaces the earlier as a whole, so the answer is
    // later-key with revision 4, not 3. Fields left out get defaults: no scopes and no need to
    // reconnect.
    dir.write("plugin-connections/p.json",
              R"({"c":{"kind":"apiKey","accessToken":"plain-key","obtainedAtMs":1,"revision":3,"extra":1,)"
              R"("binding":{"hosts":["h"],"future":"x"}},"c":{"kind":"apiKey","accessToken":"later-key",)"
              R"("obtainedAtMs":1,"revision":4,"binding":{"hosts":["h"]}}})");
    auto r = store.get("p", "c");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->access_token, "later-key");
    EXPECT_EQ(r->revision, 4u);
    EXPECT_TRUE(r->scopes.empty());
    EXPECT_FALSE(r->needs_reconnect);

    // Record a is complete and only b lacks its revision, yet the file yields no records: one bad
    // record spoils the whole file, not just itself.
    dir.write("plugin-connections/q.json",
              R"({"a":{"kind":"apiKey","accessToken":"k","obtainedAtMs":1,"revision":1,"binding":{"hosts":[]}},)"
              R"("b":{"kind":"apiKey","accessToken":"k","obtainedAtMs":1,"binding":{"hosts":[]}}})");
    EXPECT_TRUE(store.read_all("q").empty());
    // A repeated id is accepted, as shown above with c, but a repeated field inside a record makes
    // the file unreadable.
    dir.write("plugin-connections/q.json",
              R"({"a":{"kind":"apiKey","kind":"apiKey","accessToken":"k","obtainedAtMs":1,"revision":1,"binding":{"hosts":[]}}})");
    EXPECT_TRUE(store.read_all("q").empty());
}

TEST_F(DeclaredStoreTest, SealsAnOlderPlainFileAtTheFirstReadWithACachedKey) {
    const std::string plain =
        R"({"c":{"kind":"apiKey","accessToken":"plain-key","obtainedAtMs":1,"revision":3,"binding":{"hosts":["h"]}}})";
    dir.write("plugin-connections/p.json", plain);
    // Reading never has to wait for a key: a plain value is returned as it stands, and get does
    // not create a key just to seal the file.
    EXPECT_EQ(store.get("p", "c")->access_token, "plain-key");
    EXPECT_EQ(test_support::TempDir::read(store.path("p")), plain);  // no key yet: left alone

    // Saving for another plugin makes the protector obtain its key and keep it. The next read of p
    // finds that key and rewrites p's file sealed, while still answering with the same value.
    ASSERT_TRUE(store.put("other", "c", key_record("k-000001")));
    EXPECT_EQ(store.get("p", "c")->access_token, "plain-key");
    const std::string sealed = test_support::TempDir::read(store.path("p"));
    EXPECT_EQ(sealed.find("plain-key"), std::string::npos);
    // Sealing an existing file is not a new save, so the revision stays at 3. This read also shows
    // that the sealed file can be opened again.
    EXPECT_EQ(store.get("p", "c")->revision, 3u);
}

// Three stores share one directory here but have different key stores, which gives three views of
// the same file: readable, sealed under a foreign key, and out of reach without a keyring.
TEST_F(DeclaredStoreTest, KeepsUnusableFilesAsideAndFailsWithoutAKeyring) {
    core::log::Capture capture;
    ASSERT_TRUE(store.put("p", "c", key_record("key-0001")));
    const std::string sealed = test_support::TempDir::read(store.path("p"));

    // Sealed values whose key is gone cannot be opened; reachable keyring: kept aside.
    auto other_keys = std::make_shared<at_rest::testing::MemoryKeyStore>();
    at_rest::Protector other(other_keys, at_rest::Timing{std::chrono::milliseconds(2000)});
    Store rekeyed(dir.path(), other);
    // A value that cannot be opened looks like a missing record to get; it raises no error.
    EXPECT_FALSE(rekeyed.get("p", "c"));
    // The unreadable records are not merged into the new file, so d starts at revision 1. The old
    // file is first kept aside, otherwise this save would destroy the only copy of it.
    EXPECT_EQ(rekeyed.put("p", "d", key_record("key-0002"))->revision, 1u);
    // The copy is the file's bytes sealed whole under the key that made the new file.
    EXPECT_EQ(at_rest::Protector::open(*other.cached(), at_rest::FileKind::plugin_connections, "p",
                                       at_rest::k_aside_entry,
                                       test_support::TempDir::read(dir / "plugin-connections/p.json.unparsable")),
              sealed);
    auto warnings = capture.find("kept a plugin's unreadable connection file aside");
    // Both the get and the put met the unreadable file, but only one warning is logged for it.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("plugin"), "p");

    // No keyring at all: nothing moves and every save fails.
    const std::string current = test_support::TempDir::read(store.path("p"));
    auto none = std::make_shared<at_rest::testing::MemoryKeyStore>();
    none->set_mode(Mode::absent);
    at_rest::Protector cold(none, at_rest::Timing{std::chrono::milliseconds(2000)});
    Store blind(dir.path(), cold);
    const DeclaredError unavailable{"unavailable", "the desktop keyring is not available"};
    // The three calls cover a save over an existing file, a removal from it, and a save for a
    // plugin that has no file yet. All give the same error, and the checks below show that none of
    // them leaves a trace on disk.
    EXPECT_EQ(blind.put("p", "e", key_record("key-0003")).error(), unavailable);
    EXPECT_EQ(blind.remove("p", "d").error(), unavailable);
    EXPECT_EQ(blind.put("fresh", "e", key_record("key-0003")).error(), unavailable);
    EXPECT_EQ(test_support::TempDir::read(store.path("p")), current);
    // The first copy already holds the name without a number, so a second one is looked for under
    // the suffix 2.
    EXPECT_FALSE(std::filesystem::exists(dir / "plugin-connections/p.json.unparsable.2"));
    EXPECT_FALSE(std::filesystem::exists(blind.path("fresh")));
}

TEST_F(DeclaredStoreTest, RemovesTheFileWithItsLastRecordAndReportsAFailedRemoval) {
    ASSERT_TRUE(store.put("p", "c", key_record("key-0001")));
    // The value tells whether a record was there: true the first time, false when it is already
    // gone. Neither case is an error.
    EXPECT_EQ(store.remove("p", "c").value(), true);
    EXPECT_FALSE(std::filesystem::exists(store.path("p")));
    EXPECT_EQ(store.remove("p", "c").value(), false);
    // Writing an empty set of records succeeds even when there is no file left to delete.
    ASSERT_TRUE(store.write_all("p", {}));

    // A directory with something inside stands where the file should be. Deleting it fails
    // whatever rights the test runs with, which a change of permissions would not guarantee. The
    // result is an error carrying the system's text, not false, although no record c exists.
    std::filesystem::create_directories(store.path("p") / "inside");
    auto failed = store.remove("p", "c");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), DeclaredError::unavailable("Directory not empty"));
}

// One row of the migration table. The member file holds the contents written to linear.json, not a
// path.
struct Legacy {
    const char* name;
    std::string file;
    std::optional<std::string> account;  // nullopt with migrated false: no record
    bool migrated;
};
// GoogleTest finds this overload by the argument's type and prints the short name for a row
// instead of its raw bytes.
void PrintTo(const Legacy& c, std::ostream* os) { *os << c.name; }

class LinearMigration : public DeclaredStoreTest, public ::testing::WithParamInterface<Legacy> {};

TEST_P(LinearMigration, MovesTheSavedKeyWithItsAccountLabel) {
    core::log::Capture capture;
    const auto& c = GetParam();
    dir.write("linear.json", c.file);
    // The lookup itself performs the move; no separate migration call is needed. Rows that are not
    // migrated must leave linear.json in place.
    auto r = store.get("kestrafin.linear", "kestrafin.linear.key");
    ASSERT_EQ(r.has_value(), c.migrated);
    EXPECT_EQ(std::filesystem::exists(dir / "linear.json"), !c.migrated);
    if (!c.migrated) return;
    // The key is moved byte for byte, spaces included. Only the names for the account label are
    // trimmed; a key entered through declared_connection_set_key is trimmed as well.
    EXPECT_EQ(r->access_token, " lin_api_key ");
    EXPECT_EQ(r->account, c.account);
    // A moved key starts at revision 0, whereas the first put of a new record gives 1.
    EXPECT_EQ(r->revision, 0u);
    EXPECT_EQ(r->binding, (gw_oauth::Binding{std::nullopt, std::nullopt, "authorization", {"api.linear.app"}}));
    auto info = capture.find("moved the saved key into the declared connection store");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("plugin"), "kestrafin.linear");
    EXPECT_EQ(info[0].field("connection"), "kestrafin.linear.key");
    // A second lookup reads the stored record, so the revision remains 0.
    EXPECT_EQ(store.get("kestrafin.linear", "kestrafin.linear.key")->revision, 0u);
}

// The label is built from trimmed names, and a blank one counts as missing: "  Ada  " with an
// empty organisation gives "Ada", both names give "Ada (Acme)", the organisation alone gives
// "Acme", and a single space gives no label. Unknown fields such as x are ignored, but a missing,
// repeated or non-text key, or text after the JSON object, prevents the move.
INSTANTIATE_TEST_SUITE_P(
    Table, LinearMigration,
    ::testing::Values(
        Legacy{"user_trimmed", R"({"key":" lin_api_key ","user_name":"  Ada  ","org_name":"","x":[1]})", "Ada", true},
        Legacy{"user_and_org", R"({"key":" lin_api_key ","user_name":"Ada","org_name":" Acme "})", "Ada (Acme)", true},
        Legacy{"org_only", R"({"key":" lin_api_key ","org_name":"Acme"})", "Acme", true},
        Legacy{"no_names", R"({"key":" lin_api_key ","user_name":" "})", std::nullopt, true},
        Legacy{"no_key", R"({"user_name":"Ada"})", std::nullopt, false},
        Legacy{"not_json", "key=abc", std::nullopt, false},
        Legacy{"key_twice", R"({"key":"a","key":"b"})", std::nullopt, false},
        Legacy{"key_number", R"({"key":5})", std::nullopt, false},
        Legacy{"trailing", R"({"key":"a"} x)", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeclaredStoreTest, MigratesOnlyTheLinearPairAndKeepsTheFileWhenTheSaveFails) {
    core::log::Capture capture;
    dir.write("linear.json", R"({"key":"lin_api_key"})");
    // The plugin and the connection id must both match before a lookup touches the older file;
    // each of these two calls gets one of them wrong.
    EXPECT_FALSE(store.get("kestrafin.linear", "kestrafin.linear.other"));
    EXPECT_FALSE(store.get("acme.tool", "kestrafin.linear.key"));
    EXPECT_TRUE(std::filesystem::exists(dir / "linear.json"));

    keys->set_mode(Mode::absent);
    // The move cannot seal the key without a keyring, so get answers empty and the older file must
    // survive as the only copy.
    EXPECT_FALSE(store.get("kestrafin.linear", "kestrafin.linear.key"));
    EXPECT_TRUE(std::filesystem::exists(dir / "linear.json"));
    auto warned = capture.find("couldn't move the saved Linear key; it stays where it was");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("e"), "the desktop keyring is not available");

    keys->set_mode(Mode::working);
    // The same store succeeds as soon as the keyring works, so a failed move is tried again at the
    // next lookup.
    EXPECT_TRUE(store.get("kestrafin.linear", "kestrafin.linear.key"));
    EXPECT_FALSE(std::filesystem::exists(dir / "linear.json"));
}

// The older key stays only until a sealed record holds the Linear connection: after a move
// that failed, a key saved later, or a record found later, takes the plain copy away.
TEST_F(DeclaredStoreTest, NoPlainCopyOfTheLinearKeyOutlivesASealedRecord) {
    // Returns the path of the first file containing the secret, or an empty string if none does.
    // Comparing with an empty string makes a failure print the path of the file concerned.
    auto plain_anywhere = [&](std::string_view secret) {
        for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path()))
            if (file.is_regular_file() && test_support::TempDir::read(file.path()).find(secret) != std::string::npos)
                return file.path().string();
        return std::string();
    };
    dir.write("linear.json", R"({"key":"lin_old_key"})");
    keys->set_mode(Mode::absent);
    EXPECT_FALSE(store.get("kestrafin.linear", "kestrafin.linear.key"));
    keys->set_mode(Mode::working);
    // The user saves a key by hand before the move is tried again.
    ASSERT_TRUE(store.put("kestrafin.linear", "kestrafin.linear.key", key_record("lin_new_key")));
    // The save removes the older file on its own, before any lookup, and the older key does not
    // replace the new one.
    EXPECT_FALSE(std::filesystem::exists(dir / "linear.json"));
    EXPECT_EQ(store.get("kestrafin.linear", "kestrafin.linear.key")->access_token, "lin_new_key");

    // A record saved by a version that did not yet remove the copy: the next lookup does.
    dir.write("linear.json", R"({"key":"lin_old_key"})");
    // The stored record wins over the older file, which is deleted without its key being used.
    EXPECT_EQ(store.get("kestrafin.linear", "kestrafin.linear.key")->access_token, "lin_new_key");
    EXPECT_FALSE(std::filesystem::exists(dir / "linear.json"));
    EXPECT_EQ(plain_anywhere("lin_old_key"), "");
    EXPECT_EQ(plain_anywhere("lin_new_key"), "");

    // A move that works seals the key and leaves no plain copy either.
    ASSERT_TRUE(store.remove("kestrafin.linear", "kestrafin.linear.key"));
    dir.write("linear.json", R"({"key":"lin_moved_key"})");
    EXPECT_EQ(store.get("kestrafin.linear", "kestrafin.linear.key")->access_token, "lin_moved_key");
    EXPECT_EQ(plain_anywhere("lin_moved_key"), "");
}

// The move stores the header name as "authorization" while this spec says "Authorization". Status
// and use both accept the record, so header names are matched without regard to case. Revision 0
// is a normal connected state, not a sign of a missing record.
TEST_F(DeclaredStoreTest, TheMigratedKeyIsUsableWithTheBuiltInManifestsHeader) {
    dir.write("linear.json", R"({"key":"lin_api_key"})");
    ConnectionSpec linear{"kestrafin.linear", "kestrafin.linear.key", "Linear", {"api.linear.app"},
                          {ApiKeySpec{"Authorization", false}}};
    EXPECT_EQ(status(store, linear, 5)->dump(), R"({"connected":true,"needsReconnect":false,"revision":0,"scopes":[]})");
    EXPECT_TRUE(usable(store, linear, 5));
}

// A saved key that cannot be moved yet (the keyring locked, refusing or absent) is there,
// only out of reach: status and use answer "unavailable" until the move succeeds, and the
// older file stays for it.
TEST_F(DeclaredStoreTest, WhileTheLinearKeyCannotBeMovedTheConnectionIsUnavailable) {
    ConnectionSpec linear{"kestrafin.linear", "kestrafin.linear.key", "Linear", {"api.linear.app"},
                          {ApiKeySpec{"Authorization", false}}};
    const DeclaredError unavailable{"unavailable", "the desktop keyring is not available"};
    // Each round makes a new key store and protector, so no key cached in an earlier round can let
    // the move succeed. The data directory is shared between the rounds.
    for (Mode mode : {Mode::locked, Mode::refusing, Mode::absent}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto keys_now = std::make_shared<at_rest::testing::MemoryKeyStore>();
        at_rest::Protector fresh(keys_now, at_rest::Timing{std::chrono::milliseconds(2000)});
        Store blocked(dir.path(), fresh);
        dir.write("linear.json", R"({"key":"lin_api_key","user_name":"Ada"})");
        keys_now->set_mode(mode);
        // find passes the reason on as an error, where get would only answer empty. Status and use
        // need that difference to tell an unreachable key from one that was never saved.
        EXPECT_EQ(blocked.find("kestrafin.linear", "kestrafin.linear.key"), std::unexpected(unavailable));
        EXPECT_EQ(status(blocked, linear, 5), std::unexpected(unavailable));
        EXPECT_EQ(usable(blocked, linear, 5), std::unexpected(unavailable));
        EXPECT_EQ(test_support::TempDir::read(dir / "linear.json"), R"({"key":"lin_api_key","user_name":"Ada"})");
        EXPECT_FALSE(std::filesystem::exists(blocked.path("kestrafin.linear")));

        keys_now->set_mode(Mode::working);
        EXPECT_EQ(status(blocked, linear, 5)->dump(),
                  R"({"account":"Ada","connected":true,"needsReconnect":false,"revision":0,"scopes":[]})");
        EXPECT_FALSE(std::filesystem::exists(dir / "linear.json"));
        // The next round has a different key and could not open this record, so the directory must
        // be cleared of it.
        ASSERT_TRUE(blocked.remove("kestrafin.linear", "kestrafin.linear.key"));
    }
}

// ---------------------------------------------------------------------------------------

class DeclaredOperations : public DeclaredStoreTest {};

TEST_F(DeclaredOperations, ChecksThePluginAndTheHosts) {
    const DeclaredError denied{"denied", "the connection isn't this plugin's"};
    // The first name differs from the calling plugin only in letter case. The other three are
    // passed as both caller and owner, so they match and are denied for their form alone: empty,
    // with an underscore, with a slash.
    for (const char* plugin : {"Acme.tool", "", "acme_tool", "acme/tool"}) {
        ConnectionSpec spec = key_spec(plugin);
        EXPECT_EQ(checked(plugin == std::string("Acme.tool") ? "acme.tool" : plugin, spec).error(), denied) << plugin;
    }
    ConnectionSpec no_host = key_spec();
    no_host.hosts.clear();
    const DeclaredError no_hosts{"invalid_connection", "the connection declares no host"};
    // All three operations refuse a spec without hosts, even disconnect, and they do so although
    // nothing has been saved.
    EXPECT_EQ(declared_connection_status(store, "acme.tool", no_host, 0).error(), no_hosts);
    EXPECT_EQ(declared_connection_set_key(store, "acme.tool", no_host, "abcdef", 0).error(), no_hosts);
    EXPECT_EQ(declared_connection_disconnect(store, "acme.tool", no_host).error(), no_hosts);
}

TEST_F(DeclaredOperations, SetKeyTrimsAndHoldsTheKeyToItsLimits) {
    const DeclaredError bad{"invalid_request", "that doesn't look like an API key"};
    // Length is measured after trimming: "  abcdef  " passes with 6 characters, "abcde" fails with
    // 5, 4096 pass and 4097 fail. Inside the key a space or a no-break space (U+00A0) is allowed,
    // but the control characters tab, newline and U+0085 are not. Some literals are split before
    // "def" because d, e and f are hex digits and would otherwise be read as part of the escape.
    struct Case {
        std::string key;
        bool ok;
    } cases[] = {{"  abcdef  ", true},           {"abcde", false},
                 {std::string(4096, 'k'), true}, {" " + std::string(4097, 'k') + " ", false},
                 {"abc def", true},              {"abc\tdef", false},
                 {"abc\ndef", false},            {"abc\xc2\x85" "def", false},
                 {"abc\xc2\xa0" "def", true}};
    for (const auto& c : cases) {
        auto r = declared_connection_set_key(store, "acme.tool", key_spec(), c.key, 100);
        EXPECT_EQ(r.has_value(), c.ok) << c.key.size();
        if (!c.ok) {
            EXPECT_EQ(r.error(), bad);
        }
    }
    // The four accepted keys above have raised the revision to 4. Removing the record starts the
    // count again, so the next save gives 1. Calling value() throws if the removal failed.
    store.remove("acme.tool", "acme.tool.key").value();
    auto first = declared_connection_set_key(store, "acme.tool", key_spec(), "  abcdef  ", 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dump(), R"({"connected":true,"needsReconnect":false,"revision":1,"scopes":[]})");
    EXPECT_EQ(store.get("acme.tool", "acme.tool.key")->access_token, "abcdef");
    EXPECT_EQ((*declared_connection_set_key(store, "acme.tool", key_spec(), "abcdefg", 100))["revision"], 2);
    // The key itself would pass the limits; it is the kind of the connection that is refused.
    EXPECT_EQ(declared_connection_set_key(store, "acme.tool", oauth_spec(), "abcdefg", 100).error(),
              (DeclaredError{"invalid_connection", "this connection signs in with OAuth"}));
}

TEST_F(DeclaredOperations, StatusAndUsabilityFollowTheBindingAndTheRecord) {
    // With no record at all the answer has no needsReconnect field. The field appears once a
    // record exists, even one that no longer fits.
    EXPECT_EQ(declared_connection_status(store, "acme.tool", key_spec(), 0)->dump(), R"({"connected":false})");
    EXPECT_EQ(usable(store, key_spec(), 0).error(), (DeclaredError{"not_connected", "Acme is not connected on this device"}));

    ASSERT_TRUE(declared_connection_set_key(store, "acme.tool", key_spec(), "abcdef", 1));
    // The record was saved for X-Api-Key, so a spec with another header must not use it. The user
    // is asked to connect again, and the wording differs from that for a connection never made.
    ConnectionSpec other_header = key_spec("acme.tool", "acme.tool.key", "X-Other");
    EXPECT_EQ(status(store, other_header, 1)->dump(), R"({"connected":false,"needsReconnect":true})");
    EXPECT_EQ(usable(store, other_header, 1).error(), (DeclaredError{"not_connected", "Acme needs to be connected again"}));
    // Hosts are not part of the comparison, and the header matches in any letter case, so this
    // spec still counts as connected.
    ConnectionSpec other_hosts = key_spec("acme.tool", "acme.tool.key", "x-api-KEY");
    other_hosts.hosts = {"elsewhere.test"};
    EXPECT_EQ(status(store, other_hosts, 1)->at("connected"), true);

    TokenRecord oauth;
    oauth.kind = gw_oauth::TokenKind::oauth2;
    oauth.access_token = "at";
    // Without a refresh token the expiry time is decisive, and the limit itself counts as expired:
    // at 50 the token is refused, at 49 it is still usable.
    oauth.expires_at_ms = 50;
    oauth.binding = oauth_spec().binding();
    ASSERT_TRUE(store.put("acme.tool", "acme.tool.oauth", oauth));
    EXPECT_EQ(usable(store, oauth_spec(), 50).error().message, "Acme needs to be connected again");
    EXPECT_TRUE(usable(store, oauth_spec(), 49));
    oauth.refresh_token = "rt";
    ASSERT_TRUE(store.put("acme.tool", "acme.tool.oauth", oauth));
    // A refresh token makes the record usable long after its expiry at 50, since a new access
    // token can be requested with it.
    EXPECT_TRUE(usable(store, oauth_spec(), 500));
    // This flag outweighs the rest: the record is refused at time 0 although it has a refresh
    // token and has not expired.
    oauth.needs_reconnect = true;
    ASSERT_TRUE(store.put("acme.tool", "acme.tool.oauth", oauth));
    EXPECT_FALSE(usable(store, oauth_spec(), 0));
    ConnectionSpec other_token_url = oauth_spec();
    std::get<OAuth2Spec>(other_token_url.kind.value).token_url = "https://acme.test/other";
    EXPECT_EQ(status(store, other_token_url, 0)->dump(), R"({"connected":false,"needsReconnect":true})");
}

// Two connections share the plugin's file. Removing the first keeps the file for the second, and
// removing the second deletes it. Repeating a disconnect is harmless and answers removed false.
TEST_F(DeclaredOperations, DisconnectRemovesOnceAndRewritesTheFile) {
    ASSERT_TRUE(declared_connection_set_key(store, "acme.tool", key_spec(), "abcdef", 1));
    ASSERT_TRUE(declared_connection_set_key(store, "acme.tool", key_spec("acme.tool", "acme.tool.two"), "abcdef", 1));
    EXPECT_EQ(declared_connection_disconnect(store, "acme.tool", key_spec())->dump(), R"({"removed":true})");
    EXPECT_EQ(declared_connection_disconnect(store, "acme.tool", key_spec())->dump(), R"({"removed":false})");
    EXPECT_TRUE(std::filesystem::exists(store.path("acme.tool")));
    EXPECT_EQ(declared_connection_disconnect(store, "acme.tool", key_spec("acme.tool", "acme.tool.two"))->dump(),
              R"({"removed":true})");
    EXPECT_FALSE(std::filesystem::exists(store.path("acme.tool")));
}

TEST(DeclaredPoll, AnswersUnknownFlowsAndCopiesKnownOnes) {
    Flows flows;
    const std::string unknown = R"({"error":"that sign-in is unknown or expired","state":"failed"})";
    // An unknown flow id yields an ordinary answer with the state failed, so a caller that keeps
    // polling has a clear point at which to stop.
    EXPECT_EQ(declared_connection_poll(flows, "nope").dump(), unknown);
    nlohmann::ordered_json pending{{"state", "pending"}};
    flows.statuses["flow"] = {pending, std::chrono::steady_clock::now()};
    EXPECT_EQ(declared_connection_poll(flows, "flow").dump(), R"({"state":"pending"})");
    // Polling does not consume the status: the second call gives the same answer and the flow
    // stays in the map.
    EXPECT_EQ(declared_connection_poll(flows, "flow").dump(), R"({"state":"pending"})");
    EXPECT_EQ(flows.statuses.size(), 1u);
    EXPECT_TRUE(overrides().empty());
}

} // namespace
