// The key in a Secret Service on a private session bus: the fake one switched between
// working, locked, refusing and absent, and the real gnome-keyring daemon.
#include "at_rest/protector.hpp"

#include <fake_session_bus/session_bus.hpp>
#include <test_support/own_process.hpp>
#include <test_support/temp_dir.hpp>

#include <asio/post.hpp>
#include <core/runtime.hpp>
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

using at_rest::KeyState;
using at_rest::Need;
using at_rest::Protector;
using fake_session_bus::Child;
using fake_session_bus::PrivateBus;

// Waits until someone owns the name on the bus.
bool wait_for_owner(const std::string& address, const char* name) {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
    if (!c || !dbus_bus_register(c, &err)) return false;
    bool owned = false;
    for (int i = 0; i < 250 && !owned; ++i) {
        owned = dbus_bus_name_has_owner(c, name, nullptr);
        if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return owned;
}

// Reads the fake's lines until one holds `text`.
bool saw(Child& fake, const std::string& text) {
    for (;;) {
        auto line = fake.read_line(std::chrono::seconds(5));
        if (!line) return false;
        if (line->find(text) != std::string::npos) return true;
    }
}

// The Secret Service client keeps the session bus connection (and the service on it) it
// first made for the rest of its process: each case runs in a process of its own, on a bus
// of its own, and the fake's whole story is one case.
TEST(SecretServiceKeyStore, MakesFindsAndNeverReplacesTheKeyInTheFake) {
    KF_IN_OWN_PROCESS();
    PrivateBus bus(fake_session_bus::Activation::none);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    Child fake({KF_FAKE_SECRET_SERVICE}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(fake.read_line(), "ready");

    auto store = at_rest::secret_service_key_store();
    auto none = store->lookup();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    Protector first(store);
    auto made = first.key(Need::create);
    ASSERT_EQ(made.state, KeyState::ready);
    EXPECT_TRUE(saw(fake, "\"CreateItem\""));
    Protector second(at_rest::secret_service_key_store());
    auto found = second.key(Need::existing);
    ASSERT_EQ(found.state, KeyState::ready);
    EXPECT_EQ(found.key, made.key);

    // Locked: the item is there but cannot be read, so no new key may be made.
    ASSERT_TRUE(fake.write_line("mode locked"));
    ASSERT_TRUE(saw(fake, "{\"mode\":\"locked\"}"));
    auto locked = store->lookup();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "the stored-values key is locked");
    Protector third(store);
    EXPECT_EQ(third.key(Need::create).state, KeyState::unavailable);

    ASSERT_TRUE(fake.write_line("mode refusing"));
    ASSERT_TRUE(saw(fake, "{\"mode\":\"refusing\"}"));
    EXPECT_FALSE(store->lookup());
    EXPECT_FALSE(store->store("text"));

    ASSERT_TRUE(fake.write_line("mode absent"));
    ASSERT_TRUE(saw(fake, "{\"mode\":\"absent\"}"));
    EXPECT_FALSE(store->lookup());
    Protector fourth(store);
    EXPECT_EQ(fourth.key(Need::create).state, KeyState::unavailable);

    ASSERT_TRUE(fake.write_line("mode working"));
    ASSERT_TRUE(saw(fake, "{\"mode\":\"working\"}"));
    auto again = store->lookup();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
}

// Every call into the Secret Service ends within the wait for the key (5 s): with a
// keyring whose item is locked behind an unlock prompt nobody sees (the prompt is
// dismissed when the time is up), and with one that answers nothing at all. Asked on the
// blocking pool, as the stores ask, the protector then has no key.
void calls_end_within_the_wait(const std::string& mode) {
    PrivateBus bus(fake_session_bus::Activation::none);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    Child fake({KF_FAKE_SECRET_SERVICE}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(fake.read_line(), "ready");
    auto store = at_rest::secret_service_key_store();
    ASSERT_TRUE(store->store("a key text"));
    ASSERT_TRUE(fake.write_line("mode " + mode));
    ASSERT_TRUE(saw(fake, nlohmann::json{{"mode", mode}}.dump()));

    using std::chrono::steady_clock;
    auto within_the_wait = [](steady_clock::time_point began) {
        auto waited = steady_clock::now() - began;
        EXPECT_GE(waited, std::chrono::milliseconds(4500));
        EXPECT_LE(waited, std::chrono::seconds(8));
    };
    auto began = steady_clock::now();
    auto found = store->lookup();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "the desktop keyring didn't answer in time");
    within_the_wait(began);
    if (mode == "prompting") EXPECT_TRUE(saw(fake, "\"Dismiss\""));

    began = steady_clock::now();
    auto saved = store->store("another key text");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "the desktop keyring didn't answer in time");
    within_the_wait(began);

    Protector protector(store);
    began = steady_clock::now();
    std::packaged_task<at_rest::KeyResult()> ask([&] { return protector.key(Need::create); });
    auto asked = ask.get_future();
    asio::post(core::runtime::blocking_pool(), [&] { ask(); });
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(asked.get().state, KeyState::unavailable);
    within_the_wait(began);
}

TEST(SecretServiceKeyStore, CallsEndWithinTheWaitBehindAnUnseenUnlockPrompt) {
    KF_IN_OWN_PROCESS();
    calls_end_within_the_wait("prompting");
}

TEST(SecretServiceKeyStore, CallsEndWithinTheWaitWhenTheKeyringNeverAnswers) {
    KF_IN_OWN_PROCESS();
    calls_end_within_the_wait("silent");
}

TEST(SecretServiceKeyStore, KeepsTheKeyInTheRealKeyringDaemon) {
    KF_IN_OWN_PROCESS();
    if (std::system("command -v gnome-keyring-daemon > /dev/null") != 0)
        GTEST_FAIL() << "gnome-keyring-daemon is missing (scripts/setup installs gnome-keyring)";
    test_support::TempDir home;
    std::filesystem::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    PrivateBus bus(fake_session_bus::Activation::none);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    Child daemon({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"},
                 {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                  {"HOME", home.path().string()},
                  {"XDG_DATA_HOME", (home / "data").string()},
                  {"XDG_RUNTIME_DIR", (home / "run").string()}});
    // The password of the login keyring it makes, as a desktop login hands it over.
    ASSERT_TRUE(daemon.write_line("kestrafin-test"));
    daemon.close_stdin();
    ASSERT_TRUE(wait_for_owner(bus.address(), "org.freedesktop.secrets"));

    Protector first(at_rest::secret_service_key_store());
    auto made = first.key(Need::create);
    ASSERT_EQ(made.state, KeyState::ready);
    Protector second(at_rest::secret_service_key_store());
    auto found = second.key(Need::existing);
    ASSERT_EQ(found.state, KeyState::ready);
    EXPECT_EQ(found.key, made.key);
}

} // namespace
