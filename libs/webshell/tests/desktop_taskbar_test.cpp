// The taskbar indicator against a stand-in "libunity.so.9" that the tests build and the
// loader finds by that name (the test program's run path holds it).
#include "webshell/desktop/taskbar.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

using webshell::taskbar::TaskbarIndicator;
using webshell::window::ProgressState;
using webshell::window::ProgressStatus;

// The loader keeps one copy of a loaded library per process, so the log read through this handle
// is the one the indicator's calls write to. When dlopen fails, both function pointers are null.
struct StandIn {
    void* handle = dlopen("libunity.so.9", RTLD_NOW | RTLD_LOCAL);
    const char* (*log)() = handle ? reinterpret_cast<const char* (*)()>(dlsym(handle, "fake_unity_log")) : nullptr;
    void (*reset)(int, int) = handle ? reinterpret_cast<void (*)(int, int)>(dlsym(handle, "fake_unity_reset")) : nullptr;
    // Copies the log before the reset, which empties it, so each take() returns just the calls
    // made since the last one. The reset passes the current flags again, which keeps the
    // launcher's simulated state across takes.
    std::string take() {
        std::string out = log();
        reset(running, entry_null);
        return out;
    }
    int running = 1, entry_null = 0;
};

class Taskbar : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure leaves SetUp here, before the call through the null reset pointer below.
        ASSERT_NE(unity.handle, nullptr) << dlerror();
        ASSERT_NE(unity.log, nullptr);
        unity.reset(1, 0);
    }
    StandIn unity;
};

TEST_F(Taskbar, BadgeAndProgressReachTheLauncherEntry) {
    TaskbarIndicator indicator;
    // The first request also fetches the inspector and looks up the entry by name; later ones ask
    // just whether the launcher runs.
    indicator.update_count(5, "app.kestrafin.desktop");
    EXPECT_TRUE(indicator.loaded());
    EXPECT_EQ(unity.take(),
              "inspector_get_default\nget_unity_running\nget_for_desktop_id app.kestrafin.desktop\n"
              "set_count 5\nset_count_visible 1\n");

    // No count: 0 and hidden. The entry is kept, whatever name comes later.
    indicator.update_count(std::nullopt, "other.desktop");
    EXPECT_EQ(unity.take(), "get_unity_running\nset_count 0\nset_count_visible 0\n");

    struct Case {
        ProgressState state;
        const char* calls;
    };
    // Percentages are capped and divided by 100: 250 gives 1, 42 gives 0.42. A missing status
    // leaves the visibility alone, and a missing progress leaves the value alone.
    const Case cases[] = {
        {{ProgressStatus::normal, 250, std::nullopt}, "get_unity_running\nset_progress 1\nset_progress_visible 1\n"},
        {{std::nullopt, 42, std::nullopt}, "get_unity_running\nset_progress 0.42\n"},
        {{ProgressStatus::none, std::nullopt, std::nullopt}, "get_unity_running\nset_progress_visible 0\n"},
        {{ProgressStatus::error, 0, std::nullopt}, "get_unity_running\nset_progress 0\nset_progress_visible 1\n"},
    };
    for (const auto& c : cases) {
        indicator.update(c.state);
        EXPECT_EQ(unity.take(), c.calls);
    }
}

TEST_F(Taskbar, AFirstRequestWithoutADesktopNameDoesNothingUntilOneArrives) {
    TaskbarIndicator indicator;
    indicator.update(ProgressState{ProgressStatus::normal, 10, std::nullopt});
    // Without a name there is no entry to look up, and the 10 is dropped: the next request sets
    // 0.2 alone.
    EXPECT_EQ(unity.take(), "inspector_get_default\nget_unity_running\n");
    indicator.update(ProgressState{ProgressStatus::normal, 20, "app.desktop"});
    EXPECT_EQ(unity.take(), "get_unity_running\nget_for_desktop_id app.desktop\nset_progress 0.2\nset_progress_visible 1\n");
    // The stored name serves the later requests.
    indicator.update_count(3, std::nullopt);
    EXPECT_EQ(unity.take(), "get_unity_running\nset_count 3\nset_count_visible 1\n");
}

TEST_F(Taskbar, NothingHappensWhileTheLauncherIsNotRunningOrHasNoEntry) {
    unity.running = 0;
    // The two fields reach the library through reset alone, so a changed flag needs this call
    // before the next request.
    unity.reset(0, 0);
    TaskbarIndicator indicator;
    indicator.update_count(1, "app.desktop");
    EXPECT_EQ(unity.take(), "inspector_get_default\nget_unity_running\n");

    unity.running = 1;
    unity.entry_null = 1;
    unity.reset(1, 1);
    indicator.update_count(1, "app.desktop");
    // A null entry ends the request after the lookup, with no set call.
    EXPECT_EQ(unity.take(), "get_unity_running\nget_for_desktop_id app.desktop\n");
    // A name with a NUL byte asks for the empty id.
    indicator.update_count(1, std::string("app\0x.desktop", 13));
    // The explicit length of 13 keeps the NUL and what follows it in the string.
    EXPECT_EQ(unity.take(), "get_unity_running\nget_for_desktop_id \n");
}

TEST_F(Taskbar, WithoutTheLibraryRequestsDoNothing) {
    TaskbarIndicator indicator({"libunity-absent.so.4", "libunity-absent.so.6"});
    indicator.update_count(5, "app.desktop");
    indicator.update(ProgressState{ProgressStatus::normal, 50, "app.desktop"});
    EXPECT_FALSE(indicator.loaded());
    EXPECT_EQ(unity.take(), "");
}

} // namespace
