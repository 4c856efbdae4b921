// Envelopes signed by the minisign program at test time: each failure text with its
// prefix and their precedence, both signature algorithms, trimming, tampering; the
// readers of the manifest; and the version order of bundles.
#include "web_update/manifest.hpp"

#include "signer.hpp"

#include <gtest/gtest.h>

namespace web_update {
namespace {

using testing::Signer;

// Exactly 99 bytes, a multiple of 3, so its base64 has no padding. The signed bytes are this text
// as it stands, and a change in its length also affects the padding cases below.
const std::string k_manifest =
    R"({"version":"0.2.0","build":1900,"fingerprint":"ab","files":{"index.html":{"sha256":"00","size":1}}})";

// The keys and signatures are made once for the suite and shared by its tests, because making them
// runs an external program several times. Tests copy the strings before altering them.
class Verify : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory comes first because both signers write their key files into it; for the
        // same reason it is deleted last.
        s_dir = new test_support::TempDir();
        s_release = new Signer(s_dir->path(), "release");
        s_other = new Signer(s_dir->path(), "other");
        s_signature = s_release->sign(k_manifest);
        s_legacy = s_release->sign(k_manifest, true);
    }
    static void TearDownTestSuite() {
        delete s_release;
        delete s_other;
        delete s_dir;
    }

    static Envelope envelope(std::string manifest_b64, std::string signature_b64) {
        return Envelope{std::move(manifest_b64), std::move(signature_b64), std::nullopt};
    }
    static std::string b64(const std::string& text) { return core::base64::encode(text); }

    static inline test_support::TempDir* s_dir = nullptr;
    static inline Signer* s_release = nullptr;
    static inline Signer* s_other = nullptr;
    static inline std::string s_signature, s_legacy;
};

TEST_F(Verify, BothAlgorithmsGiveTheManifestBytes) {
    // The pre-hashed and the legacy signature cover the same manifest under one key, and verify
    // has to return the decoded manifest bytes for both.
    for (const auto& sig : {s_signature, s_legacy}) {
        auto bytes = verify(s_release->public_key(), envelope(b64(k_manifest), b64(sig)));
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, k_manifest);
    }
}

TEST_F(Verify, WhiteSpaceAroundTheSignatureIsTrimmedButNotAroundTheManifest) {
    auto trimmed = verify(s_release->public_key(), envelope(b64(k_manifest), " " + b64(s_signature) + "\n"));
    EXPECT_TRUE(trimmed) << trimmed.error();
    // The newline appended to the manifest is byte value 10, which is the number in the expected
    // message. The signature tolerates the same newline because it is trimmed before decoding.
    auto refused = verify(s_release->public_key(), envelope(b64(k_manifest) + "\n", b64(s_signature)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("manifest: invalid byte 10")) << refused.error();
}

TEST_F(Verify, EachFailureHasItsPrefixInOrder) {
    // With the extra byte there are 100 bytes, which encode to 136 characters ending in "==".
    // Removing both leaves 134, no longer a multiple of 4.
    std::string unpadded = b64(k_manifest + "x");
    ASSERT_TRUE(unpadded.ends_with("="));
    while (unpadded.ends_with("=")) unpadded.pop_back();
    // The length of the signature text is not fixed here, so a newline is added if it is a
    // multiple of 3. A 300-byte text would become 301 and get padding; the loop runs at most once.
    std::string padded_signature = s_signature;
    while (padded_signature.size() % 3 == 0) padded_signature += "\n";  // so that its base64 has padding
    std::string sig_unpadded = b64(padded_signature);
    ASSERT_TRUE(sig_unpadded.ends_with("="));
    while (sig_unpadded.ends_with("=")) sig_unpadded.pop_back();
    std::string trailing_bits = b64("ab");  // "YWI="
    trailing_bits[2] = 'J';                 // "YWJ=": unused bits set
    std::string changed = k_manifest;
    // Index 2 is the v of "version", after the brace and the quote. The length stays the same and
    // the base64 stays valid, so the fault shows up in the signature check.
    changed[2] = 'V';
    std::string edited = s_signature;
    // 27 is the length of the replaced text, and the new text is equally long. The signature over
    // the manifest still holds; what breaks is the global signature, which also covers the trusted
    // comment.
    edited.replace(edited.find("trusted comment: web bundle"), 27, "trusted comment: web bundlf");
    const std::string good_key = s_release->public_key();
    // 40 base64 characters hold 30 bytes, while a minisign public key takes 42.
    const std::string bad_key = good_key.substr(0, 40);

    struct Case {
        const char* name;
        std::string key, manifest, signature, prefix;
    };
    // Several rows carry more than one fault, and the expected prefix shows which is reported
    // first: the manifest's base64, then the signature's base64 and UTF-8, then the key, and last
    // the signature check. In "%%%%" the reported byte 37 is the percent sign. The prefixes name
    // the stage that failed, so reordering the steps in verify breaks these rows.
    const std::vector<Case> cases = {
        {"manifest without padding", good_key, unpadded, b64(s_signature), "manifest: invalid length"},
        {"manifest first, before every other fault", bad_key, unpadded, "!", "manifest: "},
        {"manifest with trailing bits", good_key, trailing_bits, b64(s_signature), "manifest: invalid last symbol"},
        {"signature without padding", good_key, b64(k_manifest), sig_unpadded, "signature: invalid length"},
        {"signature not base64, before the key", bad_key, b64(k_manifest), "%%%%", "signature: invalid byte 37"},
        {"signature not UTF-8, before the key", bad_key, b64(k_manifest), b64("\xff\xfe"), "signature: invalid utf-8"},
        {"key too short", bad_key, b64(k_manifest), b64(s_signature), "updater pubkey: "},
        {"key empty", "", b64(k_manifest), b64(s_signature), "updater pubkey: the public key is empty"},
        {"signature not minisign", good_key, b64(k_manifest), b64("hello\n"), "signature: the first line"},
        {"other key", s_other->public_key(), b64(k_manifest), b64(s_signature),
         "web bundle signature check failed: the signature was made with key ID"},
        {"manifest changed by a byte", good_key, b64(changed), b64(s_signature),
         "web bundle signature check failed: the signature does not match the data"},
        {"trusted comment edited", good_key, b64(k_manifest), b64(edited),
         "web bundle signature check failed: the global signature does not match the trusted comment"},
    };
    for (const auto& c : cases) {
        auto r = verify(c.key, envelope(c.manifest, c.signature));
        ASSERT_FALSE(r) << c.name;
        // The prefix is enough, since key IDs and other details may follow it.
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.name << ": " << r.error();
    }
}

TEST(Envelope, ReadsStrictlyAndKeepsAnyRollout) {
    auto plain = read_envelope(R"({"manifest":"a","signature":"b","extra":1})");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->rollout);
    auto text = read_envelope(R"({"manifest":"a","signature":"b","rollout":"50"})");
    ASSERT_TRUE(text);
    // The string "50" is kept as JSON and not turned into a number, so reading the envelope does
    // not judge the rollout.
    EXPECT_EQ(*text->rollout, "50");
    auto null = read_envelope(R"({"manifest":"a","signature":"b","rollout":null})");
    ASSERT_TRUE(null);
    // An explicit null gives an optional that holds a JSON null, whereas the absent field above
    // gives an empty optional. The two must stay distinguishable.
    ASSERT_TRUE(null->rollout);
    EXPECT_TRUE(null->rollout->is_null());
    // Besides missing fields and wrong types, a repeated key and text after the closing brace are
    // refused, even where the repeated values agree.
    for (auto bad : {R"({"signature":"b"})", R"({"manifest":"a"})", R"({"manifest":1,"signature":"b"})",
                     R"({"manifest":"a","manifest":"a","signature":"b"})", "not json", R"({"manifest":"a","signature":"b"} x)"})
        EXPECT_FALSE(read_envelope(bad)) << bad;
    EXPECT_EQ(read_envelope(R"({"manifest":"a"})").error(), "missing field `signature`");
}

TEST(ManifestReader, NamesTheMissingFieldAndIgnoresOthers) {
    EXPECT_EQ(read_manifest(R"({"version":"1.0.0","build":1,"fingerprint":"f"})").error(), "missing field `files`");
    auto read = read_manifest(
        R"({"version":"1.0.0","build":1,"fingerprint":"f","x":[],"files":{"b":{"sha256":"s","size":2,"y":0},"a":{"sha256":"t","size":0,"cached_modified":{"secs_since_epoch":5,"nanos_since_epoch":6}}}})");
    ASSERT_TRUE(read) << read.error();
    // The input lists "b" first, yet iteration starts at "a": the files are ordered by key, not by
    // their place in the text.
    EXPECT_EQ(read->files.begin()->first, "a");
    EXPECT_EQ(read->files.at("a").cached_modified, (FileTime{5, 6}));
    EXPECT_FALSE(read->files.at("b").cached_modified);
    // A negative build is refused rather than wrapped round to a large unsigned number.
    EXPECT_FALSE(read_manifest(R"({"version":"1.0.0","build":-1,"fingerprint":"f","files":{}})"));
    // 1000000000 nanoseconds is one past the largest fraction of a second, 999999999, which the
    // listing test below writes out.
    EXPECT_FALSE(read_manifest(
        R"({"version":"1.0.0","build":1,"fingerprint":"f","files":{"a":{"sha256":"t","size":0,"cached_modified":{"secs_since_epoch":5,"nanos_since_epoch":1000000000}}}})"));
}

TEST(Listing, WritesCompactInKeyOrder) {
    Manifest m{"0.2.0", 1900, "ab", {}};
    // "z" is inserted first but written last. It has no modification time, so that field is left
    // out of its entry instead of being written as null.
    m.files["z"] = FileEntry{"aa", 3, std::nullopt};
    m.files["a/b.js"] = FileEntry{"bb", 0, FileTime{1700000000, 999999999}};
    EXPECT_EQ(listing_json(m).value(),
              R"({"version":"0.2.0","build":1900,"fingerprint":"ab","files":{"a/b.js":{"sha256":"bb","size":0,)"
              R"("cached_modified":{"secs_since_epoch":1700000000,"nanos_since_epoch":999999999}},"z":{"sha256":"aa","size":3}}})");
    // Reading the written text back must give an equal manifest, so writer and reader have to
    // change together.
    EXPECT_EQ(read_manifest(listing_json(m).value()).value(), m);
    // Seconds before the epoch make listing_json return an error instead of writing a negative
    // number.
    m.files["z"].cached_modified = FileTime{-1, 0};
    EXPECT_FALSE(listing_json(m));
}

TEST(Newer, RanksStrictSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Text order would put beta.10 before beta.2; numeric parts are compared as numbers, so beta.2
    // is not newer. Build metadata takes part too: +10 beats +2, and having some beats having
    // none. A leading v, a missing third part or a leading space gives false on whichever side it
    // stands, so 1.2.0 is not newer than "v1.0.0". Equal versions are not newer either.
    const Case cases[] = {
        {"1.2.0", "1.2.0-beta", true},        {"1.2.0-beta.2", "1.2.0-beta.10", false},
        {"1.2.0-alpha.1", "1.2.0-alpha", true}, {"1.2.0+10", "1.2.0+2", true},
        {"1.2.0+build", "1.2.0", true},       {"1.2.0", "1.2.0", false},
        {"v1.3.0", "1.2.0", false},           {"1.3", "1.2.0", false},
        {"1.2.0", "v1.0.0", false},           {" 1.3.0", "1.2.0", false},
        {"0.1.11", "0.1.10", true},           {"0.1.10", "0.1.11", false},
    };
    for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

} // namespace
} // namespace web_update
