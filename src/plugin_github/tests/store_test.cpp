// The source-lock file's writer under concurrent setters, and a lock file that cannot be
// read, which is never replaced.
#include "plugin_github/store.hpp"

#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace plugin_github;

// All locks share one file, so a setter must read it, add its entry and write it back as one step.
// If two setters overlapped, the later write would drop the other's entry and fewer than 16 would
// remain.
TEST(SourceLocks, ConcurrentSettersForDifferentIdsAllSurvive) {
    test_support::TempDir dir;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        // The index is captured by value because the loop changes it while threads run; the
        // directory can be a reference since all threads are joined before it goes.
        threads.emplace_back([&, i] {
            auto done = plugin_source_lock_set_blocking(dir.path(), "acme.p" + std::to_string(i),
                                                        nlohmann::json{{"n", i}});
            EXPECT_TRUE(done.has_value()) << done.error();
        });
    }
    for (auto& t : threads) t.join();
    nlohmann::json locks = load_locks(dir.path());
    ASSERT_EQ(locks.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(locks["acme.p" + std::to_string(i)]["n"], i);
}

// Reading reports an unreadable file as no locks, but a setter must not build on that answer: it
// would write a file with only its own entry and lose the rest.
TEST(SourceLocks, AFileThatCannotBeReadIsNotReplaced) {
    test_support::TempDir dir;
    // A directory where the file should be: reading it fails.
    std::filesystem::create_directories(dir.path() / k_locks_file / "inside");
    EXPECT_EQ(load_locks(dir.path()), nlohmann::json::object());
    auto done = plugin_source_lock_set_blocking(dir.path(), "acme.a", nlohmann::json::object());
    ASSERT_FALSE(done.has_value());
    EXPECT_FALSE(done.error().empty());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / k_locks_file / "inside"));
}

TEST(SourceLocks, IdsAndLockKinds) {
    test_support::TempDir dir;
    struct Case {
        std::string id;
        std::optional<nlohmann::json> lock;
        std::optional<std::string> error;
    };
    // The id is checked even when no lock is given, and may have up to 128 characters. A JSON null
    // is a lock of the wrong kind, whereas an absent lock is accepted, here for an id that no
    // earlier case managed to store.
    const Case cases[] = {
        {"a", nlohmann::json::object(), std::nullopt},
        {"acme.tool-2", nlohmann::json{{"x", 1}}, std::nullopt},
        {std::string(128, 'a'), nlohmann::json::object(), std::nullopt},
        {std::string(129, 'a'), nlohmann::json::object(), "bad plugin id"},
        {"", std::nullopt, "bad plugin id"},
        {"acme/tool", nlohmann::json::object(), "bad plugin id"},
        {"acme tool", nlohmann::json::object(), "bad plugin id"},
        {"acme.tool", nlohmann::json(1), "a source lock is an object"},
        {"acme.tool", nlohmann::json(nullptr), "a source lock is an object"},
        {"acme.tool", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto done = plugin_source_lock_set_blocking(dir.path(), c.id, c.lock);
        EXPECT_EQ(done ? std::nullopt : std::optional<std::string>(done.error()), c.error) << c.id;
    }
}

} // namespace
