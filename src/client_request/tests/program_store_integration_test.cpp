// The program's own stores: the data directory from GW_CLIENT_DATA_DIR and the key from
// the Secret Service on the session bus (the fake one on a private bus), through the
// operations the commands call, the blocking and the asynchronous ones, with their log
// lines naming the plugin and the secret only.
#include "client_request/declared.hpp"
#include "client_request/secrets.hpp"

#include <core/log.hpp>
#include <core/runtime.hpp>
#include <fake_session_bus/session_bus.hpp>
#include <test_support/own_process.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace {

// The program's stores keep the key they first got for the rest of their process, and the
// Secret Service client its session bus connection: the case runs in a process of its
// own, and its keyring's story is one case.
TEST(ProgramStores, KeepSecretsAndKeysUnderTheDataDirectoryWithTheDesktopKeyring) {
    KF_IN_OWN_PROCESS();
    fake_session_bus::PrivateBus bus(fake_session_bus::Activation::none);
    fake_session_bus::Child keyring({KF_FAKE_SECRET_SERVICE}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(keyring.read_line(), "ready");
    test_support::TempDir dir;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::setenv("GW_CLIENT_DATA_DIR", dir.path().c_str(), 1);
    core::log::Capture capture;

    ASSERT_TRUE(secrets::plugin_secret_store_blocking("acme.tool", "api", "value-123"));
    auto stored = capture.find("a plugin stored a secret on this device");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].field("plugin"), "acme.tool");
    EXPECT_EQ(stored[0].field("name"), "api");
    for (const auto& record : capture.records())
        for (const auto& field : record.fields) EXPECT_EQ(field.value.find("value-123"), std::string::npos);

    EXPECT_EQ(secrets::path("acme.tool"), dir.path() / "plugin-secrets" / "acme.tool.json");
    EXPECT_EQ(test_support::TempDir::read(secrets::path("acme.tool")).find("value-123"), std::string::npos);
    EXPECT_EQ(secrets::resolve("acme.tool", "secret:api").value(), "value-123");
    EXPECT_EQ(secrets::values("acme.tool"), std::vector<std::string>{"value-123"});

    auto names = core::runtime::block_on(secrets::plugin_secret_list("acme.tool"));
    EXPECT_EQ(names.value(), std::vector<std::string>{"api"});
    auto bad = core::runtime::block_on(secrets::plugin_secret_list("_bad"));
    EXPECT_EQ(bad.error(), secrets::SecretError::invalid_request("not a plugin id"));
    EXPECT_EQ(core::runtime::block_on(secrets::plugin_secret_delete("acme.tool", "secret:api")).value(), true);
    EXPECT_EQ(core::runtime::block_on(secrets::plugin_secret_delete("acme.tool", "api")).value(), false);
    EXPECT_FALSE(std::filesystem::exists(secrets::path("acme.tool")));
    secrets::forget_plugin("acme.tool");

    auto spec = gw_oauth::ConnectionSpec{"acme.tool", "acme.tool.key", "Acme", {"api.acme.test"},
                                         {gw_oauth::ApiKeySpec{"X-Key", false}}};
    auto saved = declared::put("acme.tool", "acme.tool.key", gw_oauth::TokenRecord::api_key("k-abcdef", spec, 1, 0));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(declared::path("acme.tool"), dir.path() / "plugin-connections" / "acme.tool.json");
    EXPECT_EQ(declared::get("acme.tool", "acme.tool.key")->access_token, "k-abcdef");
    EXPECT_EQ(declared::read_all("acme.tool").size(), 1u);

    // The keyring took the saves and now refuses every lookup: a later run (a protector
    // without the key cached) finds the records there but unavailable, not gone, and
    // what is kept in the clear still answers.
    ASSERT_TRUE(secrets::store("acme.tool", "api", "value-456"));
    for (const char* mode : {"refusing", "locked"}) {
        ASSERT_TRUE(keyring.write_line(std::string("mode ") + mode));
        for (;;) {
            auto line = keyring.read_line(std::chrono::seconds(5));
            ASSERT_TRUE(line) << mode;
            if (line->find(std::string("{\"mode\":\"") + mode + "\"}") != std::string::npos) break;
        }
        at_rest::Protector later(at_rest::secret_service_key_store(), at_rest::Timing{std::chrono::milliseconds(3000)});
        secrets::SecretStore secret_store(dir.path(), later);
        const auto unavailable = secrets::SecretError::unavailable("the desktop keyring is not available");
        EXPECT_EQ(secret_store.resolve("acme.tool", "secret:api").error(), unavailable) << mode;
        EXPECT_EQ(secret_store.resolve("acme.tool", "missing").error().code, "not_found") << mode;
        EXPECT_EQ(secret_store.list("acme.tool").value(), std::vector<std::string>{"api"}) << mode;
        EXPECT_EQ(secret_store.store("acme.tool", "api", "value-789").error(), unavailable) << mode;

        declared::Store connection_store(dir.path(), later);
        auto status = declared::declared_connection_status(connection_store, "acme.tool", spec, 2);
        ASSERT_FALSE(status) << mode << " " << status->dump();
        EXPECT_EQ(status.error().code, "unavailable") << mode;
        EXPECT_EQ(declared::usable(connection_store, spec, 2).error().code, "unavailable") << mode;
        auto other = spec;
        other.id = "acme.tool.other";
        EXPECT_EQ(declared::status(connection_store, other, 2)->dump(), R"({"connected":false})") << mode;
    }
    ASSERT_TRUE(keyring.write_line("mode working"));
    EXPECT_EQ(secrets::resolve("acme.tool", "api").value(), "value-456");
    for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!file.is_regular_file()) continue;
        const std::string text = test_support::TempDir::read(file.path());
        for (const char* secret : {"value-123", "value-456", "value-789", "k-abcdef"})
            EXPECT_EQ(text.find(secret), std::string::npos) << file.path() << " holds " << secret;
    }
}

} // namespace
