/*
 * Checks how a package document becomes a manifest, and which issues come back, in which order,
 * when it breaks the rules. Most tests take a fresh copy of one accepted document, change a few
 * places and compare the full list of issues, so an extra, lost or moved issue fails the test just
 * like a wrong text. A document that can't be read ends with a single issue, while one that reads
 * goes through the checks, which collect their issues as they go. Other tests look at the accepted
 * manifest: its normalized paths, the files it refers to and whether it holds only themes. Since
 * the tests share the base document, a change to it reaches nearly all of them.
 */
#include "gw_plugins/manifest.hpp"

#include "gw_plugins/checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "print_issue.hpp"
#include "validate_cases.hpp"

namespace {

using core::json::Value;
using manifest::ManifestIssue;

// A package every check accepts: schema 2, all three parts, entry points written with "./".
Value sound() {
    // The parse result is dereferenced at once, so the text must stay valid JSON. Tests lean on
    // details here: the native executables are listed with Linux first to show that the output
    // order differs, some paths lack the "./", and "git" is declared so that a server command may
    // name it. Removing a part usually means removing what depends on it too.
    return *core::json::parse(R"({
      "name": "acme-tools",
      "version": "1.4.0",
      "description": "Tools",
      "license": "MIT",
      "scripts": {"build": "tsc"},
      "kestrafin": {
        "schemaVersion": 2,
        "id": "acme.tools",
        "engines": {"api": "^1.0.0"},
        "entrypoints": {
          "client": "./dist/client.js",
          "gateway": {"native": {"linux-x64": "bin/gw-linux", "macos-arm64": "./bin/gw-mac"}},
          "device": "dist/device.js"
        },
        "platforms": {"client": ["desktop"], "gateway": ["macos-arm64", "linux-x64"], "device": ["linux-x64"]},
        "permissions": {"client": ["files.read"], "device": ["device.openUrl"]},
        "activationEvents": {"client": ["onStartup", "onView:main"]},
        "contributes": {},
        "extensionDependencies": {"other.pkg": "^2"},
        "provides": {"acme.tools.search": "1.0.0"},
        "consumes": {"other.pkg.search": ">=1"},
        "programs": [{"program": "git", "why": "commits"}],
        "apps": [{"id": "editor", "why": "opens files", "windows": "Vendor.App_1a2b!App"}],
        "companionProtocol": {"id": "acme", "range": "1.x"},
        "storageVersion": 1,
        "metadata": {"tags": ["a", "b"], "size": 123456789012345678901234567890.0}
      }
    })");
}

// An accepted package gives an empty list, which is how a case with no expected issues says that
// the package must still pass.
std::vector<ManifestIssue> issues(const Value& doc, manifest::ParseOptions options = {}) {
    auto r = manifest::parse_package(doc, options);
    if (r) return {};
    // Without this, a refusal that carries no issues would look the same as an accepted package to
    // the callers.
    EXPECT_FALSE(r.error().issues.empty());
    return r.error().issues;
}

// Returns a reference into the document, so edits made through it change the document itself.
Value& section(Value& doc) { return doc["kestrafin"]; }

// The id splits at its dot into publisher and name, "acme.tools" into "acme" and "tools", while
// the package's own name is kept apart as the package name.
TEST(ParsePackage, AcceptsASoundPackageWithNormalizedPaths) {
    auto r = manifest::parse_package(sound());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->id, "acme.tools");
    EXPECT_EQ(r->publisher, "acme");
    EXPECT_EQ(r->name, "tools");
    EXPECT_EQ(r->package_name, "acme-tools");
    EXPECT_EQ(r->description, "Tools");
    EXPECT_EQ(r->license, "MIT");
    EXPECT_EQ(r->version, (core::SemVer{1, 4, 0, "", ""}));
    // No options are passed, and a package counts as unverified unless the caller says otherwise.
    EXPECT_FALSE(r->verified);
    EXPECT_EQ(r->section.entrypoints.client, "dist/client.js");
    // The macOS path comes first although the document lists Linux first: the order is that of the
    // platforms, not of the text or of the platforms list's keys.
    EXPECT_EQ(manifest::paths(*r->section.entrypoints.gateway), (std::vector<std::string_view>{"bin/gw-mac", "bin/gw-linux"}));
    // Normalizing a path a second time must change nothing, so each listed file is compared with
    // its own normalized form.
    for (auto file : r->referenced_files()) EXPECT_EQ(manifest::normalize_package_path(file), std::string(file));
}

// These documents fail while being read, before the rules are checked, so each gives one issue and
// nothing is collected after it.
TEST(ParsePackage, EndsEarlyOnADocumentItCannotRead) {
    struct Case {
        const char* doc;
        std::string text;
    };
    // A section that is absent gets its own message at "kestrafin", but one that is null is
    // present and fails as a wrong type at the root. The case without a name also holds a schema
    // version of 9, an empty id and a bad range, and none of these is reported, because the
    // missing name ends the reading first.
    const Case cases[] = {
        {"[]", "(root): package.json must be an object"},
        {R"({"name": "a", "version": "1.0.0"})", "kestrafin: missing the 'kestrafin' manifest object"},
        {R"({"name": "a", "version": "1.0.0", "kestrafin": null})",
         "(root): invalid type: null, expected struct Kestrafin"},
        {R"({"kestrafin": {"schemaVersion": 9, "id": "", "engines": {"api": "x"}, "platforms": {}, "contributes": {}}})",
         "(root): missing field `name`"},
        // Keys are read in byte order: the section fails before "name" is looked at.
        {R"({"name": 5, "version": "1.0.0", "kestrafin": {}})", "(root): missing field `schemaVersion`"},
        {R"({"name": "a", "version": "x", "kestrafin": {"bogus": 1}})",
         "(root): unknown field `bogus`, expected one of `schemaVersion`, `id`, `engines`, `entrypoints`, `platforms`, "
         "`permissions`, `activationEvents`, `contributes`, `extensionDependencies`, `optionalDependencies`, "
         "`companionProtocol`, `storageVersion`, `provides`, `consumes`, `programs`, `apps`, `metadata`"},
    };
    for (const auto& c : cases) {
        // Each text is valid JSON, so the parse itself succeeds and the refusal comes from reading
        // the package.
        auto r = manifest::parse_package(*core::json::parse(c.doc));
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().issues.size(), 1u) << c.doc;
        EXPECT_EQ(r.error().text(), c.text) << c.doc;
    }
}

// One case: a label shown on failure, an edit made to the accepted document, and the exact issues
// expected afterwards in order. An empty list means that the edited package must still be
// accepted.
struct Fault {
    const char* what;
    std::function<void(Value&)> apply;
    std::vector<ManifestIssue> want;
};

// Applies each case to its own fresh document, so no edit carries over to the next. The whole list
// is compared, so an edit that upsets a second check must either list that issue as well or remove
// what causes it.
void run(const std::vector<Fault>& faults) {
    for (const auto& f : faults) {
        auto doc = sound();
        f.apply(doc);
        EXPECT_EQ(issues(doc), f.want) << f.what;
    }
}

using validate_cases::bad_path;

// Limits are tried on both sides: a name of 214 bytes passes and 215 fails, as do 1024 and 1025
// for the description and 64 and 65 for the license. A version may have spaces around it and a
// small "v", but not a capital one, and it needs three parts. A null description counts as absent.
TEST(ParsePackage, ReportsEachPackageLevelFault) {
    run({
        {"name 214 bytes", [](Value& d) { d["name"] = std::string(214, 'n'); }, {}},
        {"name 215 bytes", [](Value& d) { d["name"] = std::string(215, 'n'); }, {{"name", "must be 1-214 characters"}}},
        {"name 100 three-byte characters",
         [](Value& d) {
             // The name is measured in bytes: 100 characters of three bytes each make 300, over
             // the limit of 214, though 100 characters would fit.
             std::string s;
             for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC";
             d["name"] = s;
         },
         {{"name", "must be 1-214 characters"}}},
        {"empty name", [](Value& d) { d["name"] = ""; }, {{"name", "must be 1-214 characters"}}},
        {"padded v version", [](Value& d) { d["version"] = " v1.2.3 "; }, {}},
        {"capital V", [](Value& d) { d["version"] = "V1.2.3"; }, {{"version", "must be a semantic version"}}},
        {"two parts", [](Value& d) { d["version"] = "1.2"; }, {{"version", "must be a semantic version"}}},
        {"description 1024", [](Value& d) { d["description"] = std::string(1024, 'd'); }, {}},
        {"description 1025", [](Value& d) { d["description"] = std::string(1025, 'd'); },
         {{"description", "must be at most 1024 characters"}}},
        {"null description", [](Value& d) { d["description"] = nullptr; }, {}},
        {"license 64", [](Value& d) { d["license"] = std::string(64, 'l'); }, {}},
        {"license 65", [](Value& d) { d["license"] = std::string(65, 'l'); }, {{"license", "must be at most 64 characters"}}},
    });
}

// Features that need schema 2 are flagged at schema 1 by path. These flags come before the issues
// of the ordinary checks, which still run on the same parts, so one part can appear twice in the
// list.
TEST(ParsePackage, FlagsSchemaTwoFeaturesInASchemaOneManifest) {
    // Brings the accepted document down to schema 1 by taking out what schema 1 lacks: the four
    // top-level sections and the device's entry point, platforms and permissions. The cases below
    // then add back just the features they want flagged.
    auto schema1 = [](Value& d) {
        auto& k = section(d);
        k["schemaVersion"] = 1;
        for (auto key : {"provides", "consumes", "programs", "apps"}) k.erase(key);
        k["entrypoints"].erase("device");
        k["platforms"].erase("device");
        k["permissions"].erase("device");
    };
    run({
        {"schema 1 without features", schema1, {}},
        {"web and desktop",
         [&](Value& d) {
             schema1(d);
             // Desktop and web clients already exist at schema 1, so this pair raises nothing.
             section(d)["platforms"]["client"] = {"desktop", "web"};
         },
         {}},
        {"macos client",
         [&](Value& d) {
             schema1(d);
             // The flag points at the single new platform by its index, 1, and not at the whole
             // list.
             section(d)["platforms"]["client"] = {"desktop", "macos"};
         },
         {{"kestrafin.platforms.client.1", "needs schemaVersion 2"}}},
        {"every feature of schema 2, in order",
         [&](Value& d) {
             // The edits follow no special order. The expected list shows the order of the checks
             // instead, with hooks before events and both before the commands' own fields.
             schema1(d);
             auto& k = section(d);
             // An empty list is still a use of the feature, so it is flagged first for the schema
             // version and later for naming no platform.
             k["platforms"]["device"] = Value::array();
             k["provides"] = {{"acme.tools.x", "1.0.0"}};
             // The device entry point was removed above, so besides its schema flag this app also
             // gets the issue that apps need a device part. The command with a device handler
             // below does the same.
             k["apps"] = {{{"id", "a"}, {"why", "w"}, {"linux", "a"}}};
             k["activationEvents"]["device"] = {"onStartup"};
             k["contributes"]["events"] = {{{"id", "acme.tools.e"}, {"schema", Value::object()}}};
             // An unknown hook name, chosen so that one ordinary check has something to report
             // after the schema flags.
             k["contributes"]["hooks"] = {{{"id", "acme.tools.h"}, {"hook", "preTool"}}};
             k["contributes"]["uriHandler"] = {{"handler", "gateway"}};
             // Being present is what counts for remoteCallable: a false is flagged just as a true
             // would be. The same command is flagged again for its device handler.
             k["contributes"]["commands"] = {
                 {{"id", "acme.tools.c"}, {"title", "C"}, {"handler", "device"}, {"remoteCallable", false}}};
         },
         {{"kestrafin.platforms.device", "needs schemaVersion 2"},
          {"kestrafin.provides", "needs schemaVersion 2"},
          {"kestrafin.apps", "needs schemaVersion 2"},
          {"kestrafin.activationEvents.device", "needs schemaVersion 2"},
          {"kestrafin.contributes.hooks", "needs schemaVersion 2"},
          {"kestrafin.contributes.events", "needs schemaVersion 2"},
          {"kestrafin.contributes.uriHandler", "needs schemaVersion 2"},
          {"kestrafin.contributes.commands.0.remoteCallable", "needs schemaVersion 2"},
          {"kestrafin.contributes.commands.0.handler", "needs schemaVersion 2"},
          {"kestrafin.platforms.device", "must list at least one platform"},
          {"kestrafin.apps", "needs entrypoints.device"},
          {"kestrafin.activationEvents.device", "device code starts on its first call; it has no activation events"},
          {"kestrafin.contributes.commands.0.handler", "a device handler needs entrypoints.device"},
          // The schema-2 checks still run at schema 1.
          {"kestrafin.contributes.hooks.0.hook", "unknown hook"}}},
        {"schema 3 flags no feature", [](Value& d) { section(d)["schemaVersion"] = 3; },
         {{"kestrafin.schemaVersion", "must be 1 or 2"}}},
    });
}

// The checks go on after an issue, and later ones use the value as written. With the id
// "Acme.tools", the provided service "acme.tools.search" no longer begins with the id, so one edit
// gives two issues. Cases that change the id for another reason remove the provided services to
// keep that second issue out. Several paths in a map are reported in the map's order, not in the
// order of the edit.
TEST(ParsePackage, ReportsEachSectionFault) {
    run({
        {"bad id", [](Value& d) { section(d)["id"] = "Acme.tools"; },
         {{"kestrafin.id", "must be lowercase 'publisher.name'"},
          {"kestrafin.provides.acme.tools.search", "must be 'Acme.tools.<service>'"}}},
        {"reserved publisher",
         [](Value& d) {
             // The reserved publisher is refused here because the package is parsed without being
             // marked as verified; a later test shows the same id accepted.
             section(d)["id"] = "kestrafin.tools";
             section(d).erase("provides");
         },
         {{"kestrafin.id", "the 'kestrafin' publisher is reserved for verified built-in packages"}}},
        {"publisher only beginning with the letters",
         [](Value& d) {
             // The publisher is compared as a whole, so a longer name that merely begins with the
             // reserved one is free to use.
             section(d)["id"] = "kestrafinx.tools";
             section(d).erase("provides");
         },
         {}},
        {"api not a range", [](Value& d) { section(d)["engines"]["api"] = "latest"; },
         {{"kestrafin.engines.api", "must be a semver range"}}},
        {"api too new", [](Value& d) { section(d)["engines"]["api"] = "^2.0.0"; },
         {{"kestrafin.engines.api", "requires API ^2.0.0; this host provides 1.1.0"}}},
        {"api alternatives", [](Value& d) { section(d)["engines"]["api"] = "^1.0.0 || ^2.0.0"; }, {}},
        {"absolute client entry", [](Value& d) { section(d)["entrypoints"]["client"] = "/abs.js"; },
         {{"kestrafin.entrypoints.client", "'/abs.js" + bad_path}}},
        {"empty native map", [](Value& d) { section(d)["entrypoints"]["gateway"]["native"] = Value::object(); },
         {{"kestrafin.entrypoints.gateway.native", "must name at least one platform"},
          {"kestrafin.entrypoints.gateway.native", "has no executable for platform macos-arm64"},
          {"kestrafin.entrypoints.gateway.native", "has no executable for platform linux-x64"}}},
        {"native path in platform order",
         [](Value& d) { section(d)["entrypoints"]["gateway"]["native"] = {{"linux-x64", "../x"}, {"macos-arm64", "a//b"}}; },
         {{"kestrafin.entrypoints.gateway.native.macos-arm64", "'a//b" + bad_path},
          {"kestrafin.entrypoints.gateway.native.linux-x64", "'../x" + bad_path}}},
        {"no platform",
         [](Value& d) {
             // Emptying the platforms alone would set off other checks, so whatever leans on a
             // platform goes too: entry points, programs, apps and device permissions. What stays,
             // such as client permissions and activation events, raises nothing without a
             // platform.
             auto& k = section(d);
             k["platforms"] = Value::object();
             k["entrypoints"] = Value::object();
             for (auto key : {"programs", "apps"}) k.erase(key);
             k["permissions"].erase("device");
         },
         {{"kestrafin.platforms", "declares no platform"}}},
        {"device entry without platforms", [](Value& d) { section(d)["platforms"].erase("device"); },
         {{"kestrafin.platforms.device", "a device entry point needs device platforms"}}},
        {"device native cross-check",
         [](Value& d) {
             // Executables and listed platforms must match both ways, and here only macos-x64 is
             // on both sides. Listed platforms without an executable come first, in the list's
             // order and at the path of the whole map. Then comes the executable for a platform
             // that isn't listed, at its own path.
             section(d)["entrypoints"]["device"] = {{"native", {{"windows-x64", "w.exe"}, {"macos-x64", "m"}}}};
             section(d)["platforms"]["device"] = {"linux-x64", "macos-x64", "linux-arm64"};
         },
         {{"kestrafin.entrypoints.device.native", "has no executable for platform linux-x64"},
          {"kestrafin.entrypoints.device.native", "has no executable for platform linux-arm64"},
          {"kestrafin.entrypoints.device.native.windows-x64", "names a platform that platforms.device does not list"}}},
        {"empty client and gateway lists",
         [](Value& d) {
             // An empty gateway list is still compared with the native map, so both executables
             // count as unlisted. The client's entry point is a single file with no platform of
             // its own, so the client gets just the one issue.
             section(d)["platforms"]["client"] = Value::array();
             section(d)["platforms"]["gateway"] = Value::array();
         },
         {{"kestrafin.platforms.client", "must list at least one platform"},
          {"kestrafin.platforms.gateway", "must list at least one platform"},
          {"kestrafin.entrypoints.gateway.native.macos-arm64", "names a platform that platforms.gateway does not list"},
          {"kestrafin.entrypoints.gateway.native.linux-x64", "names a platform that platforms.gateway does not list"}}},
        {"entries without their platforms",
         [](Value& d) {
             // With the lists gone instead of empty, the entry points are reported as lacking
             // platforms, and the native executables aren't compared with anything.
             section(d)["platforms"].erase("client");
             section(d)["platforms"].erase("gateway");
         },
         {{"kestrafin.platforms.client", "a client entry point needs client platforms"},
          {"kestrafin.platforms.gateway", "a gateway entry point needs gateway platforms"}}},
        {"permissions",
         [](Value& d) {
             // Only the first entry is well formed. The others have no dot, a capital right after
             // the dot, an underscore, and an empty part between two dots.
             section(d)["permissions"]["client"] = {"files.read", "files", "files.Read", "files.read_all", "files..read"};
             // A capital may stand inside a part, as in "fetchAll", but not begin one, so just the
             // second entry is refused.
             section(d)["permissions"]["gateway"] = {"net.fetchAll", "Net.x"};
         },
         {{"kestrafin.permissions.client.1", "must look like 'service.capability'"},
          {"kestrafin.permissions.client.2", "must look like 'service.capability'"},
          {"kestrafin.permissions.client.3", "must look like 'service.capability'"},
          {"kestrafin.permissions.client.4", "must look like 'service.capability'"},
          {"kestrafin.permissions.gateway.1", "must look like 'service.capability'"}}},
        {"65 permissions still checked",
         [](Value& d) {
             // Sixty-four good entries and a bad one make 65. Going over the limit doesn't end the
             // check of single entries, so the bad one is still found at index 64. The repeats of
             // "a.b" raise nothing.
             auto list = Value::array();
             for (int i = 0; i < 64; ++i) list.push_back("a.b");
             list.push_back("bad");
             section(d)["permissions"]["gateway"] = list;
         },
         {{"kestrafin.permissions.gateway", "at most 64 permissions"},
          {"kestrafin.permissions.gateway.64", "must look like 'service.capability'"}}},
        {"activation events",
         [](Value& d) {
             // The first entry is good, since an event may carry an argument after the colon. The
             // others have an empty argument, a space inside it, the wrong case, and the
             // three-byte ideographic space U+3000, which counts as a space too. The last literal
             // is split because a hex escape would otherwise take the following "b" as another
             // digit.
             section(d)["activationEvents"]["gateway"] = {"onSchedule:daily", "onView:", "onView:a b", "onstartup",
                                                          "onEvent:a\xE3\x80\x80" "b"};
         },
         {{"kestrafin.activationEvents.gateway.1", "unknown activation event"},
          {"kestrafin.activationEvents.gateway.2", "unknown activation event"},
          {"kestrafin.activationEvents.gateway.3", "unknown activation event"},
          {"kestrafin.activationEvents.gateway.4", "unknown activation event"}}},
        {"dependencies",
         [](Value& d) {
             // Issues come in byte order of the keys, so "Bad" precedes "acme.tools", capitals
             // sorting before small letters. The range "1" is fine, which leaves only the id to
             // report. The package's own id gets two issues, one for its range and one for
             // depending on itself.
             section(d)["extensionDependencies"] = {{"acme.tools", "nope"}, {"Bad", "1"}};
             section(d)["optionalDependencies"] = {{"x.y", "^1"}};
         },
         {{"kestrafin.extensionDependencies.Bad", "must be an extension id 'publisher.name'"},
          {"kestrafin.extensionDependencies.acme.tools", "must be a semver range"},
          {"kestrafin.extensionDependencies.acme.tools", "a package cannot depend on itself"}}},
        {"services",
         [](Value& d) {
             // A provided version may begin with "v" but needs three parts, so "1.0" is refused
             // along with its service name.
             section(d)["provides"] = {{"acme.search", "1.0"}, {"acme.tools.search", "v1.0.0"}};
             // A consumed service needs the two parts of a plugin id and a service after them, so
             // "other.search" is one part short. The good entry shows that a bare "1" is a valid
             // range. The package's own service is reported for being consumed and, separately,
             // for its range.
             section(d)["consumes"] = {{"other.search", "^1"}, {"acme.tools.search", "x y"}, {"other.pkg.search", "1"}};
         },
         {{"kestrafin.provides.acme.search", "must be 'acme.tools.<service>'"},
          {"kestrafin.provides.acme.search", "must be a semantic version"},
          {"kestrafin.consumes.acme.tools.search", "a package can't consume its own service"},
          {"kestrafin.consumes.acme.tools.search", "must be a semver range"},
          {"kestrafin.consumes.other.search", "must be '<plugin id>.<service>'"}}},
        {"programs",
         [](Value& d) {
             // The first two are good, so a digit and a hyphen are allowed in a program name. The
             // third is a path with an empty reason. The fourth repeats "git" and is reported at
             // the later entry, and its reason of 201 characters is one over the limit.
             section(d)["programs"] = {{{"program", "git"}, {"why", "a"}},     {{"program", "node-20"}, {"why", "b"}},
                                       {{"program", "/usr/bin/git"}, {"why", ""}}, {{"program", "git"}, {"why", std::string(201, 'w')}}};
         },
         {{"kestrafin.programs.2.program", "must be a program name (no path)"},
          {"kestrafin.programs.2.why", "must be 1-200 characters"},
          {"kestrafin.programs.3.program", "'git' is declared twice"},
          {"kestrafin.programs.3.why", "must be 1-200 characters"}}},
        {"programs without gateway or device",
         [](Value& d) {
             // Leaves a package with a client part alone. Apps and device permissions are removed
             // because they would be reported for the missing device entry point, and the programs
             // stay as the one thing to report.
             auto& k = section(d);
             k["platforms"] = {{"client", {"desktop"}}};
             k["entrypoints"] = {{"client", "c.js"}};
             k.erase("apps");
             k["permissions"].erase("device");
         },
         {{"kestrafin.programs", "needs a gateway or device part"}}},
        {"apps",
         [](Value& d) {
             // A refused id still counts when looking for repeats: "my.app" is reported in both
             // entries for its dot, and in the second also for being declared twice. The second
             // entry names no system to find the app on, which is reported on the entry as a
             // whole. Paths are refused with either kind of slash.
             section(d)["apps"] = {{{"id", "my.app"}, {"why", "w"}, {"windows", "C:\\app.exe"}},
                                   {{"id", "my.app"}, {"why", "w"}},
                                   {{"id", "ok"}, {"why", "w"}, {"macos", "com.vendor.App"}, {"linux", "a/b"}}};
         },
         {{"kestrafin.apps.0.id", "must be a short lowercase id (letters, digits, '-')"},
          {"kestrafin.apps.0.windows", "must be a bundle id, app id or executable name (no path)"},
          {"kestrafin.apps.1.id", "must be a short lowercase id (letters, digits, '-')"},
          {"kestrafin.apps.1.id", "'my.app' is declared twice"},
          {"kestrafin.apps.1", "must name the app on at least one of macos, windows, linux"},
          {"kestrafin.apps.2.linux", "must be a bundle id, app id or executable name (no path)"}}},
        {"device permissions",
         [](Value& d) { section(d)["permissions"]["device"] = {"device.openUrl", "device.rootShell"}; },
         {{"kestrafin.permissions.device.1",
           "must be one of device.openUrl, device.openFile, device.launchApp, device.screen, device.files, "
           "device.clipboard.read, device.clipboard.write, device.attach, secrets.store"}}},
        {"device parts without a device entry",
         [](Value& d) { section(d)["entrypoints"].erase("device"); },
         {{"kestrafin.apps", "needs entrypoints.device"}, {"kestrafin.permissions.device", "needs entrypoints.device"}}},
        {"context keys of a digit publisher",
         [](Value& d) {
             // An id may begin with a digit, and no issue is raised for it. The trouble comes only
             // with context keys, since conditions couldn't name them, and it is reported once on
             // the list instead of on each key.
             section(d)["id"] = "9acme.tools";
             section(d).erase("provides");
             section(d)["contributes"]["contextKeys"] = {{{"id", "9acme.tools.k"}, {"type", "boolean"}}};
         },
         {{"kestrafin.contributes.contextKeys", "conditions can't name keys of a publisher that starts with a digit"}}},
        {"companion protocol",
         [](Value& d) { section(d)["companionProtocol"] = {{"id", ""}, {"range", "1.0 - 2.0"}}; },
         {{"kestrafin.companionProtocol.id", "must be 1-128 characters"},
          {"kestrafin.companionProtocol.range", "must be a semver range"}}},
        {"storage version 0", [](Value& d) { section(d)["storageVersion"] = 0; },
         {{"kestrafin.storageVersion", "must be at least 1"}}},
        {"metadata",
         [](Value& d) {
             // A list of 33 is refused as a whole, though each tag is short.
             auto tags = Value::array();
             for (int i = 0; i < 33; ++i) tags.push_back("t");
             // A string directly in the metadata may have 1024 characters but not 1025, while one
             // inside a list is already refused at 257. Numbers and booleans have no length to
             // check, so 1e300 and true pass.
             section(d)["metadata"] = {{"a", std::string(1025, 'a')}, {"b", {std::string(257, 'b')}},
                                       {"c", std::string(1024, 'c')}, {"n", 1e300}, {"tags", tags}, {"z", true}};
         },
         {{"kestrafin.metadata.a", "too long"}, {"kestrafin.metadata.b", "too long"}, {"kestrafin.metadata.tags", "too long"}}},
    });
}

// The same id that is refused above is accepted once the caller marks the package as verified, and
// the mark is carried into the manifest.
TEST(ParsePackage, AdmitsTheReservedPublisherWhenVerified) {
    auto doc = sound();
    section(doc)["id"] = "kestrafin.tools";
    // The service is named after the old id and would be refused under the new one.
    section(doc).erase("provides");
    auto r = manifest::parse_package(doc, {.verified = true});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->verified);
}

// One refusal lists issues from the whole document in the order of the checks: the package's own
// fields first, then the section's. The unsupported schema version doesn't stop the later checks,
// and the refused id "Acme" still serves as the prefix expected of provided services.
TEST(ParsePackage, CollectsEveryIssueInStepOrder) {
    auto doc = sound();
    doc["name"] = std::string(215, 'n');
    doc["version"] = "1";
    section(doc)["schemaVersion"] = 3;
    section(doc)["id"] = "Acme";
    section(doc)["engines"]["api"] = "^9";
    section(doc)["storageVersion"] = 0;
    auto r = manifest::parse_package(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "name: must be 1-214 characters; version: must be a semantic version; "
              "kestrafin.schemaVersion: must be 1 or 2; kestrafin.id: must be lowercase 'publisher.name'; "
              "kestrafin.engines.api: requires API ^9; this host provides 1.1.0; "
              "kestrafin.provides.acme.tools.search: must be 'Acme.<service>'; "
              "kestrafin.storageVersion: must be at least 1");
}

// Each issue reads as its path, a colon and the message, joined by semicolons. An empty path is
// shown as the root, and an error without issues gives an empty text.
TEST(ParsePackage, DisplaysIssues) {
    EXPECT_EQ((manifest::ManifestError{{{"name", "must be 1-214 characters"},
                                        {"kestrafin.id", "must be lowercase 'publisher.name'"}}}).text(),
              "name: must be 1-214 characters; kestrafin.id: must be lowercase 'publisher.name'");
    EXPECT_EQ((manifest::ManifestError{{{"", "x"}}}).text(), "(root): x");
    EXPECT_EQ(manifest::ManifestError{}.text(), "");
}

// The range is checked against the version given in the options, or not compared with the host at
// all when the check is skipped. The default host is 1.1.0, so "^2.0.0" would be refused without
// either option.
TEST(ParsePackage, HonoursTheHostVersionOverrideAndTheSkip) {
    auto doc = sound();
    section(doc)["engines"]["api"] = "^2.0.0";
    EXPECT_TRUE(manifest::parse_package(doc, {.host_api_version = "2.3.0"}));
    EXPECT_TRUE(manifest::parse_package(doc, {.skip_compatibility = true}));
    section(doc)["engines"]["api"] = ">=2.0.0-beta";
    // A prerelease host matches only when the range itself names a prerelease of the same three
    // numbers. Here both are prereleases of 2.0.0, and "beta.2" sorts after "beta".
    EXPECT_EQ(issues(doc, {.host_api_version = "2.0.0-beta.2"}), std::vector<ManifestIssue>{});
    // Although 2.0.1-beta is higher than the lower bound, the range names no prerelease of 2.0.1,
    // so it is refused.
    EXPECT_EQ(issues(doc, {.host_api_version = "2.0.1-beta"}),
              (std::vector<ManifestIssue>{{"kestrafin.engines.api", "requires API >=2.0.0-beta; this host provides 2.0.1-beta"}}));
}

// ---------------------------------------------------------------------------------------

manifest::Manifest accepted(const Value& doc, manifest::ParseOptions options = {}) {
    // For tests that go on to read the manifest: a refusal is recorded with its issues as the
    // message, and the caller gets a default manifest back.
    auto r = manifest::parse_package(doc, options);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : manifest::Manifest{};
}

// Cuts the accepted document down to one with themes and settings but no code. Programs and apps
// go because they need a gateway or device part, and device permissions because they need a device
// entry point. The dependencies, activation events and companion protocol stay, and so are shown
// not to matter to the theme-only answer.
Value theme_package() {
    auto doc = sound();
    auto& k = section(doc);
    k["entrypoints"] = Value::object();
    k["platforms"] = {{"client", {"desktop"}}};
    for (auto key : {"programs", "apps", "provides", "consumes"}) k.erase(key);
    k["permissions"].erase("device");
    k["contributes"]["themes"] = {{{"id", "acme.tools.t"}, {"label", "T"}, {"mode", "dark"}, {"path", "./themes/t.json"}}};
    k["contributes"]["settings"] = {{{"id", "acme.tools.s"}, {"title", "S"}, {"type", "boolean"}, {"default", true}, {"scope", "host"}}};
    return doc;
}

// A package is theme-only while it has no entry point and contributes nothing beyond themes and
// settings. Client permissions don't change the answer, but one draft filter or one client entry
// point does.
TEST(Manifest, TellsThemeOnlyPackages) {
    EXPECT_TRUE(accepted(theme_package()).is_theme_only());
    auto with_apps = theme_package();
    section(with_apps)["permissions"]["client"] = {"a.b"};
    EXPECT_TRUE(accepted(with_apps).is_theme_only());
    auto with_filter = theme_package();
    section(with_filter)["contributes"]["draftFilters"] = {{{"id", "acme.tools.f"}, {"title", "F"}}};
    EXPECT_FALSE(accepted(with_filter).is_theme_only());
    auto with_entry = theme_package();
    section(with_entry)["entrypoints"]["client"] = "c.js";
    EXPECT_FALSE(accepted(with_entry).is_theme_only());
    EXPECT_FALSE(accepted(sound()).is_theme_only());
}

// The files come part by part, not in the order of the document: the client and gateway entry
// points, then commands, views, themes and renderers, then the device entry point and the later
// kinds. A file named twice is listed twice.
TEST(Manifest, ListsReferencedFilesInOrder) {
    auto doc = sound();
    auto& c = section(doc)["contributes"];
    // This icon is also the theme's file, written there in another form. Both become
    // "icons/c.png", and both stay in the list.
    c["commands"] = {{{"id", "acme.tools.c"}, {"title", "C"}, {"handler", "client"}, {"icon", "./icons/c.png"}}};
    // The two views differ in what they add. The component view gives just its icon, so
    // "views/v.js" is missing below, while the webview gives its entry page.
    c["views"] = {{{"id", "acme.tools.v"}, {"title", "V"}, {"role", "navigation"}, {"context", "global"},
                   {"presentation", "component"}, {"icon", "icons/./v.png"}, {"entry", "views/v.js"}},
                  {{"id", "acme.tools.w"}, {"title", "W"}, {"role", "navigation"}, {"context", "global"},
                   {"presentation", "webview"}, {"entry", "./views/w.html"}}};
    c["themes"] = {{{"id", "acme.tools.t"}, {"label", "T"}, {"mode", "dark"}, {"path", "./icons/./c.png"}}};
    c["renderers"] = {{{"id", "acme.tools.r"}, {"contentTypes", {"text/x-a"}}, {"entry", "./r/index.js"}}};
    // The first word of a command is a file only when it is a path in the package. "git" is a
    // declared program and adds nothing, and neither does its argument "server.js", while
    // "./bin/./server" is normalized and listed.
    c["mcpServers"] = {{{"id", "acme.tools.a"}, {"title", "A"}, {"scope", "workspace"}, {"command", {"git", "server.js"}}},
                       {{"id", "acme.tools.b"}, {"title", "B"}, {"scope", "workspace"}, {"command", {"./bin/./server"}}}};
    c["fenceRenderers"] = {{{"id", "acme.tools.f"}, {"languages", {"dot"}}, {"entry", "./f/index.html"}}};
    c["viewers"] = {{{"id", "acme.tools.vw"}, {"title", "Viewer"}, {"match", {{"extensions", {".csv"}}}},
                     {"entry", "viewer/./index.html"}}};
    // Skills are the exception: the path is normalized but isn't among the referenced files, so it
    // is checked on its own at the end.
    c["skills"] = {{{"id", "acme.tools.s"}, {"path", "./skills/s.md"}}};
    c["subagents"] = {{{"id", "acme.tools.sa"}, {"title", "Sub"}, {"path", "./agents/sub.md"}}};
    c["agents"] = {{{"id", "acme.tools.ag"}, {"label", "Agent"}, {"icon", "./icons/agent.png"}}};
    // Component views are for verified built-in packages.
    auto m = accepted(doc, {.verified = true});
    EXPECT_EQ(m.referenced_files(),
              (std::vector<std::string_view>{"dist/client.js", "bin/gw-mac", "bin/gw-linux", "icons/c.png", "icons/v.png",
                                             "views/w.html", "icons/c.png", "r/index.js", "dist/device.js",
                                             "f/index.html", "viewer/index.html", "bin/server", "agents/sub.md",
                                             "icons/agent.png"}));
    EXPECT_EQ(m.section.contributes.skills[0].path, "skills/s.md");
}

// The pairs are given with Linux first and come back with macOS first, so the order comes from the
// platforms and not from how the entry was built. An entry with a single file gives just that
// path.
TEST(Manifest, NativeEntryPathsFollowPlatformOrder) {
    manifest::DeviceEntry entry = manifest::NativeDeviceEntry{
        {{manifest::DevicePlatform::linux_x64, "bin/a"}, {manifest::DevicePlatform::macos_arm64, "bin/b"}}};
    EXPECT_EQ(manifest::paths(entry), (std::vector<std::string_view>{"bin/b", "bin/a"}));
    EXPECT_EQ(manifest::paths(manifest::DeviceEntry{"one.js"}), (std::vector<std::string_view>{"one.js"}));
}

} // namespace

namespace {

// Contributions are checked after the rest of the section, in a fixed order of kinds: commands,
// menus, views, renderers, context providers. The document lists them nearly the other way round
// to show that its own order has no effect. The second half repairs the same document until it is
// accepted.
TEST(Manifest, ContributionIssuesFollowThePackageChecksInStepOrder) {
    auto doc = sound();
    // A reference into the document, so the repairs further down reach the document that is parsed
    // again.
    auto& k = section(doc);
    k["storageVersion"] = 0;
    k["contributes"] = *core::json::parse(R"({
      "contextProviders": [{"id": "acme.tools.p", "title": "P", "handler": "device", "scopes": ["host"]}],
      "renderers": [{"id": "acme.tools.r", "contentTypes": [], "entry": "./r.js", "trust": "bundled"}],
      "views": [{"id": "acme.tools.v", "title": "V", "role": "navigation", "context": "global",
                 "presentation": "webview", "entry": "./v/index.htm"}],
      "menus": {"commandPalette": [{"command": "acme.tools.gone", "when": "other.pkg.ready && acme.tools.busy"}]},
      "commands": [{"id": "run", "title": "Run", "handler": "client"}]
    })");
    // The package is parsed as unverified, which is why the renderer's bundled trust is an issue.
    // The condition names two keys, and just the second is reported, since the first belongs to a
    // declared dependency.
    EXPECT_EQ(issues(doc),
              (std::vector<ManifestIssue>{
                  {"kestrafin.storageVersion", "must be at least 1"},
                  {"kestrafin.contributes.commands.0.id", "'run' must be 'acme.tools.<name>'"},
                  {"kestrafin.contributes.menus.commandPalette.0.command", "'acme.tools.gone' is not a declared command"},
                  {"kestrafin.contributes.menus.commandPalette.0.when",
                   "invalid condition: unknown context key 'acme.tools.busy'"},
                  {"kestrafin.contributes.views.0.entry", "a webview needs an .html entry"},
                  {"kestrafin.contributes.renderers.0.trust", "only verified built-in packages ship bundled trusted UI"},
                  {"kestrafin.contributes.renderers.0.contentTypes", "must list 1-32 content types"},
                  {"kestrafin.contributes.contextProviders.0.handler", "must be client or gateway"},
              }));
    // The dependency "other.pkg" and a declared context key make their keys known.
    k["contributes"]["contextKeys"] = {{{"id", "acme.tools.busy"}, {"type", "boolean"}}};
    // From here each remaining issue is removed in turn. The menu must name the command by its new
    // full id, because it is looked up among the declared commands.
    k["contributes"]["commands"][0]["id"] = "acme.tools.run";
    k["contributes"]["menus"]["commandPalette"][0]["command"] = "acme.tools.run";
    k["contributes"]["views"][0]["entry"] = "./v/index.html";
    // Bundled trust is open to verified packages alone, and this one stays unverified, so the
    // field is dropped instead of changed.
    k["contributes"]["renderers"][0].erase("trust");
    k["contributes"]["renderers"][0]["contentTypes"] = {"text/x-r"};
    k["contributes"]["contextProviders"][0]["handler"] = "gateway";
    k["storageVersion"] = 1;
    // Acceptance shows that the repairs covered everything, and the paths now come back without
    // their "./".
    auto m = accepted(doc);
    EXPECT_EQ(m.section.contributes.views[0].entry, "v/index.html");
    EXPECT_EQ(m.section.contributes.renderers[0].entry, "r.js");
}

} // namespace

namespace {

// Every schema-2 kind, each entry as the checks accept it, paths written with "./".
Value schema2_contributes() {
    // The entries lean on one another: the slash command "deploy" names the command declared at
    // the top, so renaming one means renaming both. The local server starts a file from the
    // package, so it needs no declared program.
    return *core::json::parse(R"({
      "commands": [{"id": "acme.tools.deploy", "title": "Deploy", "handler": "gateway"}],
      "hooks": [{"id": "acme.tools.gate", "hook": "tool.before", "policy": true, "reads": ["toolInput", "usage"],
                 "platforms": ["linux-x64"]}],
      "fenceRenderers": [{"id": "acme.tools.dot", "languages": ["dot", "graphviz"], "entry": "./fence/dot.html"}],
      "viewers": [{"id": "acme.tools.csv", "title": "CSV", "match": {"extensions": [".csv"], "mimeTypes": ["text/csv"]},
                   "entry": "./viewer/./csv.html", "edit": true}],
      "linkHandlers": [{"id": "acme.tools.links", "title": "Issues", "patterns": ["https://*.acme.com/issues/*"]}],
      "uriHandler": {"handler": "client"},
      "slashCommands": [{"name": "ask", "description": "Ask", "kind": "prompt", "handler": "gateway", "argumentHint": "topic"},
                        {"name": "deploy", "description": "Deploy", "kind": "command", "command": "acme.tools.deploy"}],
      "mcpServers": [{"id": "acme.tools.local", "title": "Local", "scope": "workspace", "command": ["./bin/./mcp", "--stdio"]},
                     {"id": "acme.tools.remote", "title": "Remote", "scope": "session", "url": "https://mcp.acme.com/sse"}],
      "skills": [{"id": "acme.tools.skill", "path": "./skills/review.md"}],
      "subagents": [{"id": "acme.tools.sub", "title": "Reviewer", "path": "./agents/reviewer.md"}],
      "agents": [{"id": "acme.tools.agent", "label": "Acme", "icon": "./icons/agent.png",
                  "setup": {"bin": "acme-agent", "versionArgs": ["--version"], "minVersion": "v1.2.0",
                            "installers": [{"tool": "npm", "command": "npm i -g acme-agent"}],
                            "uninstall": {"command": "npm rm -g acme-agent"},
                            "login": {"mode": "terminal", "command": ["acme-agent", "login"]}}}],
      "connections": [{"kind": "apiKey", "id": "acme.tools.key", "title": "API key", "header": "Authorization",
                       "scheme": "bearer", "setupUrl": "https://acme.com/keys", "hosts": ["api.acme.com"]},
                      {"kind": "oauth2", "id": "acme.tools.oauth", "title": "Sign in", "authorizeUrl": "https://acme.com/a",
                       "tokenUrl": "https://acme.com/t", "clientId": "kf", "scopes": ["read"], "pkce": true,
                       "hosts": ["api.acme.com"]}],
      "contextItems": [{"id": "acme.tools.notes", "title": "Notes", "schemes": ["notes"], "handler": "client",
                        "links": ["https://notes.acme.com/*"]}],
      "contextKeys": [{"id": "acme.tools.busy", "type": "boolean", "description": "Busy"}],
      "events": [{"id": "acme.tools.done", "description": "Done", "schema": {"type": "object"}}]
    })");
}

// The accepted document with one entry of each schema 2 kind or more. The contributions are
// replaced as a whole, and the gateway becomes a single script instead of a map of executables.
Value schema2_package() {
    auto doc = sound();
    auto& k = section(doc);
    k["entrypoints"]["gateway"] = "./dist/gateway.js";
    k["permissions"]["client"] = {"resources.write"};
    k["contributes"] = schema2_contributes();
    return doc;
}

// Paths are normalized in each kind that carries one, including a "./" in the middle, as in
// "./viewer/./csv.html".
TEST(ParsePackage, AcceptsEverySchemaTwoKindWithNormalizedPaths) {
    auto m = accepted(schema2_package());
    const auto& c = m.section.contributes;
    EXPECT_EQ(c.fence_renderers[0].entry, "fence/dot.html");
    EXPECT_EQ(c.viewers[0].entry, "viewer/csv.html");
    // Only the first word of the command is treated as a path; the argument after it is left as
    // written.
    EXPECT_EQ(c.mcp_servers[0].command, (manifest::Strings{"bin/mcp", "--stdio"}));
    EXPECT_EQ(c.skills[0].path, "skills/review.md");
    EXPECT_EQ(c.subagents[0].path, "agents/reviewer.md");
    EXPECT_EQ(c.agents[0].icon, "icons/agent.png");
    // The skill's file isn't listed even though its path was normalized above. The remote server
    // has an address instead of a command and so adds no file.
    EXPECT_EQ(m.referenced_files(),
              (std::vector<std::string_view>{"dist/client.js", "dist/gateway.js", "dist/device.js", "fence/dot.html",
                                             "viewer/csv.html", "bin/mcp", "agents/reviewer.md", "icons/agent.png"}));
}

// The edits are made from the last kind to the first, and the issues still come back from hooks to
// events. Within a kind they follow the entries, as the two connections show.
TEST(ParsePackage, ReportsSchemaTwoFaultsInStepAndRowOrder) {
    auto doc = schema2_package();
    auto& c = section(doc)["contributes"];
    c["events"][0]["description"] = "";
    // The list holds two problems: a scheme the host reserves and a repeat. The single entry is
    // reported first at its index, then the repeat at the path of the list.
    c["contextItems"][0]["schemes"] = {"notes", "kf", "notes"};
    c["connections"][1].erase("pkce");
    // The header is what changes, but the issue is placed on the scheme, because a bearer key
    // demands the authorization header.
    c["connections"][0]["header"] = "X-Api-Key";
    c["agents"][0]["setup"]["minVersion"] = "1.2";
    // A bare name without a slash is taken for a program, not a file, and this one isn't among the
    // declared programs.
    c["mcpServers"][0]["command"][0] = "python3";
    c["slashCommands"][1]["command"] = "acme.tools.gone";
    c["viewers"][0]["entry"] = "/csv.html";
    // The hook is declared as a policy in the base document, so this name is refused for being
    // unable to decide and not as an unknown hook.
    c["hooks"][0]["hook"] = "stream";
    EXPECT_EQ(issues(doc),
              (std::vector<ManifestIssue>{
                  {"kestrafin.contributes.hooks.0.policy",
                   "'stream' can't be a policy (policies decide: session.start, prompt.before, approval.policy, "
                   "tool.before, session.archive.before, session.fork.before, pr.create.before, merge.before)"},
                  {"kestrafin.contributes.viewers.0.entry",
                   "'/csv.html' must be a relative path inside the package (no absolute path, '..', or URL)"},
                  {"kestrafin.contributes.slashCommands.1.command", "'acme.tools.gone' is not a declared command"},
                  {"kestrafin.contributes.mcpServers.0.command.0", "'python3' is not a declared program"},
                  {"kestrafin.contributes.agents.0.setup.minVersion", "must be a semantic version"},
                  {"kestrafin.contributes.connections.0.scheme", "a bearer key is sent in the authorization header"},
                  {"kestrafin.contributes.connections.1.pkce", "a direct exchange is a public client: it needs pkce: true"},
                  {"kestrafin.contributes.contextItems.0.schemes.1",
                   "must be a lowercase URI scheme the host doesn't reserve"},
                  {"kestrafin.contributes.contextItems.0.schemes", "'notes' is owned twice"},
                  {"kestrafin.contributes.events.0.description", "must be 1-500 characters"},
              }));
}

// Each schema 2 kind is flagged once on its list, however many entries it has. Plain commands
// belong to schema 1 and aren't flagged.
TEST(ParsePackage, FlagsEverySchemaTwoKindAtSchemaOneAndStillChecksIt) {
    auto doc = schema2_package();
    auto& k = section(doc);
    k["schemaVersion"] = 1;
    // Removes the other schema 2 features, so that the flags left to expect come from the
    // contributions alone.
    for (auto key : {"provides", "consumes", "programs", "apps"}) k.erase(key);
    k["entrypoints"].erase("device");
    k["platforms"].erase("device");
    k["permissions"].erase("device");
    // The programs were just removed, so no bare name can be a declared one. This gives one
    // ordinary issue, which shows that the flagged kinds are still checked.
    k["contributes"]["mcpServers"][0]["command"][0] = "node";
    std::vector<ManifestIssue> want;
    // The names stand in the order of the flags, which differs from that of the document: the URI
    // handler comes last here, though the document has it before the slash commands.
    for (auto kind : {"hooks", "fenceRenderers", "viewers", "linkHandlers", "slashCommands", "mcpServers", "skills",
                      "subagents", "agents", "connections", "contextItems", "contextKeys", "events", "uriHandler"})
        want.push_back({"kestrafin.contributes." + std::string(kind), "needs schemaVersion 2"});
    // The flags all come first, and the ordinary check's issue follows them.
    want.push_back({"kestrafin.contributes.mcpServers.0.command.0", "'node' is not a declared program"});
    EXPECT_EQ(issues(doc), want);
}

} // namespace
