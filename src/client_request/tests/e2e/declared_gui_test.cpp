// The declared-connection commands through the real program and page, with the fake
// Secret Service on the program's session bus: set a key, read the status, disconnect
// twice, poll an unknown sign-in, and find the key still there after a restart; a browser
// sign-in begun, pending, refused for a wrong state and failed by the provider's error
// (the test as the browser on the loopback port); request refusals; and the plugin secret
// commands, whose replies never hold a value.
#include "e2e/program.hpp"

#include <fake_session_bus/session_bus.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace {

using nlohmann::json;

// The API-key connection that the restart test passes with each command that takes a spec. The
// nested braces become a JSON object because each inner list is a pair led by a string, while the
// one-string list after "hosts" becomes an array.
const json k_spec = {{"pluginId", "acme.tool"}, {"id", "acme.tool.key"}, {"title", "Acme"},
                     {"hosts", {"api.acme.test"}}, {"kind", "apiKey"}, {"header", "X-Api-Key"}};

// Two program runs share one root and one keyring process. The bus and the keyring are declared
// first, so they are destroyed last and outlive both runs.
TEST(DeclaredConnectionsGui, KeySurvivesARestartAndDisconnectRemovesItOnce) {
    fake_session_bus::PrivateBus bus(fake_session_bus::Activation::none);
    fake_session_bus::Child keyring({KF_FAKE_SECRET_SERVICE}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    // Waits for the fake service's own line, so the program can't start before its keyring is up.
    ASSERT_EQ(keyring.read_line(), "ready");

    // The program's root, kept for the second start.
    test_support::TempDir dir;
    const std::filesystem::path root = dir.path();
    e2e::Options options;
    options.root = root;
    options.probe = true;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    {
        // This handle lives only inside the block, so it is gone before the file is read and
        // before the second start on the same root.
        auto program = e2e::Program::start(options);
        ASSERT_TRUE(program) << program.error();
        // The key goes in with two spaces on each side. The later searches look for the bare text,
        // so they would find it with or without the padding.
        auto set = program->call("declared_connection_set_key",
                                 {{"plugin", "acme.tool"}, {"spec", k_spec}, {"key", "  acme-secret-key  "}});
        ASSERT_TRUE(set) << set.error();
        ASSERT_TRUE(set->ok) << set->error << "\n" << program->output();
        EXPECT_EQ(set->value, json::parse(R"({"connected":true,"needsReconnect":false,"revision":1,"scopes":[]})"));

        // The spec still names acme.tool as its owner, so only the calling plugin differs. The
        // first check is that a reply came at all, the next that the command refused.
        auto denied = program->call("declared_connection_status", {{"plugin", "other.tool"}, {"spec", k_spec}});
        ASSERT_TRUE(denied);
        EXPECT_FALSE(denied->ok);
        EXPECT_EQ(denied->error, json::parse(R"({"code":"denied","message":"the connection isn't this plugin's"})"));

        // An unknown state is no command failure: the reply is ok and its value carries the failed
        // state, unlike the denied call above.
        auto poll = program->call("declared_connection_poll", {{"state", "no-such-flow"}});
        ASSERT_TRUE(poll && poll->ok);
        EXPECT_EQ(poll->value, json::parse(R"({"error":"that sign-in is unknown or expired","state":"failed"})"));
        EXPECT_EQ(program->output().find("acme-secret-key"), std::string::npos);
    }
    // The file holds no value in the clear.
    bool found_file = false;
    // Searches by file name, so the test doesn't depend on the directory layout under the root.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.path().filename() != "acme.tool.json") continue;
        found_file = true;
        std::ifstream in(entry.path());
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("acme-secret-key"), std::string::npos);
    }
    // Without this, a run that wrote no such file would skip the loop body and pass.
    EXPECT_TRUE(found_file);

    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    auto status = program->call("declared_connection_status", {{"plugin", "acme.tool"}, {"spec", k_spec}});
    ASSERT_TRUE(status && status->ok) << (status ? status->error.dump() : status.error());
    // The revision is still 1, so neither the restart nor the status call counts as a new save.
    EXPECT_EQ(status->value, json::parse(R"({"connected":true,"needsReconnect":false,"revision":1,"scopes":[]})"));
    auto first = program->call("declared_connection_disconnect", {{"plugin", "acme.tool"}, {"spec", k_spec}});
    ASSERT_TRUE(first && first->ok);
    EXPECT_EQ(first->value, json::parse(R"({"removed":true})"));
    // Disconnecting again succeeds and reports that nothing was removed, so a caller may repeat
    // it.
    auto second = program->call("declared_connection_disconnect", {{"plugin", "acme.tool"}, {"spec", k_spec}});
    ASSERT_TRUE(second && second->ok);
    EXPECT_EQ(second->value, json::parse(R"({"removed":false})"));
    auto after = program->call("declared_connection_status", {{"plugin", "acme.tool"}, {"spec", k_spec}});
    ASSERT_TRUE(after && after->ok);
    EXPECT_EQ(after->value, json::parse(R"({"connected":false})"));
}

// One request to 127.0.0.1:<port> as a browser sends it; the whole answer.
std::string browser_visit(int port, const std::string& target) {
    // A failed socket or connect gives an empty string, the same as a peer that closes without
    // answering. The sign-in test relies on this to see that the port is closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::write(fd, request.data(), request.size());
        char buffer[4096];
        // Reads until the peer closes or an error occurs, since the answer's length isn't parsed.
        // The listener must therefore close the connection after answering, or this loop keeps
        // waiting. A 5000-byte answer takes at least two reads.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

TEST(DeclaredSignInGui, BeginIsPendingRefusesAWrongStateAndRecordsTheProvidersError) {
    fake_session_bus::PrivateBus bus(fake_session_bus::Activation::none);
    fake_session_bus::Child keyring({KF_FAKE_SECRET_SERVICE}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(keyring.read_line(), "ready");
    test_support::TempDir dir;
    e2e::Options options;
    options.root = dir.path();
    options.probe = true;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    // Folds each outcome into one JSON value to compare: the plain value on success, {"failed":
    // error} on a refusal, "no reply" when the call itself failed. It uses EXPECT because gtest's
    // ASSERT can't be used in a function that returns a value.
    auto call = [&](const char* command, json args) {
        auto reply = program->call(command, std::move(args));
        EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
        return reply ? (reply->ok ? reply->value : json{{"failed", reply->error}}) : json("no reply");
    };
    // The scopes are spelled json::array() because an empty brace pair would not give an empty
    // array.
    const json spec = {{"pluginId", "acme.tool"}, {"id", "acme.tool.oauth"}, {"title", "Acme"},
                       {"hosts", {"api.acme.test"}}, {"kind", "oauth2"}, {"authorizeUrl", "https://id.acme.test/authorize"},
                       {"tokenUrl", "https://id.acme.test/token"}, {"clientId", "cid"}, {"scopes", json::array()},
                       {"pkce", true}, {"exchange", "direct"}};

    const json begun = call("declared_connection_begin", {{"plugin", "acme.tool"}, {"spec", spec}});
    ASSERT_TRUE(begun.contains("state")) << begun.dump() << "\n" << program->output();
    const std::string state = begun["state"];
    const std::string url = begun["authorizeUrl"];
    EXPECT_NE(url.find("&state=" + state + "&"), std::string::npos);
    const std::size_t at = url.find("127.0.0.1%3A") + 12;
    const int port = std::stoi(url.substr(at, url.find("%2Fcb", at) - at));
    EXPECT_EQ(call("declared_connection_poll", {{"state", state}}), json::parse(R"({"state":"pending"})"));

    // A wrong state is refused and the listener goes on; the provider's error fails it.
    EXPECT_NE(browser_visit(port, "/cb?code=c&state=wrong").find("This sign-in link is unknown or already used."),
              std::string::npos);
    // Still pending: the visit with the wrong state must not end the real sign-in, or anyone
    // reaching the port could cancel it.
    EXPECT_EQ(call("declared_connection_poll", {{"state", state}}), json::parse(R"({"state":"pending"})"));
    const std::string page = browser_visit(port, "/cb?error=access_denied&state=" + state);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request\r\n")) << page;
    EXPECT_NE(page.find("Sign-in failed: the provider refused: access_denied"), std::string::npos);
    // The failed flow stays known to poll with its own reason, rather than turning into the
    // unknown or expired answer.
    EXPECT_EQ(call("declared_connection_poll", {{"state", state}}),
              json::parse(R"({"error":"the provider refused: access_denied","state":"failed"})"));
    EXPECT_EQ(browser_visit(port, "/cb?code=c&state=" + state), "");  // the port is closed

    // Refusals of begin and of requests.
    json key_spec = spec;
    // Only the kind and header change and the OAuth fields stay, so the refusal comes from the
    // kind.
    key_spec["kind"] = "apiKey";
    key_spec["header"] = "X-Key";
    EXPECT_EQ(call("declared_connection_begin", {{"plugin", "acme.tool"}, {"spec", key_spec}}),
              json::parse(R"({"failed":{"code":"invalid_connection","message":"this connection takes an API key"}})"));
    const json get = {{"connection", "acme.tool.oauth"}, {"method", "GET"}, {"path", "/items"}};
    // The three requests each correct one thing: first the wrong plugin, then the right plugin
    // with another connection id, then both right. Only the last gets as far as not_connected,
    // which also shows that the failed sign-in left no connection.
    EXPECT_EQ(call("declared_connection_request", {{"plugin", "other.tool"}, {"spec", spec}, {"request", get}}),
              json::parse(R"({"failed":{"code":"denied","message":"the connection isn't this plugin's"}})"));
    json other = get;
    other["connection"] = "acme.tool.other";
    EXPECT_EQ(call("declared_connection_request", {{"plugin", "acme.tool"}, {"spec", spec}, {"request", other}}),
              json::parse(R"({"failed":{"code":"unknown_connection","message":"the request names another connection"}})"));
    EXPECT_EQ(call("declared_connection_request", {{"plugin", "acme.tool"}, {"spec", spec}, {"request", get}}),
              json::parse(R"({"failed":{"code":"not_connected","message":"Acme is not connected on this device"}})"));
}

TEST(PluginSecretsGui, StoreListDeleteAndForgetWithNamesOnly) {
    fake_session_bus::PrivateBus bus(fake_session_bus::Activation::none);
    fake_session_bus::Child keyring({KF_FAKE_SECRET_SERVICE}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(keyring.read_line(), "ready");
    test_support::TempDir dir;
    e2e::Options options;
    options.root = dir.path();
    options.probe = true;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

    auto call = [&](const char* command, json args) {
        auto reply = program->call(command, std::move(args));
        EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
        return reply ? (reply->ok ? reply->value : json{{"failed", reply->error}}) : json("no reply");
    };
    // A null reply means success with nothing to return; comparing with nullptr tests for JSON
    // null.
    EXPECT_EQ(call("plugin_secret_store", {{"plugin", "acme.tool"}, {"name", "token"}, {"value", "tok-sekrit-123"}}), nullptr);
    EXPECT_EQ(call("plugin_secret_store", {{"plugin", "acme.tool"}, {"name", "Api"}, {"value", "api-sekrit-456"}}), nullptr);
    // The list comes back ordered by name, not by time of storing: token was stored first, yet Api
    // leads.
    EXPECT_EQ(call("plugin_secret_list", {{"plugin", "acme.tool"}}), json::parse(R"(["Api","token"])"));
    EXPECT_EQ(call("plugin_secret_store", {{"plugin", "acme.tool"}, {"name", "bad name"}, {"value", "v"}}),
              json::parse(R"({"failed":{"code":"invalid_request","message":"a secret name is 1–64 of A–Z a–z 0–9 . _ -"}})"));
    // The "secret:" prefix names the same secret as the bare name, so the next delete, of plain
    // token, finds nothing left.
    EXPECT_EQ(call("plugin_secret_delete", {{"plugin", "acme.tool"}, {"name", "secret:token"}}), true);
    EXPECT_EQ(call("plugin_secret_delete", {{"plugin", "acme.tool"}, {"name", "token"}}), false);
    EXPECT_EQ(call("plugin_secret_list", {{"plugin", "_bad"}}),
              json::parse(R"({"failed":{"code":"invalid_request","message":"not a plugin id"}})"));
    // Api is still stored here, so the empty list below shows that forget removed it. Forgetting a
    // malformed plugin id answers null too, where list refuses the same id.
    EXPECT_EQ(call("plugin_secret_forget", {{"plugin", "acme.tool"}}), nullptr);
    EXPECT_EQ(call("plugin_secret_forget", {{"plugin", "_bad"}}), nullptr);
    EXPECT_EQ(call("plugin_secret_list", {{"plugin", "acme.tool"}}), json::array());
    // Both stored values contain "sekrit", so one search covers them. It runs last to take in the
    // output of all the calls above.
    EXPECT_EQ(program->output().find("sekrit"), std::string::npos);
}

} // namespace
