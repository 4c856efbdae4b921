// Finding, naming and reading the recent screenshot under a temporary HOME, times set to
// the nanosecond with utimensat, and the command through the dispatcher.
#include "recent_screenshot/recent_screenshot.hpp"

#include "platform/screenshot/screenshot.hpp"

#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged_child.hpp"

#include <dispatch/testing/fakes.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace recent_screenshot {
namespace {

using namespace std::chrono_literals;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

TEST(RecentScreenshotNames, TakesThePrefixesInAnyCase) {
    const std::pair<const char*, bool> cases[] = {
        {"Screenshot 2026-12-17 at 13.00.00.png", true}, {"SCREENSHOT.png", true}, {"Screen Shot 1.png", true},
        {"screen shot", true}, {"ScreenCapture-3.webp", true}, {"sCrEeNsHoT", true},
        {"my screenshot.png", false}, {"screen-shot.png", false}, {"screensho.png", false}, {"", false},
        // A letter before the prefix, in any script, is still a letter before it.
        {"\xc3\x9c" "screenshot.png", false},
        // Full Unicode lower-casing: capitals beyond ASCII, and the dotted capital I that
        // lowers to two code points, ahead of nothing but the prefix itself.
        {"\xc3\x9c", false}, {"SCREENSHOT \xc4\xb0\xc3\x9c.png", true},
    };
    for (const auto& [name, accepted] : cases) EXPECT_EQ(screenshot_name(name), accepted) << name;
}

TEST(RecentScreenshotNames, MediaTypeByTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.png", "image/png"},   {"a.PNG", "image/png"},    {"a.jpg", "image/jpeg"}, {"a.JpEg", "image/jpeg"},
        {"a.webp", "image/webp"}, {"dir.png/a.gif", nullptr}, {"screenshot", nullptr}, {".png", nullptr},
        {"a.", nullptr},          {"a.png.txt", nullptr},    {"a.p\xffg", nullptr},   {"a.tar.png", "image/png"},
    };
    for (const auto& [path, type] : cases) {
        const auto got = media_type(path);
        if (type)
            EXPECT_EQ(got, std::optional<std::string_view>(type)) << path;
        else
            EXPECT_FALSE(got) << path;
    }
}

TEST(RecentScreenshotNames, ModifiedAtInWholeMilliseconds) {
    EXPECT_EQ(modified_at_ms(Time(1'700'000'000'123'999'999)), 1'700'000'000'123u);
    EXPECT_EQ(modified_at_ms(Time(0)), 0u);
    EXPECT_EQ(modified_at_ms(Time(-5'000'000)), 0u);
}

// A temporary HOME with its two screenshot folders and a fixed "now".
class RecentScreenshot : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("HOME");
        m_old_home = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("HOME", home.path().c_str(), 1);
        std::filesystem::create_directories(pictures / "Screenshots");
    }
    void TearDown() override {
        if (m_old_home)
            ::setenv("HOME", m_old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    // A file of `size` bytes (sparse past its content) modified at `at`.
    std::filesystem::path make(const std::filesystem::path& path, Time at, std::string content = "png bytes",
                               std::uint64_t size = 0) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << content;
        }
        if (size) std::filesystem::resize_file(path, size);
        touch(path, at);
        return path;
    }
    static void touch(const std::filesystem::path& path, Time at) {
        const auto s = std::chrono::floor<std::chrono::seconds>(at);
        const struct timespec times[2] = {{s.count(), (at - s).count()}, {s.count(), (at - s).count()}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    std::optional<Found> first() { return lookup(platform::screenshot::screenshot_dirs(), now, {}, {}).value(); }
    std::optional<std::string> latest_name() {
        auto found = first();
        return found ? std::optional<std::string>(found->name) : std::nullopt;
    }

    test_support::TempDir home;
    std::filesystem::path pictures = home.path() / "Pictures";
    Time now = std::chrono::seconds(1'800'000'000) + 500ns;

private:
    std::optional<std::string> m_old_home;
};

TEST_F(RecentScreenshot, OffersAtMostThirtySecondsOldAndNothingFromTheFuture) {
    struct Case {
        Time age;
        bool offered;
    };
    for (const Case c : {Case{0ns, true}, Case{30s, true}, Case{30s + 1ns, false}, Case{31s, false},
                         Case{-1ns, false}, Case{-5s, false}}) {
        const auto path = make(pictures / "Screenshot.png", now - c.age);
        EXPECT_EQ(latest_name().has_value(), c.offered) << c.age.count();
        std::filesystem::remove(path);
    }
}

TEST_F(RecentScreenshot, SkipsOtherNamesTypesLinksAndLargeFiles) {
    make(pictures / "notes screenshot.png", now);
    make(pictures / "Screenshot.gif", now);
    make(pictures / "screenshot", now);
    make(pictures / "screenshot.png.bak", now);
    std::filesystem::create_directory(pictures / "Screenshot dir.png");
    touch(pictures / "Screenshot dir.png", now);
    make(pictures / "image.png", now);
    std::filesystem::create_symlink(pictures / "image.png", pictures / "Screenshot link.png");
    touch(pictures / "Screenshot link.png", now);
    make(pictures / "Screenshot big.png", now, "x", size_limit + 1);
    EXPECT_EQ(latest_name(), std::nullopt);

    // Exactly the limit is still taken.
    make(pictures / "Screenshot big.png", now, "x", size_limit);
    EXPECT_EQ(latest_name(), "Screenshot big.png");
}

TEST_F(RecentScreenshot, TheNewestWinsAndTheLastMetAmongEqualTimes) {
    make(pictures / "Screenshot old.png", now - 10s);
    make(pictures / "Screen Shot new.jpg", now - 2s);
    make(pictures / "Screenshots" / "ScreenCapture older.webp", now - 3s);
    auto found = first();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Screen Shot new.jpg");
    EXPECT_EQ(found->media_type, "image/jpeg");
    EXPECT_FALSE(found->base64);
    EXPECT_EQ(found->modified_at_ms, modified_at_ms(now - 2s));

    // The same time in the later folder ("Pictures/Screenshots" is scanned second).
    make(pictures / "Screenshots" / "Screenshot same.png", now - 2s);
    EXPECT_EQ(latest_name(), "Screenshot same.png");
}

TEST_F(RecentScreenshot, TheSecondCallReadsOnlyTheNamedNewestFile) {
    const Time at = now - 4s;
    make(pictures / "Screenshot a.png", at, "abc");
    const std::uint64_t ms = modified_at_ms(at);
    const auto dirs = platform::screenshot::screenshot_dirs();

    auto read = lookup(dirs, now, "Screenshot a.png", ms);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->base64, "YWJj");
    core::json::Writer w;
    core::json::write(w, **read);
    EXPECT_EQ(*std::move(w).finish(),
              R"({"name":"Screenshot a.png","media_type":"image/png","base64":"YWJj","modified_at_ms":)" +
                  std::to_string(ms) + "}");

    EXPECT_EQ(lookup(dirs, now, "Screenshot b.png", ms).value(), std::nullopt);
    EXPECT_EQ(lookup(dirs, now, "Screenshot a.png", std::nullopt).value(), std::nullopt);
    EXPECT_EQ(lookup(dirs, now, "Screenshot a.png", ms + 1).value(), std::nullopt);
    // No longer recent.
    EXPECT_EQ(lookup(dirs, now + 27s, "Screenshot a.png", ms).value(), std::nullopt);
    // A newer screenshot was taken meanwhile: the named file still exists, but is no longer the newest.
    make(pictures / "Screenshot b.png", now - 1s);
    EXPECT_EQ(lookup(dirs, now, "Screenshot a.png", ms).value(), std::nullopt);
}

TEST_F(RecentScreenshot, AnUnreadableFileFailsTheSecondCall) {
    const auto path = make(pictures / "Screenshot.png", now);
    std::filesystem::permissions(path, std::filesystem::perms::none);
    // Root reads a file without read permission: the call runs as an unprivileged user,
    // who may still list the folders.
    for (const auto& dir : {home.path(), pictures, pictures / "Screenshots"})
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                              std::filesystem::perms::others_exec);
    const std::string got = test_support::run_in_child(test_support::ChildUser::nobody, [&] {
        auto read = lookup(platform::screenshot::screenshot_dirs(), now, "Screenshot.png", modified_at_ms(now));
        return read.has_value() ? std::string("read") : read.error();
    });
    EXPECT_EQ(got, "Couldn\u2019t read recent screenshot: Permission denied (os error 13)");
}

// A file that grows between the scan and the read is read only to one byte over the limit.
// A pipe stands for it: its writer stays open after those bytes, so reading it whole would
// never end.
TEST_F(RecentScreenshot, ReadingStopsOneByteOverTheLimit) {
    const auto fifo = home.path() / "growing";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        const std::string chunk(1 << 20, 'x');
        std::size_t left = size_limit + 1;
        while (left > 0) {
            const ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
            if (n <= 0) break;
            left -= std::size_t(n);
        }
        while (!done) std::this_thread::sleep_for(10ms);
        ::close(fd);
    });
    auto bytes = read_at_most(fifo, size_limit + 1);
    done = true;
    writer.join();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), size_limit + 1);
}

// Through the dispatcher: a first call names, the second reads; arguments of the wrong type
// fail; without a home every call gives null.
TEST_F(RecentScreenshot, TheCommand) {
    auto call = [](nlohmann::json args) {
        kestrafin::CommandRegistry registry;
        EXPECT_TRUE(register_commands(registry));
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        auto app = std::make_shared<kestrafin::AppServices>();
        app->states = std::make_shared<kestrafin::testing::MapStates>();
        kestrafin::run_async_body(app, kestrafin::testing::make_call("recent_screenshot", std::move(args), sink),
                                  *registry.async_body(kestrafin::CommandId::recent_screenshot));
        auto reply = sink->wait(std::chrono::seconds(10)).value();
        return json_body(reply).value_or("rejected: " + rejection_text(reply).value_or(""));
    };
    const Time at = recent_screenshot::now() - 1s;
    make(pictures / "Screenshot.png", at, "hi");
    const std::uint64_t ms = modified_at_ms(at);
    const std::string named =
        R"({"name":"Screenshot.png","media_type":"image/png","modified_at_ms":)" + std::to_string(ms) + "}";
    EXPECT_EQ(call(nlohmann::json::object()), named);
    // A null name, or a time without a name, is a first call.
    EXPECT_EQ(call({{"name", nullptr}, {"modifiedAtMs", ms}}), named);
    EXPECT_EQ(call({{"name", "Screenshot.png"}, {"modifiedAtMs", ms}}),
              R"({"name":"Screenshot.png","media_type":"image/png","base64":"aGk=","modified_at_ms":)" +
                  std::to_string(ms) + "}");
    EXPECT_EQ(call({{"name", "Screenshot.png"}, {"modifiedAtMs", nullptr}}), "null");
    for (const nlohmann::json& bad : {nlohmann::json(-1), nlohmann::json(1.5), nlohmann::json("1")})
        EXPECT_TRUE(call({{"name", "Screenshot.png"}, {"modifiedAtMs", bad}}).starts_with("rejected: ")) << bad;

    // An empty HOME falls back to the account database (whose folders have no such file);
    // no HOME at all in a child without an account entry is the folder test's.
    ::setenv("HOME", "", 1);
    EXPECT_EQ(call(nlohmann::json::object()), "null");
    // No home at all: no folders, and every call gives null.
    EXPECT_EQ(lookup({}, recent_screenshot::now(), {}, {}).value(), std::nullopt);
    EXPECT_EQ(lookup({}, recent_screenshot::now(), "Screenshot.png", ms).value(), std::nullopt);
}

} // namespace
} // namespace recent_screenshot
