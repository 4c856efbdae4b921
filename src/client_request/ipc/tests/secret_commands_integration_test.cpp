// The plugin secret commands on the dispatcher's asynchronous road over the program's store
// (a temporary GW_CLIENT_DATA_DIR, the fake keyring on a private bus): replies and error
// objects, the limits at their edges, delete's "secret:" prefix, forget's null whatever
// happens, and a missing argument that touches nothing.
#include "client_request/secret_commands.hpp"
#include "client_request/secrets.hpp"

#include <dispatch/testing/fakes.hpp>
#include <fake_session_bus/session_bus.hpp>
#include <test_support/own_process.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using kestrafin::AppServices;
using kestrafin::AsyncBody;
using kestrafin::Call;
using kestrafin::Rejection;
using kestrafin::Reply;
using kestrafin::run_async_body;
using kestrafin::testing::json_body;

Reply run(const std::string& command, const nlohmann::json& args, const AsyncBody& body) {
    auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
    Call call = kestrafin::testing::make_call(command, args, sink);
    call.text = args.dump();
    run_async_body(std::make_shared<AppServices>(), std::move(call), body);
    auto reply = sink->wait();
    EXPECT_TRUE(reply.has_value()) << command;
    return reply ? *reply : Reply{Rejection{nlohmann::json("no reply")}};
}

// The {"code","message"} object of a failed store operation, as the page receives it.
std::string error_object(const Reply& reply) {
    if (const auto* r = std::get_if<Rejection>(&reply); r && r->value.is_object()) return r->value.dump();
    return "(not an error object)";
}

std::string store(const std::string& plugin, const std::string& name, const std::string& value) {
    auto reply = run("plugin_secret_store", {{"plugin", plugin}, {"name", name}, {"value", value}}, secrets::store_command);
    if (auto body = json_body(reply)) return *body;
    return error_object(reply);
}

std::string list(const std::string& plugin) {
    auto reply = run("plugin_secret_list", {{"plugin", plugin}}, secrets::list_command);
    if (auto body = json_body(reply)) return *body;
    return error_object(reply);
}

std::string remove(const std::string& plugin, const std::string& name) {
    auto reply = run("plugin_secret_delete", {{"plugin", plugin}, {"name", name}}, secrets::delete_command);
    if (auto body = json_body(reply)) return *body;
    return error_object(reply);
}

std::string forget(const std::string& plugin) {
    return json_body(run("plugin_secret_forget", {{"plugin", plugin}}, secrets::forget_command)).value_or("(no body)");
}

const std::string k_bad_plugin = R"({"code":"invalid_request","message":"not a plugin id"})";

// The program's stores keep the key they first got for the rest of their process, and the
// Secret Service client its session bus connection: each case runs in a process of its own
// with a keyring of its own, and one keyring's story is one case.
TEST(PluginSecretCommands, ManageAPluginsSecretsWithoutEverReplyingWithAValue) {
    KF_IN_OWN_PROCESS();
    fake_session_bus::PrivateBus bus(fake_session_bus::Activation::none);
    fake_session_bus::Child keyring({KF_FAKE_SECRET_SERVICE}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(keyring.read_line(), "ready");
    test_support::TempDir dir;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::setenv("GW_CLIENT_DATA_DIR", dir.path().c_str(), 1);

    // A plugin that never stored anything has no names, and listing creates nothing.
    EXPECT_EQ(list("acme.tool"), "[]");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "plugin-secrets" / "acme.tool.json"));

    // Names in byte order; a replaced value keeps one entry.
    for (const char* name : {"a_b", "B", "a.b", "a"}) EXPECT_EQ(store("acme.tool", name, "value-123456"), "null");
    EXPECT_EQ(store("acme.tool", "a", "another-value"), "null");
    EXPECT_EQ(list("acme.tool"), R"(["B","a","a.b","a_b"])");
    EXPECT_EQ(secrets::resolve("acme.tool", "a").value(), "another-value");

    // The refusals, in the store's order of checks, leave the stored secrets alone.
    const std::string bad_name = R"({"code":"invalid_request","message":"a secret name is 1–64 of A–Z a–z 0–9 . _ -"})";
    const std::string bad_value = R"({"code":"invalid_request","message":"a secret value is 1..=16384 bytes, no NUL"})";
    struct Refusal {
        std::string plugin, name, value, expected;
    } refusals[] = {
        {".acme", "n", "v", k_bad_plugin},
        {"acme_tool", "n", "v", k_bad_plugin},
        {"acme/tool", "n", "v", k_bad_plugin},
        {"", "n", "v", k_bad_plugin},
        {"acme.tool", "", "v", bad_name},
        {"acme.tool", std::string(65, 'n'), "v", bad_name},
        {"acme.tool", "with space", "v", bad_name},
        {"acme.tool", "n", "", bad_value},
        {"acme.tool", "n", std::string(16385, 'v'), bad_value},
        {"acme.tool", "n", std::string("nul\0byte", 8), bad_value},
    };
    for (const auto& r : refusals) EXPECT_EQ(store(r.plugin, r.name, r.value), r.expected) << r.plugin << " " << r.name;
    EXPECT_EQ(list("acme.tool"), R"(["B","a","a.b","a_b"])");
    EXPECT_EQ(store("acme.tool", std::string(64, 'n'), std::string(16384, 'v')), "null");
    EXPECT_EQ(list(".acme"), k_bad_plugin);
    EXPECT_EQ(remove("acme_tool", "a"), k_bad_plugin);

    // 64 secrets at most: a new name is refused, replacing one still works.
    for (int i = 0; i < 59; ++i) ASSERT_EQ(store("acme.tool", "k" + std::to_string(i), "value-123456"), "null") << i;
    EXPECT_EQ(store("acme.tool", "one-more", "value-123456"),
              R"({"code":"too_many","message":"at most 64 secrets per plugin; delete one first"})");
    EXPECT_EQ(store("acme.tool", "k0", "replaced-value"), "null");

    // Delete: "secret:" in front names the stored secret; a second delete finds nothing.
    EXPECT_EQ(remove("acme.tool", "secret:a"), "true");
    EXPECT_EQ(remove("acme.tool", "a"), "false");
    EXPECT_EQ(remove("acme.tool", "never-stored"), "false");

    // A missing argument is the reader's refusal and stores nothing.
    auto missing = run("plugin_secret_store", {{"plugin", "acme.tool"}, {"name", "late"}}, secrets::store_command);
    EXPECT_TRUE(kestrafin::testing::rejection_text(missing).has_value());
    EXPECT_FALSE(secrets::resolve("acme.tool", "late").has_value());

    // Forget: null for a good id, a bad one and a plugin without secrets; then nothing is left.
    EXPECT_EQ(forget("acme.tool"), "null");
    EXPECT_EQ(forget("_bad"), "null");
    EXPECT_EQ(forget("other.tool"), "null");
    EXPECT_EQ(list("acme.tool"), "[]");

}

// A keyring that never answers, and one whose collection is locked behind an unlock
// prompt nobody sees: storing answers "unavailable" once the wait for the key (5 s) runs
// out, not when the desktop gives up.
TEST(PluginSecretCommands, StoreAnswersUnavailableWhenTheKeyringDoesNotAnswerInTime) {
    KF_IN_OWN_PROCESS();
    fake_session_bus::PrivateBus bus(fake_session_bus::Activation::none);
    fake_session_bus::Child keyring({KF_FAKE_SECRET_SERVICE},
                                    {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"FAKE_SECRET_SERVICE_MODE", "prompting"}});
    ASSERT_EQ(keyring.read_line(), "ready");
    test_support::TempDir dir;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::setenv("GW_CLIENT_DATA_DIR", dir.path().c_str(), 1);
    for (const char* mode : {"prompting", "silent"}) {
        SCOPED_TRACE(mode);
        if (std::string(mode) != "prompting") ASSERT_TRUE(keyring.write_line(std::string("mode ") + mode));
        const auto began = std::chrono::steady_clock::now();
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        const nlohmann::json args{{"plugin", "acme.tool"}, {"name", "api"}, {"value", "value-123"}};
        Call call = kestrafin::testing::make_call("plugin_secret_store", args, sink);
        call.text = args.dump();
        run_async_body(std::make_shared<AppServices>(), std::move(call), secrets::store_command);
        auto reply = sink->wait(std::chrono::seconds(20));
        ASSERT_TRUE(reply.has_value());
        const auto waited = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(error_object(*reply), R"({"code":"unavailable","message":"the desktop keyring is not available"})");
        EXPECT_GE(waited, std::chrono::milliseconds(4500));
        EXPECT_LE(waited, std::chrono::seconds(9));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "plugin-secrets" / "acme.tool.json"));
    }
}

} // namespace
