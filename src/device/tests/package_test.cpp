// Device packages resolved from package stores the tests write.
#include "device/package.hpp"

#include <plugin_assets/store.hpp>
#include <test_support/hostile_files.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

namespace device {
namespace {

using core::json::Value;

// Writes plugin packages into a temporary package store and checks what package::resolve makes of
// them: a refusal text, or the entry, commands, disclosure and requirements read from the
// manifest. A test starts from section(), a small valid manifest with a device script, changes the
// parts it is about and installs the result. Installing writes package.json under the version and
// digest and then points current.json at them. The installs here share one version and digest, so
// a later one overwrites the earlier and the next resolve must see it.
constexpr const char* DIGEST = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr auto LINUX = manifest::DevicePlatform::linux_x64;

// The device entry is a plain string, which resolves to a ScriptEntry; tests that want a native
// entry replace it with an object of executables by platform.
Value section() {
    return Value{{"schemaVersion", 2},
                 {"id", "acme.tools"},
                 {"engines", {{"api", "^1.0.0"}}},
                 {"entrypoints", {{"device", "dist/device.js"}}},
                 {"platforms", {{"device", {"linux-x64"}}}},
                 {"contributes", Value::object()}};
}

// The manifest sits under the "kestrafin" key of an ordinary package.json, which is why validation
// errors name paths such as kestrafin.entrypoints.
Value document(const Value& kestrafin) { return Value{{"name", "acme-tools"}, {"version", "1.0.0"}, {"kestrafin", kestrafin}}; }

// An unset option leaves its key out of the JSON altogether, so tests can cover absent keys:
// without remoteCallable a command resolves as not remote, and without platforms it is kept for
// the current one.
Value command(const std::string& local, const std::string& handler, std::optional<bool> remote,
              std::optional<std::vector<std::string>> platforms) {
    Value c{{"id", "acme.tools." + local}, {"title", "Title " + local}, {"handler", handler}};
    if (remote) c["remoteCallable"] = *remote;
    if (platforms) c["platforms"] = *platforms;
    return c;
}

class DevicePackages : public ::testing::Test {
protected:
    // Writes the package under its version and digest and makes it the active version.
    void install(const std::string& package_json, const std::string& version = "1.0.0") {
        auto dir = plugin_assets::store::package_dir(m_root.path(), "acme.tools", version, DIGEST);
        // A fatal assertion in a helper returns from the helper only; the calling test carries on.
        ASSERT_TRUE(dir);
        // The write takes a path relative to the temporary root, so the package directory is made
        // relative first.
        m_root.write((std::filesystem::relative(*dir, m_root.path()) / "package.json").string(), package_json);
        m_root.write("acme.tools/current.json",
                     plugin_assets::store::write_current({version, DIGEST, false, 1}));
    }
    void install_section(const Value& kestrafin) { install(document(kestrafin).dump()); }

    // The platform is passed in and not detected, so results don't depend on the machine running
    // the tests. An empty platform stands for a computer that has none of the known ones.
    std::expected<DevicePackage, std::string> resolve(std::optional<manifest::DevicePlatform> platform = LINUX) {
        return package::resolve(m_root.path(), "acme.tools", platform);
    }

    test_support::TempDir m_root;
};

// Each step gets past the refusal before it and meets the next, so the sequence pins the order in
// which resolve makes its checks.
TEST_F(DevicePackages, RefusalsComeInTheirOrder) {
    EXPECT_EQ(resolve().error(), "acme.tools is not installed on this computer");
    EXPECT_EQ(package::resolve(m_root.path(), "not an id", LINUX).error(), "not an id is not installed on this computer");

    // Names an active version whose package directory was never written, so the failure moves on
    // from "not installed" to the system's error for the missing file.
    m_root.write("acme.tools/current.json", plugin_assets::store::write_current({"1.0.0", DIGEST, false, 1}));
    EXPECT_EQ(resolve().error(), "acme.tools: No such file or directory");

    // The JSON is cut off in the middle. Only the start of the message is compared, since the
    // parser's own wording follows it.
    install("{\"name\": ");
    auto text = resolve().error();
    EXPECT_TRUE(text.starts_with("acme.tools: (root): not valid JSON: ")) << text;

    Value broken = section();
    broken.erase("engines");
    install_section(broken);
    EXPECT_TRUE(resolve().error().starts_with("acme.tools: ")) << resolve().error();

    Value no_device = section();
    // Entry point, platform and command handler all move to the client together, so the manifest
    // stays valid and what is refused is the lack of a device part.
    no_device["entrypoints"] = {{"client", "dist/client.js"}};
    no_device["platforms"] = {{"client", {"desktop"}}};
    no_device["contributes"]["commands"] = Value::array({command("open", "client", std::nullopt, std::nullopt)});
    install_section(no_device);
    EXPECT_EQ(resolve().error(), "acme.tools has no device part");

    install_section(section());
    // The installed package is valid and supports linux-x64, so the empty platform alone causes
    // this refusal.
    EXPECT_EQ(resolve(std::nullopt).error(), "device code can't run on this computer's platform");

    Value mac = section();
    mac["platforms"]["device"] = {"macos-arm64"};
    install_section(mac);
    EXPECT_EQ(resolve().error(), "acme.tools's device part doesn't support linux-x64");
    // A manifest whose device entry lacks this platform's executable, or that lists no
    // device platforms, is refused by its validation already.
    Value arm = section();
    arm["platforms"]["device"] = {"linux-x64", "linux-arm64"};
    arm["entrypoints"]["device"] = {{"native", {{"linux-arm64", "bin/dev"}}}};
    install_section(arm);
    EXPECT_EQ(resolve().error(), "acme.tools: kestrafin.entrypoints.device.native: has no executable for platform linux-x64");
}

// A FIFO, a link to /dev/zero or a file past the metadata limit in place of the active
// version's package.json is refused at once with the reason, never waited on or read on.
TEST_F(DevicePackages, FifoDeviceAndOversizedPackageJsonAreRefused) {
    using namespace std::chrono_literals;
    // A valid install comes first so that current.json leads to the package; the loop then
    // replaces nothing but its package.json.
    install_section(section());
    const auto path = *plugin_assets::store::package_dir(m_root.path(), "acme.tools", "1.0.0", DIGEST) / "package.json";
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        // One byte over the limit is the smallest size that must be refused: 1048577 bytes against
        // 1048576.
        test_support::make_hostile_file(path, kind, archive::LIMITS.metadata_bytes + 1);
        // Opening a FIFO for reading can block until a writer appears, and /dev/zero never ends,
        // so the call runs under a time bound to keep a regression from hanging the tests.
        std::string text = test_support::run_bounded(10s, [&] {
            auto resolved = resolve();
            return resolved ? std::string("resolved") : resolved.error();
        });
        EXPECT_EQ(text, "acme.tools: " + path.string() +
                            (kind == test_support::HostileFile::oversized ? " is larger than 1048576 bytes"
                                                                          : " is not a regular file"))
            << describe(kind);
    }
}

TEST_F(DevicePackages, ResolvesTheActiveVersionAndFiltersCommandsForThisPlatform) {
    Value s = section();
    s["entrypoints"] = {{"client", "dist/client.js"},
                        {"device", {{"native", {{"linux-x64", "bin/dev"}, {"macos-arm64", "bin/dev-mac"}}}}}};
    s["platforms"] = {{"client", {"desktop"}}, {"device", {"linux-x64", "macos-arm64"}}};
    // On linux-x64, "listed" stays because its list names the platform and "any" because it has no
    // list. "mac" is dropped for its platform and "page" for its client handler.
    s["contributes"]["commands"] = {command("listed", "device", true, std::vector<std::string>{"linux-x64"}),
                                    command("mac", "device", true, std::vector<std::string>{"macos-arm64"}),
                                    command("any", "device", std::nullopt, std::nullopt),
                                    command("page", "client", std::nullopt, std::nullopt)};
    install_section(s);
    auto resolved = resolve();
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->entry, PackageEntry(NativeEntry{"bin/dev"}));
    EXPECT_EQ(resolved->version, "1.0.0");
    EXPECT_EQ(resolved->digest, DIGEST);
    EXPECT_EQ(resolved->dir, *plugin_assets::store::package_dir(m_root.path(), "acme.tools", "1.0.0", DIGEST));
    // Commands keep the order of the manifest, "listed" before "any", unlike the disclosure, which
    // is sorted.
    EXPECT_EQ(resolved->commands, (std::vector<DeviceCommand>{{"acme.tools.listed", "Title listed", true},
                                                              {"acme.tools.any", "Title any", false}}));
    // The lookup sees only the filtered commands, so a command for another platform is as unknown
    // as a client one.
    EXPECT_TRUE(resolved->command("acme.tools.any"));
    EXPECT_FALSE(resolved->command("acme.tools.mac"));
    EXPECT_FALSE(resolved->command("acme.tools.page"));
    // Disclosed whatever its platforms; a client command never.
    EXPECT_EQ(resolved->disclosure, (std::vector<std::string>{"remote-callable command acme.tools.listed",
                                                              "remote-callable command acme.tools.mac",
                                                              "runs code on this computer with your account's access"}));
}

TEST_F(DevicePackages, DisclosureIsASetInByteOrder) {
    install_section(section());
    // Even a package that asks for nothing discloses that it runs code.
    EXPECT_EQ(resolve()->disclosure, std::vector<std::string>{"runs code on this computer with your account's access"});
    EXPECT_EQ(resolve()->entry, PackageEntry(ScriptEntry{"dist/device.js"}));

    Value s = section();
    s["permissions"] = {{"device", {"device.clipboard.read"}}};
    s["programs"] = {{{"program", "gh"}, {"why", "to open pull requests"}}};
    s["apps"] = {{{"id", "editor"}, {"why", "to open files"}, {"linux", "code"}}};
    s["contributes"]["commands"] = Value::array({command("run", "device", true, std::nullopt)});
    install_section(s);
    auto resolved = resolve();
    ASSERT_TRUE(resolved) << resolved.error();
    // The manifest sets permissions before programs and apps, yet "app" comes first here: the
    // lines are sorted as whole strings, and "remote" precedes "runs" because 'e' is less than
    // 'u'.
    EXPECT_EQ(resolved->disclosure,
              (std::vector<std::string>{"app editor", "device permission device.clipboard.read", "program gh",
                                        "remote-callable command acme.tools.run",
                                        "runs code on this computer with your account's access"}));
    EXPECT_EQ(resolved->permissions, std::set<std::string>{"device.clipboard.read"});
    EXPECT_EQ(resolved->programs, std::vector<std::string>{"gh"});
    ASSERT_TRUE(resolved->app("editor"));
    EXPECT_EQ(resolved->app("editor")->linux, "code");
    // App ids are matched with their case.
    EXPECT_FALSE(resolved->app("Editor"));
}

// The second install reuses the version and digest, so a result cached under those would still
// resolve and fail the test.
TEST_F(DevicePackages, NothingIsCachedBetweenCalls) {
    install_section(section());
    ASSERT_TRUE(resolve());
    Value s = section();
    // The platforms still list "device" here, so it is the missing entry point that decides there
    // is no device part.
    s["entrypoints"] = Value::object();
    install_section(s);
    EXPECT_EQ(resolve().error(), "acme.tools has no device part");
}

} // namespace
} // namespace device
