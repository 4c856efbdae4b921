// telemetry.json in temporary data directories: the first read, the file form and mode,
// the strict reader, and an unreadable file kept aside before the defaults replace it.
#include "telemetry/telemetry.hpp"

#include <core/log.hpp>
#include <test_support/hostile_files.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace telemetry {
namespace {

namespace fs = std::filesystem;

// Runs the reading, writing and consent code against a real telemetry.json, with a directory for
// each fixture test named by process id and test name so that runs do not share files. The tests
// go from the text form alone, through load and save_to on a given path, to
// telemetry_set_blocking, which works on the process-wide cache and finds its directory through
// the environment. Expected file contents mostly come from detail::settings_text, whose exact form
// is pinned by hand in one test. New install ids cannot be predicted, so they are checked by
// shape.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("telemetry-settings-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left; an old file would
        // change what a first read does.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path path() const { return m_dir / "telemetry.json"; }
    void write(std::string_view text) const { std::ofstream(path(), std::ios::binary) << text; }
    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    mode_t mode() const {
        // Zeroed first, so if stat fails the mode reads as 0 and the comparison with 0600 fails.
        struct stat info{};
        ::stat(path().c_str(), &info);
        return info.st_mode & 0777;
    }

    fs::path m_dir;
};

// Checks the marks of a version 4 UUID: 36 characters, a hyphen after the first eight, and the
// version digit at index 14, as in 11111111-2222-4333-8444-555555555555.
bool looks_like_install_id(const std::string& id) { return id.size() == 36 && id[14] == '4' && id[8] == '-'; }

TEST(SettingsText, ExactPrettyFormWithoutFinalLineFeed) {
    EXPECT_EQ(detail::settings_text({true, false, "ab\"c"}),
              "{\n  \"crash_reports\": true,\n  \"usage\": false,\n  \"install_id\": \"ab\\\"c\"\n}");
}

TEST(SettingsText, StrictReader) {
    struct Case {
        std::string_view text;
        std::optional<Settings> expected;
    };
    // Missing keys take the defaults, crash reports on and usage off, and unknown keys are
    // ignored. A repeated key, a trailing comma, text after the object or a value of the wrong
    // type refuses the whole text, so a doubtful consent is never half read. White space around
    // the object is allowed.
    const Case cases[] = {
        {"{}", Settings{true, false, ""}},
        {" {\"usage\": true, \"other\": [1, {}]} \n", Settings{true, true, ""}},
        {"{\"crash_reports\": false, \"usage\": true, \"install_id\": \"x\"}", Settings{false, true, "x"}},
        {"{\"usage\": true, \"usage\": false}", std::nullopt},
        {"{\"usage\": true,}", std::nullopt},
        {"{} x", std::nullopt},
        {"{}{}", std::nullopt},
        {"{\"usage\": 1}", std::nullopt},
        {"{\"crash_reports\": \"false\"}", std::nullopt},
        {"{\"install_id\": null}", std::nullopt},
        {"[]", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = detail::parse_settings(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

TEST_F(SettingsFile, NoFileWritesDefaultsWithANewId) {
    const Settings loaded = detail::load(path());
    EXPECT_TRUE(loaded.crash_reports);
    EXPECT_FALSE(loaded.usage);
    EXPECT_TRUE(looks_like_install_id(loaded.install_id)) << loaded.install_id;
    // The id returned must be the one stored, otherwise the next start would report under another.
    EXPECT_EQ(read(path()), detail::settings_text(loaded));
    EXPECT_EQ(mode(), 0600u);
}

TEST_F(SettingsFile, EmptyObjectIsRewrittenWithAllKeys) {
    // An empty object is valid, so it is completed in place with a new id and, unlike text that
    // does not parse, leaves no copy aside.
    write("{}");
    const Settings loaded = detail::load(path());
    EXPECT_TRUE(loaded.crash_reports);
    EXPECT_TRUE(looks_like_install_id(loaded.install_id));
    EXPECT_EQ(read(path()), detail::settings_text(loaded));
    EXPECT_FALSE(fs::exists(m_dir / "telemetry.json.unparsable"));
}

TEST_F(SettingsFile, StoredValuesAreReadAndNotRewritten) {
    // Written compactly on purpose: a save would produce the indented form, so unchanged text
    // proves that load did not write.
    const std::string text = "{\"crash_reports\":false,\"usage\":true,\"install_id\":\"kept-id\"}";
    write(text);
    EXPECT_EQ(detail::load(path()), (Settings{false, true, "kept-id"}));
    EXPECT_EQ(read(path()), text);
}

TEST_F(SettingsFile, EmptyInstallIdIsReplacedAndUsageKept) {
    // usage differs from its default here, so falling back to the defaults, instead of filling in
    // just the id, would show.
    write("{\"usage\": true, \"install_id\": \"\"}");
    const Settings loaded = detail::load(path());
    EXPECT_TRUE(loaded.usage);
    EXPECT_TRUE(looks_like_install_id(loaded.install_id));
    EXPECT_EQ(read(path()), detail::settings_text(loaded));
}

// A file that does not read is copied aside (numbered) before the defaults replace it, so
// a refused consent is not lost without a trace.
TEST_F(SettingsFile, UnreadableFileIsKeptAsideBeforeTheDefaults) {
    // Both entries say the same, yet a repeated key alone makes the file unreadable. The defaults
    // then turn crash reports on although the text said false, which is why the copy and the
    // warning matter.
    const std::string first = "{\"crash_reports\": false, \"crash_reports\": false}";
    write(first);
    // Set up before load so that the warning it logs is captured.
    core::log::Capture log;
    Settings loaded = detail::load(path());
    EXPECT_TRUE(loaded.crash_reports);
    EXPECT_EQ(read(m_dir / "telemetry.json.unparsable"), first);
    const auto warned = log.find("JSON store failed to parse; using defaults");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, core::log::Level::warn);
    EXPECT_EQ(warned[0].field("path"), path().string());
    EXPECT_EQ(read(path()), detail::settings_text(loaded));

    // A second unreadable file gets the suffix ".2"; the first copy must stay as it was.
    const std::string second = "{\"crash_reports\": false} trailing";
    write(second);
    loaded = detail::load(path());
    EXPECT_EQ(read(m_dir / "telemetry.json.unparsable"), first);
    EXPECT_EQ(read(m_dir / "telemetry.json.unparsable.2"), second);
    EXPECT_EQ(read(path()), detail::settings_text(loaded));
}

// A FIFO, a link to /dev/zero or a file over the limit where telemetry.json belongs: the
// first read gives the defaults at once (never waiting on the FIFO, never reading on),
// with an install id for this process, and neither it nor a later save replaces the file.
TEST_F(SettingsFile, FifoDeviceAndOversizedFileGiveTheDefaultsAndStayInPlace) {
    using namespace std::chrono_literals;
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        // One byte over the limit, the smallest size that is refused; the size is of use to the
        // oversized kind only.
        test_support::make_hostile_file(path(), kind, k_max_file_bytes + 1);
        const std::string refusal = kind == test_support::HostileFile::oversized
                                        ? path().string() + " is larger than 65536 bytes"
                                        : path().string() + " is not a regular file";
        // Run under a limit of five seconds because opening a FIFO or reading /dev/zero could
        // otherwise go on without end. Both outcomes come back in one string and are compared
        // outside.
        std::string text = test_support::run_bounded(5s, [&] {
            const Settings loaded = detail::load(path());
            std::string out = loaded.crash_reports && !loaded.usage && looks_like_install_id(loaded.install_id)
                                  ? "defaults"
                                  : "other";
            // The values differ from the defaults, but the save must be refused with the same
            // reason that the file's kind gives, not write over what is there.
            auto saved = detail::save_to(path(), {false, true, "id"});
            return out + " | " + (saved ? std::string("saved") : saved.error());
        });
        EXPECT_EQ(text, "defaults | saving telemetry.json: " + refusal) << describe(kind);
        // symlink_status does not follow the link, so a link to /dev/zero is judged as a link. A
        // save in its place would have left a regular file; the oversized file is regular already,
        // so there its size is the evidence.
        const auto status = fs::symlink_status(path());
        EXPECT_TRUE(kind == test_support::HostileFile::oversized ? fs::file_size(path()) == k_max_file_bytes + 1
                                                                 : !fs::is_regular_file(status))
            << describe(kind) << ": replaced";
        // Content that was refused unread is not copied aside either, as that would mean reading
        // it.
        EXPECT_FALSE(fs::exists(m_dir / "telemetry.json.unparsable")) << describe(kind);
    }
}

TEST_F(SettingsFile, SaveCreatesTheDirectoryAndMode) {
    // Neither "a" nor "b" exists, so save_to has to create more than one level.
    const fs::path nested = m_dir / "a" / "b" / "telemetry.json";
    ASSERT_TRUE(detail::save_to(nested, {false, true, "id"}));
    EXPECT_EQ(read(nested), detail::settings_text({false, true, "id"}));
    // Masked to the permission bits and compared for equality, so any right for group or others
    // fails.
    EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsFile, SaveFailureNamesTheFile) {
    // The parent of this path is a regular file, made by the rename below, so no directory can be
    // created there. Unlike removed permissions, this also stops a superuser.
    const fs::path blocked = m_dir / "file" / "telemetry.json";
    write("x");
    fs::rename(path(), m_dir / "file");
    auto saved = detail::save_to(blocked, {});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("saving telemetry.json: ")) << saved.error();
}

// Consent changes go to the file first; only a written change reaches the consent flag
// the crash-report hook reads and the cached settings.
TEST_F(SettingsFile, ConsentChangeWritesThenFlagsThenCaches) {
    ::setenv("GW_CLIENT_DATA_DIR", m_dir.c_str(), 1);
    {
        // Empties the cache under its mutex so that settings are read from this test's directory
        // and not left over from earlier use in the same process.
        std::lock_guard lock(SETTINGS_MUTEX);
        SETTINGS.reset();
    }
    auto on = telemetry_set_blocking(true, true);
    ASSERT_TRUE(on) << on.error();
    // The id is made on this first read and must stay the same through all later changes.
    const std::string id = on->install_id;
    EXPECT_EQ(*on, (TelemetryState{true, true, false, std::nullopt, id}));
    EXPECT_EQ(read(path()), detail::settings_text({true, true, id}));
    // The hook returns the event while consent stands and nothing once it is withdrawn, so an
    // empty object is enough to read the flag.
    EXPECT_TRUE(gw_telemetry::event_hook(nlohmann::json::object()));

    // Usage is not given and must stay true, as set by the call before.
    auto off = telemetry_set_blocking(false, std::nullopt);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(*off, (TelemetryState{false, true, false, std::nullopt, id}));
    EXPECT_EQ(read(path()), detail::settings_text({false, true, id}));
    EXPECT_FALSE(gw_telemetry::event_hook(nlohmann::json::object()));
    EXPECT_EQ(settings(), (Settings{false, true, id}));

    // Neither given: the file is written again as it stands.
    fs::remove(path());
    // The file is gone, yet it returns with the earlier values: a change starts from the cached
    // settings, not from the disk.
    auto same = telemetry_set_blocking(std::nullopt, std::nullopt);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(read(path()), detail::settings_text({false, true, id}));

    // A write that fails leaves the flag and the cache as they were.
    fs::remove(path());
    // A directory where the file belongs makes the write fail.
    fs::create_directory(path());
    // Asks for the opposite of both cached values, so a flag or cache changed before the failed
    // write would be noticed below.
    auto failed = telemetry_set_blocking(true, false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("saving telemetry.json: ")) << failed.error();
    EXPECT_FALSE(gw_telemetry::event_hook(nlohmann::json::object()));
    EXPECT_EQ(state(), (TelemetryState{false, true, false, std::nullopt, id}));
    ::unsetenv("GW_CLIENT_DATA_DIR");
}

TEST(TelemetryState, BuildSettingsTable) {
    // Both consents are the reverse of the defaults, so the table also shows that they pass
    // through unchanged whatever the build provides.
    const Settings s{false, true, "id"};
    struct Case {
        BuildSettings build;
        bool available;
        std::optional<UsageConfig> config;
    };
    const Case cases[] = {
        {{"", "", ""}, false, std::nullopt},
        {{" \t", " ", "https://h"}, false, std::nullopt},
        {{" https://c/e ", "k", ""}, true, UsageConfig{"k", std::string(k_default_analytics_origin)}},
        {{"", " k\n", " https://h/// "}, false, UsageConfig{"k", "https://h"}},
        {{"", "k", "///"}, false, UsageConfig{"k", std::string(k_default_analytics_origin)}},
    };
    for (const Case& c : cases) {
        const TelemetryState state = detail::state_of(s, c.build);
        EXPECT_EQ(state, (TelemetryState{false, true, c.available, c.config, "id"})) << c.build.analytics_host;
    }
}

} // namespace
} // namespace telemetry
