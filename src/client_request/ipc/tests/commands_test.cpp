// The synchronous declared-connection commands on the dispatcher's road: arguments read by
// key (a spec with a repeated key refused), replies in their key order, failures as
// {"code", "message"} objects, and the registration of all four.
#include "client_request/commands.hpp"

#include <at_rest/testing/memory_key_store.hpp>
#include <dispatch/testing/fakes.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace kestrafin;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

// Runs the synchronous command bodies without a registry, feeding them JSON text and comparing the
// replies as exact text, so key order counts too. The fixture gives each test its own temporary
// directory and an in-memory key store, and `run` carries a call from its argument text to the
// recorded reply. Commands within one test share state through the files in that directory, as
// each call builds a new `Store`. The last test stands apart from the fixture and checks
// registration only. This spec is spliced into the argument strings as raw text, which lets a test
// alter it before it is parsed.
const std::string k_spec =
    R"({"pluginId":"acme.tool","id":"acme.tool.key","title":"Acme","hosts":["api.acme.test"],"kind":"apiKey","header":"X-Key"})";

class DeclaredCommands : public ::testing::Test {
protected:
    // Declared before `protector`, which is built from it. The test keeps its own share so that it
    // can change the key store's mode later.
    std::shared_ptr<at_rest::testing::MemoryKeyStore> keys = std::make_shared<at_rest::testing::MemoryKeyStore>();
    at_rest::Protector protector{keys};
    test_support::TempDir dir;
    declared::StoreSource source = [this] { return declared::Store(dir.path(), protector); };
    std::shared_ptr<const AppServices> app = std::make_shared<AppServices>();

    Reply run(const std::string& command, const std::string& args, const SyncBody& body) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        Call call = kestrafin::testing::make_call(command, nlohmann::json::parse(args), sink);
        // The raw text goes along because parsing into `json` keeps only one of two equal keys;
        // without it the repeated "title" in a later test could not be noticed.
        call.text = args;
        run_sync_body(app, std::move(call), body);
        auto reply = sink->wait();
        EXPECT_TRUE(reply.has_value());
        // `EXPECT_TRUE` does not stop the test, so something must be returned. This rejection
        // holds a string, so `error_object` gives none for it.
        return reply ? *reply : Reply{Rejection{nlohmann::json("no reply")}};
    }
    // Gives the text only for an object rejection, which tells an operation's failure from an
    // argument failure, whose value is plain text.
    static std::optional<std::string> error_object(const Reply& reply) {
        if (const auto* r = std::get_if<Rejection>(&reply); r && r->value.is_object()) return r->value.dump();
        return std::nullopt;
    }
};

TEST_F(DeclaredCommands, SetStatusAndDisconnectReplyInTheirOwnForms) {
    // The key has a space at each end and is still accepted. It is the first record in an empty
    // directory, hence revision 1, and the status call below reads the same revision without
    // raising it.
    auto set = run("declared_connection_set_key", R"({"plugin":"acme.tool","spec":)" + k_spec + R"(,"key":" k-123456 "})",
                   declared::set_key_command(source));
    EXPECT_EQ(json_body(set), R"({"connected":true,"needsReconnect":false,"revision":1,"scopes":[]})");
    auto status = run("declared_connection_status", R"({"plugin":"acme.tool","spec":)" + k_spec + "}",
                      declared::status_command(source));
    EXPECT_EQ(json_body(status), R"({"connected":true,"needsReconnect":false,"revision":1,"scopes":[]})");
    auto gone = run("declared_connection_disconnect", R"({"plugin":"acme.tool","spec":)" + k_spec + "}",
                    declared::disconnect_command(source));
    EXPECT_EQ(json_body(gone), R"({"removed":true})");
    // Disconnecting twice is not an error: the second call finds no record and answers false.
    auto again = run("declared_connection_disconnect", R"({"plugin":"acme.tool","spec":)" + k_spec + "}",
                     declared::disconnect_command(source));
    EXPECT_EQ(json_body(again), R"({"removed":false})");
}

TEST_F(DeclaredCommands, FailuresAreCodeAndMessageObjects) {
    // The caller is "acme.other" while the spec belongs to "acme.tool", so the ownership check
    // refuses it.
    auto denied = run("declared_connection_status", R"({"plugin":"acme.other","spec":)" + k_spec + "}",
                      declared::status_command(source));
    EXPECT_EQ(error_object(denied), R"({"code":"denied","message":"the connection isn't this plugin's"})");
    auto short_key = run("declared_connection_set_key", R"({"plugin":"acme.tool","spec":)" + k_spec + R"(,"key":"abc"})",
                         declared::set_key_command(source));
    EXPECT_EQ(error_object(short_key), R"({"code":"invalid_request","message":"that doesn't look like an API key"})");
    // The keyring goes away only for the last call. "abcdefgh" passes the key check that "abc"
    // failed, so this call gets as far as sealing the record, and the failure is the keyring's.
    keys->set_mode(at_rest::testing::MemoryKeyStore::Mode::absent);
    auto no_keyring = run("declared_connection_set_key",
                          R"({"plugin":"acme.tool","spec":)" + k_spec + R"(,"key":"abcdefgh"})",
                          declared::set_key_command(source));
    EXPECT_EQ(error_object(no_keyring), R"({"code":"unavailable","message":"the desktop keyring is not available"})");
}

TEST_F(DeclaredCommands, ASlowKeyringHoldsTheCommandOnlyForItsWait) {
    auto slow = std::make_shared<at_rest::testing::MemoryKeyStore>();
    slow->delay = std::chrono::milliseconds(1500);
    // The key store takes 1500 ms to answer but the protector waits only 100 ms, so the first
    // command has to give up before the key arrives.
    auto waiting = std::make_shared<at_rest::Protector>(slow, at_rest::Timing{std::chrono::milliseconds(100)});
    // `Store` holds only a reference to the protector, so the closure's shared pointer is what
    // keeps it alive for the stores it makes.
    declared::StoreSource slow_source = [this, waiting] { return declared::Store(dir.path(), *waiting); };
    const auto start = std::chrono::steady_clock::now();
    auto set = run("declared_connection_set_key", R"({"plugin":"acme.tool","spec":)" + k_spec + R"(,"key":"abcdefgh"})",
                   declared::set_key_command(slow_source));
    // The limit lies between the 100 ms wait and the 1500 ms delay: staying under it shows that
    // the command did not sit out the whole fetch, with room left for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(error_object(set), R"({"code":"unavailable","message":"the desktop keyring is not available"})");
    // The failed save must leave nothing behind, not even the directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "plugin-connections"));
    // The fetch goes on; once it has cached the key the command saves at once.
    for (int i = 0; i < 150 && !waiting->cached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above polls for up to 150 × 20 ms = 3 s, twice the key store's delay. The test
    // stops here if the key never came, since the save below relies on it.
    ASSERT_TRUE(waiting->cached());
    auto again = run("declared_connection_set_key",
                     R"({"plugin":"acme.tool","spec":)" + k_spec + R"(,"key":"abcdefgh"})",
                     declared::set_key_command(slow_source));
    // Still revision 1, so the attempt that failed did not use up a number.
    EXPECT_EQ(json_body(again), R"({"connected":true,"needsReconnect":false,"revision":1,"scopes":[]})");
}

TEST_F(DeclaredCommands, ArgumentFailuresAreTheDispatchersTexts) {
    auto missing = run("declared_connection_status", R"({"plugin":"acme.tool"})", declared::status_command(source));
    EXPECT_EQ(rejection_text(missing), "invalid args `spec` for command `declared_connection_status`: command "
                                       "declared_connection_status missing required key spec");
    std::string twice = k_spec;
    // Position 1 is just after the opening brace, so the spec now starts with a second "title"
    // ahead of its own.
    twice.insert(1, R"("title":"Other",)");
    auto repeated = run("declared_connection_status", R"({"plugin":"acme.tool","spec":)" + twice + "}",
                        declared::status_command(source));
    ASSERT_TRUE(rejection_text(repeated));
    EXPECT_NE(rejection_text(repeated)->find("duplicate field `title`"), std::string::npos) << *rejection_text(repeated);
    // This spec also has a foreign plugin id and no hosts, which `checked` would refuse, but
    // reading the argument fails on "basic" first and the operation is never reached.
    auto bad_kind = run("declared_connection_status",
                        R"({"plugin":"acme.tool","spec":{"pluginId":"p","id":"i","title":"t","hosts":[],"kind":"basic"}})",
                        declared::status_command(source));
    EXPECT_EQ(rejection_text(bad_kind), "invalid args `spec` for command `declared_connection_status`: unknown variant "
                                        "`basic`, expected `oauth2` or `apiKey`");
}

TEST_F(DeclaredCommands, PollAnswersFromTheFlowTable) {
    // A local, empty table keeps the test apart from the process-wide one. An unknown state is an
    // ordinary reply whose "state" is "failed", not a rejection.
    declared::Flows flows;
    auto unknown = run("declared_connection_poll", R"({"state":"x"})", declared::poll_command(flows));
    EXPECT_EQ(json_body(unknown), R"({"error":"that sign-in is unknown or expired","state":"failed"})");
}

TEST(DeclaredCommandsRegistry, RegistersTheFourSynchronousCommands) {
    CommandRegistry registry;
    // Uses the real registration, which only hands over the program's store and services
    // functions, so no store is opened here. The asynchronous commands are registered too but not
    // looked up below.
    ASSERT_TRUE(declared::register_commands(registry));
    for (CommandId id : {CommandId::declared_connection_poll, CommandId::declared_connection_status,
                         CommandId::declared_connection_set_key, CommandId::declared_connection_disconnect})
        EXPECT_NE(registry.sync_body(id), nullptr);
}

} // namespace
