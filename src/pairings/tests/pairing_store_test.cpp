// PairingStore on real files: the checks in their order and texts, the byte-exact file,
// the untouched file when nothing changes, 0600, and the reads of a broken file.
#include "pairings/pairing_store.hpp"

#include "gw_protocol/pairing.hpp"

#include <core/log.hpp>
#include <json_store/json_file.hpp>
#include <test_support/expected.hpp>
#include <test_support/hostile_files.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using pairings::PairingStore;
using test_support::HasError;
using test_support::HasValue;
using test_support::TempDir;

constexpr const char* key_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The same key in its base32 text form.
constexpr const char* key_b32 = "25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkena";

// Builds an encoded pairing that passes every check by default. Tests spoil one part at a time:
// nullopt leaves the token out, "" keeps an empty one, and {} removes the relays.
std::string pairing(std::string id, std::optional<std::string> token = "tok",
                    std::vector<std::string> relays = {"https://relay.example"}) {
    gw_protocol::Pairing p;
    p.id = std::move(id);
    p.relays = std::move(relays);
    p.token = std::move(token);
    return gw_protocol::pairing::encode(p);
}

// EXPECT_EQ doesn't stop the test, so after a failed stat the caller gets the zeroed struct and
// carries on with its own comparisons.
struct stat stat_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st;
}

// Three spellings of one key are accepted, and each comes back unchanged after the prefix.
// Normalising the id here would alter the keys under which pairings are stored.
TEST(HostIdOf, KeepsTheEndpointIdAsWritten) {
    EXPECT_THAT(pairings::host_id_of(pairing(key_hex)), HasValue(std::string("p2p:") + key_hex));
    EXPECT_THAT(pairings::host_id_of(pairing(key_b32)), HasValue(std::string("p2p:") + key_b32));
    std::string upper = key_b32;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_THAT(pairings::host_id_of(pairing(upper)), HasValue("p2p:" + upper));
}

TEST(HostIdOf, PassesTheDecoderAndEndpointTextsThrough) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The cases run from the outside in: a wrong prefix, an id that can't be decoded, a good id
    // without relays, and a relay that isn't a URL.
    const Case cases[] = {
        {"hello", "pairing string must start with kestrafinp2p1:"},
        {pairing("zz"), "bad endpoint id: invalid base32: "},
        {pairing(key_hex, "t", {}), "pairing has no relay urls"},
        {pairing(key_hex, "t", {"not a url"}), "bad relay url `not a url`: "},
    };
    for (const Case& c : cases) {
        auto r = pairings::host_id_of(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        // Only the start is compared, since the texts ending in a colon and a space go on with a
        // detail from the failing parser.
        EXPECT_THAT(r.error(), ::testing::StartsWith(c.error));
    }
}

TEST(PairingStore, SavesTheTrimmedStringInTheFileFormat) {
    TempDir dir;
    PairingStore store(dir / "pairings.json");
    const std::string p = pairing(key_hex);
    const std::string id = std::string("p2p:") + key_hex;
    // The padding mixes a space, a tab, a newline and a no-break space (U+00A0), so trimming has
    // to cover Unicode white space and not just the ASCII kind.
    ASSERT_THAT(store.save(id, " \t" + p + "\n\u00a0"), HasValue());
    // Pins the layout byte for byte: two spaces of indentation, one space after the colon and no
    // newline at the end.
    EXPECT_EQ(TempDir::read(store.path()), "{\n  \"" + id + "\": \"" + p + "\"\n}");
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(stat_of(store.path()).st_mode & 0777, 0600u);
    EXPECT_EQ(store.get(id), p);
    EXPECT_EQ(store.get("p2p:other"), std::nullopt);
}

TEST(PairingStore, SavingTheSameStringAgainLeavesTheFileUntouched) {
    TempDir dir;
    PairingStore store(dir / "pairings.json");
    const std::string p = pairing(key_hex);
    const std::string id = std::string("p2p:") + key_hex;
    ASSERT_THAT(store.save(id, p), HasValue());
    // Inode and modification time are compared together: replacing the file by a rename would
    // change the inode, and rewriting it in place would change the time.
    auto before = stat_of(store.path());
    // The padded string equals the stored one only after trimming, so this save shows that the
    // comparison uses the trimmed text.
    ASSERT_THAT(store.save(id, "  " + p + "  "), HasValue());
    ASSERT_THAT(store.save(id, p), HasValue());
    auto after = stat_of(store.path());
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // A new token for the same machine replaces the old string.
    const std::string renewed = pairing(key_hex, "tok2");
    ASSERT_THAT(store.save(id, renewed), HasValue());
    EXPECT_EQ(store.get(id), renewed);
}

// The first three cases pass a wrong id together with a faulty string, so the text that comes back
// shows which check ran first. In the last two the string itself is good and only the id differs.
TEST(PairingStore, RefusesInOrderAndWritesNothing) {
    TempDir dir;
    PairingStore store(dir / "pairings.json");
    const std::string id = std::string("p2p:") + key_hex;
    struct Case {
        std::string host_id;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        // A bad string is reported before the id is looked at.
        {"p2p:other", "kestrafinp2p1:@@", "pairing string is not valid base64url: "},
        {"p2p:other", pairing(key_hex, "t", {}), "pairing has no relay urls"},
        // No token is reported before a wrong id.
        {"p2p:other", pairing(key_hex, std::nullopt),
         "that pairing string has no token; copy the whole string `gw p2p` prints"},
        {"p2p:other", pairing(key_hex), "that pairing string is for " + id + ", not p2p:other"},
        // The id is compared as written: the base32 form of the same key is another id.
        {id, pairing(key_b32), std::string("that pairing string is for p2p:") + key_b32 + ", not " + id},
    };
    for (const Case& c : cases) {
        auto r = store.save(c.host_id, c.text);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_THAT(r.error(), ::testing::StartsWith(c.error));
    }
    // The store began without a file, so its absence after all the refusals shows that none of
    // them reached the update.
    EXPECT_FALSE(std::filesystem::exists(store.path()));
}

// The check asks whether a token is present, not whether it has characters. An empty string is a
// present token, unlike the nullopt in the refusal test above.
TEST(PairingStore, AnEmptyTokenIsATokenAndIsSaved) {
    TempDir dir;
    PairingStore store(dir / "pairings.json");
    EXPECT_THAT(store.save(std::string("p2p:") + key_hex, pairing(key_hex, "")), HasValue());
}

TEST(PairingStore, RemoveWritesOnlyWhenTheIdIsStored) {
    TempDir dir;
    PairingStore store(dir / "pairings.json");
    ASSERT_THAT(store.remove("p2p:none"), HasValue());
    // Removing from a store without a file must not create one, since the erase reports no change.
    EXPECT_FALSE(std::filesystem::exists(store.path()));

    const std::string id = std::string("p2p:") + key_hex;
    ASSERT_THAT(store.save(id, pairing(key_hex)), HasValue());
    auto before = stat_of(store.path());
    ASSERT_THAT(store.remove("p2p:none"), HasValue());
    EXPECT_EQ(stat_of(store.path()).st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_THAT(store.remove(id), HasValue());
    // Removing the last entry leaves an empty JSON object with the same 0600 permissions; the file
    // itself is not deleted.
    EXPECT_EQ(TempDir::read(store.path()), "{}");
    EXPECT_EQ(stat_of(store.path()).st_mode & 0777, 0600u);
}

TEST(PairingStore, SaveFailureCarriesThePrefix) {
    TempDir dir;
    dir.write("blocker", "x");
    // The parent of the store's path is a regular file, so the path can't be opened or created and
    // the system answers "Not a directory".
    PairingStore store(dir / "blocker" / "pairings.json");
    const std::string id = std::string("p2p:") + key_hex;
    EXPECT_THAT(store.save(id, pairing(key_hex)), HasError(std::string("saving the pairing: Not a directory")));
    // The id was never stored, yet remove fails: the file has to be read before the store can tell
    // that there is nothing to erase, and here that read is an error rather than a missing file.
    EXPECT_THAT(store.remove(id), HasError(std::string("saving the pairing: Not a directory")));
}

TEST(PairingStore, BrokenFilesReadAsEmptyWithTheStoreWarning) {
    TempDir dir;
    // Four ways not to be a map of strings: no text at all, an array, a number as a value, and a
    // valid object followed by extra text.
    const char* contents[] = {"", "[\"a\"]", "{\"p2p:a\": 5}", "{} x"};
    for (const char* content : contents) {
        // A fresh capture for each content keeps the warnings of earlier rounds out of the count
        // below.
        core::log::Capture capture;
        PairingStore store(dir.write("pairings.json", content));
        EXPECT_TRUE(store.load().empty()) << content;
        EXPECT_EQ(store.get("p2p:a"), std::nullopt);
        auto warnings = capture.find("pairings.json failed to parse; using defaults");
        // Two warnings, because load and get each read the file anew: one comes from the load call
        // and one from the load inside get.
        ASSERT_EQ(warnings.size(), 2u) << content;
        EXPECT_EQ(warnings[0].level, core::log::Level::warn);
        EXPECT_THAT(warnings[0].field("err").value_or(""), ::testing::HasSubstr(" at line 1 column "));
        EXPECT_EQ(warnings[0].field("path"), store.path().string());
    }
    // A missing file is silent.
    core::log::Capture capture;
    EXPECT_TRUE(PairingStore(dir / "none.json").load().empty());
    EXPECT_TRUE(capture.records().empty());
}

TEST(PairingStore, SavingOverABrokenFileKeepsItAside) {
    core::log::Capture capture;
    TempDir dir;
    // The content breaks off after the colon, as if a write had been cut short.
    PairingStore store(dir.write("pairings.json", "{\"p2p:a\": "));
    const std::string id = std::string("p2p:") + key_hex;
    ASSERT_THAT(store.save(id, pairing(key_hex)), HasValue());
    // The unparsable bytes are kept unchanged under a second name, so saving over a broken file
    // doesn't destroy what was in it.
    EXPECT_EQ(TempDir::read(dir / "pairings.json.unparsable"), "{\"p2p:a\": ");
    // This text differs from the store's own warning because save goes through the update and not
    // through load. It is counted before get is called, and get then reads the newly written file.
    EXPECT_EQ(capture.find("JSON store failed to parse; using defaults").size(), 1u);
    EXPECT_EQ(store.get(id), pairing(key_hex));
}

// A FIFO, a link to /dev/zero or a file past the store's limit reads as no pairings at
// once, without blocking or growing the reader; a save fails with that text and leaves it.
TEST(PairingStore, FifoDeviceAndOversizedFileReadAsEmptyAndAreNotReplaced) {
    using namespace std::chrono_literals;
    TempDir dir;
    PairingStore store(dir / "pairings.json");
    const std::string id = std::string("p2p:") + key_hex;
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        // The size passed is one byte past the limit, the smallest file that must be refused. The
        // limit in the expected text, 16777216, is 16 * 1024 * 1024.
        test_support::make_hostile_file(store.path(), kind, json_store::k_max_file_bytes + 1);
        const std::string refusal = kind == test_support::HostileFile::oversized
                                        ? store.path().string() + " is larger than 16777216 bytes"
                                        : store.path().string() + " is not a regular file";
        // Opening a FIFO for reading can block until a writer appears, and /dev/zero has no end,
        // so the load and the save run together under a five second bound. Both outcomes are
        // joined into one string for a single comparison.
        std::string text = test_support::run_bounded(5s, [&] {
            std::string loaded = store.load().empty() ? "empty" : "loaded";
            auto saved = store.save(id, pairing(key_hex));
            return loaded + " | " + (saved ? std::string("saved") : saved.error());
        });
        // The load hides the refusal and gives an empty map, while the save reports it. A save
        // that treated the path as empty would replace what is there.
        EXPECT_EQ(text, "empty | saving the pairing: " + refusal) << describe(kind);
    }
}

TEST(PairingStore, InDataDirFollowsTheEnvironment) {
    TempDir dir;
    ::setenv("GW_CLIENT_DATA_DIR", dir.path().c_str(), 1);
    // EXPECT rather than ASSERT lets the test go on after a mismatch, so the variable is still
    // unset and doesn't leak into later tests in the process.
    EXPECT_EQ(PairingStore::in_data_dir().path(), dir / "pairings.json");
    ::unsetenv("GW_CLIENT_DATA_DIR");
}

} // namespace
