// The perf_probe command against a real temporary probe directory: marks, waiting for
// command files with shortened timing, and every refusal text.
#include "perf_probe/perf_probe.hpp"

#include "core/runtime.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The wall clock is fixed so that the "rx" stamp can be compared exactly, while now() keeps
// running, because the wait in "next" would never reach its deadline on a frozen clock.
class FixedClock final : public perf_probe::Clock {
public:
    double unix_ms() const override { return 1700000000123.5; }
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

// Runs the coroutine to its end on the calling thread's behalf. The default timing of 200 ms with
// a look every 5 ms replaces the real 20 seconds.
std::expected<nlohmann::json, std::string> call(std::optional<fs::path> dir, std::string op,
                                                std::optional<nlohmann::json> data,
                                                perf_probe::Timing timing = {200ms, 5ms}) {
    static FixedClock clock;
    return core::runtime::block_on(perf_probe::perf_probe(std::move(dir), std::move(op), std::move(data), timing, clock));
}

std::string marks(const test_support::TempDir& dir) { return test_support::TempDir::read(dir / "marks.jsonl"); }

TEST(PerfProbe, OffRefusesEveryOp) {
    // "Mark" isn't a known op, yet it gets the same text as the others, so the off check must come
    // before the op is looked at.
    for (auto op : {"mark", "next", "Mark"}) {
        auto r = call(std::nullopt, op, nlohmann::json{{"seq", 0}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the perf probe is off");
    }
}

TEST(PerfProbe, DirectoryResolution) {
    test_support::TempDir dir;
    auto file = dir.write("plain", "x");
    fs::create_symlink(dir.path(), dir / "link");
    EXPECT_FALSE(perf_probe::dir::resolve(nullptr));
    EXPECT_FALSE(perf_probe::dir::resolve(""));
    EXPECT_FALSE(perf_probe::dir::resolve(file.c_str()));
    EXPECT_FALSE(perf_probe::dir::resolve((dir / "missing").c_str()));
    EXPECT_EQ(perf_probe::dir::resolve(dir.path().c_str()), dir.path());
    // The link itself is returned, not the directory it points to: links are followed for the
    // check, but the path is kept as given.
    EXPECT_EQ(perf_probe::dir::resolve((dir / "link").c_str()), dir / "link");
}

TEST(PerfProbe, MarksAppendSortedLinesStampedOnReceipt) {
    test_support::TempDir dir;
    EXPECT_EQ(call(dir.path(), "mark", nlohmann::json{{"a", 1}}), nlohmann::json());
    EXPECT_EQ(call(dir.path(), "mark", std::nullopt), nlohmann::json());
    EXPECT_EQ(call(dir.path(), "mark", nlohmann::json(5)), nlohmann::json());
    EXPECT_EQ(call(dir.path(), "mark", nlohmann::json{{"rx", "page"}, {"z", true}}), nlohmann::json());
    // One line per call, in order: the object gains its stamp, missing data becomes null, 5 stays
    // as it is, and the "rx" sent as "page" is overwritten. Keys are in ascending order, so "a"
    // comes before "rx" and "rx" before "z".
    EXPECT_EQ(marks(dir), "{\"a\":1,\"rx\":1700000000123.5}\nnull\n5\n{\"rx\":1700000000123.5,\"z\":true}\n");
}

TEST(PerfProbe, MarkFailsWithTheIoError) {
    test_support::TempDir dir;
    fs::create_directory(dir / "marks.jsonl");  // cannot be opened for writing
    auto r = call(dir.path(), "mark", nlohmann::json{{"a", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

TEST(PerfProbe, NextReadsAnExistingFileAtOnceAndLeavesIt) {
    test_support::TempDir dir;
    dir.write("cmd-3.json", R"({"cmd":"x","args":{"b":1}})");
    // Asking twice for the same seq gives the same answer, since reading a command neither deletes
    // nor marks its file.
    for (int i = 0; i < 2; ++i) {
        auto r = call(dir.path(), "next", nlohmann::json{{"seq", 3}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["cmd"], "x");
    }
    EXPECT_TRUE(fs::exists(dir / "cmd-3.json"));
}

TEST(PerfProbe, NextWaitsForALateFile) {
    test_support::TempDir dir;
    std::thread writer([&] {
        std::this_thread::sleep_for(60ms);
        // Whole, as the probe's writers must: a file read while half written is not JSON.
        dir.write("cmd-7.json.part", "[1,2]");
        // The rename makes the finished file appear under its final name in one step, so the
        // polling reader can't see it half written.
        fs::rename(dir / "cmd-7.json.part", dir / "cmd-7.json");
    });
    auto start = std::chrono::steady_clock::now();
    auto r = call(dir.path(), "next", nlohmann::json{{"seq", 7}}, {2000ms, 5ms});
    // Joined before the first ASSERT, because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable would end the process.
    writer.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nlohmann::json::parse("[1,2]"));
    // The file arrives after about 60 ms and the wait allows 2000 ms, so finishing below 1500 ms
    // shows that the file, not the deadline, ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(PerfProbe, NextRepliesNullAfterTheWait) {
    test_support::TempDir dir;
    auto r = call(dir.path(), "next", nlohmann::json{{"seq", 1}}, {50ms, 5ms});
    ASSERT_TRUE(r);
    // Running out of time is a success with null, not an error, which lets the caller tell it from
    // a refusal.
    EXPECT_TRUE(r->is_null());
}

TEST(PerfProbe, NextNeedsANonNegativeIntegerSeq) {
    test_support::TempDir dir;
    // In order: no data, data that isn't an object, a negative number, a fraction, a number
    // written as a string, and an object without the key.
    for (auto data : {std::optional<nlohmann::json>{}, std::optional(nlohmann::json(3)),
                      std::optional(nlohmann::json{{"seq", -1}}), std::optional(nlohmann::json{{"seq", 1.5}}),
                      std::optional(nlohmann::json{{"seq", "3"}}), std::optional(nlohmann::json::object())}) {
        auto r = call(dir.path(), "next", data);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "next needs a seq");
    }
}

TEST(PerfProbe, NextFailsAtOnceOnInvalidJson) {
    test_support::TempDir dir;
    auto path = dir.write("cmd-3.json", "{\"a\":");
    auto r = call(dir.path(), "next", nlohmann::json{{"seq", 3}}, {5000ms, 5ms});
    ASSERT_FALSE(r);
    // The error starts with the full path, so the harness can tell which command file was bad, and
    // goes on with the parser's text and position.
    EXPECT_TRUE(r.error().starts_with(path.string() + ": ")) << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
}

TEST(PerfProbe, UnknownOpsAreNamedUnchanged) {
    test_support::TempDir dir;
    // Ops are matched with their case, so "Mark" is not "mark" and is quoted back as sent.
    auto r = call(dir.path(), "Mark", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown perf probe op Mark");
}

} // namespace
