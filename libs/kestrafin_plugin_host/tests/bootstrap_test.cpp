// The host script as the program carries it, and its copy under the data directory:
// named after its digest, left alone when whole, replaced when it differs in any way.
#include "kestrafin_plugin_host/bootstrap.hpp"

#include "test_support/temp_dir.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace {

namespace bootstrap = kestrafin_plugin_host::bootstrap;
using test_support::TempDir;

// Hashes with OpenSSL directly, so the expected names do not come from the code under test. Each
// digest byte becomes two lower-case digits, 64 characters for the 32 bytes of SHA-256.
std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the terminating NUL that snprintf writes. The zero padding matters: byte
        // 0x0a must give "0a", or the name would shift and shorten.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}

// Identifies the file behind a path, so a replaced file can be told from an untouched one with
// equal content. A path that cannot be read gives 0.
ino_t inode(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

// Sixteen hex digits are the first eight bytes of the digest, so another script would get another
// directory.
std::filesystem::path expected_target(const TempDir& dir) {
    return dir.path() / "runtimes" / "plugin-host" / sha256_hex(bootstrap::script()).substr(0, 16) / "bootstrap.mjs";
}

TEST(BootstrapScript, IsTheJoinedFileByteForByte) {
    EXPECT_EQ(bootstrap::script(), TempDir::read(KF_BOOTSTRAP_SCRIPT));
    // Equality alone would also hold if both sides were empty.
    EXPECT_FALSE(bootstrap::script().empty());
}

TEST(BootstrapScript, VersionIsTheDigestsFirstEightBytes) {
    for (std::string_view text : {std::string_view{}, std::string_view{"abc"}, bootstrap::script()}) {
        EXPECT_EQ(bootstrap::version_of(text), sha256_hex(text).substr(0, 16)) << text.substr(0, 20);
    }
}

TEST(BootstrapMaterialize, CreatesTheMissingDirectoriesAndTheFile) {
    TempDir dir;
    auto target = bootstrap::materialize(dir / "data");
    ASSERT_TRUE(target) << target.error().text();
    TempDir other;
    // Only the digest directory's name is compared here, as the two roots differ; the next check
    // covers the whole path.
    EXPECT_EQ(target->parent_path().filename(), expected_target(other).parent_path().filename());
    EXPECT_EQ(*target, dir.path() / "data" / "runtimes" / "plugin-host" / target->parent_path().filename() / "bootstrap.mjs");
    EXPECT_EQ(TempDir::read(*target), bootstrap::script());
}

TEST(BootstrapMaterialize, LeavesAnIdenticalFileUntouched) {
    TempDir dir;
    auto target = expected_target(dir);
    // TempDir::write is given a path relative to its root, while expected_target returns one that
    // includes it.
    dir.write(std::filesystem::relative(target, dir.path()).string(), std::string(bootstrap::script()));
    // A file that is never rewritten keeps its inode and its read-only mode: an atomic
    // replacement would give a new inode and mode 0600.
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    auto before = inode(target);
    auto again = bootstrap::materialize(dir.path());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, target);
    EXPECT_EQ(inode(target), before);
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all, std::filesystem::perms(0444));
}

TEST(BootstrapMaterialize, ReplacesAnyOtherContent) {
    const std::string script(bootstrap::script());
    std::string one_byte = script;
    // Flips one bit in the middle and keeps the length, so comparing sizes is not enough to notice
    // it.
    one_byte[one_byte.size() / 2] ^= 0x01;
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"one byte differs", one_byte},
        {"cut short", script.substr(0, script.size() - 1)},
        {"longer", script + "\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto target = expected_target(dir);
        dir.write(std::filesystem::relative(target, dir.path()).string(), c.content);
        auto before = inode(target);
        auto written = bootstrap::materialize(dir.path());
        ASSERT_TRUE(written) << c.name << ": " << written.error().text();
        EXPECT_EQ(TempDir::read(*written), script) << c.name;
        // A new inode shows that another file took the name; writing over the old one in place
        // would keep it.
        EXPECT_NE(inode(target), before) << c.name;
    }
}

TEST(BootstrapMaterialize, ReturnsTheErrorWhenTheDirectoryCannotBeMade) {
    TempDir dir;
    // A regular file stands where a directory is needed, so nothing can be created below it.
    auto blocker = dir.write("data", "a file where the data directory should be");
    auto result = bootstrap::materialize(blocker);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, std::errc::not_a_directory);
}

TEST(BootstrapMaterialize, ReturnsTheErrorWhenTheFileCannotBeWritten) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    TempDir dir;
    auto target = expected_target(dir);
    std::filesystem::create_directories(target.parent_path());
    // The directory already exists, so making it succeeds and the failure comes from creating the
    // file inside.
    ASSERT_EQ(::chmod(target.parent_path().c_str(), 0555), 0);
    // The result is kept and the mode restored before any assertion, because a failing ASSERT
    // returns at once and would leave the directory read-only.
    auto result = bootstrap::materialize(dir.path());
    ::chmod(target.parent_path().c_str(), 0755);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, std::errc::permission_denied);
}

} // namespace
