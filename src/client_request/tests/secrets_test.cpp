// The per-plugin secret store on a temporary data directory with a key store in memory:
// rules and limits at their boundaries, the files' modes and sealed content, references,
// older plain files, unusable files kept aside, failed removals and a missing keyring.
#include "client_request/secrets.hpp"

#include <at_rest/testing/memory_key_store.hpp>
#include <core/log.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

using secrets::SecretError;
using secrets::SecretStore;
using Mode = at_rest::testing::MemoryKeyStore::Mode;

// Each test gets its own empty directory, key store, protector and secret store, so nothing
// carries over between tests. The tests call the store, then check the files it left on disk, and
// several write or replace files behind its back to see how it copes. Members are built in the
// order declared and each uses earlier ones, so that order must stay: the protector needs the
// keys, the store needs the directory and the protector.
class SecretStoreTest : public ::testing::Test {
protected:
    // The test keeps its own pointer to the key store the protector uses, so it can count lookups
    // and switch the mode later.
    std::shared_ptr<at_rest::testing::MemoryKeyStore> keys = std::make_shared<at_rest::testing::MemoryKeyStore>();
    at_rest::Protector protector{keys, at_rest::Timing{std::chrono::milliseconds(2000)}};
    test_support::TempDir dir;
    SecretStore store{dir.path(), protector};

    // lstat reports on the entry itself rather than a link's target. The mask drops the file type
    // bits, so a regular file's 0100600 compares as 0600.
    static mode_t mode_of(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    }
};

SecretError invalid(std::string message) { return SecretError::invalid_request(std::move(message)); }

// The cases run in order against one store, so accepted names pile up. The NUL case gives its
// length of 3 explicitly, since a plain literal would end at the NUL and become the valid value
// "a".
TEST_F(SecretStoreTest, RefusesNamesValuesAndPluginIdsOutsideTheRules) {
    const SecretError bad_name = invalid("a secret name is 1–64 of A–Z a–z 0–9 . _ -");
    const SecretError bad_value = invalid("a secret value is 1..=16384 bytes, no NUL");
    struct Case {
        std::string plugin, name, value;
        std::optional<SecretError> error;
    } cases[] = {
        {"acme.tool", std::string(64, 'n'), "v", std::nullopt},
        {"acme.tool", std::string(65, 'n'), "v", bad_name},
        {"acme.tool", "", "v", bad_name},
        {"acme.tool", "a:b", "v", bad_name},
        {"acme.tool", "a/b", "v", bad_name},
        {"acme.tool", "ok_name-1.x", std::string(16384, 'v'), std::nullopt},
        {"acme.tool", "big", std::string(16385, 'v'), bad_value},
        {"acme.tool", "empty", "", bad_value},
        {"acme.tool", "nul", std::string("a\0b", 3), bad_value},
        {".acme", "n", "v", invalid("not a plugin id")},
        {"acme_tool", "n", "v", invalid("not a plugin id")},
        {"", "n", "v", invalid("not a plugin id")},
        {"a/b", "n", "v", invalid("not a plugin id")},
    };
    for (const auto& c : cases) {
        auto r = store.store(c.plugin, c.name, c.value);
        if (c.error) {
            ASSERT_FALSE(r) << c.plugin << " " << c.name.size();
            EXPECT_EQ(r.error(), *c.error) << c.name;
        } else {
            // The message is only evaluated when the expectation fails, so error() is never called
            // on a result that holds a value.
            EXPECT_TRUE(r) << c.name << ": " << r.error().message;
        }
    }
    // Only the two accepted names are listed, in sorted order, so a refused call leaves no name
    // behind.
    EXPECT_EQ(store.list("acme.tool").value(), (std::vector<std::string>{std::string(64, 'n'), "ok_name-1.x"}));
    for (const char* plugin : {".acme", "acme_tool"}) {
        EXPECT_EQ(store.list(plugin).error(), invalid("not a plugin id"));
        EXPECT_EQ(store.remove(plugin, "n").error(), invalid("not a plugin id"));
        EXPECT_EQ(store.resolve(plugin, "n").error(), invalid("not a plugin id"));
        // values() has no way to report an error, so a bad plugin id gives an empty list.
        EXPECT_TRUE(store.values(plugin).empty());
    }
}

TEST_F(SecretStoreTest, HoldsAtMost64NamesButAlwaysTakesANewValueForOne) {
    // This fills s0 to s63, exactly 64 names, which makes s64 the first one over the limit.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(store.store("p", "s" + std::to_string(i), "value"));
    auto more = store.store("p", "s64", "value");
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error(), (SecretError{"too_many", "at most 64 secrets per plugin; delete one first"}));
    // s7 is already held, so a new value for it adds no name and passes even with the store full.
    EXPECT_TRUE(store.store("p", "s7", "other"));
    EXPECT_EQ(store.resolve("p", "s7").value(), "other");
    EXPECT_EQ(store.list("p")->size(), 64u);
}

TEST_F(SecretStoreTest, WritesPrivateFilesWithNoValueInTheClear) {
    ::umask(022);
    ASSERT_TRUE(store.store("acme.tool", "token", "hunter2-value"));
    ASSERT_TRUE(store.store("acme.tool", "other", "second-value"));
    const auto file = store.path("acme.tool");
    EXPECT_EQ(file, dir.path() / "plugin-secrets" / "acme.tool.json");
    // Under the umask of 022 set above, default creation modes would give 0755 and 0644, so 0700
    // and 0600 show that the store narrows them itself.
    EXPECT_EQ(mode_of(dir.path() / "plugin-secrets"), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    const std::string text = test_support::TempDir::read(file);
    EXPECT_EQ(text.find("hunter2-value"), std::string::npos);
    EXPECT_EQ(text.find("second-value"), std::string::npos);
    EXPECT_EQ(text.find(' '), std::string::npos);
    // Names are written sorted, not in the order stored: "token" went in first but comes second.
    // values() follows the same order.
    EXPECT_LT(text.find("\"other\""), text.find("\"token\""));
    EXPECT_NE(text.find(at_rest::k_mark), std::string::npos);
    EXPECT_EQ(store.values("acme.tool"), (std::vector<std::string>{"second-value", "hunter2-value"}));
}

TEST_F(SecretStoreTest, ResolvesAndDeletesByReference) {
    ASSERT_TRUE(store.store("p", "api", "value-1"));
    ASSERT_TRUE(store.store("q", "api", "value-2"));
    // A name resolves both with the "secret:" prefix and bare, and the same name under two plugins
    // keeps two separate values.
    EXPECT_EQ(store.resolve("p", "secret:api").value(), "value-1");
    EXPECT_EQ(store.resolve("q", "api").value(), "value-2");
    auto missing = store.resolve("p", "secret:no\"pe");
    ASSERT_FALSE(missing);
    // The quote in the name comes back escaped in the message. A lookup of such a name reports
    // not_found, not an invalid name.
    EXPECT_EQ(missing.error(), (SecretError{"not_found", "p holds no secret named \"no\\\"pe\" on this device"}));
    // Removing a name that isn't held succeeds with false; it is not an error.
    EXPECT_EQ(store.remove("p", "gone").value(), false);
    EXPECT_EQ(store.remove("p", "secret:api").value(), true);
    // Removing the last name deletes the file instead of leaving an empty one.
    EXPECT_FALSE(std::filesystem::exists(store.path("p")));
    EXPECT_TRUE(store.list("p")->empty());
    EXPECT_EQ(store.resolve("q", "api").value(), "value-2");
    store.forget("q");
    EXPECT_FALSE(std::filesystem::exists(store.path("q")));
}

TEST_F(SecretStoreTest, ReadsAnOlderPlainFileAndSealsItOnceTheKeyIsCached) {
    // "a" is given twice on purpose: the later value wins, here and after sealing.
    dir.write("plugin-secrets/old.json", R"({"b":"plain-b","a":"plain-a","a":"later-a"})");
    // Without a cached key the plain values are read as they stand and left alone.
    EXPECT_EQ(store.values("old"), (std::vector<std::string>{"later-a", "plain-b"}));
    EXPECT_NE(test_support::TempDir::read(store.path("old")).find("plain-b"), std::string::npos);
    // values() did not even ask the key store for a key.
    EXPECT_EQ(keys->lookups.load(), 0);

    ASSERT_TRUE(store.store("other", "n", "value"));  // makes and caches the key
    // With the key now cached by the shared protector, this read of the old file is what rewrites
    // it sealed.
    EXPECT_EQ(store.list("old").value(), (std::vector<std::string>{"a", "b"}));
    const std::string sealed = test_support::TempDir::read(store.path("old"));
    EXPECT_EQ(sealed.find("plain-b"), std::string::npos);
    EXPECT_EQ(sealed.find("later-a"), std::string::npos);
    EXPECT_EQ(store.resolve("old", "a").value(), "later-a");
}

TEST_F(SecretStoreTest, KeepsAnUnparsableOrUnopenableFileAsideBeforeReplacingIt) {
    core::log::Capture capture;
    ASSERT_TRUE(store.store("p", "keep", "value-kept"));
    const std::string original = test_support::TempDir::read(store.path("p"));
    // A value sealed for another place does not open here.
    std::string moved = original;
    // Only the entry's name changes, so the file still parses, but its sealed value is bound to
    // "keep" and no longer opens under "kept".
    moved.replace(moved.find("\"keep\""), 6, "\"kept\"");
    dir.write("plugin-secrets/p.json", moved);
    EXPECT_TRUE(store.list("p")->empty());
    ASSERT_TRUE(store.store("p", "new", "value-new"));
    // The copy is the file's bytes sealed whole: it opens with the key, for this plugin only.
    auto opened = [&](const std::filesystem::path& copy, std::string_view plugin) {
        // The dereference relies on the first store() above having cached the key.
        return at_rest::Protector::open(*protector.cached(), at_rest::FileKind::plugin_secrets, plugin,
                                        at_rest::k_aside_entry, test_support::TempDir::read(copy));
    };
    EXPECT_EQ(opened(dir / "plugin-secrets/p.json.unparsable", "p"), moved);
    EXPECT_EQ(opened(dir / "plugin-secrets/p.json.unparsable", "q"), std::nullopt);

    // An older version's file with a plain value beside one that is not a text: unparsable.
    const std::string older = "{\"a\": \"plain-secret-1\", \"b\": 1}";
    dir.write("plugin-secrets/p.json", older);
    EXPECT_TRUE(store.remove("p", "a").value() == false);
    // The first aside name is taken, so this copy gets ".2" and the earlier one survives. The file
    // is set aside even though remove() found nothing to delete.
    EXPECT_EQ(opened(dir / "plugin-secrets/p.json.unparsable.2", "p"), older);
    EXPECT_FALSE(std::filesystem::exists(store.path("p")));
    EXPECT_EQ(mode_of(dir / "plugin-secrets/p.json.unparsable.2"), 0600u);
    // Every file is searched, so a plain copy left under another name would be caught too.
    for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path()))
        if (file.is_regular_file())
            EXPECT_EQ(test_support::TempDir::read(file.path()).find("plain-secret-1"), std::string::npos) << file.path();

    auto warnings = capture.find("kept a plugin's unreadable secret file aside");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].field("plugin"), "p");
}

TEST_F(SecretStoreTest, ReportsAFailedRemovalAndForgetLogsIt) {
    core::log::Capture capture;
    ASSERT_TRUE(store.store("p", "n", "value"));
    std::filesystem::remove(store.path("p"));
    // A directory with something in it takes the file's place, which makes the removal fail
    // whatever the user's permissions.
    std::filesystem::create_directories(store.path("p") / "inside");
    auto removed = store.remove("p", "n");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), SecretError::unavailable("Directory not empty"));
    store.forget("p");
    auto warnings = capture.find("couldn't forget a plugin's secrets");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("plugin"), "p");
    EXPECT_EQ(warnings[0].field("e"), "Directory not empty");
    // The failed calls did not fall back to deleting the directory's contents.
    EXPECT_TRUE(std::filesystem::exists(store.path("p") / "inside"));
}

TEST_F(SecretStoreTest, WithoutAKeyringNothingIsWrittenAndSealedFilesStayPut) {
    ASSERT_TRUE(store.store("p", "n", "value"));
    const std::string before = test_support::TempDir::read(store.path("p"));

    keys->set_mode(Mode::absent);
    auto fresh = std::make_shared<at_rest::testing::MemoryKeyStore>();
    fresh->set_mode(Mode::absent);
    // A second protector is needed because the fixture's one already holds the key in its cache
    // and would still work.
    at_rest::Protector cold(fresh, at_rest::Timing{std::chrono::milliseconds(2000)});
    SecretStore uncached(dir.path(), cold);
    const SecretError unavailable = SecretError::unavailable("the desktop keyring is not available");
    EXPECT_EQ(uncached.store("p", "m", "value").error(), unavailable);
    EXPECT_EQ(uncached.store("q", "m", "value").error(), unavailable);
    EXPECT_EQ(uncached.remove("p", "n").error(), unavailable);
    // The names are kept in the clear; a value behind the unreadable key is unavailable,
    // not missing.
    EXPECT_EQ(uncached.list("p").value(), std::vector<std::string>{"n"});
    EXPECT_EQ(uncached.resolve("p", "secret:n").error(), unavailable);
    // Names can be read without the key, so a name that isn't there is still reported as missing.
    EXPECT_EQ(uncached.resolve("p", "other").error().code, "not_found");
    EXPECT_EQ(test_support::TempDir::read(store.path("p")), before);
    // A missing key does not make a file count as unreadable, so it is not moved aside.
    EXPECT_FALSE(std::filesystem::exists(dir / "plugin-secrets/p.json.unparsable"));
    EXPECT_FALSE(std::filesystem::exists(uncached.path("q")));
}

} // namespace
