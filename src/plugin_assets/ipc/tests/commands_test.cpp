// The plugin package commands through the dispatcher on a temporary store: raw bodies and
// their refusals, the development commands in the product and in a development build, the
// list, the machine cache with its digest header, view grants, theme files and the built-in
// packages opened by plugin id.
#include "plugin_assets/commands.hpp"

#include "plugin_assets/bundled.hpp"
#include "plugin_assets/plugin_assets.hpp"
#include "plugin_assets/store.hpp"

#include "test_support/temp_dir.hpp"

#include <dispatch/testing/fakes.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using kestrafin::Payload;
using kestrafin::Reply;
using nlohmann::json;
using plugin_assets::Build;

// A client package: package.json, its entry and `extra` files.
std::string package(const std::string& id, const std::string& version = "1.0.0",
                    const pack::PackageFiles& extra = {}) {
    json doc = {{"name", "view"},
                {"version", version},
                {"kestrafin",
                 {{"schemaVersion", 2},
                  {"id", id},
                  {"engines", {{"api", "^1.0.0"}}},
                  {"entrypoints", {{"client", "client.js"}}},
                  {"platforms", {{"client", {"desktop"}}}},
                  {"contributes", json::object()}}}};
    // An entry in `extra` with the same path replaces the default file, because it is assigned
    // over it.
    pack::PackageFiles files{{"package.json", doc.dump()}, {"client.js", "export {}"}};
    for (const auto& [k, v] : extra) files[k] = v;
    auto zip = archive::pack(files);
    // The streamed error is evaluated just when the check fails, so error() is not called on a
    // good result. After a failure the helper returns an empty archive and the test goes on.
    EXPECT_TRUE(zip) << zip.error().text();
    return zip.value_or("");
}

kestrafin::Bytes bytes_of(const std::string& s) { return kestrafin::Bytes(s.begin(), s.end()); }

// One reply in a form the tests can compare. A rejection's text is usually not JSON, and value()
// would throw on it, so tests check `ok` before they parse.
struct Out {
    bool ok = false;
    std::string text;  // the JSON body, or the rejection's text
    json value() const { return json::parse(text); }
};

// Runs commands through real dispatchers on a store in a temporary directory. A product and a
// development dispatcher share one set of states, so both builds see the same root and the same
// grants.
class Commands : public ::testing::Test {
protected:
    Commands() {
        // This folder is not created here. Tests rely on that: if m_root still does not exist
        // after a refusal, the command wrote nothing.
        m_root = m_dir.path() / "data" / "plugins";
        auto states = std::make_shared<kestrafin::testing::MapStates>();
        m_assets = states->manage(std::make_shared<plugin_assets::PluginAssets>(m_root));
        // The order fixes the indexes that call() uses: 0 is the product build, 1 the development
        // build.
        for (Build build : {Build::product, Build::development}) {
            kestrafin::CommandRegistry registry;
            EXPECT_TRUE(plugin_assets::register_commands(registry, build));
            m_dispatchers.emplace_back(
                kestrafin::AppServices{std::make_shared<kestrafin::testing::RecordingEvents>(), states},
                std::move(registry));
        }
    }

    // Sends one command and waits for its reply. The body is a JSON object unless the test gives
    // another payload, and the build is the product unless the test asks for development.
    Out call(const std::string& command, Payload payload = json::object(),
             std::vector<kestrafin::Header> headers = {}, Build build = Build::product) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        auto c = kestrafin::testing::make_call(command, std::move(payload), sink);
        c.headers = std::move(headers);
        EXPECT_TRUE(kestrafin::command_dispatch(m_dispatchers[build == Build::product ? 0 : 1], std::move(c)));
        // Commands with a job reply from the blocking pool, so the reply may come after dispatch
        // returns. If none comes in 20 seconds, the check fails and an empty, not-ok Out is
        // returned, which keeps the lines below from reading a missing reply.
        auto reply = sink->wait(std::chrono::seconds(20));
        EXPECT_TRUE(reply) << command;
        if (!reply) return {};
        if (auto body = kestrafin::testing::json_body(*reply)) return {true, *body};
        if (auto text = kestrafin::testing::rejection_text(*reply)) return {false, *text};
        // A rejection whose value is not plain text is dumped as JSON, so a failed comparison
        // still shows what came back.
        return {false, std::get<kestrafin::Rejection>(*reply).value.dump()};
    }
    Out dev(const std::string& command, Payload payload = json::object()) {
        return call(command, std::move(payload), {}, Build::development);
    }

    // What the store holds: every path under the root.
    std::vector<std::string> stored_paths() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(m_root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            out.push_back(fs::relative(it->path(), m_root).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first and so destroyed last: the dispatchers and the assets are gone before the
    // directory object they work in.
    test_support::TempDir m_dir;
    fs::path m_root;
    std::shared_ptr<plugin_assets::PluginAssets> m_assets;
    std::vector<kestrafin::Dispatcher> m_dispatchers;
};

TEST_F(Commands, InstallTakesOnlyRawBytesAndAnEmptyBodyReachesTheStore) {
    for (const json& body : {json::object(), json{{"bytes", {80, 75, 3, 4}}}, json::array({80, 75, 3, 4}), json("PK")}) {
        // No x-digest header is sent, so getting the raw-bytes text from plugin_machine_cache too
        // shows that it checks the body before the header.
        for (const char* command : {"plugin_client_install", "plugin_machine_cache"}) {
            auto r = call(command, body);
            EXPECT_FALSE(r.ok) << command << body;
            EXPECT_EQ(r.text, "the package must be sent as raw bytes") << command << body;
        }
    }
    EXPECT_FALSE(fs::exists(m_root));

    test_support::TempDir other;
    // The expected text comes from the store itself, called with an empty archive in another
    // directory. Equal texts show that the empty body got past the command's own check, and the
    // test need not repeat the store's wording.
    auto refusal = plugin_assets::store::install_client_package(other.path(), "", false);
    ASSERT_FALSE(refusal);
    auto r = call("plugin_client_install", kestrafin::Bytes{});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, refusal.error());
    EXPECT_EQ(call("plugin_client_list").text, "[]");
}

TEST_F(Commands, InstallRepliesWithThePackageAndListsIt) {
    const std::string archive = package("acme.view");
    auto r = call("plugin_client_install", bytes_of(archive));
    ASSERT_TRUE(r.ok) << r.text;
    json v = r.value();
    EXPECT_EQ(v["id"], "acme.view");
    EXPECT_EQ(v["version"], "1.0.0");
    // The digest is the SHA-256 of the archive exactly as sent, so the test can work it out
    // without asking the store.
    EXPECT_EQ(v["digest"], pack::sha256_hex(archive));
    EXPECT_EQ(v["dev"], false);
    EXPECT_EQ(v["packageJson"]["kestrafin"]["id"], "acme.view");
    // The key order has to be checked on the raw text, because nlohmann::json sorts object keys
    // when it parses.
    EXPECT_TRUE(r.text.starts_with(R"({"id":"acme.view","version":"1.0.0","digest":")")) << r.text;
    // The list entry must equal the install reply in every field, so the page can treat both as
    // the same record.
    EXPECT_EQ(call("plugin_client_list").value(), json::array({v}));
}

TEST_F(Commands, TheProductRefusesTheDevelopmentCommandsAndTouchesNothing) {
    m_dir.write("folder/package.json", "{}");
    const std::string folder = (m_dir.path() / "folder").string();
    EXPECT_EQ(call("plugin_client_install_dev", bytes_of(package("acme.view"))).text,
              "an unverified package can only be loaded in a development build");
    // A JSON body gets the build refusal and not the raw-bytes one, which pins the order of the
    // two checks. The development build gives the raw-bytes text for the same call.
    EXPECT_EQ(call("plugin_client_install_dev", json::object()).text,
              "an unverified package can only be loaded in a development build");
    EXPECT_EQ(call("plugin_dev_load", json{{"path", folder}}).text, "dev loading is only available in development builds");
    // The argument is read first.
    EXPECT_EQ(call("plugin_dev_load").text,
              "invalid args `path` for command `plugin_dev_load`: command plugin_dev_load missing required key path");
    // rfind with position 0 tests for a prefix. The rest of the message describes the type
    // mismatch and is left open.
    EXPECT_EQ(call("plugin_dev_load", json{{"path", 5}}).text.rfind("invalid args `path` for command `plugin_dev_load`: ", 0),
              0u);
    EXPECT_FALSE(fs::exists(m_root));
}

TEST_F(Commands, ADevelopmentBuildLoadsFoldersAndRefusesWhatIsNotOne) {
    // A sound plugin folder.
    fs::path folder = m_dir.path() / "plugin";
    {
        json doc = json::parse(R"({"name":"view","version":"0.1.0","kestrafin":{"schemaVersion":2,"id":"acme.dev",
            "engines":{"api":"^1.0.0"},"entrypoints":{"client":"client.js"},"platforms":{"client":["desktop"]},
            "contributes":{}}})");
        m_dir.write("plugin/package.json", doc.dump());
        m_dir.write("plugin/client.js", "export {}");
    }
    m_dir.write("file.txt", "x");
    // The link points at the sound folder that loads further down, so its refusal is due to the
    // link and not to what it leads to.
    fs::create_directory_symlink(folder, m_dir.path() / "link");
    m_dir.write("empty/readme.md", "no package");

    for (const fs::path& bad : {m_dir.path() / "file.txt", m_dir.path() / "link", m_dir.path() / "empty",
                                m_dir.path() / "missing"}) {
        // Calling pack_dir directly gives the text to expect, so the command has to pass the
        // store's error on unchanged for each kind of bad path.
        auto expected = plugin_assets::store::pack_dir(bad);
        ASSERT_FALSE(expected) << bad;
        auto r = dev("plugin_dev_load", json{{"path", bad.string()}});
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_EQ(r.text, expected.error()) << bad;
    }
    // Packing comes before installing, so a folder that cannot be packed leaves no trace in the
    // store.
    EXPECT_FALSE(fs::exists(m_root));

    auto first = dev("plugin_dev_load", json{{"path", folder.string()}});
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.value()["dev"], true);
    EXPECT_EQ(first.value()["id"], "acme.dev");
    // Loading an unchanged folder again must give the same digest, which needs packing to produce
    // the same bytes each time.
    auto second = dev("plugin_dev_load", json{{"path", folder.string()}});
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(second.value()["digest"], first.value()["digest"]);
    // A development load also activates the package: the current record exists and carries the dev
    // flag.
    auto current = plugin_assets::store::current(m_root, "acme.dev");
    ASSERT_TRUE(current);
    EXPECT_TRUE(current->first.dev);

    auto unverified = dev("plugin_client_install_dev", bytes_of(package("acme.raw")));
    ASSERT_TRUE(unverified.ok) << unverified.text;
    EXPECT_EQ(unverified.value()["dev"], true);
    EXPECT_EQ(dev("plugin_client_install_dev", json::object()).text, "the package must be sent as raw bytes");
}

TEST_F(Commands, ListsActivePackagesByIdAndPassesOverDamagedOnes) {
    // Installed in the order zeta, alpha but expected as alpha, zeta, so the list is ordered by id
    // and not by time of install.
    ASSERT_TRUE(call("plugin_client_install", bytes_of(package("acme.zeta"))).ok);
    ASSERT_TRUE(call("plugin_client_install", bytes_of(package("acme.alpha", "2.0.0"))).ok);
    // 64 hex digits, the length of a SHA-256 in hex, so the records below are not damaged by the
    // shape of their digest.
    const std::string digest(64, 'd');
    // Four kinds of damage follow: a current.json that does not parse, one that names a package
    // not in the store, one whose package.json is broken, and a plain file where a plugin folder
    // would be. Each is left out without failing the whole list.
    m_dir.write("data/plugins/acme.broken/current.json", "{not json");
    m_dir.write("data/plugins/acme.gone/current.json",
                R"({"version":"1.0.0","digest":")" + digest + R"(","dev":false,"installedAtMs":1})");
    m_dir.write("data/plugins/acme.badjson/1.0.0/" + digest + "/package.json", "{");
    m_dir.write("data/plugins/acme.badjson/current.json",
                R"({"version":"1.0.0","digest":")" + digest + R"(","dev":false,"installedAtMs":1})");
    m_dir.write("data/plugins/stray-file", "x");
    auto listed = call("plugin_client_list");
    ASSERT_TRUE(listed.ok) << listed.text;
    std::vector<std::string> ids;
    for (const auto& p : listed.value()) ids.push_back(p["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"acme.alpha", "acme.zeta"}));
}

TEST_F(Commands, MachineCacheChecksTheNamedDigestAndStoresWithoutActivating) {
    const std::string archive = package("acme.machine");
    const std::string digest = pack::sha256_hex(archive);
    // The same hash in capitals. It must be refused below, since the digest is compared as exact
    // text and not as a number.
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    auto hashing = [&](const std::string& named) {
        return "the machine sent bytes hashing to " + digest + ", not " + named;
    };
    struct Case {
        std::vector<kestrafin::Header> headers;
        std::string text;
    };
    // The first four cases stop at the command's header check: no header, another name, bytes
    // above 0x7E, and 0x7F just past the range. The other five are visible ASCII, a tab or empty,
    // so they reach the store and fail the comparison. The message quotes the value as it came,
    // which shows that nothing trims or lowercases it.
    const std::vector<Case> refused = {
        {{}, "the digest the machine named is missing"},
        {{{"x-other", digest}}, "the digest the machine named is missing"},
        {{{"x-digest", digest + "\xC3\xA9"}}, "the digest the machine named is missing"},
        {{{"x-digest", digest + "\x7F"}}, "the digest the machine named is missing"},
        {{{"x-digest", upper}}, hashing(upper)},
        {{{"x-digest", digest + " "}}, hashing(digest + " ")},
        {{{"x-digest", " " + digest}}, hashing(" " + digest)},
        {{{"x-digest", digest + "\t"}}, hashing(digest + "\t")},
        {{{"x-digest", ""}}, hashing("")},
    };
    for (const auto& c : refused) {
        auto r = call("plugin_machine_cache", bytes_of(archive), c.headers);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, c.text);
    }
    // None of the refused calls may leave a folder for the plugin, including those that got as far
    // as the store.
    EXPECT_FALSE(fs::exists(m_root / "acme.machine"));
    EXPECT_EQ(call("plugin_machine_cached", json{{"pluginId", "acme.machine"}, {"digest", digest}}).text, "false");

    // The header is spelled X-Digest here and x-digest elsewhere, so its name is matched without
    // regard to case.
    auto cached = call("plugin_machine_cache", bytes_of(archive), {{"X-Digest", digest}});
    ASSERT_TRUE(cached.ok) << cached.text;
    EXPECT_EQ(cached.value()["digest"], digest);
    EXPECT_EQ(cached.value()["dev"], false);
    // Without current.json the package is stored but not active, which is why the list below stays
    // empty.
    EXPECT_FALSE(fs::exists(m_root / "acme.machine" / "current.json"));
    EXPECT_EQ(call("plugin_client_list").text, "[]");

    // Caching it again succeeds with the same record and keeps the stored copy.
    const fs::path dir = m_root / "acme.machine" / "1.0.0" / digest;
    struct stat before {};
    ASSERT_EQ(::stat(dir.c_str(), &before), 0);
    auto again = call("plugin_machine_cache", bytes_of(archive), {{"x-digest", digest}});
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.value(), cached.value());
    struct stat after {};
    ASSERT_EQ(::stat(dir.c_str(), &after), 0);
    // The same inode means the folder was left in place. Comparing the replies alone would not
    // show a copy that was removed and written again.
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Capitals in the digest, another plugin and an id that is not valid all answer false. The
    // lookup must not turn a malformed id into a rejection.
    for (auto [id, named, found] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"acme.machine", digest, true},
             {"acme.machine", upper, false},
             {"acme.machine", std::string(64, '0'), false},
             {"acme.other", digest, false},
             {"not an id", digest, false}})
        EXPECT_EQ(call("plugin_machine_cached", json{{"pluginId", id}, {"digest", named}}).text, found ? "true" : "false")
            << id << " " << named;
    EXPECT_EQ(call("plugin_machine_cached", json{{"pluginId", "acme.machine"}}).text,
              "invalid args `digest` for command `plugin_machine_cached`: command plugin_machine_cached missing "
              "required key digest");

    // The reserved publisher is refused by the manifest's validator.
    const std::string reserved = package("kestrafin.view");
    auto refused_reserved = call("plugin_machine_cache", bytes_of(reserved), {{"x-digest", pack::sha256_hex(reserved)}});
    EXPECT_FALSE(refused_reserved.ok);
    EXPECT_NE(refused_reserved.text.find("the 'kestrafin' publisher is reserved for verified built-in packages"),
              std::string::npos)
        << refused_reserved.text;
}

TEST_F(Commands, BundledOpenStoresTheBuiltInPackageUnlistedAndByDigest) {
    auto opened = call("plugin_bundled_open", json{{"pluginId", "kestrafin.linear"}});
    ASSERT_TRUE(opened.ok) << opened.text;
    const std::string digest = opened.value().get<std::string>();
    EXPECT_TRUE(std::regex_match(digest, std::regex("[0-9a-f]{64}")));
    // Opening a second time gives the same digest, so the call can be repeated whether or not the
    // package is already stored.
    EXPECT_EQ(call("plugin_bundled_open", json{{"pluginId", "kestrafin.linear"}}).value(), digest);

    EXPECT_EQ(call("plugin_client_list").text, "[]");
    // Stored but not listed: opening a built-in package puts it in the store by digest without
    // making it active. That is enough for plugin_view_open below.
    EXPECT_EQ(call("plugin_machine_cached", json{{"pluginId", "kestrafin.linear"}, {"digest", digest}}).text, "true");
    auto view = call("plugin_view_open", json{{"pluginId", "kestrafin.linear"}, {"digest", digest}});
    EXPECT_TRUE(view.ok) << view.text;

    // The same archive from a machine is an ordinary package, and the reserved publisher refuses it.
    pack::PackageFiles files;
    // Rebuilds the archive from the built-in file table. Its hash has to equal the digest from the
    // open command, otherwise the refusal below could come from a mismatch and would say nothing
    // about the publisher.
    for (const auto& p : plugin_assets::bundled::table())
        if (p.id == "kestrafin.linear")
            for (const auto& f : p.files) files.emplace(std::string(f.path), std::string(f.bytes));
    auto archive = archive::pack(files);
    ASSERT_TRUE(archive);
    ASSERT_EQ(pack::sha256_hex(*archive), digest);
    auto cached = call("plugin_machine_cache", bytes_of(*archive), {{"x-digest", digest}});
    EXPECT_FALSE(cached.ok);
    EXPECT_NE(cached.text.find("the 'kestrafin' publisher is reserved for verified built-in packages"), std::string::npos)
        << cached.text;

    // The capital K makes this another id: built-in ids are matched exactly.
    EXPECT_EQ(call("plugin_bundled_open", json{{"pluginId", "Kestrafin.linear"}}).text,
              "Kestrafin.linear has no bundled client part");
    EXPECT_EQ(call("plugin_bundled_open").text.rfind("invalid args `pluginId` for command `plugin_bundled_open`: ", 0),
              0u);
}

TEST_F(Commands, ViewsOpenByDigestAndCloseByToken) {
    const std::string archive = package("acme.view");
    ASSERT_TRUE(call("plugin_client_install", bytes_of(archive)).ok);
    const std::string digest = pack::sha256_hex(archive);
    // Two opens of the same package and digest must give separate tokens, so that closing one view
    // leaves the other's grant alone.
    auto a = call("plugin_view_open", json{{"pluginId", "acme.view"}, {"digest", digest}});
    auto b = call("plugin_view_open", json{{"pluginId", "acme.view"}, {"digest", digest}});
    ASSERT_TRUE(a.ok && b.ok) << a.text << b.text;
    const std::string ta = a.value(), tb = b.value();
    EXPECT_TRUE(std::regex_match(ta, std::regex("[0-9a-f]{64}")));
    EXPECT_NE(ta, tb);
    // Asks the shared assets object directly, since no command tells whether a token is still
    // granted.
    EXPECT_TRUE(m_assets->grant(ta));

    EXPECT_EQ(call("plugin_view_close", json{{"token", ta}}).text, "null");
    EXPECT_FALSE(m_assets->grant(ta));
    EXPECT_TRUE(m_assets->grant(tb));
    // Closing an unknown token succeeds with null, just like closing a real one.
    EXPECT_EQ(call("plugin_view_close", json{{"token", "never issued"}}).text, "null");
    EXPECT_EQ(call("plugin_view_close").text,
              "invalid args `token` for command `plugin_view_close`: command plugin_view_close missing required key token");

    auto missing = call("plugin_view_open", json{{"pluginId", "acme.view"}, {"digest", std::string(64, 'f')}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "acme.view " + std::string(64, 'f') + " is not stored on this device");
}

// Theme packages are written into the store by hand: the command reads package.json and
// the files from disk, whatever the validator would have allowed.
class ThemeFiles : public Commands {
protected:
    // A made-up digest of 63 ones and a 2. It stays the same while the tests change the files,
    // which works because the lookup goes by folder name and does not hash the contents again.
    const std::string m_digest = std::string(63, '1') + "2";
    // Follows the store's layout, root / plugin id / version / digest. A file written elsewhere
    // would not be found by the command.
    fs::path pkg() const { return m_root / "acme.theme" / "1.0.0" / m_digest; }
    void write(const std::string& path, const std::string& content) {
        // TempDir::write is given paths relative to the temporary directory, so the package path
        // is made relative first.
        m_dir.write(fs::relative(pkg() / path, m_dir.path()).string(), content);
    }
    // Replaces package.json, so a later call in the same test drops the earlier declaration. The
    // document leaves out fields such as the version, which the theme command does not need.
    void declare(const json& themes) {
        json doc = {{"name", "theme"}, {"kestrafin", {{"contributes", {{"themes", themes}}}}}};
        write("package.json", doc.dump());
    }
    // An empty argument stands for m_digest, so this helper cannot be used to send an empty
    // digest.
    Out themes(const std::string& digest = "") {
        return call("plugin_client_theme_files", json{{"pluginId", "acme.theme"}, {"digest", digest.empty() ? m_digest : digest}});
    }
    // The reply as path -> base64, checking each entry is a two-element array.
    std::vector<std::pair<std::string, std::string>> entries(const Out& r) {
        std::vector<std::pair<std::string, std::string>> out;
        EXPECT_TRUE(r.ok) << r.text;
        if (!r.ok) return out;
        for (const auto& e : r.value()) {
            EXPECT_TRUE(e.is_array() && e.size() == 2) << e;
            out.emplace_back(e[0], e[1]);
        }
        return out;
    }
    std::vector<std::string> paths(const Out& r) {
        std::vector<std::string> out;
        for (auto& [p, d] : entries(r)) out.push_back(p);
        return out;
    }
    // For checks where the order does not matter: a directory iterator gives entries in no
    // specified order, so comparing the raw reply could fail on another file system.
    std::vector<std::string> sorted_paths(const Out& r) {
        auto out = paths(r);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ThemeFiles, NoDeclaredThemesGiveAnEmptyList) {
    write("package.json", R"({"name":"x"})");
    // A real theme file lies in the package, so the empty list comes from the missing declaration
    // and not from a lack of files.
    write("dark.css", "a");
    EXPECT_EQ(themes().text, "[]");
    // `themes` as a string, object, null or number is not a list, and it counts as no themes
    // instead of an error.
    for (const json& value : {json("themes/dark.json"), json::object(), json(nullptr), json(3)}) {
        declare(value);
        EXPECT_EQ(themes().text, "[]") << value;
    }
    // A bare string, a number, a path that is not text and an entry without a path are each
    // skipped. Nothing is left to collect, even though dark.css exists.
    declare(json::array({"dark.css", 5, json::object({{"path", 7}}), json::object({{"id", "x"}})}));
    EXPECT_EQ(themes().text, "[]");
}

TEST_F(ThemeFiles, CollectsThemeFilesOfTheDeclaredDirectories) {
    // The declared file lies at the top of the package, so its directory is the package itself and
    // the walk covers the whole tree below.
    declare(json::array({{{"id", "dark"}, {"path", "dark.json"}}}));
    write("dark.json", "{}");
    // The capitals in .CSS here and .TTF below check that extensions match in any case while the
    // reply keeps the name as written.
    write("style.CSS", "ab");
    write("images/bg.png", "png");
    write("fonts/a.woff2", "w2");
    write("fonts/b.TTF", "ttf");
    write("x.gif", "g");
    write("x.avif", "av");
    write("x.otf", "o");
    write("x.jpg", "j");
    write("x.jpeg", "j");
    write("x.webp", "w");
    write("x.woff", "w");
    write("x.svg", "s");
    // From here on come files to leave out: extensions that are not on the list, a name without
    // one and a name that ends in a dot.
    write("page.html", "no");
    write("code.js", "no");
    write("README.md", "no");
    write("noext", "no");
    write("trail.", "no");
    // node_modules is passed over at the top and deeper down, although theme.css would be taken
    // anywhere else.
    write("node_modules/lib/theme.css", "no");
    write("deep/node_modules/theme.css", "no");
    // The inventory file is left out at the top of the package in either spelling. The one under
    // sub/ is expected in the reply, so the rule covers the top level and not the name everywhere.
    write("KESTRAFIN-INVENTORY.json", "no");
    write("kestrafin-inventory.json", "no");
    write("sub/kestrafin-inventory.json", "nested");
    // Neither the linked file nor the linked directory may appear in the reply, though both lead
    // to files that are collected under their real paths.
    fs::create_symlink("style.CSS", pkg() / "linked.css");
    fs::create_directory_symlink(pkg() / "images", pkg() / "linked-dir");

    auto r = themes();
    EXPECT_EQ(sorted_paths(r), (std::vector<std::string>{"dark.json", "fonts/a.woff2", "fonts/b.TTF", "images/bg.png",
                                                         "package.json", "style.CSS", "sub/kestrafin-inventory.json",
                                                         "x.avif", "x.gif", "x.jpeg", "x.jpg", "x.otf", "x.svg",
                                                         "x.webp", "x.woff"}));
    for (auto& [path, data] : entries(r)) {
        if (path == "style.CSS") {
            EXPECT_EQ(data, "YWI=");  // standard base64 with padding
        }
    }
}

TEST_F(ThemeFiles, WalksEachDirectoryOnceInFirstSeenOrder) {
    // ./b is the same directory as b, and a/inner lies inside a, which has been walked by then.
    // Four declarations therefore lead to two walks, b first, and to five files.
    declare(json::array({{{"path", "b/one.css"}}, {{"path", "a/one.css"}}, {{"path", "./b/two.css"}},
                         {{"path", "a/inner/deep.css"}}}));
    write("b/one.css", "1");
    write("b/two.css", "2");
    write("a/one.css", "3");
    write("a/inner/deep.css", "4");
    write("a/inner/more.css", "5");
    auto got = paths(themes());
    // b's files, then a's (with its subdirectory), each file once.
    ASSERT_EQ(got.size(), 5u);
    // The first two entries must be b's and the other three a's. Each part is sorted on its own,
    // because the order of the directories is fixed but the order of files within one is not.
    std::vector<std::string> b(got.begin(), got.begin() + 2), a(got.begin() + 2, got.end());
    std::sort(b.begin(), b.end());
    std::sort(a.begin(), a.end());
    EXPECT_EQ(b, (std::vector<std::string>{"b/one.css", "b/two.css"}));
    EXPECT_EQ(a, (std::vector<std::string>{"a/inner/deep.css", "a/inner/more.css", "a/one.css"}));
}

TEST_F(ThemeFiles, RefusesUnsafePathsAndUnknownPackages) {
    declare(json::array({{{"path", "ok.css"}}, {{"path", "themes/../../x.css"}}}));
    write("ok.css", "x");
    EXPECT_EQ(themes().text, "unsafe theme path 'themes/../../x.css'");
    declare(json::array({{{"path", "/abs.css"}}}));
    EXPECT_EQ(themes().text, "unsafe theme path '/abs.css'");

    std::string upper = m_digest;
    // Two digests that differ from the stored one in the last digit, one with a capital letter and
    // one in lower case. Both get the same text as a package that was never stored.
    upper.back() = 'A';
    std::string other = m_digest;
    other.back() = 'a';
    EXPECT_EQ(themes(upper).text, "acme.theme " + upper + " is not stored on this device");
    EXPECT_EQ(themes(other).text, "acme.theme " + other + " is not stored on this device");
    // Cut off in the middle of the JSON. The text comes from the parser, so the test asks just
    // that there is one.
    write("package.json", "{\"kestrafin\":");
    auto broken = themes();
    EXPECT_FALSE(broken.ok);
    EXPECT_FALSE(broken.text.empty());
}

TEST_F(ThemeFiles, TheLimitCountsEveryByteReadAndAllowsExactly16MiB) {
    declare(json::array({{{"path", "t/a.css"}}}));
    // 16777206 bytes here and 10 in b.css add up to 16777216, exactly the limit, which is still
    // allowed. With 11 bytes in b.css the sum is one over and the whole result is refused.
    write("t/a.css", std::string(16 * 1024 * 1024 - 10, 'a'));
    write("t/b.css", std::string(10, 'b'));
    auto exact = plugin_assets::client_theme_files(m_root, "acme.theme", m_digest);
    ASSERT_TRUE(exact) << exact.error();
    // Just the two files under t/ are returned. package.json lies outside the declared directory,
    // so it is neither listed nor counted, and the sum stays exact.
    EXPECT_EQ(exact->size(), 2u);
    write("t/b.css", std::string(11, 'b'));
    auto over = plugin_assets::client_theme_files(m_root, "acme.theme", m_digest);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "theme files exceed 16777216 bytes");
    // The command runs with that limit too.
    EXPECT_EQ(themes().text, "theme files exceed 16777216 bytes");
}

} // namespace
