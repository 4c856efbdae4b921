// The account's records without a site: the status and account.json texts byte for byte,
// the strict reading of account.json, the user code's display form, the failure wording,
// and the endpoints derived from machine ids.
#include "account/account_manager.hpp"

#include <core/log.hpp>
#include <p2p/secret_key.hpp>
#include <test_support/hostile_files.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace account;

// The last field is the image. It stays unset here, so a test that wants one copies the user and
// sets it, as the status test does.
AccountUser ada() { return AccountUser{"u1", "Ada", "ada@example.com", true, std::nullopt}; }

// The texts are compared as whole strings, so a changed key order or an added space fails as well
// as a wrong value. An unset optional value keeps its key and shows as null; it is not left out.
TEST(AccountStatusBody, EachStateByteForByte) {
    EXPECT_EQ(account_status_body(SignedOutStatus{}), R"({"state":"signed_out","reason":null})");
    EXPECT_EQ(account_status_body(SignedOutStatus{"Sign-in cancelled."}),
              R"({"state":"signed_out","reason":"Sign-in cancelled."})");
    EXPECT_EQ(account_status_body(SigningInStatus{"ABCD-EFGH", "https://s.example/d?c=1", 1700000900000}),
              R"({"state":"signing_in","user_code":"ABCD-EFGH","verification_url":"https://s.example/d?c=1",)"
              R"("expires_at_ms":1700000900000})");
    AccountUser user = ada();
    user.image = "https://s.example/a.png";
    // Here each optional value is set, and the case after it leaves them all unset. Together they
    // show both forms of image, checked_at_ms and last_error.
    EXPECT_EQ(account_status_body(SignedInStatus{user, "https://s.example", 5, "down"}),
              R"({"state":"signed_in","user":{"id":"u1","name":"Ada","email":"ada@example.com",)"
              R"("email_verified":true,"image":"https://s.example/a.png"},"site_origin":"https://s.example",)"
              R"("checked_at_ms":5,"last_error":"down"})");
    EXPECT_EQ(account_status_body(SignedInStatus{ada(), "https://s.example", std::nullopt, std::nullopt}),
              R"({"state":"signed_in","user":{"id":"u1","name":"Ada","email":"ada@example.com",)"
              R"("email_verified":true,"image":null},"site_origin":"https://s.example",)"
              R"("checked_at_ms":null,"last_error":null})");
}

TEST(AccountFileText, PrettyTwoSpacesNoTrailingNewline) {
    AccountFile file{"tok", ada(), 1700000000000, "https://s.example"};
    EXPECT_EQ(file_text(file), "{\n"
                               "  \"token\": \"tok\",\n"
                               "  \"user\": {\n"
                               "    \"id\": \"u1\",\n"
                               "    \"name\": \"Ada\",\n"
                               "    \"email\": \"ada@example.com\",\n"
                               "    \"email_verified\": true,\n"
                               "    \"image\": null\n"
                               "  },\n"
                               "  \"checked_at_ms\": 1700000000000,\n"
                               "  \"site_origin\": \"https://s.example\"\n"
                               "}");
}

// The test makes no "sub" directory itself, so the save also has to cope with a parent that is not
// there yet. The unset checked_at_ms must come back unset for the two structs to compare equal.
TEST(AccountFileText, SavedFileReadsBackWithMode0600) {
    test_support::TempDir dir;
    const auto path = dir / "sub" / "account.json";
    AccountFile file{"tok", ada(), std::nullopt, "https://s.example"};
    ASSERT_TRUE(save_file(path, file).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also holds the file type, which the mask 07777 removes. The mask keeps the setuid,
    // setgid and sticky bits, so the comparison demands exactly owner read and write. The file
    // holds the session token, so group and others must get nothing.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto loaded = read_file(path);
    ASSERT_EQ(loaded.kind, LoadedFile::Kind::parsed);
    EXPECT_EQ(loaded.file, file);

    delete_file(path);
    EXPECT_FALSE(std::filesystem::exists(path));
    delete_file(path);  // already gone: silent
}

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters and digits only, as GoogleTest requires.
struct FileCase {
    const char* name;
    std::string text;
    LoadedFile::Kind kind;
    std::string error;  // for unparsable: the start of the reader's text
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name where it reports
// the parameter, in place of its own rendering of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class AccountFileRead : public ::testing::TestWithParam<FileCase> {};

TEST_P(AccountFileRead, IsStrict) {
    test_support::TempDir dir;
    auto path = dir.write("account.json", GetParam().text);
    auto loaded = read_file(path);
    EXPECT_EQ(loaded.kind, GetParam().kind);
    if (GetParam().kind == LoadedFile::Kind::unparsable) {
        // Only the start is compared, so the reader may add more, such as a position, after the
        // expected words. substr clamps its length, so an error shorter than expected fails the
        // comparison and does not throw.
        EXPECT_EQ(loaded.error.substr(0, GetParam().error.size()), GetParam().error) << loaded.error;
    }
}

// This is a bare member without outer braces, so a case can put other keys before or after it. It
// has no image, which makes the Minimal case also prove that image may be missing.
const std::string k_user = R"("user":{"id":"u","name":"n","email":"e","email_verified":false})";

// The reader skips unknown keys at both levels and accepts null for image and site_origin, but
// refuses a missing required key, a repeated key, a fraction for the time and text after the
// closing brace. Bytes that are not UTF-8 give none, not unparsable. The 0xff byte stands in an
// ordinary literal between two raw ones because a raw literal does not interpret escapes.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountFileRead,
    ::testing::Values(
        FileCase{"Minimal", R"({"token":"t",)" + k_user + "}", LoadedFile::Kind::parsed, ""},
        FileCase{"UnknownKeysSkipped", R"({"token":"t","extra":[1],"user":{"id":"u","name":"n","email":"e",)"
                                       R"("email_verified":true,"image":null,"more":1},"site_origin":null})",
                 LoadedFile::Kind::parsed, ""},
        FileCase{"Empty", "", LoadedFile::Kind::unparsable, "EOF while parsing a value"},
        FileCase{"NoToken", "{" + k_user + "}", LoadedFile::Kind::unparsable, "missing field `token`"},
        FileCase{"NoEmailVerified", R"({"token":"t","user":{"id":"u","name":"n","email":"e"}})",
                 LoadedFile::Kind::unparsable, "missing field `email_verified`"},
        FileCase{"CheckedWithFraction", R"({"token":"t",)" + k_user + R"(,"checked_at_ms":1.5})",
                 LoadedFile::Kind::unparsable, "invalid type: floating point `1.5`"},
        FileCase{"DuplicateToken", R"({"token":"t","token":"u",)" + k_user + "}", LoadedFile::Kind::unparsable,
                 "duplicate field `token`"},
        FileCase{"DuplicateInUser", R"({"token":"t","user":{"id":"u","id":"v","name":"n","email":"e","email_verified":false}})",
                 LoadedFile::Kind::unparsable, "duplicate field `id`"},
        FileCase{"TrailingText", R"({"token":"t",)" + k_user + "} x", LoadedFile::Kind::unparsable,
                 "trailing characters"},
        FileCase{"NotUtf8", R"({"token":"t)" "\xff" R"(",)" + k_user + "}", LoadedFile::Kind::none, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A path that cannot be read as a file is none, which is kept apart from unparsable: that kind is
// for text that was read but did not fit.
TEST(AccountFileRead, MissingOrADirectoryIsNone) {
    test_support::TempDir dir;
    EXPECT_EQ(read_file(dir / "account.json").kind, LoadedFile::Kind::none);
    std::filesystem::create_directory(dir / "account.json");
    EXPECT_EQ(read_file(dir / "account.json").kind, LoadedFile::Kind::none);
}

// A FIFO, a link to /dev/zero or a file past the limit where account.json belongs reads
// as no session at once and silently (the start-up on the main thread neither waits on
// the FIFO nor reads the device on); a sign-in's save then puts its session in its place.
TEST(AccountFileRead, FifoDeviceAndOversizedFileAreNoSessionAndASignInReplacesThem) {
    using namespace std::chrono_literals;
    test_support::TempDir dir;
    const auto path = dir / "account.json";
    const AccountFile file{"tok", ada(), std::nullopt, "https://s.example"};
    // The path is used again for each kind, so from the second round on it already holds the
    // regular file saved by the round before.
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        // One byte past file_max_bytes is the smallest size that counts as too large, so an
        // off-by-one in the limit would show here.
        test_support::make_hostile_file(path, kind, file_max_bytes + 1);
        // Opening a FIFO without a writer can block forever and /dev/zero has no end, so the read
        // runs under a 10 second bound. Kind and log count go into one string, and a single
        // comparison then covers both.
        std::string text = test_support::run_bounded(10s, [&] {
            core::log::Capture capture;
            const LoadedFile loaded = read_file(path);
            return std::string(loaded.kind == LoadedFile::Kind::none ? "none" : "read") + " | " +
                   std::to_string(capture.records().size()) + " log lines";
        });
        EXPECT_EQ(text, "none | 0 log lines") << describe(kind);
        ASSERT_TRUE(save_file(path, file).has_value()) << describe(kind);
        // Reading the session back proves that the save took over the path: text written into
        // /dev/zero would simply be lost.
        auto loaded = read_file(path);
        ASSERT_EQ(loaded.kind, LoadedFile::Kind::parsed) << describe(kind);
        EXPECT_EQ(loaded.file, file) << describe(kind);
    }
}

// Only ASCII letters and digits survive, in upper case, and a hyphen goes in after the fourth when
// exactly eight remain. So "abcde-fghi" has nine and is shown without one. The bytes c3 84 drop
// out of their row and leave BCDEFGHI, eight characters, shown as BCDE-FGHI. That literal is split
// because the B, C and D would otherwise be read as further digits of the hex escape.
TEST(DisplayCode, Table) {
    struct Case {
        std::string code, shown;
    };
    for (const auto& c : std::vector<Case>{{"wdjb-mjht", "WDJB-MJHT"},
                                           {"abcd1234", "ABCD-1234"},
                                           {"abcde-fghi", "ABCDEFGHI"},
                                           {"a.b c.d e-f g.h", "ABCD-EFGH"},
                                           {"----", ""},
                                           {"\xc3\x84" "BCD-EFGHI", "BCDE-FGHI"},  // non-ASCII letters drop
                                           {"", ""}}) {
        EXPECT_EQ(display_code(c.code), c.shown) << c.code;
    }
}

// The port stays in the shown host, and the error's own message, "x" here, does not appear.
// Timeouts have their own wording, connect and tls share one, and transport and builder share
// another.
TEST(CannotReach, ReasonByErrorKind) {
    using Kind = gw_http::Error::Kind;
    struct Case {
        Kind kind;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{Kind::timeout, "Couldn't reach s.example:8443: timed out"},
                                           {Kind::connect, "Couldn't reach s.example:8443: could not connect"},
                                           {Kind::tls, "Couldn't reach s.example:8443: could not connect"},
                                           {Kind::transport, "Couldn't reach s.example:8443: the connection failed"},
                                           {Kind::builder, "Couldn't reach s.example:8443: the connection failed"}}) {
        EXPECT_EQ(cannot_reach("https://s.example:8443", gw_http::Error{c.kind, "x"}), c.text);
    }
    // An origin without "://" names the text up to its first "/".
    EXPECT_EQ(cannot_reach("s.example/x", gw_http::Error{Kind::timeout, "x"}), "Couldn't reach s.example: timed out");
}

TEST(RelayEndpointOfHost, Table) {
    // The base32 (RFC 4648, no padding) of 32 bytes is 52 characters.
    const gw_protocol::EndpointKey key = [] {
        p2p::SecretKey::Seed seed{};
        // The seed bytes run 11, 14, 17 up to 3 * 31 + 11 = 104, so each run derives the same key.
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(3 * i + 11);
        return p2p::SecretKey::from_seed(seed).public_key();
    }();
    ASSERT_TRUE(gw_protocol::is_ed25519_point(key));
    const std::string hex = gw_protocol::endpoint_key_text(key);
    auto base32 = [](const gw_protocol::EndpointKey& k) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        std::string out;
        std::uint32_t buffer = 0;
        int bits = 0;
        for (auto b : k) {
            // Old bits shift out at the top of the unsigned buffer without harm, since at most 4
            // left over plus 8 new bits are still needed.
            buffer = (buffer << 8) | b;
            bits += 8;
            while (bits >= 5) {
                out += alphabet[(buffer >> (bits - 5)) & 31];
                bits -= 5;
            }
        }
        // 256 bits make 51 groups of five with one bit left. That bit is moved up by four and
        // filled with zeros, so the 52nd character is A or Q.
        if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
        return out;
    };
    std::string lower32 = base32(key);
    for (auto& c : lower32) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string upper_hex = hex;
    for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // If the hex form had no letters, both spellings would be equal and the upper-case row would
    // contradict the first one.
    ASSERT_NE(upper_hex, hex);
    // 0x02 followed by zeros: y = 2 is not the y coordinate of any curve point.
    gw_protocol::EndpointKey off{};
    off[0] = 0x02;
    ASSERT_FALSE(gw_protocol::is_ed25519_point(off));

    struct Case {
        std::string host;
        bool yields;
    };
    for (const auto& c : std::vector<Case>{{"p2p:" + hex, true},
                                           {"p2p:" + base32(key), true},
                                           {"p2p:" + lower32, true},
                                           {"p2p:" + upper_hex, false},
                                           {"p2p:" + base32(off), false},
                                           {"p2p:", false},
                                           {"local", false},
                                           {"ssh:box", false},
                                           {hex, false}}) {
        // Base32 is taken in either case but hex only in lower case, and the p2p: prefix is
        // required. Whichever form came in, the id is the hex text, so one machine has one id.
        auto endpoint = RelayEndpoint::gateway_of_host(c.host);
        ASSERT_EQ(endpoint.has_value(), c.yields) << c.host;
        if (endpoint) EXPECT_EQ(*endpoint, (RelayEndpoint{hex, std::nullopt, "gateway"}));
    }
}

// A missing label drops its key, unlike the status text, which writes null. The second expected
// string uses the delimiter j because the text contains a parenthesis followed by a quote, which
// would end a plain raw literal.
TEST(RelayEndpointJson, KeysInOrderAndLabelOnlyWhenPresent) {
    EXPECT_EQ(to_json(RelayEndpoint{"ab", std::nullopt, "gateway"}).dump(), R"({"id":"ab","kind":"gateway"})");
    auto own = client_endpoints({"cd"});
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(to_json(own[0]).dump(), R"j({"id":"cd","kind":"app","label":"Kestrafin app (linux)"})j");
}

} // namespace
