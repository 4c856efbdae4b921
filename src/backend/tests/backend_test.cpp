// Normalisation, resolution order and sources, and the exact "backend.json" file.
#include "backend/backend.hpp"

#include <core/log.hpp>
#include <test_support/expected.hpp>
#include <test_support/hostile_files.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace {

using backend::BackendFile;
using backend::ValueSource;
using test_support::HasError;
using test_support::HasValue;
using test_support::TempDir;

// Checks the backend library through its public functions, from raw URL text to a resolved
// configuration. The URL and list tests pin exact results and failure texts. The resolution tests
// feed environment values and a BackendFile into resolve_all, then read the value, its source and
// the captured log. The file tests compare what save_file_at and load_file_at do with the bytes on
// disk, and the slot tests count how often the resolver runs. Tests that depend on the environment
// first clear the two variables, because a value found there wins over a saved one.
constexpr const char* just_scheme_and_host = "site URL must be just the scheme and host, like https://example.com";

struct NormalizeCase {
    const char* input;
    const char* result;  // the normalised URL, or the failure text
    bool ok;
};

class Normalize : public ::testing::TestWithParam<NormalizeCase> {};

// The label given to normalize is the start of each failure text, and the whole text is compared,
// so rewording a message means changing this table too.
TEST_P(Normalize, GivesUrlOrExactText) {
    const auto& c = GetParam();
    auto out = backend::normalize("site URL", c.input);
    if (c.ok) {
        EXPECT_THAT(out, HasValue(std::string(c.result))) << c.input;
    } else {
        EXPECT_THAT(out, HasError(std::string(c.result))) << c.input;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Normalize,
    ::testing::Values(
        NormalizeCase{"  HTTPS://Example.COM/ \t", "https://example.com", true},
        NormalizeCase{"\xE2\x80\x83https://a.example\xC2\xA0", "https://a.example", true},
        NormalizeCase{"http://localhost:3000", "http://localhost:3000", true},
        NormalizeCase{"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
        NormalizeCase{"http://[::1]:8080", "http://[::1]:8080", true},
        NormalizeCase{"http://LOCALHOST", "http://localhost", true},
        NormalizeCase{"https://a.example:443", "https://a.example", true},
        NormalizeCase{"https://a.example:8443/", "https://a.example:8443", true},
        NormalizeCase{"https://b\xC3\xBC" "cher.example", "https://xn--bcher-kva.example", true},
        NormalizeCase{"https://[2001:db8::1]", "https://[2001:db8::1]", true},
        NormalizeCase{"http://a.example", "site URL must use https (http only for localhost)", false},
        NormalizeCase{"http://127.0.0.2", "site URL must use https (http only for localhost)", false},
        NormalizeCase{"ftp://a.example", "site URL must be an https URL", false},
        NormalizeCase{"ws://a.example", "site URL must be an https URL", false},
        NormalizeCase{"a.example", "site URL is not a URL: a.example", false},
        NormalizeCase{"  a.example  ", "site URL is not a URL: a.example", false},
        NormalizeCase{"https://", "site URL is not a URL: https://", false},
        NormalizeCase{"https://user@a.example", "site URL needs a host and no user name", false},
        NormalizeCase{"https://:pw@a.example", "site URL needs a host and no user name", false},
        NormalizeCase{"https://a.example/api", just_scheme_and_host, false},
        NormalizeCase{"https://a.example/?", just_scheme_and_host, false},
        NormalizeCase{"https://a.example/#", just_scheme_and_host, false},
        NormalizeCase{"https://a.example//", just_scheme_and_host, false},
        NormalizeCase{"https://a_b.example", "site URL has characters a host name cannot", false},
        NormalizeCase{"https://a~b.example", "site URL has characters a host name cannot", false}));

TEST(NormalizeList, SplitsNormalisesAndDropsRepeats) {
    EXPECT_THAT(backend::normalize_list("relay URL", "https://A.example/, https://b.example\thttps://a.example"),
                HasValue(std::string("https://a.example,https://b.example")));
}

// The good URLs on either side of the bad one are not returned, and the message does not say which
// entry failed.
TEST(NormalizeList, RefusesAWholeListForOneBadUrl) {
    EXPECT_THAT(backend::normalize_list("relay URL", "https://a.example,http://b.example,https://c.example"),
                HasError(std::string("relay URL must use https (http only for localhost)")));
}

// split_list gives an empty vector for such text; normalize_list turns that into an error, so a
// caller never receives an empty list as a success.
TEST(NormalizeList, RefusesSeparatorsOnly) {
    EXPECT_THAT(backend::normalize_list("relay URL", " , ,\n\t"), HasError(std::string("relay URL is empty")));
}

TEST(SplitList, SeparatorsAreCommaSpaceTabAndLineFeedOnly) {
    // A carriage return is not a separator, so it stays attached to the first entry.
    EXPECT_EQ(backend::split_list("a\r\nb"), (std::vector<std::string>{"a\r", "b"}));
    // Leading, trailing and doubled separators produce no empty entries.
    EXPECT_EQ(backend::split_list(",a,, b\tc\n"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(backend::split_list("").empty());
}

TEST(HostOf, TakesTheAuthority) {
    EXPECT_EQ(backend::host_of("https://a.example:8443/x"), "a.example:8443");
    EXPECT_EQ(backend::host_of("https://a.example"), "a.example");
    // Without "://" the text is taken from its start, up to the first slash.
    EXPECT_EQ(backend::host_of("a.example/x/y"), "a.example");
    // The expected host is "a" and not "a:", so the text ends at a second "://" and not merely at
    // the next slash.
    EXPECT_EQ(backend::host_of("https://a://b/c"), "a");
}

// A single URL is stored under relay_url alone. With two or more, relay_url holds the first and
// relay_urls holds all of them, the first included.
TEST(SetRelays, KeepsTheListOnlyForTwoOrMore) {
    BackendFile file;
    file.set_relays("https://a.example");
    EXPECT_EQ(file.relay_url, "https://a.example");
    EXPECT_TRUE(file.relay_urls.empty());
    file.set_relays("https://a.example,https://b.example");
    EXPECT_EQ(file.relay_url, "https://a.example");
    EXPECT_EQ(file.relay_urls, (std::vector<std::string>{"https://a.example", "https://b.example"}));
    // Clearing must empty the list as well as the single value, since a list left behind would win
    // when the file is resolved.
    file.set_relays(std::nullopt);
    EXPECT_EQ(file.relay_url, std::nullopt);
    EXPECT_TRUE(file.relay_urls.empty());
}

// Values are compared as plain strings to detect a change, so a default that normalisation altered
// would look different from the same URL entered by hand.
TEST(Defaults, PassNormalisationUnchanged) {
    EXPECT_THAT(backend::normalize("site URL", backend::default_site_origin()),
                HasValue(std::string(backend::default_site_origin())));
    EXPECT_THAT(backend::normalize_list("relay URL", backend::default_relay_url()),
                HasValue(std::string(backend::default_relay_url())));
}

// Sets an environment variable for one test and restores the previous state.
class ScopedEnv {
public:
    // A null value unsets the variable for the lifetime of the object.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        // The old value is copied into a string, because the pointer from getenv may no longer be
        // valid once the variable is changed.
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Unsetting when nothing was stored matters: setting an empty string instead would leave a
    // variable that did not exist before.
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object; the string literals passed here do.
    const char* m_name;
    // Empty when the variable was not set, which differs from a variable set to an empty string.
    std::optional<std::string> m_old;
};

// Starts each test with both variables unset and a log capture open, so that a test sees just the
// values it sets and the lines it causes.
class Resolution : public ::testing::Test {
protected:
    // Tests call ::setenv on these two names directly and rely on these members to put the earlier
    // state back afterwards.
    ScopedEnv m_site{"KESTRAFIN_SITE_ORIGIN", nullptr};
    ScopedEnv m_relay{"KESTRAFIN_RELAY_URL", nullptr};
    core::log::Capture m_log;
};

TEST_F(Resolution, EnvironmentWinsOverSavedAndDefault) {
    ::setenv("KESTRAFIN_SITE_ORIGIN", "  HTTPS://Env.Example/ ", 1);
    BackendFile file;
    file.site_origin = "https://saved.example";
    auto config = backend::resolve_all(file);
    EXPECT_EQ(config.site_origin.value, "https://env.example");
    EXPECT_EQ(config.site_origin.source, ValueSource::env);
    // The fallback is the built-in default whichever source wins.
    EXPECT_EQ(config.site_origin.fallback, backend::default_site_origin());
    EXPECT_EQ(config.relay_url.value, backend::default_relay_url());
    EXPECT_EQ(config.relay_url.source, ValueSource::default_);
    EXPECT_TRUE(m_log.find("ignoring the site URL").empty());
}

TEST_F(Resolution, BlankEnvironmentIsPassedOverSilently) {
    ::setenv("KESTRAFIN_SITE_ORIGIN", " \t ", 1);
    auto config = backend::resolve_all({});
    EXPECT_EQ(config.site_origin.source, ValueSource::default_);
    EXPECT_EQ(config.site_origin.value, config.site_origin.fallback);
    // resolve_all logs only the values it passes over; the line with the result comes from
    // first_resolution.
    EXPECT_TRUE(m_log.records().empty());
}

// A refused environment value does not stop the resolution; the next source, the saved value, is
// tried.
TEST_F(Resolution, BadEnvironmentValueIsLoggedAndTheSavedOneUsed) {
    ::setenv("KESTRAFIN_SITE_ORIGIN", "http://a.example", 1);
    BackendFile file;
    // The trailing slash shows that saved values are normalised on reading too, since the file may
    // hold text that was not written by save_file_at.
    file.site_origin = "https://saved.example/";
    auto config = backend::resolve_all(file);
    EXPECT_EQ(config.site_origin.value, "https://saved.example");
    EXPECT_EQ(config.site_origin.source, ValueSource::saved);
    auto warnings = m_log.find("ignoring the site URL");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, core::log::Level::warn);
    EXPECT_EQ(warnings[0].field("err"), "site URL must use https (http only for localhost)");
    // The source field names the place the refused value came from, not the source that was used
    // in its stead.
    EXPECT_EQ(warnings[0].field("source"), "KESTRAFIN_SITE_ORIGIN");
}

// The saved value is checked although the environment has already decided the result, so a bad
// entry in the file is still reported.
TEST_F(Resolution, BadSavedValueIsLoggedEvenWhenTheEnvironmentWins) {
    ::setenv("KESTRAFIN_SITE_ORIGIN", "https://env.example", 1);
    BackendFile file;
    file.site_origin = "nope";
    auto config = backend::resolve_all(file);
    EXPECT_EQ(config.site_origin.source, ValueSource::env);
    auto warnings = m_log.find("ignoring the site URL");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("err"), "site URL is not a URL: nope");
    EXPECT_EQ(warnings[0].field("source"), "backend.json");
}

// Comma, space and tab all separate entries, and the third repeats the first once its case is
// lowered, so two URLs remain.
TEST_F(Resolution, RelayListFromTheEnvironment) {
    ::setenv("KESTRAFIN_RELAY_URL", "https://A.example, https://b.example\thttps://a.example", 1);
    auto config = backend::resolve_all({});
    EXPECT_EQ(config.relay_url.value, "https://a.example,https://b.example");
    EXPECT_EQ(config.relay_url.source, ValueSource::env);
}

// Commas are not white space, so unlike a blank value this one counts as given, fails in the list
// check and is logged.
TEST_F(Resolution, RelayListOfSeparatorsOnlyIsLogged) {
    ::setenv("KESTRAFIN_RELAY_URL", ", ,", 1);
    auto config = backend::resolve_all({});
    EXPECT_EQ(config.relay_url.source, ValueSource::default_);
    auto warnings = m_log.find("ignoring the relay URL");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("err"), "relay URL is empty");
    EXPECT_EQ(warnings[0].field("source"), "KESTRAFIN_RELAY_URL");
}

TEST_F(Resolution, SavedRelayListWinsOverTheSingleRelay) {
    BackendFile file;
    file.relay_url = "https://r.example";
    file.relay_urls = {"https://A.example", "https://b.example/"};
    auto config = backend::resolve_all(file);
    EXPECT_EQ(config.relay_url.value, "https://a.example,https://b.example");
    EXPECT_EQ(config.relay_url.source, ValueSource::saved);
}

TEST_F(Resolution, PageFormHasItsKeysInOrder) {
    auto config = backend::resolve_all({});
    auto json = backend::to_json(config);
    // Comparing the dumped text, rather than parsed JSON, makes the order of the keys part of the
    // check.
    EXPECT_EQ(json.dump(), std::string("{\"site_origin\":{\"value\":\"") + std::string(backend::default_site_origin()) +
                               "\",\"source\":\"default\",\"fallback\":\"" +
                               std::string(backend::default_site_origin()) +
                               "\"},\"relay_url\":{\"value\":\"" + std::string(backend::default_relay_url()) +
                               "\",\"source\":\"default\",\"fallback\":\"" + std::string(backend::default_relay_url()) +
                               "\"}}");
}

// No file exists at m_path until a test writes one. m_dir has to stay declared before m_path,
// whose initialiser uses it.
class File : public ::testing::Test {
protected:
    TempDir m_dir;
    std::filesystem::path m_path = m_dir / "backend.json";
    core::log::Capture m_log;
};

TEST_F(File, SiteOnlyIsAThreeLineObjectWithMode0600) {
    BackendFile file;
    file.site_origin = "https://a.example";
    ASSERT_THAT(backend::save_file_at(m_path, file), HasValue());
    // Unset keys are left out rather than written as null, and no line feed follows the closing
    // brace.
    EXPECT_EQ(TempDir::read(m_path), "{\n  \"site_origin\": \"https://a.example\"\n}");
    // The struct keyword is needed because stat also names the function called on the next line.
    struct stat st {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(File, AllKeysInTheirOrder) {
    BackendFile file;
    file.site_origin = "https://a.example";
    file.set_relays("https://r.example,https://s.example");
    ASSERT_THAT(backend::save_file_at(m_path, file), HasValue());
    EXPECT_EQ(TempDir::read(m_path),
              "{\n"
              "  \"site_origin\": \"https://a.example\",\n"
              "  \"relay_url\": \"https://r.example\",\n"
              "  \"relay_urls\": [\n"
              "    \"https://r.example\",\n"
              "    \"https://s.example\"\n"
              "  ]\n"
              "}");
    // Loading gives back an equal record, with the first relay in both relay_url and relay_urls.
    EXPECT_EQ(backend::load_file_at(m_path), file);
}

// A record with no values is stored as the absence of the file, not as an empty object.
TEST_F(File, SavingNothingRemovesTheFileAndSucceedsWhenItIsGone) {
    m_dir.write("backend.json", "{}");
    ASSERT_THAT(backend::save_file_at(m_path, {}), HasValue());
    EXPECT_FALSE(std::filesystem::exists(m_path));
    // The second call finds no file to remove, and that counts as success.
    EXPECT_THAT(backend::save_file_at(m_path, {}), HasValue());
}

// Neither "a" nor "a/b" exists beforehand, so more than one level has to be created.
TEST_F(File, SavingCreatesMissingDirectories) {
    auto nested = m_dir / "a/b/backend.json";
    BackendFile file;
    file.relay_url = "https://r.example";
    ASSERT_THAT(backend::save_file_at(nested, file), HasValue());
    EXPECT_EQ(TempDir::read(nested), "{\n  \"relay_url\": \"https://r.example\"\n}");
}

TEST_F(File, SaveFailureNamesTheStep) {
    // A regular file where the directory should be.
    m_dir.write("blocker", "x");
    BackendFile file;
    file.site_origin = "https://a.example";
    auto out = backend::save_file_at(m_dir / "blocker/backend.json", file);
    ASSERT_FALSE(out.has_value());
    // Only the prefix is compared, as the rest depends on the error the system reports.
    EXPECT_THAT(out.error(), ::testing::StartsWith("saving backend.json: "));
}

TEST_F(File, RemovalFailureNamesTheStep) {
    // A non-empty directory in the file's place cannot be unlinked.
    m_dir.write("backend.json/x", "x");
    auto out = backend::save_file_at(m_path, {});
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error(), ::testing::StartsWith("removing backend.json: "));
}

// A missing file is the normal state before anything is saved, so it causes no warning.
TEST_F(File, MissingGivesDefaultsSilently) {
    EXPECT_EQ(backend::load_file_at(m_path), BackendFile{});
    EXPECT_TRUE(m_log.records().empty());
}

// Null counts as not set, and an unknown key is passed over whatever its type; a number under a
// known key is refused instead.
TEST_F(File, NullAndUnknownKeysAreAbsent) {
    m_dir.write("backend.json", R"({"site_origin": null, "relay_url": null, "other": 5})");
    EXPECT_EQ(backend::load_file_at(m_path), BackendFile{});
    EXPECT_TRUE(m_log.records().empty());
}

TEST_F(File, UnparsableIsLoggedWithErrorAndPath) {
    m_dir.write("backend.json", "{");
    EXPECT_EQ(backend::load_file_at(m_path), BackendFile{});
    auto warnings = m_log.find("backend.json does not parse; using the defaults");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("path"), m_path.string());
    EXPECT_TRUE(warnings[0].field("err").has_value());
    EXPECT_FALSE(warnings[0].field("err")->empty());
    // Loading leaves the unparsable text on disk unchanged.
    EXPECT_EQ(TempDir::read(m_path), "{");
}

// The third text has a value of the wrong type rather than bad syntax, and it is treated the same
// way: the whole file is dropped, not just the one key.
TEST_F(File, RepeatedKeyAndTrailingTextDoNotParse) {
    for (const char* text : {R"({"site_origin": "https://a.example", "site_origin": "https://b.example"})",
                             R"({"site_origin": "https://a.example"} x)", R"({"site_origin": 5})"}) {
        m_dir.write("backend.json", text);
        EXPECT_EQ(backend::load_file_at(m_path), BackendFile{}) << text;
    }
    // One capture spans the loop, so three texts must give exactly three warnings.
    EXPECT_EQ(m_log.find("backend.json does not parse; using the defaults").size(), 3u);
}

TEST_F(File, WhiteSpaceAroundTheObjectIsAllowed) {
    // A list without relay_url is accepted, and line feeds after the object are fine where other
    // trailing text is not.
    m_dir.write("backend.json", "\n  {\"relay_urls\": [\"https://a.example\", \"https://b.example\"]}\n\n");
    auto file = backend::load_file_at(m_path);
    EXPECT_EQ(file.relay_urls, (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

// The byte 0xff cannot occur in UTF-8. This case is handled like an unreadable file, without the
// warning that a parse failure gives.
TEST_F(File, InvalidUtf8GivesDefaultsSilently) {
    m_dir.write("backend.json", "{\"site_origin\": \"https://a.example\xff\"}");
    EXPECT_EQ(backend::load_file_at(m_path), BackendFile{});
    EXPECT_TRUE(m_log.records().empty());
}

TEST_F(File, UnreadableGivesDefaultsSilently) {
    // A directory cannot be read as a file even by root, whereas clearing a file's permission bits
    // would not stop root.
    std::filesystem::create_directory(m_path);
    EXPECT_EQ(backend::load_file_at(m_path), BackendFile{});
    EXPECT_TRUE(m_log.records().empty());
}

// A FIFO, a link to /dev/zero or a file past the limit where "backend.json" belongs gives
// the defaults at once and silently (the first resolution on the main thread neither waits
// on the FIFO nor reads the device on); a save, and a removal, then fail with the reason
// and leave the file as it is, since the record they would write was built on defaults.
TEST_F(File, FifoDeviceAndOversizedFileGiveDefaultsAndAreNeitherReplacedNorRemoved) {
    using namespace std::chrono_literals;
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        // One byte over the limit is the smallest size that must be refused.
        test_support::make_hostile_file(m_path, kind, backend::file_max_bytes + 1);
        // The limit is spelled out in the expected text, so changing file_max_bytes means changing
        // this string as well.
        const std::string refusal = kind == test_support::HostileFile::oversized
                                        ? m_path.string() + " is larger than 1048576 bytes"
                                        : m_path.string() + " is not a regular file";
        // The time bound is there because opening a FIFO with no writer, or reading /dev/zero to
        // its end, would otherwise never finish. The three steps are joined into one string and
        // compared in a single check.
        std::string text = test_support::run_bounded(10s, [&] {
            core::log::Capture capture;
            std::string out = backend::load_file_at(m_path) == BackendFile{} ? "defaults" : "read";
            // The count is taken before the save and the removal, so it covers the load alone.
            out += " | " + std::to_string(capture.records().size()) + " log lines";
            BackendFile file;
            file.site_origin = "https://a.example";
            auto saved = backend::save_file_at(m_path, file);
            out += " | " + (saved ? std::string("saved") : saved.error());
            // An empty record asks for removal, which must be refused for the same reason as the
            // save.
            auto removed = backend::save_file_at(m_path, {});
            return out + " | " + (removed ? std::string("removed") : removed.error());
        });
        EXPECT_EQ(text,
                  "defaults | 0 log lines | saving backend.json: " + refusal + " | removing backend.json: " + refusal)
            << describe(kind);
        // symlink_status does not follow links, so for the link to /dev/zero this describes the
        // link itself and shows whether it is still there.
        const auto status = std::filesystem::symlink_status(m_path);
        EXPECT_TRUE(kind == test_support::HostileFile::oversized
                        ? std::filesystem::file_size(m_path) == backend::file_max_bytes + 1
                        : std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
            << describe(kind) << ": replaced or removed";
    }
}

TEST_F(Resolution, FirstResolutionReadsTheDataDirectoryAndLogsTheResult) {
    TempDir dir;
    // Declared after dir, so it is destroyed first and the variable no longer names the directory
    // when that goes away.
    ScopedEnv data("GW_CLIENT_DATA_DIR", dir.path().c_str());
    ::setenv("KESTRAFIN_RELAY_URL", "https://env-relay.example", 1);
    dir.write("backend.json", R"({"site_origin": "https://saved.example/"})");
    EXPECT_EQ(backend::file_path(), dir / "backend.json");
    // Site and relay are resolved separately: here the site comes from the file and the relay from
    // the environment, within one configuration.
    auto config = backend::current::first_resolution();
    EXPECT_EQ(config.site_origin.value, "https://saved.example");
    auto lines = m_log.find("backend");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::log::Level::info);
    EXPECT_EQ(lines[0].field("site"), "https://saved.example");
    // The log writes source names with a capital, while the JSON form uses "saved" and "default".
    EXPECT_EQ(lines[0].field("site_source"), "Saved");
    EXPECT_EQ(lines[0].field("relay"), "https://env-relay.example");
    EXPECT_EQ(lines[0].field("relay_source"), "Env");
}

// The resolver counts its own runs. Two reads must give one run, and neither the replacement nor
// the read after it may cause another.
TEST(Slot, FirstReadResolvesOnceAndReplaceSwapsWhole) {
    int calls = 0;
    backend::current::Slot slot([&] {
        ++calls;
        return backend::resolve_all({});
    });
    auto a = slot.get();
    auto b = slot.get();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(a, b);
    auto changed = a;
    changed.site_origin.value = "https://x.example";
    slot.replace(changed);
    EXPECT_EQ(slot.get(), changed);
    EXPECT_EQ(calls, 1);
}

// Replacing before any read still runs the resolver once, but its result must not hide the new
// value: the following read gives the replacement.
TEST(Slot, ReplaceFillsAnEmptySlotFirst) {
    int calls = 0;
    backend::current::Slot slot([&] {
        ++calls;
        return backend::resolve_all({});
    });
    backend::BackendConfig config;
    config.site_origin.value = "https://x.example";
    slot.replace(config);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(slot.get(), config);
}

} // namespace
