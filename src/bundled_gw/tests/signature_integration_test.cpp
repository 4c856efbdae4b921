// The minisign check against keys and signatures that the minisign tool makes at test
// time (no key is kept anywhere): both signature forms, the refusals in their order, what a
// signature ties (a file name, never a version: an older release replayed under the same
// name is refused by the install script instead), and this build's own (empty by default)
// key.
#include "bundled_gw/signature.hpp"

#include "fake_gw/sidecar.hpp"
#include "gw_process/capture.hpp"
#include "provision/provision.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace bundled_gw {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Checks signature verification against keys and signatures that the real minisign tool makes
// during the run, so that tool must be installed. The suite's setup creates two key pairs and four
// signature files over the same bytes in one temporary directory; the tests read them by name and
// pass them, whole or damaged, to the verifier. That directory and the signed bytes are static and
// shared, so a test that writes there must use paths of its own. One test goes further and runs
// tar and the install script to show where a replayed older release is stopped. The last test
// needs none of this and stands outside the fixture.
const std::string k_label = "gw-daemon-x86_64-unknown-linux-musl.tar.xz";
// Differs from the other name only by "-0.4.1", and serves as the name that a signature may carry
// but the label does not.
const std::string k_older = "gw-daemon-x86_64-unknown-linux-musl-0.4.1.tar.xz";
const std::string k_em_dash = "\u2014";

// The state is static because making keys and signatures starts several processes; doing it once
// for the suite serves all its tests.
class Signatures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_keys = new test_support::TempDir();
        for (const char* name : {"release", "other"}) {
            // -W makes a key without a password. Otherwise minisign would ask for one, and its
            // standard input is null here.
            minisign({"-G", "-W", "-p", key_path(name, "pub"), "-s", key_path(name, "sec")});
        }
        // The s suffix keeps the full length. As a plain C string the data would end at the
        // embedded zero byte, and the signed file would lose "and more".
        s_data = "the archive's bytes\n\0and more"s;
        // Signed under the archive's own name, so that minisign's default trusted comment
        // ("timestamp:…\tfile:<name>\thashed") names it; once more under an older name.
        write(s_keys->path() / k_label, s_data);
        // The same bytes under another name, signed below with the right key, so a refusal of that
        // signature can come only from the name.
        write(s_keys->path() / k_older, s_data);
        // -t replaces the default trusted comment, so this signature names no file and holds under
        // any label.
        minisign({"-S", "-s", key_path("release", "sec"), "-m", path(k_label), "-x", path("data.minisig"),
                  "-t", "gw release 0.4.2 x86_64-unknown-linux-musl"});
        // -l asks for the legacy form, which signs the data itself and not its digest. With no -t,
        // the default comment names the archive.
        minisign({"-S", "-l", "-s", key_path("release", "sec"), "-m", path(k_label), "-x", path("data.legacy")});
        minisign({"-S", "-s", key_path("other", "sec"), "-m", path(k_label), "-x", path("data.other")});
        minisign({"-S", "-s", key_path("release", "sec"), "-m", path(k_older), "-x", path("data.older")});
    }
    static void TearDownTestSuite() {
        // Deleting the directory object here ties its end to the suite and not to the end of the
        // program.
        delete s_keys;
        s_keys = nullptr;
    }

    static std::string path(const std::string& name) { return (s_keys->path() / name).string(); }
    static std::string key_path(const std::string& key, const std::string& ext) { return path(key + "." + ext); }
    static void write(const fs::path& p, const std::string& content) {
        // The stream closes when the function returns, so the minisign runs that follow read the
        // complete file.
        std::ofstream out(p, std::ios::binary);
        out << content;
    }
    static std::string run(const std::string& program, const std::vector<std::string>& args) {
        auto ran = capture(program, args);
        // EXPECT and not ASSERT, because the function returns a value; after a failure the caller
        // still gets whatever was printed.
        EXPECT_TRUE(ran.status.success()) << program << ": " << ran.stderr;
        return ran.stdout;
    }
    static gw_process::Captured sh(const std::string& script) { return capture("/bin/sh", {"-c", script}); }
    static gw_process::Captured capture(const std::string& program, const std::vector<std::string>& args) {
        gw_process::Command cmd(program);
        // Null input means that a program which prompts sees end of file instead of waiting.
        // TMPDIR points into the suite's directory, so temporary files of programs that honour it
        // are made there.
        cmd.args(args).set_stdin(gw_process::Stdio::null()).env("TMPDIR", s_keys->path().string());
        gw_process::CaptureLimits limits;
        limits.max_bytes = 1 << 16;
        limits.deadline = std::chrono::seconds(30);
        auto ran = gw_process::output_sync(std::move(cmd), std::nullopt, std::move(limits));
        // The streamed part is evaluated only when the expectation fails, so error() is not called
        // on a result that holds a value.
        EXPECT_TRUE(ran) << program << ": " << ran.error().text();
        return ran ? std::move(*ran) : gw_process::Captured{};
    }
    // Can use ASSERT because it returns void, but a fatal failure leaves only this function: the
    // setup goes on to its next command, and later failures may follow from the first one
    // reported.
    static void minisign(const std::vector<std::string>& args) {
        gw_process::Command cmd("minisign");
        cmd.args(args).set_stdin(gw_process::Stdio::null());
        gw_process::CaptureLimits limits;
        limits.max_bytes = 1 << 16;
        limits.deadline = std::chrono::seconds(30);
        auto run = gw_process::output_sync(std::move(cmd), std::nullopt, std::move(limits));
        ASSERT_TRUE(run) << "minisign: " << run.error().text();
        ASSERT_TRUE(run->status.success()) << run->stderr;
    }
    // The key's base64 line, and the key id minisign names in the comment above it.
    static std::string public_key(const std::string& name) { return line(key_path(name, "pub"), 1); }
    static std::string shown_key_id(const std::string& name) {
        // Takes the text after the last space, so a comment ending in "key 1234" gives "1234".
        std::string comment = line(key_path(name, "pub"), 0);
        return comment.substr(comment.rfind(' ') + 1);
    }
    // n counts from 0, so n = 1 reads two lines and keeps the second, which in a .pub file is the
    // key itself.
    static std::string line(const std::string& file, int n) {
        std::istringstream lines(test_support::TempDir::read(file));
        std::string l;
        for (int i = 0; i <= n; ++i) std::getline(lines, l);
        return l;
    }
    static std::string signature(const std::string& name) { return test_support::TempDir::read(path(name)); }

    // The label defaults to the archive's own name, so a test passes one only when the name is
    // what it varies.
    static std::expected<void, std::string> check(const std::string& key, std::string_view data,
                                                  const std::optional<std::string>& sig,
                                                  const std::string& label = k_label) {
        return verify_signature_with_key(key, label, data, sig);
    }

    static inline test_support::TempDir* s_keys = nullptr;
    static inline std::string s_data;
};

TEST_F(Signatures, BothFormsOfTheRightKeyHold) {
    auto key = public_key("release");
    auto prehashed = signature("data.minisig");
    auto legacy = signature("data.legacy");
    // Makes sure the two files really are of different forms; otherwise one branch of the verifier
    // would go untested.
    ASSERT_TRUE(minisign::Signature::decode(prehashed)->prehashed);
    ASSERT_FALSE(minisign::Signature::decode(legacy)->prehashed);
    EXPECT_EQ(minisign::Signature::decode(prehashed)->trusted_comment, "gw release 0.4.2 x86_64-unknown-linux-musl");
    EXPECT_TRUE(check(key, s_data, prehashed));
    EXPECT_TRUE(check(key, s_data, legacy));
    EXPECT_TRUE(check("  " + key + "\n", s_data, prehashed));  // the key's white space is trimmed
    // A signature file with CR LF line ends reads the same.
    std::string crlf;
    // Each "\n" becomes "\r\n". The carriage return must also go from the trusted comment line, or
    // it would enter the signed message and the global signature would fail.
    for (char c : prehashed) crlf += c == '\n' ? "\r\n"s : std::string(1, c);
    EXPECT_TRUE(check(key, s_data, crlf));
}

TEST_F(Signatures, RefusalsComeInTheirOrder) {
    auto key = public_key("release");
    auto good = signature("data.minisig");
    std::string edited_comment = good;
    // Only the trusted comment changes, five characters for five. The signature over the data
    // still holds, so the refusal must come from the global signature.
    edited_comment.replace(edited_comment.find("0.4.2"), 5, "0.4.3");
    std::string flipped = good;
    // The algorithm and key ID take 10 bytes, which end within the 14th base64 letter, so the 20th
    // lies in the signature. Flipping its low bit may give another letter, as 'B' becomes 'C', or
    // leave the alphabet, as 'A' becomes '@'; the first fails the check and the second the
    // decoding.
    flipped[flipped.find('\n') + 20] ^= 0x01;  // a base64 letter of the signature itself

    struct Case {
        std::string name;
        std::string key;
        std::string data;
        std::optional<std::string> sig;
        std::string error;
    };
    // The first row has two faults, no signature and a bad key, and expects the message for the
    // missing signature. "RWQ=" decodes to the two letters "Ed", the right algorithm mark, so the
    // length alone stops it. The search from offset 20 skips the "trusted comment: " that sits
    // inside "untrusted comment: " and finds the third line; the cut text then ends after the
    // signature line.
    const Case cases[] = {
        {"no signature, before the key is looked at", "not a key", s_data, std::nullopt,
         k_label + " has no signature " + k_em_dash + " refusing (this app only installs signed gw releases)"},
        {"bad key", "not a key", s_data, good,
         "this build's GW_UPDATE_PUBKEY is not a minisign public key: the public key is not valid base64"},
        {"empty key", " \n", s_data, good,
         "this build's GW_UPDATE_PUBKEY is not a minisign public key: the public key is empty"},
        {"short key", "RWQ=", s_data, good,
         "this build's GW_UPDATE_PUBKEY is not a minisign public key: the public key is 2 bytes, not 42"},
        {"not a signature", key, s_data, "hello",
         "the signature for " + k_label + " is not a minisign signature: the first line is not an untrusted comment"},
        {"signature cut short", key, s_data, good.substr(0, good.find("trusted comment: ", 20)),
         "the signature for " + k_label + " is not a minisign signature: the third line is not a trusted comment"},
        {"another key", key, s_data, signature("data.other"),
         "signature check failed for " + k_label + ": the signature was made with key ID " + shown_key_id("other") +
             ", not with the public key's ID " + shown_key_id("release") + " " + k_em_dash + " refusing"},
        {"changed data", key, s_data + "x", good,
         "signature check failed for " + k_label + ": the signature does not match the data " + k_em_dash +
             " refusing"},
        {"edited trusted comment", key, s_data, edited_comment,
         "signature check failed for " + k_label + ": the global signature does not match the trusted comment " +
             k_em_dash + " refusing"},
        {"signed as another file", key, s_data, signature("data.older"),
         "signature check failed for " + k_label + ": the trusted comment names the file " + k_older + ", not " +
             k_label + " " + k_em_dash + " refusing"},
    };
    for (const auto& c : cases) {
        auto result = check(c.key, c.data, c.sig);
        // Fatal, because error() below may be called only on a failed result.
        ASSERT_FALSE(result) << c.name;
        // Compares the whole message, so a refusal at the wrong step fails the test although the
        // input was refused.
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // A damaged signature fails the check or the decoding, never passes.
    EXPECT_FALSE(check(key, s_data, flipped));
}

TEST_F(Signatures, ATrustedCommentNamingAFileTiesTheSignatureToIt) {
    auto key = public_key("release");
    auto legacy = signature("data.legacy");
    // minisign was given the full path, yet the comment holds only the file name, which is why a
    // label is cut to its last segment too.
    EXPECT_EQ(minisign::signed_file_name(minisign::Signature::decode(legacy)->trusted_comment), k_label);
    // A URL label names the file by its last path segment.
    const std::string url = "https://releases.test/gw/v0.4.2/" + k_label;
    EXPECT_TRUE(check(key, s_data, legacy, url));
    // The query is dropped before the comparison; otherwise "?x=1" would count as part of the
    // name.
    EXPECT_TRUE(check(key, s_data, legacy, url + "?x=1"));
    // The key and bytes are right, so both signature checks pass and the name decides. The error
    // starts with the whole URL but compares bare file names.
    auto older = check(key, s_data, signature("data.older"), url);
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error(), "signature check failed for " + url + ": the trusted comment names the file " + k_older +
                                 ", not " + k_label + " " + k_em_dash + " refusing");
    // A comment of the signer's own, without the field, ties nothing.
    EXPECT_TRUE(check(key, s_data, signature("data.minisig"), "https://releases.test/gw/v0.4.2/renamed.tar.xz"));

    // "file:" gives an empty name that is still a name, and so would not match the label of a real
    // file. In "gw release 0.4.2 file:a.tar.xz" the word does not start a tab-separated field, so
    // it names nothing.
    const std::pair<std::string, std::optional<std::string>> comments[] = {
        {"timestamp:1700000000\tfile:a.tar.xz\thashed", "a.tar.xz"},
        {"timestamp:1700000000\tfile:a.tar.xz", "a.tar.xz"},
        {"file:", ""},
        {"gw release 0.4.2 file:a.tar.xz", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [comment, name] : comments) {
        auto found = minisign::signed_file_name(comment);
        // The view is copied into a string optional so that a missing name and an empty one
        // compare as different.
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, name) << comment;
    }

    // A real replay: every release's archive has the same name, so the genuine archive of
    // 0.4.1, signed as minisign signs it, served at the path of 0.4.2, passes the check.
    const std::string target = "x86_64-unknown-linux-musl";
    // A directory of its own keeps this archive apart from the suite's file of the same name.
    const fs::path replay_dir = s_keys->path() / "v0.4.1";
    auto older_gw = fake_gw::FakeSidecar::create(replay_dir / "gw", nlohmann::json{{"version", "0.4.1"}});
    ASSERT_TRUE(older_gw.has_value()) << older_gw.error();
    // The archive gets one top directory, gw-daemon-<target>, with gw inside it.
    fs::create_directories(replay_dir / "stage" / ("gw-daemon-" + target));
    fs::copy_file(older_gw->path(), replay_dir / "stage" / ("gw-daemon-" + target) / "gw");
    const std::string archive = (replay_dir / k_label).string();
    // -C makes tar store paths relative to the stage directory, so the temporary path does not end
    // up in the archive.
    run("tar", {"-cJf", archive, "-C", (replay_dir / "stage").string(), "gw-daemon-" + target});
    // Without -x, minisign writes the signature next to the archive as <archive>.minisig, which is
    // read back below.
    minisign({"-S", "-s", key_path("release", "sec"), "-m", archive});
    const std::string replayed = test_support::TempDir::read(archive);
    const std::string replayed_sig = test_support::TempDir::read(archive + ".minisig");
    EXPECT_EQ(minisign::signed_file_name(minisign::Signature::decode(replayed_sig)->trusted_comment), k_label);
    // The URL says v0.4.2 while the archive holds 0.4.1. The file names are equal, so the check
    // has nothing to object to.
    EXPECT_TRUE(check(key, replayed, replayed_sig, url));

    // The refusal is the install's: the script the host runs finds that the executable
    // reports 0.4.1 and stops before the host's own gw (0.4.0 here) is touched.
    const fs::path bin = s_keys->path() / "host" / "bin";
    auto host_gw = fake_gw::FakeSidecar::create(bin, nlohmann::json{{"version", "0.4.0"}});
    ASSERT_TRUE(host_gw.has_value()) << host_gw.error();
    auto installed = sh(provision::install_script(bin.string(), "file://" + archive, provision::sha256_hex(replayed),
                                                  target, "0.4.2"));
    EXPECT_EQ(installed.status, gw_process::ExitStatus::exited(1)) << installed.stderr;
    // The script prints the version it found before the reason it stopped, so the output names
    // both.
    EXPECT_EQ(installed.stdout, "GW_GOT:0.4.1\nGW_ERR:version\n");
    // Running the host's gw shows that it is still the old program and still works, which an
    // existence check would not.
    EXPECT_EQ(run((bin / "gw").string(), {"--version"}), "gw 0.4.0\n");
    // The refused executable must not be left behind beside the real one.
    EXPECT_FALSE(fs::exists(bin / "gw.new"));
    // The same archive where 0.4.1 is wanted installs.
    auto wanted = sh(provision::install_script(bin.string(), "file://" + archive, provision::sha256_hex(replayed),
                                               target, "0.4.1"));
    // Only the wanted version differs from the refused run, so this success shows that the
    // archive, its checksum and its layout were not the reason for that refusal.
    EXPECT_TRUE(wanted.status.success()) << wanted.stdout << wanted.stderr;
    EXPECT_EQ(run((bin / "gw").string(), {"--version"}), "gw 0.4.1\n");
}

TEST_F(Signatures, KeyIdsReadAsMinisignShowsThem) {
    auto key = minisign::PublicKey::decode(public_key("release"));
    ASSERT_TRUE(key);
    // Compares the ID decoded from the key's bytes with the text minisign wrote in the comment,
    // two separate sources for the same number.
    EXPECT_EQ(minisign::key_id_text(key->key_id), shown_key_id("release"));
    // Without leading zeros, as minisign prints them.
    EXPECT_EQ(minisign::key_id_text({0x02, 0x57, 0xFC, 0xD5, 0xFA, 0xAE, 0x8D, 0x03}), "38DAEFAD5FC5702");
}

TEST(BuildSettings, WithoutAConfiguredKeyEveryArchiveIsRefusedWithTheKeyText) {
    // The expected text depends on an empty key, so a build with a configured one skips the test.
    if (!update_pubkey().empty()) GTEST_SKIP() << "this build was configured with a release key";
    // The signature is only one line long and would not decode, but the key is decoded first, so
    // its error is the one reported.
    auto result = verify_signature("gw.tar.xz", "bytes", std::string("untrusted comment: x\n"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "this build's GW_UPDATE_PUBKEY is not a minisign public key: the public key is empty");
    EXPECT_TRUE(sidecar_signature().empty());
}

} // namespace
} // namespace bundled_gw
