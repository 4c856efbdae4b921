// Release targets, release cores, archive URLs, the latest.json reader, the digest, the
// short hash, and the limits' defaults.
#include "provision/provision.hpp"
#include "provision/release.hpp"
#include "provision/short_hash.hpp"

#include <gtest/gtest.h>

namespace {

// Only the ends are trimmed; the rest must match exactly. A lower-case "linux" or a second inner
// blank therefore gives nullopt, as does an unlisted platform or empty text. Linux arm64 and
// aarch64 are two spellings of one target, so five accepted inputs yield four targets.
TEST(ReleaseTarget, MapsTheFivePublishedPlatformsExactlyAfterTrimming) {
    struct Case {
        std::string uname;
        std::optional<std::string> target;
    } cases[] = {
        {"Linux x86_64", "x86_64-unknown-linux-musl"},
        {"  Linux aarch64\n", "aarch64-unknown-linux-musl"},
        {"Linux arm64", "aarch64-unknown-linux-musl"},
        {"Darwin x86_64", "x86_64-apple-darwin"},
        {"Darwin arm64", "aarch64-apple-darwin"},
        {"Linux armv7l", std::nullopt},
        {"FreeBSD amd64", std::nullopt},
        {"linux x86_64", std::nullopt},
        {"Linux  x86_64", std::nullopt},
        {"", std::nullopt},
    };
    // Streaming the input into the assertion shows which row failed.
    for (const auto& c : cases) EXPECT_EQ(provision::release_target(c.uname), c.target) << c.uname;
}

// For " gw  0.1.10+b7 " the outer blanks, the prefix with its blanks, and everything from the plus
// go, leaving 0.1.10. The cut is at the first plus, and a pre-release part such as -rc.1 stays.
// The prefix goes once only, a lone "gw" is kept, and "+meta" leaves an empty core rather than an
// error.
TEST(ReleaseCore, DropsThePrefixTheBlanksAndTheBuildMetadata) {
    struct Case {
        std::string version;
        std::string core;
    } cases[] = {
        {"0.1.10", "0.1.10"},     {" gw  0.1.10+b7 ", "0.1.10"}, {"0.2.0-rc.1+abc+def", "0.2.0-rc.1"},
        {"gw gw 1.0", "gw 1.0"},  {"+meta", ""},                 {"gw", "gw"},
    };
    for (const auto& c : cases) EXPECT_EQ(provision::release_core(c.version), c.core) << c.version;
    // The URL builder adds the "v" itself, so the version is passed without one.
    EXPECT_EQ(provision::archive_url("https://r.example", "0.1.10", "x86_64-apple-darwin"),
              "https://r.example/gw/v0.1.10/gw-daemon-x86_64-apple-darwin.tar.xz");
}

// Blanks are trimmed and every leading v dropped, so " vv0.2.0 " reads as 0.2.0. If nothing
// remains, the result is nullopt, not an empty string. A numeric version is not converted, and
// malformed JSON or a non-object body also yields nullopt.
TEST(LatestRelease, ReadsOnlyAStringVersionWithoutItsLeadingVs) {
    struct Case {
        std::string body;
        std::optional<std::string> version;
    } cases[] = {
        {R"({"version":"0.1.10"})", "0.1.10"},
        {R"({"version":" vv0.2.0 ","notes":"x"})", "0.2.0"},
        {R"({"version":"  "})", std::nullopt},
        {R"({"version":"v"})", std::nullopt},
        {R"({"version":10})", std::nullopt},
        {R"({"tag":"v1"})", std::nullopt},
        {R"(["0.1.10"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(provision::latest_version_of(c.body), c.version) << c.body;
}

TEST(Sha256Hex, IsLowerCaseHexOfTheBytes) {
    EXPECT_EQ(provision::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(provision::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The 64-bit hash has sixteen hex digits and the first eight are kept, so empty input gives the
// top half of the FNV offset basis.
TEST(ShortHash, IsTheFirstHalfOfFnv1a) {
    EXPECT_EQ(provision::short_hash(""), "cbf29ce4");
    EXPECT_EQ(provision::short_hash("a"), "af63dc4c");  // FNV-1a("a") = af63dc4c8601ec8c
    EXPECT_EQ(provision::short_hash("box").size(), 8u);
    EXPECT_NE(provision::short_hash("box"), provision::short_hash("box2"));
}

// These values are pinned, so changing a default means changing this test too. The socket wait
// spans 30 check intervals: 15 s / 500 ms.
TEST(ProvisionTiming, DefaultsAreTheDocumentedLimits) {
    provision::Timing timing;
    EXPECT_EQ(timing.remote_command, std::chrono::seconds(20));
    EXPECT_EQ(timing.install_script, std::chrono::seconds(300));
    EXPECT_EQ(timing.socket_wait, std::chrono::seconds(15));
    EXPECT_EQ(timing.socket_check_interval, std::chrono::milliseconds(500));
    EXPECT_EQ(provision::k_curl_max_time_s, 240);
    EXPECT_EQ(provision::k_wget_timeout_s, 30);
    EXPECT_EQ(provision::k_archive_cap, 512u * 1024 * 1024);
    EXPECT_EQ(provision::k_signature_cap, 64u * 1024);
}

// The clients are only checked for being set; neither is called here.
TEST(ReleaseContext, TheProgramsContextUsesTheBuildsBaseAndKey) {
    const auto& context = provision::ReleaseContext::standard();
    EXPECT_EQ(context.release_base, provision::build_release_base());
    EXPECT_TRUE(context.release_base.starts_with("https://"));
    EXPECT_TRUE(context.download_client);
    EXPECT_TRUE(context.latest_client);
}

} // namespace
