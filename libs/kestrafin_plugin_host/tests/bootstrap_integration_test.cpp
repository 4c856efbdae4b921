// The host script under the real Node.js: written to the data directory, started as a
// plugin process and driven through the channel from initialize to shutdown.
#include "kestrafin_plugin_host/bootstrap.hpp"
#include "kestrafin_plugin_host/process.hpp"

#include "plugin_end.hpp"

#include "core/log.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using namespace plugin_test;
using kestrafin_plugin_host::Answer;
using kestrafin_plugin_host::Channel;
using kestrafin_plugin_host::PluginCallError;
using Code = kestrafin_plugin_host::PluginCallErrorCode;
namespace bootstrap = kestrafin_plugin_host::bootstrap;
namespace process = kestrafin_plugin_host::process;

// Greets the name the gateway keeps in storage, logging as it goes.
constexpr const char* k_plugin = R"(
export async function activate(ctx) {
  ctx.commands.register('greet', async (args, invocation) => {
    const name = await ctx.storage.get('name');
    ctx.log.info('greeting', { name });
    return { hello: name, punctuation: args.punctuation, invocation: invocation.invocationId, identity: invocation.identity };
  });
}
)";

// Unwraps both layers of a Reply: the outer error is the channel's own, the inner one is what the
// plugin answered. It throws because a helper that returns a value cannot use ASSERT, and gtest
// turns the exception into a failure of the running test.
Json result_of(const kestrafin_plugin_host::Reply& reply) {
    if (!reply) throw std::runtime_error("channel: " + reply.error().message);
    if (!*reply) throw std::runtime_error("plugin: " + reply->error().message);
    return **reply;
}

TEST(BootstrapUnderNode, ServesAPluginFromInitializeToShutdown) {
    if (std::string(KF_NODE).empty()) GTEST_SKIP() << "no node on this machine";
    // Capturing starts before the process does, so the greeting logged by the plugin is found at
    // the end.
    core::log::Capture log;
    test_support::TempDir dir;
    auto script = bootstrap::materialize(dir / "data");
    ASSERT_TRUE(script) << script.error().text();
    dir.write("package/main.mjs", k_plugin);

    process::SpawnRequest request;
    request.data_dir = dir / "data" / "plugins" / "acme.greeter";
    request.plugin_id = "acme.greeter";
    request.label = "node";
    request.generation = 3;
    auto spawned = process::spawn_plugin(process::node_command(KF_NODE, *script, dir / "package", "main.mjs"), request);
    ASSERT_TRUE(spawned) << spawned.error().message;

    auto peer = std::make_shared<RecordingPeer>();
    // The invocation of a plugin request is read only at level 2; below that, the check on "inv-9"
    // further down would see an empty string.
    peer->level = 2;
    // Plays the gateway for the two calls the plugin should make. Anything else is answered
    // NotFound, so a stray request shows up as an error and does not wait for a timeout.
    peer->handler = [](std::string method, Json params, std::string) -> asio::awaitable<Answer> {
        if (method == "commands.register") co_return Json::object();
        if (method == "storage.get" && params == Json{{"key", "name"}}) co_return Json("Ada");
        co_return std::unexpected(PluginCallError::make(Code::NotFound, false, "unexpected " + method));
    };
    // The pipes are named from the child's side: the channel reads its stdout and writes its
    // stdin. The process handle stays in `spawned` for the exit check.
    auto started = Channel::start(peer, std::move(spawned->stdout_pipe), std::move(spawned->stdin_pipe));
    auto channel = started.channel;
    auto run = [&](std::string method, Json params, std::optional<Json> meta = std::nullopt) {
        return result_of(core::runtime::block_on(channel->request_meta(std::move(method), std::move(params), std::move(meta), 20s)));
    };

    auto init = run("initialize", {{"protocols", {1, 2}}, {"protocol", 2}, {"plugin", {{"id", "acme.greeter"}, {"version", "1.0.0"}}},
                                   {"runtime", {{"generation", 3}}}, {"realm", "device"}});
    EXPECT_EQ(init["protocol"], 2);
    EXPECT_EQ(init["api"], "1.1.0");
    EXPECT_EQ(init["sdk"], "@kestrafin/plugin-host-node/1.1.0");
    EXPECT_EQ(run("activate", Json::object()), Json::object());

    // Must follow "activate", since that is when the plugin registers "greet". The identity
    // travels in the frame's meta, not in its params, and still has to reach the handler.
    auto greeted = run("command.invoke",
                       {{"command", "greet"}, {"args", {{"punctuation", "!"}}}, {"invocation", {{"invocationId", "inv-9"}}}},
                       Json{{"identity", {{"root", "user"}}}});
    EXPECT_EQ(greeted, (Json{{"hello", "Ada"}, {"punctuation", "!"}, {"invocation", "inv-9"}, {"identity", {{"root", "user"}}}}));
    auto seen = peer->requests_seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "commands.register");
    EXPECT_EQ(seen[1].method, "storage.get");
    // The id went out in the params of "command.invoke" and comes back with the storage call made
    // while serving it.
    EXPECT_EQ(seen[1].invocation, "inv-9");
    // A log line has no answer to wait for, so it is polled.
    EXPECT_TRUE(eventually_holds([&] { return !log.find(R"(greeting {"name":"Ada"})").empty(); }));

    EXPECT_EQ(run("shutdown", Json::object()), Json::object());
    // Nothing here kills the process: it must end by itself after answering, and its closed stdout
    // then reaches the reader as a plain end of file.
    EXPECT_EQ(core::runtime::block_on(spawned->process->exited()), "exit status: 0");
    auto closed = core::runtime::block_on(started.reader.receive());
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, kestrafin_plugin_host::Closed::eof());
}

} // namespace
