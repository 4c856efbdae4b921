// JsonFile on real files in a fresh directory: the byte-exact file format, the 0600 mode
// and its failure text, the three load outcomes plus unreadable files, updates that write
// only on change, and concurrent updates that keep each other's keys.
#include "json_store/json_file.hpp"

#include "core/log.hpp"
#include "test_support/unprivileged_child.hpp"
#include "test_support/expected.hpp"
#include "test_support/hostile_files.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/umask.hpp"
#include "test_support/unprivileged_child.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace {

using json_store::JsonFile;
using test_support::HasValue;
using test_support::TempDir;
using Pairings = std::map<std::string, std::string>;
using Store = JsonFile<Pairings>;

using test_support::Umask;

// Gives the permission bits of the entry itself, since lstat does not follow a link. A
// value-returning function cannot use ASSERT, so after a failed lstat the zeroed struct makes this
// return 0, which matches no mode expected here.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// Makes a change for update that reports true even when the key already held that value, so the
// file is rewritten on each call.
auto add(std::string key, std::string value) {
    return [key = std::move(key), value = std::move(value)](Pairings& m) {
        m.insert_or_assign(key, value);
        return true;
    };
}

// The counterpart of add: it reports true only when the key was there, so removing an absent key
// takes the path on which update saves nothing.
auto remove(std::string key) {
    return [key = std::move(key)](Pairings& m) { return m.erase(key) > 0; };
}

TEST(JsonFile, SavesTheFileFormatExactly) {
    TempDir dir;
    auto path = dir / "pairings.json";
    ASSERT_THAT(Store::save(path, {}), HasValue());
    EXPECT_EQ(TempDir::read(path), "{}");
    // The entries are given out of order on purpose: the map sorts "local" before "p2p:b", and the
    // quotes inside the value must come out escaped. No newline follows the closing brace.
    ASSERT_THAT(Store::save(path, {{"p2p:b", "kf1:two"}, {"local", "kf1:\"one\""}}), HasValue());
    EXPECT_EQ(TempDir::read(path), "{\n  \"local\": \"kf1:\\\"one\\\"\",\n  \"p2p:b\": \"kf1:two\"\n}");
}

// Mask 022 clears no bit of 0600, so the check passes, while a file created with the usual 0666
// would end as 0644 and be caught.
TEST(JsonFile, SavedFileIsOwnerOnlyUnderUmask022) {
    Umask mask(022);
    TempDir dir;
    auto path = dir / "pairings.json";
    ASSERT_THAT(Store::save(path, {{"a", "b"}}), HasValue());
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(JsonFile, SaveFailsWhenTheModeIsNotKept) {
    // A mask that strips the owner's write bit leaves the new file at 0400.
    TempDir dir;
    // Set after the directory exists, because a directory made under this mask would lack the
    // owner's write bit and an ordinary user could create nothing in it. Being declared later, it
    // is also destroyed before the directory.
    Umask mask(0277);
    auto path = dir / "pairings.json";
    // The mode is checked only after the atomic write, so the save reports failure although the
    // replacement has already happened.
    auto saved = Store::save(path, {{"a", "b"}});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), path.string() + " did not retain mode 0600");
    // The content is in place all the same.
    EXPECT_EQ(TempDir::read(path), "{\n  \"a\": \"b\"\n}");
}

TEST(JsonFile, SaveFailsWithTheIoErrorText) {
    TempDir dir;
    dir.write("blocker", "x");
    // The parent of the target is a regular file, so the save fails before there is any new file
    // whose mode could be checked.
    auto saved = Store::save(dir / "blocker" / "pairings.json", {});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "Not a directory");
}

TEST(JsonFile, LoadTellsTheOutcomes) {
    TempDir dir;
    EXPECT_TRUE(std::holds_alternative<json_store::Missing>(Store::load(dir / "none.json")));

    // "b" is given twice at the top level, where parse uses insert_or_assign: "2" is stored first
    // and then replaced by "3".
    auto loaded = Store::load(dir.write("ok.json", R"({"b": "2", "a": "1", "b": "3"})"));
    ASSERT_TRUE(std::holds_alternative<Pairings>(loaded));
    EXPECT_EQ(std::get<Pairings>(loaded), (Pairings{{"a", "1"}, {"b", "3"}}));

    struct Case {
        const char* content;
        const char* error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"a\": \"1\",\n", "EOF while parsing a value at line 2 column 0"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 2"},
        {"{\"a\": 5}", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {"{} {}", "trailing characters at line 1 column 4"},
    };
    for (const Case& c : cases) {
        auto l = Store::load(dir.write("bad.json", c.content));
        ASSERT_TRUE(std::holds_alternative<json_store::Unparsable>(l)) << c.content;
        EXPECT_EQ(std::get<json_store::Unparsable>(l).error, c.error);
    }

    // A path that exists but cannot be read as a file.
    std::filesystem::create_directory(dir / "dir.json");
    auto u = Store::load(dir / "dir.json");
    ASSERT_TRUE(std::holds_alternative<json_store::Unreadable>(u));
    EXPECT_EQ(std::get<json_store::Unreadable>(u).error, "Is a directory");
}

TEST(JsonFile, UpdateCreatesTheFileAndItsDirectory) {
    TempDir dir;
    auto path = dir / "a" / "b" / "pairings.json";
    // Neither "a" nor "b" exists yet. The load gives Missing, the change works on an empty map,
    // and save_text creates the parent directories before writing.
    EXPECT_THAT(Store::update(path, add("local", "kf1:x")), HasValue(true));
    EXPECT_EQ(TempDir::read(path), "{\n  \"local\": \"kf1:x\"\n}");
}

TEST(JsonFile, UpdateThatAltersNothingWritesNothing) {
    TempDir dir;
    auto path = dir / "pairings.json";
    ASSERT_THAT(Store::update(path, add("a", "1")), HasValue(true));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    EXPECT_THAT(Store::update(path, remove("missing")), HasValue(false));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // An atomic replacement puts a new file under the name, so even a rewrite with equal bytes
    // would show as another inode. The modification times below would also reveal a write made in
    // place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(TempDir::read(path), "{\n  \"a\": \"1\"\n}");
    // Nothing to change in a missing file creates nothing either.
    EXPECT_THAT(Store::update(dir / "none.json", remove("x")), HasValue(false));
    EXPECT_FALSE(std::filesystem::exists(dir / "none.json"));
}

TEST(JsonFile, UpdateOfAnUnparsableFileWarnsAndStartsEmpty) {
    core::log::Capture capture;
    TempDir dir;
    // Zero bytes make the file exist without holding JSON, so update takes the unparsable branch
    // with its warning, not the silent one for a missing file.
    auto path = dir.write("pairings.json", "");
    EXPECT_THAT(Store::update(path, add("k", "v")), HasValue(true));
    EXPECT_EQ(TempDir::read(path), "{\n  \"k\": \"v\"\n}");
    // The update also logs that it kept a copy, so the search is by this message and must find
    // exactly one record.
    auto warnings = capture.find("JSON store failed to parse; using defaults");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, core::log::Level::warn);
    EXPECT_EQ(warnings[0].field("err"), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(warnings[0].field("path"), path.string());
}

TEST(JsonFile, UnparsableFileIsKeptAsideBeforeAChangeReplacesIt) {
    core::log::Capture capture;
    // Under this mask a copy created with default permissions would be readable by others, so the
    // 0600 checked below has to come from the source file's own mode.
    Umask mask(022);
    TempDir dir;
    // The text stops in the middle of a string, as a file cut short would. The copy must hold
    // these bytes unchanged.
    auto path = dir.write("pairings.json", "{\"p2p:a\": \"kestrafinp2p1:tok");
    ::chmod(path.c_str(), 0600);
    EXPECT_THAT(Store::update(path, add("k", "v")), HasValue(true));
    EXPECT_EQ(TempDir::read(path), "{\n  \"k\": \"v\"\n}");
    EXPECT_EQ(TempDir::read(dir / "pairings.json.unparsable"), "{\"p2p:a\": \"kestrafinp2p1:tok");
    // The copy may hold secrets: it keeps the owner-only mode.
    EXPECT_EQ(mode_of(dir / "pairings.json.unparsable"), 0600u);
    auto kept = capture.find("kept the unparsable file aside");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].field("copy"), (dir / "pairings.json.unparsable").string());

    // A second broken file does not overwrite the first copy.
    dir.write("pairings.json", "[1]");
    // "[1]" is valid JSON but not a map, so it is unparsable too. keep_aside finds ".unparsable"
    // taken and moves on to ".unparsable.2".
    EXPECT_THAT(Store::update(path, add("k", "w")), HasValue(true));
    EXPECT_EQ(TempDir::read(dir / "pairings.json.unparsable"), "{\"p2p:a\": \"kestrafinp2p1:tok");
    EXPECT_EQ(TempDir::read(dir / "pairings.json.unparsable.2"), "[1]");

    // A change that alters nothing leaves the broken file where it is, uncopied.
    dir.write("pairings.json", "{");
    // The change returns false, so update returns before keep_aside and save are reached.
    EXPECT_THAT(Store::update(path, remove("absent")), HasValue(false));
    EXPECT_EQ(TempDir::read(path), "{");
    EXPECT_FALSE(std::filesystem::exists(dir / "pairings.json.unparsable.3"));
}

TEST(JsonFile, UpdateFailsAndWritesNothingWhenTheCopyCannotBeMade) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto sub = dir / "locked";
    std::filesystem::create_directory(sub);
    auto path = sub / "pairings.json";
    {
        // The inner block closes the stream, so the bytes are flushed before the child reads the
        // file.
        std::ofstream out(path);
        out << "not json";
    }
    ::chmod(path.c_str(), 0644);
    // Readable, but nothing can be created beside it (the child runs unprivileged).
    ::chmod(sub.c_str(), 0555);
    // Root would pass the permission bits, hence the child. It can read the file and find it
    // unparsable, the change reports true, and then the first copy_file fails. The result comes
    // back as text for the parent to compare.
    auto text = test_support::run_in_child(test_support::ChildUser::nobody, [&] {
        auto r = Store::update(path, add("k", "v"));
        return r.has_value() ? std::string("saved") : r.error().text();
    });
    ::chmod(sub.c_str(), 0755);
    EXPECT_EQ(text, "keeping " + path.string() + " aside: Permission denied");
    // update returns the copy's error before it calls save, so the original bytes remain.
    EXPECT_EQ(TempDir::read(path), "not json");
    EXPECT_FALSE(std::filesystem::exists(sub / "pairings.json.unparsable"));
}

TEST(JsonFile, UpdateOfAnUnreadableFileFailsAndWritesNothing) {
    // A saved file the process may not read, in a directory it may write to: replacing it
    // with what the update makes of "no entries" would lose the saved ones. Checked by an
    // unprivileged child, since the suite may run as root.
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    auto path = dir.write("pairings.json", R"({"kept": "saved"})");
    ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
    auto outcome = test_support::run_in_child(test_support::ChildUser::nobody, [&] {
        // Shows whether the change was called at all. An unreadable file must end the update
        // before that, so a stray call would put "ran " in front of the expected text.
        bool ran = false;
        auto r = Store::update(path, [&](Pairings& m) {
            ran = true;
            m["new"] = "x";
            return true;
        });
        return std::string(ran ? "ran " : "") + (r ? std::string("saved") : r.error().text());
    });
    EXPECT_EQ(outcome, "Permission denied");
    // The owner needs the read bit back before the content can be compared when the suite does not
    // run as root.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(TempDir::read(path), R"({"kept": "saved"})");
}

// A FIFO, a link to /dev/zero and a file past the limit are unreadable at once, without
// blocking the reader or growing it; an update fails with that text and leaves them be.
TEST(JsonFile, FifoDeviceAndOversizedFileAreUnreadableAndNeverReplaced) {
    using namespace std::chrono_literals;
    TempDir dir;
    const auto path = dir / "pairings.json";
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        test_support::make_hostile_file(path, kind, json_store::k_max_file_bytes + 1);
        const std::string expected = kind == test_support::HostileFile::oversized
                                         ? path.string() + " is larger than 16777216 bytes"
                                         : path.string() + " is not a regular file";
        // The time limit turns a read that blocks on the FIFO or never ends on the device into a
        // failure instead of a hung suite. Load and update are joined in one text because update
        // must pass on the load's error unchanged.
        std::string text = test_support::run_bounded(5s, [&] {
            auto loaded = Store::load(path);
            auto* u = std::get_if<json_store::Unreadable>(&loaded);
            std::string load = u ? u->error : std::string("not unreadable");
            auto updated = Store::update(path, add("new", "x"));
            return load + " | " + (updated ? std::string("saved") : updated.error().text());
        });
        EXPECT_EQ(text, expected + " | " + expected) << describe(kind);
        // symlink_status does not follow the link, so the link and the FIFO are not regular files,
        // and the oversized file is above the limit. Only a small regular file, such as a freshly
        // saved store, meets both conditions.
        EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)) &&
                     std::filesystem::file_size(path) < json_store::k_max_file_bytes)
            << describe(kind) << ": replaced";
    }
}

TEST(JsonFile, ConcurrentUpdatesKeepEveryKey) {
    TempDir dir;
    auto path = dir / "pairings.json";
    constexpr int per_thread = 40;
    auto worker = [&](std::string prefix) {
        for (int i = 0; i < per_thread; ++i) {
            // Each update is a load, a change and a save. Without the lock both threads could load
            // the same map, and the later save would drop the other's key.
            auto r = Store::update(path, add(prefix + std::to_string(i), "v"));
            EXPECT_THAT(r, HasValue(true));
        }
    };
    std::thread a(worker, "a");
    std::thread b(worker, "b");
    a.join();
    b.join();
    auto loaded = Store::load(path);
    ASSERT_TRUE(std::holds_alternative<Pairings>(loaded));
    // The prefixes keep the keys distinct, a0 to a39 and b0 to b39, so 80 entries mean that no
    // update was lost.
    EXPECT_EQ(std::get<Pairings>(loaded).size(), 2u * per_thread);
}

TEST(JsonFile, LockTableKeepsNoEntriesForIdlePaths) {
    TempDir dir;
    for (int i = 0; i < 20; ++i) ASSERT_THAT(Store::update(dir / ("f" + std::to_string(i)), add("k", "v")), HasValue());
    // The next lookup sweeps every entry whose lock nobody holds.
    auto held = json_store::detail::path_lock(dir / "held");
    // After the loop only the last path's expired entry can remain. Looking up "held" sweeps it
    // and adds its own, which leaves one.
    EXPECT_EQ(json_store::detail::lock_entries(), 1u);
    // While the first pointer is alive, the table's weak reference still locks, so the same mutex
    // is returned and not a second one for the same path.
    EXPECT_EQ(json_store::detail::path_lock(dir / "held"), held);
}

// A record that may also be given as a two-element array, as machine entries are.
struct Host {
    std::string alias;
    std::string data_dir;
    bool operator==(const Host&) const = default;
};
// The Tag parameter carries the type, so argument-dependent lookup can find this overload from the
// JSON library without a Host to pass.
core::json::Result<Host> read_json(const core::json::Value& v, core::json::Tag<Host>) {
    Host h;
    auto st = core::json::read_record(v, "SshHost", {core::json::required("alias", h.alias), core::json::required("data_dir", h.data_dir)});
    if (!st) return std::unexpected(st.error());
    return h;
}
void write_json(core::json::Writer& w, const Host& h) {
    core::json::write_object(w, core::json::member("alias", h.alias), core::json::member("data_dir", h.data_dir));
}

TEST(JsonFile, AMemberGivenTwiceInsideAnEntryMakesTheFileUnparsable) {
    using Hosts = JsonFile<std::map<std::string, Host>>;
    TempDir dir;
    // Inside an entry a repeated key is refused, unlike at the top level. Column 46 is the closing
    // quote of the second "alias", so the reader stops at the key, before its value.
    auto l = Hosts::load(dir.write("ssh_hosts.json", R"({"m": {"alias": "a", "data_dir": "/x", "alias": "b"}})"));
    ASSERT_TRUE(std::holds_alternative<json_store::Unparsable>(l));
    EXPECT_EQ(std::get<json_store::Unparsable>(l).error, "duplicate field `alias` at line 1 column 46");
}

TEST(JsonFile, ArrayFormEntryIsReadAndSavedAsAnObject) {
    using Hosts = JsonFile<std::map<std::string, Host>>;
    TempDir dir;
    // The array's elements fill the members in the order read_json lists them: "box" becomes alias
    // and "~/.kf" becomes data_dir.
    auto path = dir.write("ssh_hosts.json", R"({"ssh:box": ["box", "~/.kf"]})");
    auto r = Hosts::update(path, [](std::map<std::string, Host>& m) {
        m["ssh:other"] = Host{"other", "/srv"};
        return true;
    });
    ASSERT_THAT(r, HasValue(true));
    // The change touched only "ssh:other", yet the old entry changes form as well, because a save
    // writes the whole map through write_json.
    EXPECT_EQ(TempDir::read(path),
              "{\n  \"ssh:box\": {\n    \"alias\": \"box\",\n    \"data_dir\": \"~/.kf\"\n  },\n"
              "  \"ssh:other\": {\n    \"alias\": \"other\",\n    \"data_dir\": \"/srv\"\n  }\n}");
}

}  // namespace
