// Plugin packages in the real program under Xvfb, through the end-to-end driver: a packed
// package installed from raw bytes is listed and opened as a view; the main page frames
// its files, boots its client entry in the worker host page and renders a visual in the
// inline-visual frame; a closed view serves nothing; a machine's package is stored by
// digest without showing in the list; a built-in package is stored on its first open and
// answers the same digest after a restart.
#include "e2e/program.hpp"
#include "test_support/temp_dir.hpp"

#include "gw_plugins/archive.hpp"
#include "gw_plugins/pack.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// Builds a zip with a freshly written manifest around the given files. The manifest is assigned
// after the copy, so a package.json in extra would be replaced. A packing failure is recorded with
// EXPECT, because ASSERT cannot be used in a function that returns a value; the caller then
// carries on with an empty string.
std::string package(const std::string& id, const pack::PackageFiles& extra) {
    // The doubled braces matter: nlohmann::json turns a list into an object only when every
    // element is a pair that starts with a string, so {"desktop"} stays a one-item array. An empty
    // object has to be spelled json::object(), as bare braces would give null.
    json doc = {{"name", "view"},
                {"version", "1.0.0"},
                {"kestrafin",
                 {{"schemaVersion", 2},
                  {"id", id},
                  {"engines", {{"api", "^1.0.0"}}},
                  {"entrypoints", {{"client", "client.js"}}},
                  {"platforms", {{"client", {"desktop"}}}},
                  {"contributes", json::object()}}}};
    pack::PackageFiles files = extra;
    files["package.json"] = doc.dump();
    auto zip = archive::pack(files);
    EXPECT_TRUE(zip) << zip.error().text();
    return zip.value_or("");
}

// Spells the bytes as a JSON array of numbers, since raw zip data is not valid UTF-8 text. The
// loop variable is unsigned so that byte 0xFF becomes 255 and not -1; "PK" becomes [80,75].
json bytes(const std::string& s) {
    json out = json::array();
    for (unsigned char c : s) out.push_back(c);
    return out;
}

// The page reports its own location.pathname, so a test can see which token it was served under.
// The export line in client.js is only legal in a module, so the entry must be loaded as one. The
// manifest is left out because package() adds it.
const pack::PackageFiles k_view_files = {
    {"index.html",
     "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"./main.js\"></script></head>"
     "<body>view</body></html>"},
    {"main.js", "parent.postMessage({type: 'view-ready', path: location.pathname}, '*');"},
    // The client entry: answers the hello on the bridge port it came with.
    {"client.js",
     "self.onmessage = (event) => {\n"
     "  const d = event.data;\n"
     "  if (!d || d.type !== 'kf-hello') return;\n"
     "  event.ports[0].postMessage({type: 'client-hello', nonce: d.nonce, protocol: d.protocol, protocols: "
     "d.protocols});\n"
     "};\n"
     "export {};\n"},
};

// Frames `src` (sandboxed to scripts) and resolves with the first message it posts, or
// "silent" when none comes within `ms`.
std::string frame_script(const std::string& src, int ms) {
    // The listener is in place before src is set, so an early message is not lost, and messages
    // from other windows are ignored by comparing e.source. Dumping src as JSON yields a quoted
    // script literal. The text uses await and return at its top level, so it has to run as the
    // body of an async function.
    return "const frame = document.createElement('iframe');\n"
           "frame.setAttribute('sandbox', 'allow-scripts');\n"
           "const got = new Promise((resolve) => {\n"
           "  const timer = setTimeout(() => resolve('silent'), " + std::to_string(ms) + ");\n"
           "  window.addEventListener('message', function on(e) {\n"
           "    if (e.source !== frame.contentWindow) return;\n"
           "    clearTimeout(timer); window.removeEventListener('message', on); resolve(e.data);\n"
           "  });\n"
           "});\n"
           "frame.src = " + json(src).dump() + ";\n"
           "document.body.appendChild(frame);\n"
           "try { return await got; } finally { frame.remove(); }\n";
}

TEST(PluginAssetsGui, InstallsListsAndServesAView) {
    e2e::Options options;
    options.probe = true;
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

    // The digest is worked out here over the same bytes that are sent, so the comparison below
    // shows that the program hashes the package exactly as received.
    const std::string archive = package("acme.view", k_view_files);
    const std::string digest = pack::sha256_hex(archive);
    auto installed = program->run({{"cmd", "plugin_client_install"}, {"bytes", bytes(archive)}});
    // Two layers can fail: the outer result when no answer came back, and ok when the command
    // itself was refused. The outer one has to be checked before it is dereferenced.
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_TRUE(installed->ok) << installed->error;
    EXPECT_EQ(installed->value["digest"], digest);
    EXPECT_EQ(installed->value["dev"], false);

    auto listed = program->call("plugin_client_list");
    ASSERT_TRUE(listed && listed->ok);
    // The count is asserted before element 0 is read. It also shows that built-in packages, such
    // as the one the last test opens, do not appear in this list.
    ASSERT_EQ(listed->value.size(), 1u) << listed->value;
    EXPECT_EQ(listed->value[0]["id"], "acme.view");

    // Opening takes both the id and the digest and answers a token, which becomes the first path
    // segment of every address the view is served under.
    auto opened = program->call("plugin_view_open", {{"pluginId", "acme.view"}, {"digest", digest}});
    ASSERT_TRUE(opened && opened->ok) << (opened ? opened->error.dump() : opened.error());
    const std::string token = opened->value;
    const std::string base = "kf-plugin://localhost/" + token + "/";

    // The package's page runs its own script, which posts to the main page.
    auto view = program->eval(frame_script(base + "index.html", 10000));
    ASSERT_TRUE(view) << view.error();
    // The whole message is compared, path included, so this proves the page ran under the token
    // just granted and not merely that some page ran.
    EXPECT_EQ(*view, (json{{"type", "view-ready"}, {"path", "/" + token + "/index.html"}})) << program->output();

    // The worker host page boots the client entry in a Worker with the bridge port.
    auto worker = program->eval(
        "const frame = document.createElement('iframe');\n"
        "frame.setAttribute('sandbox', 'allow-scripts');\n"
        "const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, {once: true}));\n"
        "frame.src = " + json(base + "__kf/worker.html").dump() + ";\n"
        "document.body.appendChild(frame);\n"
        "await loaded;\n"
        "const bridge = new MessageChannel(), control = new MessageChannel();\n"
        "const reports = [];\n"
        "const result = new Promise((resolve) => {\n"
        "  let hello = null;\n"
        "  const done = () => { if (hello && reports.some((r) => r.type === 'loaded')) resolve({reports, hello}); };\n"
        "  control.port1.onmessage = (e) => { reports.push(e.data); if (e.data.type !== 'loaded') resolve({reports, hello}); done(); };\n"
        "  bridge.port1.onmessage = (e) => { hello = e.data; done(); };\n"
        "  setTimeout(() => resolve({reports, hello, timedOut: true}), 10000);\n"
        "});\n"
        "frame.contentWindow.postMessage({type: 'kf-worker-boot', nonce: 'n-1', entry: 'client.js'}, '*',\n"
        "                                [bridge.port2, control.port2]);\n"
        "try { return await result; } finally { control.port1.postMessage('terminate'); frame.remove(); }\n");
    // The script above waits for the frame's load event before posting the boot message, as the
    // page's listener might not exist earlier. Hello and "loaded" travel on separate ports and may
    // come in either order, so done() resolves only once both are there. A report of another type
    // ends the wait at once, and after 10 seconds the result gains a timedOut field that makes the
    // comparison fail.
    ASSERT_TRUE(worker) << worker.error();
    // The nonce goes from the boot message into the hello and back through client.js, so "n-1"
    // here shows the full round trip. Protocol 1 and the list [1,2] are echoed from the hello,
    // which makes them the host page's values. Exactly one report is expected.
    EXPECT_EQ(*worker, (json{{"reports", json::array({{{"type", "loaded"}, {"message", ""}}})},
                             {"hello", {{"type", "client-hello"}, {"nonce", "n-1"}, {"protocol", 1}, {"protocols", {1, 2}}}}}))
        << program->output();

    // The inline-visual frame announces itself and renders the document it is sent.
    auto visual = program->eval(
        "const frame = document.createElement('iframe');\n"
        "frame.setAttribute('sandbox', 'allow-scripts');\n"
        "const messages = [];\n"
        "const result = new Promise((resolve) => {\n"
        "  window.addEventListener('message', (e) => {\n"
        "    if (e.source !== frame.contentWindow) return;\n"
        "    messages.push(e.data);\n"
        "    if (e.data && e.data.type === 'kf-visual' && e.data.event === 'shell') {\n"
        "      frame.contentWindow.postMessage({type: 'kf-visual', event: 'document', html:\n"
        "        '<!doctype html><p id=\"x\">drawn</p><script>parent.postMessage({type: \"drawn\", text: '\n"
        "        + 'document.getElementById(\"x\").textContent, rtc: typeof RTCPeerConnection}, \"*\")</' + 'script>'}, '*');\n"
        "    } else { resolve(messages); }\n"
        "  });\n"
        "  setTimeout(() => resolve(messages), 10000);\n"
        "});\n"
        "frame.src = 'kf-plugin://localhost/__kf/visual.html';\n"
        "document.body.appendChild(frame);\n"
        "try { return await result; } finally { frame.remove(); }\n");
    ASSERT_TRUE(visual) << visual.error();
    // The first message must be the shell announcement, which triggers sending the document; the
    // next message, whatever it is, ends the wait. The text is read back from the paragraph, so it
    // proves the markup was parsed and its script ran, and the last field shows that
    // RTCPeerConnection does not exist there.
    EXPECT_EQ(*visual, json::parse(R"([{"type":"kf-visual","event":"shell"},{"type":"drawn","text":"drawn","rtc":"undefined"}])"))
        << program->output();

    // Once the view is closed its page is gone.
    auto closed = program->call("plugin_view_close", {{"token", token}});
    ASSERT_TRUE(closed && closed->ok);
    // Same address as the first view, but with a 3 second wait: silence is the expected result, so
    // this wait runs to its end whenever the test passes.
    auto after = program->eval(frame_script(base + "index.html", 3000));
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, "silent");
}

TEST(PluginAssetsGui, AMachinePackageIsStoredByDigestAndNotListed) {
    e2e::Options options;
    options.probe = true;
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

    const std::string archive = package("acme.machine", k_view_files);
    const std::string digest = pack::sha256_hex(archive);
    auto cached = program->run(
        {{"cmd", "plugin_machine_cache"}, {"bytes", bytes(archive)}, {"headers", {{"x-digest", digest}}}});
    ASSERT_TRUE(cached) << cached.error();
    ASSERT_TRUE(cached->ok) << cached->error;
    // The request carries only bytes and a digest header, so the id in the answer must have been
    // read from the package's own manifest.
    EXPECT_EQ(cached->value["id"], "acme.machine");
    EXPECT_EQ(cached->value["digest"], digest);

    auto listed = program->call("plugin_client_list");
    ASSERT_TRUE(listed && listed->ok);
    // An empty array, not null: storing a machine's package leaves the client list as it was,
    // while the lookup by id and digest below finds it.
    EXPECT_EQ(listed->value, json::array());
    auto found = program->call("plugin_machine_cached", {{"pluginId", "acme.machine"}, {"digest", digest}});
    ASSERT_TRUE(found && found->ok);
    EXPECT_EQ(found->value, true);

    // Reached by its digest, it opens as a view all the same.
    auto opened = program->call("plugin_view_open", {{"pluginId", "acme.machine"}, {"digest", digest}});
    ASSERT_TRUE(opened && opened->ok);
    auto view = program->eval(frame_script("kf-plugin://localhost/" + opened->value.get<std::string>() + "/index.html", 10000));
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["type"], "view-ready");

    // The same bytes without the x-digest header are refused even though they are already stored.
    // The command still answers, so the outer result holds a value and the refusal sits in ok and
    // error.
    auto refused = program->run({{"cmd", "plugin_machine_cache"}, {"bytes", bytes(archive)}});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->error, "the digest the machine named is missing");
}

TEST(PluginAssetsGui, ABuiltInPackageOpensByDigestAcrossARestart) {
    test_support::TempDir dir;
    e2e::Options options;
    // Both runs share this root, which is how stored packages outlive the first program. The
    // directory is declared before the programs, so it is destroyed after them.
    options.root = dir.path();
    options.probe = true;
    std::string digest;
    {
        // The inner block destroys the first program before the second one starts on the same
        // root; only the digest string is carried out of it.
        auto program = e2e::Program::start(options);
        ASSERT_TRUE(program) << program.error();
        auto opened = program->call("plugin_bundled_open", {{"pluginId", "kestrafin.github"}});
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(opened->ok) << opened->error << "\n" << program->output();
        digest = opened->value.get<std::string>();
        // A digest is 64 lower-case hex digits. It is checked by shape and not by value, since the
        // content of the built-in package may change.
        EXPECT_EQ(digest.size(), 64u);
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
        auto view = program->call("plugin_view_open", {{"pluginId", "kestrafin.github"}, {"digest", digest}});
        ASSERT_TRUE(view && view->ok) << (view ? view->error.dump() : view.error());
        EXPECT_EQ(view->value.get<std::string>().size(), 64u);
        // An id that is well formed but not built in is refused by name, and nothing is looked up
        // among the installed packages on its behalf.
        auto unknown = program->call("plugin_bundled_open", {{"pluginId", "acme.view"}});
        ASSERT_TRUE(unknown);
        EXPECT_FALSE(unknown->ok);
        EXPECT_EQ(unknown->error, "acme.view has no bundled client part");
    }
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    auto again = program->call("plugin_bundled_open", {{"pluginId", "kestrafin.github"}});
    ASSERT_TRUE(again && again->ok) << (again ? again->error.dump() : again.error());
    EXPECT_EQ(again->value, digest);
    // The digest remembered from the first run opens a view in the second, so callers may keep it
    // across restarts.
    auto view = program->call("plugin_view_open", {{"pluginId", "kestrafin.github"}, {"digest", digest}});
    ASSERT_TRUE(view && view->ok);
    EXPECT_EQ(view->value.get<std::string>().size(), 64u);
}

} // namespace
