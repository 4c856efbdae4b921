// The single-instance guard: names, the session bus check and its reasons, the warning
// without a bus, the claim on a private bus (primary, hand-over, release), the
// second-instance handler and the relaunch wait.
#include "platform/single_instance/single_instance.hpp"

#include "core/log.hpp"
#include "fake_session_bus/session_bus.hpp"
#include "test_support/temp_dir.hpp"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace platform::single_instance {
namespace {

using namespace std::chrono_literals;

// D-Bus allows a hyphen in a bus name but not in an object path, so the path turns "kestra-fin"
// into "kestra_fin" as well as each dot into a slash.
TEST(SingleInstanceNames, BusNameAndObjectPath) {
    EXPECT_EQ(bus_name("dev.kestra-fin.app"), "dev.kestra-fin.app.SingleInstance");
    EXPECT_EQ(object_path(bus_name("dev.kestra-fin.app")), "/dev/kestra_fin/app/SingleInstance");
}

// The two fields are the bus address and the runtime directory. Nothing exists at
// /nonexistent/bus, yet no problem is reported: the check judges the form of the address and does
// not connect.
TEST(SessionBusCheck, AddressFromTheEnvironmentIsUsable) {
    EXPECT_EQ(session_bus_problem({"unix:path=/nonexistent/bus", std::nullopt}), std::nullopt);
    EXPECT_EQ(session_bus_address({"unix:path=/x/bus", std::nullopt}).value(), "unix:path=/x/bus");
}

TEST(SessionBusCheck, AddressThatIsNoDbusAddressIsUnusable) {
    auto why = session_bus_problem({"definitely not an address", std::nullopt});
    ASSERT_TRUE(why.has_value());
    EXPECT_TRUE(why->starts_with("the session bus address is unusable (")) << *why;
    EXPECT_TRUE(why->ends_with(")")) << *why;
}

TEST(SessionBusCheck, RuntimeDirWithoutBusIsNoBus) {
    test_support::TempDir dir;
    EXPECT_EQ(session_bus_problem({std::nullopt, dir.path().string()}),
              "no DBUS_SESSION_BUS_ADDRESS and no " + dir.path().string() + "/bus");
    // An empty plain file is enough to make the directory count as having a bus; whether something
    // listens there shows only when the claim connects.
    dir.write("bus", "");
    EXPECT_EQ(session_bus_problem({std::nullopt, dir.path().string()}), std::nullopt);
    EXPECT_EQ(session_bus_address({std::nullopt, dir.path().string()}).value(),
              "unix:path=" + dir.path().string() + "/bus");
}

TEST(SingleInstance, WithoutABusRunsAloneAndWarns) {
    test_support::TempDir dir;
    core::log::Capture capture;
    Options options;
    options.identifier = "dev.kestrafin.alone";
    // Given explicitly so that the result does not depend on a session bus of the machine running
    // the test.
    options.env = {std::nullopt, dir.path().string()};
    options.exit_second_instance = [] { FAIL() << "must not hand over"; };
    EXPECT_EQ(single_instance(std::move(options)), nullptr);
    auto lines = capture.find("no session bus: a second launch won't hand its link to this app");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::log::Level::warn);
    EXPECT_EQ(lines[0].field("why"), "no DBUS_SESSION_BUS_ADDRESS and no " + dir.path().string() + "/bus");
}

// Collects what a claim's handler is given. The handler is called off the test's thread, hence the
// mutex, and it captures this, so the object has to be declared before the claim that uses it.
struct Received {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::vector<std::string>, std::string>> calls;

    SecondInstanceHandler handler() {
        return [this](std::vector<std::string> argv, std::string cwd) {
            std::lock_guard lock(mutex);
            calls.emplace_back(std::move(argv), std::move(cwd));
            cv.notify_all();
        };
    }
    // The predicate also covers calls that came in before the wait began. After 5 s without n
    // calls it returns false instead of hanging the test.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return calls.size() >= n; });
    }
};

// Asks the bus over a connection of its own, so the answer does not come from the claim under
// test. False also stands for a bus that can't be reached.
bool name_has_owner(const std::string& address, const std::string& name) {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
    if (!c) return false;
    // The bus serves no other request before a connection has registered, so this precedes the
    // owner query.
    dbus_bus_register(c, &err);
    bool owned = dbus_bus_name_has_owner(c, name.c_str(), &err);
    dbus_error_free(&err);
    // libdbus requires a private connection to be closed before its last reference is dropped.
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return owned;
}

TEST(SingleInstanceClaim, SecondClaimHandsItsCommandLineToTheOwner) {
    fake_session_bus::PrivateBus bus;
    Received received;
    auto first = Claim::claim(bus.address(), "dev.kestrafin.claim", {"/bin/kestrafin"}, "/", received.handler());
    ASSERT_EQ(first.kind, ClaimOutcome::Kind::primary) << first.detail;
    EXPECT_TRUE(name_has_owner(bus.address(), "dev.kestrafin.claim.SingleInstance"));

    auto second = Claim::claim(bus.address(), "dev.kestrafin.claim", {"/bin/kestrafin", "kestrafin://plugin/a.b/x"},
                               "/home/someone", [](auto, auto) { FAIL() << "the second one serves nothing"; });
    EXPECT_EQ(second.kind, ClaimOutcome::Kind::handed_over);
    // The call is recorded on another thread, so its arrival is awaited before calls is read.
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.calls[0].first, (std::vector<std::string>{"/bin/kestrafin", "kestrafin://plugin/a.b/x"}));
    EXPECT_EQ(received.calls[0].second, "/home/someone");

    // At exit the name is released, and the next start owns it.
    first.service.reset();
    // Checked straight after the reset without waiting, so the release has to be complete when the
    // service's destructor returns.
    EXPECT_FALSE(name_has_owner(bus.address(), "dev.kestrafin.claim.SingleInstance"));
    auto third = Claim::claim(bus.address(), "dev.kestrafin.claim", {"/bin/kestrafin"}, "/", received.handler());
    EXPECT_EQ(third.kind, ClaimOutcome::Kind::primary);
}

TEST(SingleInstanceClaim, UnreachableBusIsUnavailable) {
    test_support::TempDir dir;
    // The address is well formed but no socket exists at it, so the failure comes from connecting
    // and not from parsing.
    auto outcome = Claim::claim("unix:path=" + (dir / "nobody").string(), "dev.kestrafin.none", {"x"}, "/", nullptr);
    EXPECT_EQ(outcome.kind, ClaimOutcome::Kind::unavailable);
    EXPECT_EQ(outcome.service, nullptr);
}

// Records the existence query along with the requests, so a test can check both their order and
// where the sequence stops.
class RecordingWindow final : public MainWindow {
public:
    bool exists(std::string_view label) override {
        requests.push_back("exists " + std::string(label));
        return present;
    }
    void unminimize(std::string_view label) override { requests.push_back("unminimize " + std::string(label)); }
    void show(std::string_view label) override { requests.push_back("show " + std::string(label)); }
    void set_focus(std::string_view label) override { requests.push_back("focus " + std::string(label)); }
    std::vector<std::string> requests;
    bool present = true;
};

TEST(SecondInstanceHandler, HandsOverThenBringsMainForwardOnTheMainThread) {
    RecordingWindow window;
    std::vector<std::vector<std::string>> handed;
    // Stands in for the main thread: posted work runs only when the test calls it.
    std::vector<std::function<void()>> posted;
    auto handler = second_instance_handler([&](const std::vector<std::string>& argv) { handed.push_back(argv); },
                                           [&](std::function<void()> fn) { posted.push_back(std::move(fn)); }, window);
    handler({"/bin/kestrafin", "kestrafin://plugin/a.b"}, "/tmp");
    // The link is handed over during the handler call itself; only the window work is deferred.
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_TRUE(window.requests.empty()) << "window work waits for the main thread";
    ASSERT_EQ(posted.size(), 1u);
    posted[0]();
    EXPECT_EQ(window.requests, (std::vector<std::string>{"exists main", "unminimize main", "show main", "focus main"}));

    window.requests.clear();
    window.present = false;
    // Without a main window the handler still posts its task, which then asks for the window and
    // stops there.
    handler({"/bin/kestrafin"}, "/tmp");
    posted[1]();
    EXPECT_EQ(window.requests, (std::vector<std::string>{"exists main"}));
}

TEST(RelaunchWait, CommOfSelfEndsWithALineFeed) {
    auto own = linux::comm("self");
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(own->ends_with("\n"));
    // Far above the largest process id Linux allows, so no such process can exist.
    EXPECT_EQ(linux::comm("999999999"), std::nullopt);
}

// A parent with the same command name (a fork of this test) that exits after `parent_ms`:
// the grandchild runs the wait and reports how long it took through a pipe.
long relaunch_wait_ms(int parent_ms, Timing timing) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    // Measured from before the forks (the monotonic clock is the same in every process), so
    // a grandchild that a loaded machine starts late still sees the parent's whole life.
    auto start = std::chrono::steady_clock::now();
    // A fork keeps the command name, so the grandchild sees a parent named like itself, which is
    // the condition for waiting at all.
    pid_t middle = fork();
    if (middle == 0) {
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            linux::wait_for_relaunching_parent(timing);
            long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                          .count();
            (void)!write(fds[1], &ms, sizeof ms);
            // _exit skips exit handlers and static destructors, which belong to the original test
            // process and must not run again in its forked copies.
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(parent_ms));
        _exit(0);
    }
    // With this copy open, the read below would never see end of file if the grandchild died
    // without writing.
    close(fds[1]);
    long ms = -1;
    // A short or failed read becomes -1, which fails the lower bounds the tests check.
    if (read(fds[0], &ms, sizeof ms) != static_cast<ssize_t>(sizeof ms)) ms = -1;
    close(fds[0]);
    int status = 0;
    // Reaps the middle process only, as the grandchild is not a child of this one. It blocks until
    // parent_ms is over, so the deadline test lasts about 3 s although its measured time is far
    // shorter.
    waitpid(middle, &status, 0);
    return ms;
}

TEST(RelaunchWait, WaitsForTheParentThenSettles) {
    long ms = relaunch_wait_ms(1000, {});
    // The parent lives 1000 ms and at least 150 ms of settling must follow its exit; the upper
    // bound leaves room for a loaded machine.
    EXPECT_GE(ms, 1150);
    EXPECT_LT(ms, 2500);
}

TEST(RelaunchWait, GivesUpAtTheDeadline) {
    Timing timing;
    timing.relaunch_deadline = 300ms;
    long ms = relaunch_wait_ms(3000, timing);
    // The 300 ms deadline plus the same 150 ms of settling. Staying under 1500 ms shows that the
    // parent's 3000 ms were not waited out.
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 1500);
}

TEST(RelaunchWait, ParentWithAnotherNameIsNotWaitedFor) {
    // This test process's parent is the test runner, whose command name differs.
    auto start = std::chrono::steady_clock::now();
    linux::wait_for_relaunching_parent({});
    // Less than the 150 ms the other tests demand for settling, so that pause must be skipped too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

} // namespace
} // namespace platform::single_instance
