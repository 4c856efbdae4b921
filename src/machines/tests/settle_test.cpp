// The refresh's blocking step over a temporary cache file: written only for the same
// session, the fallback to the cache of the same site and user, and the save failure.
#include "machines/settle.hpp"

#include <core/log.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

using machines::AccountMachine;
using machines::CacheFile;
using machines::FetchedFor;
using machines::MachineCache;
using machines::Settled;
using test_support::TempDir;

// Drives `machines::settle` directly, with no site and no account manager. A test hands it a fetch
// outcome, the session the fetch was made for, a callback telling which token is signed in now, a
// cache in its own temporary directory and a time. It then compares the returned list, time and
// error, and where it matters looks at the cache file or the log as well.
const std::vector<AccountMachine> fetched{AccountMachine{"aa", "p2p:aa", "Box", {"r"}, true, 3}};
const FetchedFor session{"tok-1", "https://site.example", "u1"};

// Stands in for the question of who is signed in now; nullopt means nobody is.
auto signed_in(std::optional<std::string> token) {
    return [token] { return token; };
}

TEST(Settle, AFetchedListIsSavedWhileTheSameSessionIsSignedIn) {
    TempDir dir;
    MachineCache cache(dir / "account_machines.json");
    EXPECT_EQ(machines::settle(fetched, session, signed_in("tok-1"), cache, 1234), (Settled{fetched, 1234, std::nullopt}));
    EXPECT_EQ(cache.load_for("https://site.example", "u1"), (CacheFile{"https://site.example", "u1", 1234, fetched}));
}

TEST(Settle, AReplacedOrEndedSessionGetsTheListButNoCacheWrite) {
    TempDir dir;
    MachineCache cache(dir / "account_machines.json");
    // The token now signed in differs from the "tok-1" of the fetch, so the list is returned with
    // its time but stays out of the file.
    EXPECT_EQ(machines::settle(fetched, session, signed_in("tok-2"), cache, 1), (Settled{fetched, 1, std::nullopt}));
    EXPECT_EQ(machines::settle(fetched, session, signed_in(std::nullopt), cache, 2), (Settled{fetched, 2, std::nullopt}));
    EXPECT_FALSE(std::filesystem::exists(cache.path()));
}

TEST(Settle, AFailureShowsTheCacheOfTheSameSiteAndUserOnly) {
    TempDir dir;
    MachineCache cache(dir / "account_machines.json");
    const machines::FetchOutcome failed = std::unexpected(std::string("Couldn't reach site.example: timed out"));
    EXPECT_EQ(machines::settle(failed, session, signed_in("tok-1"), cache, 9),
              (Settled{{}, std::nullopt, "Couldn't reach site.example: timed out"}));

    // Saved with a trailing slash and asked for without one: both spell the same site, so the
    // entry is found. The result carries the cached time 77, not the 9 passed in.
    ASSERT_TRUE(cache.save(CacheFile{"https://site.example/", "u1", 77, fetched}).has_value());
    EXPECT_EQ(machines::settle(failed, session, signed_in("tok-1"), cache, 9),
              (Settled{fetched, 77, "Couldn't reach site.example: timed out"}));
    // Only the user differs from the saved entry here, and below only the site; either one is
    // enough to withhold the list.
    const FetchedFor other_user{"tok-1", "https://site.example", "u2"};
    EXPECT_EQ(machines::settle(failed, other_user, signed_in("tok-1"), cache, 9),
              (Settled{{}, std::nullopt, "Couldn't reach site.example: timed out"}));
    const FetchedFor other_site{"tok-1", "https://other.example", "u1"};
    EXPECT_EQ(machines::settle(failed, other_site, signed_in("tok-1"), cache, 9).machines.size(), 0u);
    // The failure never writes.
    EXPECT_EQ(cache.load_for("https://site.example", "u1")->fetched_at_ms, 77);
}

TEST(Settle, AFailedSaveIsLoggedAndTheListStillGiven) {
    TempDir dir;
    // A regular file where the cache's parent directory should be makes the save fail whatever the
    // user's permissions are.
    dir.write("blocker", "x");
    MachineCache cache(dir / "blocker" / "account_machines.json");
    core::log::Capture capture;
    EXPECT_EQ(machines::settle(fetched, session, signed_in("tok-1"), cache, 5), (Settled{fetched, 5, std::nullopt}));
    auto errors = capture.find("account machines: could not write the cache");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, core::log::Level::error);
    EXPECT_EQ(errors[0].field("err"), "saving the machine list: Not a directory");
}

TEST(Settle, TheSessionIsAskedUnderTheCacheLock) {
    TempDir dir;
    MachineCache cache(dir / "account_machines.json");
    bool held = false;
    machines::settle(fetched, session, [&] {
        // Asked from another thread: whether anyone holds the lock right now.
        std::thread probe([&] {
            held = !machines::CACHE_LOCK().try_lock();
            // A probe that did get the lock must give it back before its thread ends.
            if (!held) machines::CACHE_LOCK().unlock();
        });
        // Joined inside the callback, so the attempt happens while `settle` is still waiting for
        // the token, and `held` is written before the test reads it.
        probe.join();
        return std::optional<std::string>("tok-1");
    }, cache, 1);
    EXPECT_TRUE(held);
}

} // namespace
