// The page's device commands in the real program under Xvfb, called through the end-to-end
// driver: a package installed with the fake device plugin as its native executable is
// listed untrusted, trusted with its digest, run for the user here (and answered from its
// receipt the second time), refused once turned off; an unknown attachment is gone.
#include "e2e/program.hpp"

#include <gw_plugins/archive.hpp>
#include <plugin_assets/store.hpp>

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Starts the real program on a prepared data directory and calls its device commands the way the
// page does. The helpers install a package and leave a script for the fake plugin before the
// program starts, and afterwards count the calls that reached the plugin in its frames file. The
// test then follows one plugin from untrusted to trusted, run, repeated and turned off; each step
// relies on the state left by the one before.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts the calls that reached the plugin process, one JSON object per line. Frames without a
// method count as zero, and so does a missing file; a line that isn't JSON throws.
std::size_t invoke_frames(const fs::path& frames) {
    std::size_t n = 0;
    std::ifstream in(frames);
    for (std::string line; std::getline(in, line);) n += Json::parse(line).value("method", "") == "command.invoke";
    return n;
}

// Installs "acme.tools" with the fake device plugin into the program's package store and
// leaves the fake's script in its working directory.
void install_fake_plugin(const fs::path& client_dir) {
    // Closed to callers on other machines, which doesn't stop the user here from running it.
    Json commands = Json::array({{{"id", "acme.tools.run"}, {"title", "Run"}, {"handler", "device"}, {"remoteCallable", false}}});
    Json section{{"schemaVersion", 2},
                 {"id", "acme.tools"},
                 {"engines", {{"api", "^1.0.0"}}},
                 {"platforms", {{"client", {"desktop"}}, {"device", {"linux-x64"}}}},
                 {"entrypoints", {{"client", "dist/client.js"}, {"device", {{"native", {{"linux-x64", "bin/dev"}}}}}}},
                 {"contributes", {{"commands", commands}}}};
    // These paths must match the entrypoints named in the section above: bin/dev is the native
    // executable and dist/client.js the client part.
    pack::PackageFiles files{{"dist/client.js", "export {}"}, {"bin/dev", file_bytes(KF_FAKE_DEVICE_PLUGIN)}};
    files["package.json"] = Json{{"name", "acme-tools"}, {"version", "1.0.0"}, {"kestrafin", section}}.dump();
    auto zip = archive::pack(files);
    // ASSERT_TRUE returns from the function it stands in without a value, so this helper has to
    // return void.
    ASSERT_TRUE(zip) << zip.error().message;
    auto installed = plugin_assets::store::install_client_package(client_dir / "plugins", *zip, false);
    ASSERT_TRUE(installed) << installed.error();
    const fs::path work = client_dir / "device-host" / "plugin-data" / "acme.tools";
    // An ofstream doesn't create directories, so the working directory has to exist before the
    // script is written.
    fs::create_directories(work);
    std::ofstream(work / "fake-device-plugin.json") << Json{{"register", {"acme.tools.run"}}}.dump();
}

TEST(DeviceCommandsGui, ThePageTrustsRunsAndTurnsOffAPlugin) {
    // The process id keeps test runs at the same time apart; the removal clears what an earlier
    // run with the same id left.
    const fs::path root = fs::temp_directory_path() / ("kf-device-commands-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path client_dir = root / "data" / "kestrafin-client";
    install_fake_plugin(client_dir);
    {
        e2e::Options options;
        options.root = root;
        options.probe = true;
        auto program = e2e::Program::start(options);
        ASSERT_TRUE(program) << program.error();

        auto status = program->call("device_status");
        // Two layers can fail: the outer result when the driver's call fails, and ok when the
        // command itself does. The message prints whichever applies.
        ASSERT_TRUE(status && status->ok) << (status ? status->error.dump() : status.error());
        ASSERT_EQ(status->value["plugins"].size(), 1u) << status->value;
        Json plugin = status->value["plugins"][0];
        EXPECT_EQ(plugin["pluginId"], "acme.tools");
        EXPECT_EQ(plugin["trusted"], false);
        // Being listed doesn't start the plugin, so there is no process yet.
        EXPECT_EQ(plugin["process"], nullptr);
        EXPECT_EQ(status->value["supported"], true);

        // Trust is given for the digest just listed, which ties it to this very package.
        auto trusted = program->call("device_trust", {{"pluginId", "acme.tools"}, {"digest", plugin["digest"]}});
        ASSERT_TRUE(trusted && trusted->ok) << (trusted ? trusted->error.dump() : trusted.error());
        EXPECT_EQ(trusted->value, nullptr);

        Json call{{"pluginId", "acme.tools"},
                  {"command", "acme.tools.run"},
                  {"args", {{"n", 1}}},
                  {"identity", {{"root", {{"origin", "user_admin"}}}}},
                  {"operationId", "e2e-1"}};
        auto ran = program->call("device_command", {{"call", call}});
        ASSERT_TRUE(ran && ran->ok) << (ran ? ran->error.dump() : ran.error()) << program->output();
        EXPECT_EQ(ran->value, (Json{{"operationId", "e2e-1"},
                                    {"result", {{"args", {{"n", 1}}}, {"command", "acme.tools.run"}}},
                                    {"status", "succeeded"}}));
        // The same operationId again gives the same answer. The frame count below shows that it
        // came without a second run: two calls, one command.invoke.
        auto again = program->call("device_command", {{"call", call}});
        ASSERT_TRUE(again && again->ok);
        EXPECT_EQ(again->value, ran->value);
        EXPECT_EQ(invoke_frames(client_dir / "device-host" / "plugin-data" / "acme.tools" / "frames.jsonl"), 1u);

        auto off = program->call("device_set_enabled", {{"pluginId", "acme.tools"}, {"enabled", false}});
        ASSERT_TRUE(off && off->ok) << (off ? off->error.dump() : off.error());
        // A new id, because e2e-1 already has a stored answer that could be returned instead of
        // the refusal.
        call["operationId"] = "e2e-2";
        auto refused = program->call("device_command", {{"call", call}});
        // The command itself succeeds; the refusal is carried in its value as a failed status.
        ASSERT_TRUE(refused && refused->ok);
        EXPECT_EQ(refused->value["status"], "failed");
        EXPECT_EQ(refused->value["error"]["message"], "acme.tools is turned off on this computer") << refused->value;

        auto gone = program->call("device_transfer_take", {{"id", "t-unknown"}});
        ASSERT_TRUE(gone);
        // Unlike the refusal above, an unknown attachment makes the command itself fail, with
        // plain text as the error.
        EXPECT_FALSE(gone->ok);
        EXPECT_EQ(gone->error, "that attachment is gone");
    }
    // The program went out of scope with the block above, so its directory is removed after it.
    fs::remove_all(root);
}

} // namespace
