/*
 * Exercises the plugin package store from raw archive bytes to the active version on disk. Helpers
 * build a sound package once and the tests bend one detail of it, so that the exact error text
 * shows which check refused it. The staging half unpacks archives under .staging and compares
 * messages, file modes and leftovers; the store half publishes staged directories under id,
 * version and digest, and reads back the current.json that makes one version active. Later tests
 * cover threads racing to install, a process killed midway, and syncs that fail on demand. Each
 * test works in its own temporary directory, so what one leaves on disk does not reach another.
 */
#include "plugin_assets/store.hpp"

#include "test_support/hostile_files.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/umask.hpp"
#include "test_support/zip_builder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

namespace {

namespace store = plugin_assets::store;
namespace fs = std::filesystem;
using core::json::Value;
using test_support::ZipEntry;

// A client package of schema 2 with a device part whose native executable is bin/dev.
Value manifest_doc(const std::string& id = "acme.tools", const std::string& version = "1.0.0") {
    // The two paths here must agree with the names that files_of() and sound_entries() put into a
    // package, because staging refuses a manifest that names a file the archive lacks. Tests that
    // need another shape edit the returned value instead of building their own.
    return Value{{"name", "acme-tools"},
                 {"version", version},
                 {"kestrafin",
                  {{"schemaVersion", 2},
                   {"id", id},
                   {"engines", {{"api", "^1.0.0"}}},
                   {"entrypoints", {{"client", "dist/client.js"}, {"device", {{"native", {{"linux-x64", "bin/dev"}}}}}}},
                   {"platforms", {{"client", {"desktop"}}, {"device", {"linux-x64"}}}},
                   {"contributes", Value::object()}}}};
}

// Builds the smallest header that passes as a 64-bit little-endian x86-64 ELF file: byte 4 is the
// class, byte 5 the byte order, bytes 16 and 18 the low bytes of the file type and the machine.
// The trailing text only makes the file longer than its header.
std::string elf_x64() {
    std::string h(64, '\0');
    // The literal is split because a hex escape takes as many hex digits as follow it; written as
    // one piece, the E would be read as part of the escape.
    h.replace(0, 4, "\x7F" "ELF");
    h[4] = 2;
    h[5] = 1;
    h[16] = 2;
    h[18] = 62;
    return h + "code";
}

// Returns the same three files whatever the document says, so a test whose manifest drops or adds
// an entrypoint has to erase or add the matching file itself.
pack::PackageFiles files_of(const Value& doc) {
    return {{"package.json", doc.dump()}, {"dist/client.js", "export {}"}, {"bin/dev", elf_x64()}};
}

// A failed pack is recorded as a test failure and yields an empty string, which lets the caller go
// on; the fatal ASSERT macros cannot be used in a function that returns a value.
std::string packed(const pack::PackageFiles& files) {
    auto zip = archive::pack(files);
    EXPECT_TRUE(zip) << zip.error().text();
    return zip ? *zip : std::string();
}

// The entries of a sound package (package.json, the client file, the device executable,
// the inventory) plus `extra`, with the inventory listing every entry's real content.
std::vector<ZipEntry> sound_entries(std::vector<ZipEntry> extra = {}, const Value& doc = manifest_doc()) {
    // The order is relied on elsewhere: package.json is entry 0, dist/client.js entry 1, bin/dev
    // entry 2, the extras start at entry 3 and the inventory comes last. That is why so many
    // expected texts speak of entry 3, and why callers reach the inventory through back().
    std::vector<ZipEntry> entries{{"package.json", doc.dump()}};
    // A manifest without a client entrypoint, such as the theme-only one, gets neither the client
    // file nor the device executable, so its extras start at entry 1 instead of 3.
    if (doc["kestrafin"]["entrypoints"].contains("client")) {
        entries.emplace_back("dist/client.js", "export {}");
        entries.push_back(ZipEntry::with_mode("bin/dev", elf_x64(), 0100755));
    }
    for (auto& e : extra) entries.push_back(std::move(e));
    // Id and version are copied from the document, so the inventory agrees with any manifest
    // passed in, and a mismatch arises just where a test edits one of the two afterwards.
    pack::Inventory inv{1, doc["kestrafin"]["id"].get<std::string>(), doc["version"].get<std::string>(), {}};
    // Directory entries, known by their trailing slash, and the inventory itself are not listed.
    // Hash and size come from the entry's data, not from its declared_size, so an entry with a
    // false header still has a truthful inventory line and is refused for the header alone.
    for (const auto& e : entries)
        if (!e.name.ends_with('/') && e.name != pack::INVENTORY_FILE)
            inv.files[e.name] = {pack::sha256_hex(e.data), e.data.size()};
    entries.push_back({std::string(pack::INVENTORY_FILE), *pack::write_inventory(inv)});
    return entries;
}

// The entries with their inventory (the last entry) written afresh from their content.
std::vector<ZipEntry> reinventory(std::vector<ZipEntry> entries) {
    // Expects the inventory as the last entry and reads it back first, so that its id, version and
    // schema survive while the file list is rebuilt.
    auto inv = pack::read_inventory(entries.back().data);
    inv->files.clear();
    // The bound i + 1 < size leaves out the last entry, since the inventory does not list itself.
    for (std::size_t i = 0; i + 1 < entries.size(); ++i)
        if (!entries[i].name.ends_with('/')) inv->files[entries[i].name] = {pack::sha256_hex(entries[i].data), entries[i].data.size()};
    entries.back().data = *pack::write_inventory(*inv);
    return entries;
}

// Lists the names left under .staging. With an error code given, a missing directory produces an
// end iterator instead of an exception, so an archive refused before .staging was created counts
// as having left nothing.
std::vector<std::string> staging_left(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / ".staging", ec)) out.push_back(e.path().filename().string());
    return out;
}

class Stage : public ::testing::Test {
protected:
    // Must stay declared before root, because members are initialized in declaration order and
    // root is built from this path.
    test_support::TempDir tmp;
    fs::path root = tmp.path() / "plugins";

    // The text a stage of `bytes` fails with, checking that nothing is left behind.
    std::string failure(const std::string& bytes) {
        // A package that stages is reported as "(staged)", which lets the case tables mix accepted
        // and refused archives in one text column. Its directory is removed at once, since the
        // next call expects an empty .staging.
        auto r = store::stage(root, bytes);
        if (r) {
            fs::remove_all(r->dir);
            return "(staged)";
        }
        // Compared as a list rather than by count, so that a failure prints the names of the
        // leftover directories together with the error that should have removed them.
        EXPECT_EQ(staging_left(root), std::vector<std::string>{}) << r.error();
        return r.error();
    }
};

TEST_F(Stage, PackedPackageStagesWithModes) {
    // The expected modes depend on the process umask, so it is pinned: with 022 a plain file asked
    // for as 0666 ends up as 0644.
    test_support::Umask mask(022);
    auto bytes = packed(files_of(manifest_doc()));
    auto staged = store::stage(root, bytes);
    ASSERT_TRUE(staged) << staged.error();
    // The digest is taken over the archive bytes as received, not over the unpacked files, so two
    // archives with the same content but different packing count as different packages.
    EXPECT_EQ(staged->digest, pack::sha256_hex(bytes));
    EXPECT_EQ(staged->manifest.id, "acme.tools");
    EXPECT_EQ(staged->dir.parent_path(), root / ".staging");
    EXPECT_EQ(staging_left(root), std::vector<std::string>{staged->dir.filename().string()});
    // A staging name is the process id, a dash and 16 lower-case hex digits, for example
    // 4242-00ff00ff00ff00ff. The random-looking part keeps two stages within one process apart.
    EXPECT_TRUE(std::regex_match(staged->dir.filename().string(),
                                 std::regex(std::to_string(getpid()) + "-[0-9a-f]{16}")));
    EXPECT_EQ(test_support::TempDir::read(staged->dir / "dist/client.js"), "export {}");
    EXPECT_EQ(fs::status(staged->dir / "bin/dev").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(staged->dir / "dist/client.js").permissions(), fs::perms(0644));
    EXPECT_TRUE(fs::exists(staged->dir / "kestrafin-inventory.json"));
    // Three and not four: the unpacked tree also holds the inventory file, but the inventory does
    // not list itself.
    EXPECT_EQ(staged->inventory.files.size(), 3u);
}

TEST_F(Stage, OnlyDeviceExecutablesBecomeExecutable) {
    // With a umask of 0 the modes on disk are the ones asked for: 0666 for files and 0777 for
    // folders. The device executable is still 0755, as under 022, so its mode is set outright and
    // does not depend on the umask.
    test_support::Umask mask(0);
    Value doc = manifest_doc();
    doc["kestrafin"]["entrypoints"]["gateway"] = {{"native", {{"linux-x64", "bin/gw"}}}};
    doc["kestrafin"]["platforms"]["gateway"] = {"linux-x64"};
    auto files = files_of(doc);
    // This file is as good a linux-x64 executable as bin/dev and is declared as native too, yet it
    // stays 0666, because it belongs to the gateway part and not to the device part.
    files["bin/gw"] = elf_x64();
    auto staged = store::stage(root, packed(files));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(fs::status(staged->dir / "bin/dev").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(staged->dir / "bin/gw").permissions(), fs::perms(0666));
    EXPECT_EQ(fs::status(staged->dir / "dist/client.js").permissions(), fs::perms(0666));
    EXPECT_EQ(fs::status(staged->dir / "dist").permissions(), fs::perms(0777));
    // native_binaries() reports the executables of both parts, keyed by path. The gateway one is
    // therefore known and listed even though staging gives it no executable bit.
    auto natives = archive::native_binaries(staged->manifest);
    ASSERT_EQ(natives.size(), 2u);
    EXPECT_EQ(natives.at("bin/gw"), (std::vector<std::pair<archive::NativePart, archive::NativeTarget>>{
                                        {archive::NativePart::gateway, archive::NativeTarget::linux_x64}}));
}

TEST_F(Stage, McpServerCommandsMayBeExecutable) {
    test_support::Umask mask(022);
    Value doc = manifest_doc();
    // Declaring node as a program is what lets the second server below use the bare command "node"
    // without the archive having to contain a file of that name.
    doc["kestrafin"]["programs"] = {{{"program", "node"}, {"why", "runs the other server"}}};
    // MCP servers run beside the gateway, so the package names the gateway's platforms.
    doc["kestrafin"]["platforms"]["gateway"] = {"linux-x64"};
    doc["kestrafin"]["contributes"]["mcpServers"] = {
        {{"id", "acme.tools.a"}, {"title", "A"}, {"scope", "workspace"}, {"command", {"bin/server.sh", "--x"}}},
        {{"id", "acme.tools.b"}, {"title", "B"}, {"scope", "workspace"}, {"command", {"node", "x.js"}}}};
    // The entry for bin/server.sh carries the executable bit and is accepted because it is the
    // first piece of a server command. The bit is tolerated, not copied: the staged file is 0644
    // under the umask of 022.
    auto zip = test_support::build_zip(sound_entries(
        {ZipEntry::with_mode("bin/server.sh", "#!/bin/sh", 0100755), {"x.js", "x"}}, doc));
    auto staged = store::stage(root, zip);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(archive::mcp_scripts(staged->manifest), (std::set<std::string>{"bin/server.sh"}));
    EXPECT_EQ(fs::status(staged->dir / "bin/server.sh").permissions(), fs::perms(0644));
    // The directory has to go before failure() is called, as that helper expects .staging to be
    // empty after a refusal.
    fs::remove_all(staged->dir);
    // Now the script lacks the bit, which is fine, and x.js has it, which is not: x.js is an
    // argument to node, and just the command's own file may be marked executable.
    zip = test_support::build_zip(sound_entries(
        {ZipEntry::with_mode("bin/server.sh", "#!/bin/sh", 0100644), ZipEntry::with_mode("x.js", "x", 0100755)}, doc));
    EXPECT_EQ(failure(zip),
              "'x.js' is marked executable; only the declared native executables and MCP server commands may be");
}

// A command of one relative piece ("./server.js", "./node") names a package file, even when
// its normalized form is a declared program's name: the file must be in the archive, and
// only it may be executable.
TEST_F(Stage, SinglePieceRelativeMcpCommandsArePackageFiles) {
    Value doc = manifest_doc();
    doc["kestrafin"]["programs"] = {{{"program", "node"}, {"why", "runs the other server"}}};
    doc["kestrafin"]["platforms"]["gateway"] = {"linux-x64"};
    // Works on a copy of doc, so each call gives a fresh manifest with one command replaced. The
    // second server keeps the bare "node" for contrast with "./node".
    auto servers = [&](const char* first) {
        Value d = doc;
        d["kestrafin"]["contributes"]["mcpServers"] = {
            {{"id", "acme.tools.a"}, {"title", "A"}, {"scope", "workspace"}, {"command", {first, "--x"}}},
            {{"id", "acme.tools.b"}, {"title", "B"}, {"scope", "workspace"}, {"command", {"node", "x.js"}}}};
        return d;
    };
    // The text shows the normalized path, 'server.js', although the manifest says "./server.js".
    EXPECT_EQ(failure(test_support::build_zip(sound_entries({{"x.js", "x"}}, servers("./server.js")))),
              "the manifest names 'server.js', which the archive does not contain");
    // After normalizing, "./node" reads the same as the declared program node. The leading "./"
    // still decides: it means a file of the package, so its absence from the archive is an error.
    EXPECT_EQ(failure(test_support::build_zip(sound_entries({{"x.js", "x"}}, servers("./node")))),
              "the manifest names 'node', which the archive does not contain");
    for (const char* first : {"./server.js", "./node"}) {
        // Drops the two characters "./", which gives the name as the archive stores it: "./node"
        // becomes "node".
        const std::string file = std::string(first).substr(2);
        auto staged = store::stage(
            root, test_support::build_zip(sound_entries({ZipEntry::with_mode(file, "#!/bin/sh", 0100755), {"x.js", "x"}},
                                                        servers(first))));
        ASSERT_TRUE(staged) << first << ": " << staged.error();
        EXPECT_EQ(archive::mcp_scripts(staged->manifest), (std::set<std::string>{file})) << first;
        // The second server's bare "node" resolves to no package file, even on the round where the
        // archive does contain a file called node.
        EXPECT_EQ(staged->manifest.mcp_command_file(staged->manifest.section.contributes.mcp_servers[1]), std::nullopt);
        fs::remove_all(staged->dir);
    }
}

TEST_F(Stage, CraftedArchivesGetTheirTexts) {
    // Wraps the extra entries in an otherwise sound package, so the refusal can come from nothing
    // but those entries. A single extra is entry 3.
    auto with = [](std::vector<ZipEntry> extra) { return test_support::build_zip(sound_entries(std::move(extra))); };
    // An entry whose header declares a size other than that of its data. This allows limits of
    // many megabytes to be tested with a few bytes, since the declared sizes are checked before
    // anything is unpacked.
    auto lying = [](std::string name, std::string data, std::uint32_t declared) {
        ZipEntry e{std::move(name), std::move(data)};
        e.declared_size = declared;
        return e;
    };
    auto method = [](std::uint16_t m) {
        ZipEntry e{"x.bin", "data"};
        e.method = m;
        return e;
    };
    ZipEntry encrypted{"secret.txt", "s"};
    // Bit 0 of the ZIP flags marks an entry as encrypted. The data is left as plain text, so the
    // refusal rests on the flag.
    encrypted.flags = 1;
    // The high byte of made_by names the system that wrote the entry, and 0 is DOS. For such
    // entries the external attributes are DOS bits, where 0x10 means a directory; the name has no
    // trailing slash, so attribute and name disagree and the entry is refused.
    ZipEntry dos_dir{"dosdir", ""};
    dos_dir.made_by = 0;
    dos_dir.external = 0x10;
    // The counterpart of dos_dir: 0x20 is the ordinary DOS archive attribute, which says nothing
    // about the kind of file, so this entry stages.
    ZipEntry dos_file{"readme.txt", "r"};
    dos_file.made_by = 0;
    dos_file.external = 0x20;
    // The high byte 0x0B is neither DOS nor Unix (3). Read as a Unix mode, the upper half of
    // external would have every type and permission bit set and be refused; the entry stages
    // because those bits have no such meaning for another system.
    ZipEntry not_unix{"other.txt", "o"};
    not_unix.made_by = 0x0B14;
    not_unix.external = 0xFFFF0000;

    // The CRC-32 in the Unicode Path field is taken from the stored name, so the field is current
    // and a reader that honours it would use the second name in place of the first.
    auto named = [](std::string stored, std::string unicode) {
        ZipEntry e{stored, "u"};
        e.extra = test_support::unicode_path_field(stored, unicode);
        return e;
    };
    // Overrides the place where the central record says the local header lies, while the header
    // itself stays where it was written.
    auto offset_at = [](std::uint32_t at) {
        ZipEntry e{"far.txt", "f"};
        e.local_offset = at;
        return e;
    };
    // Stored, not deflated, so there is no compressed stream whose end could reveal the shortage:
    // 4 bytes are present where 9 are declared.
    ZipEntry overstated{"over.txt", "0123"};
    overstated.method = 0;
    overstated.declared_size = 9;
    // Both sizes say 4000, so the entry agrees with itself, but the whole archive is shorter than
    // that and the data would run into the central directory.
    ZipEntry past_directory{"long.txt", "0123"};
    past_directory.method = 0;
    past_directory.declared_compressed = 4000;
    past_directory.declared_size = 4000;
    // The label is printed with a mismatch to tell the rows apart. The text is either the full
    // error message or "(staged)", the value failure() returns for an accepted archive.
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    // A theme-only package: no entrypoints, a client platform and one theme file. The ban on
    // active content applies to this kind, which is why a file such as theme/Preview.HTML needs a
    // manifest of its own to be refused.
    Value theme = manifest_doc();
    theme["kestrafin"]["entrypoints"] = Value::object();
    theme["kestrafin"]["platforms"] = {{"client", {"desktop"}}};
    theme["kestrafin"]["contributes"]["themes"] = {
        {{"id", "acme.tools.t"}, {"label", "T"}, {"mode", "dark"}, {"path", "theme/t.json"}}};
    // Adds theme/t.json each time, because the manifest names it and its absence would be reported
    // instead of the path under test.
    auto theme_with = [&](std::string path) {
        return test_support::build_zip(
            sound_entries({{"theme/t.json", "{}"}, {std::move(path), "x"}}, theme));
    };
    Value arm_device = manifest_doc();
    std::string arm = elf_x64();
    // Offset 18 is the low byte of the ELF machine field, and 183 is AArch64. The rest of the
    // header still describes a 64-bit little-endian file, so the machine is the sole difference
    // from elf_x64().
    arm[18] = static_cast<char>(183);
    Value wrong_inventory = manifest_doc();

    // Unpacks the inventory of a sound package, lets the caller change it and writes it back, with
    // the files untouched. Any refusal is then the inventory's doing.
    auto inventory_edit = [](std::function<void(pack::Inventory&)> edit, std::vector<ZipEntry> extra = {}) {
        auto entries = sound_entries(std::move(extra));
        auto inv = pack::read_inventory(entries.back().data);
        edit(*inv);
        entries.back().data = *pack::write_inventory(*inv);
        return test_support::build_zip(entries);
    };

    // Limits come in pairs around the boundary. An entry declared as 67108864 bytes passes the
    // limit and fails later, as its data is one byte; 67108865 is refused outright. The rows b1 to
    // b5 declare 3 x 67108864 + (67108864 - 200) + 200 = 268435456 bytes, exactly the total
    // allowed, so the package's own files tip the sum over. A manifest declared as 10 bytes but
    // inflating to 1048577 shows that the limit holds for real output as well as for headers.
    const Case cases[] = {
        {"not a zip", "hello", "not a ZIP archive: Not a zip archive"},
        {"empty zip", test_support::build_zip({}), "the archive has no root package.json"},
        {"package.json in a folder", test_support::build_zip({{"pkg/package.json", "{}"}}),
         "the archive has no root package.json"},
        {"no inventory", test_support::build_zip({{"package.json", manifest_doc().dump()}}),
         "the archive has no root kestrafin-inventory.json"},
        {"name not UTF-8", with({{"bad\xFF", "x"}}), "entry 3 has a name that is not UTF-8"},
        {"symlink", with({ZipEntry::with_mode("link", "target", 0120777)}),
         "'link' is a symlink; only regular files are allowed"},
        {"fifo", with({ZipEntry::with_mode("f", "", 0010644)}), "'f' is a FIFO; only regular files are allowed"},
        {"char device", with({ZipEntry::with_mode("c", "", 0020644)}),
         "'c' is a device file; only regular files are allowed"},
        {"block device", with({ZipEntry::with_mode("b", "", 0060644)}),
         "'b' is a device file; only regular files are allowed"},
        {"socket", with({ZipEntry::with_mode("s", "", 0140644)}), "'s' is a socket; only regular files are allowed"},
        {"directory mode on a file", with({ZipEntry::with_mode("d", "", 0040755)}),
         "'d' is not a regular file; only regular files are allowed"},
        {"DOS directory attribute on a file", with({dos_dir}),
         "'dosdir' is not a regular file; only regular files are allowed"},
        {"encrypted", with({encrypted}), "'secret.txt' is encrypted"},
        {"bzip2", with({method(12)}), "'x.bin' uses an unsupported compression method"},
        {"lzma", with({method(14)}), "'x.bin' uses an unsupported compression method"},
        {"dot dot", with({{"../x", "x"}}), "'../x' is not a safe relative path (absolute, '..', or a drive)"},
        {"absolute", with({{"/x", "x"}}), "'/x' is not a safe relative path (absolute, '..', or a drive)"},
        {"drive", with({{"C:x", "x"}}), "'C:x' is not a safe relative path (absolute, '..', or a drive)"},
        {"backslash", with({{"a\\..\\b", "x"}}),
         "'a\\..\\b' is not a safe relative path (absolute, '..', or a drive)"},
        {"backslash directory", with({{"assets\\", ""}}),
         "'assets\\' is not a safe relative path (absolute, '..', or a drive)"},
        {"case of a folder", with({{"Docs/a.md", "a"}, {"docs/b.md", "b"}}), "'docs' and 'Docs' differ only in case"},
        {"case of a file", with({{"README.md", "a"}, {"readme.md", "b"}}),
         "'readme.md' and 'README.md' differ only in case"},
        {"Unicode case", with({{"Ä.txt", "a"}, {"ä.txt", "b"}}), "'ä.txt' and 'Ä.txt' differ only in case"},
        {"twice", with({{"a.txt", "a"}, {"./a.txt", "b"}}), "'a.txt' appears more than once"},
        {"file and directory", with({{"lib", "a"}, {"lib/x.js", "b"}}), "'lib' is both a file and a directory"},
        {"entry just above 64 MiB", with({lying("big", "x", 67108865)}),
         "'big' is 67108865 bytes; the limit is 67108864"},
        {"entry at 64 MiB", with({lying("big", "x", 67108864)}), "'big' is shorter than its header declares"},
        {"sum above 256 MiB",
         with({lying("b1", "", 67108864), lying("b2", "", 67108864), lying("b3", "", 67108864),
               lying("b4", "", 67108864 - 200), lying("b5", "", 200)}),
         "the archive unpacks to more than 268435456 bytes"},
        {"manifest declared above 1 MiB",
         test_support::build_zip({lying("package.json", "{}", 1048577)}), "package.json is larger than 1048576 bytes"},
        {"manifest inflating past 1 MiB",
         test_support::build_zip({lying("package.json", std::string(1048577, ' '), 10)}),
         "entry 0 is larger than 1048576 bytes"},
        {"inventory that lists itself",
         inventory_edit([](pack::Inventory& i) { i.files["kestrafin-inventory.json"] = {std::string(64, '0'), 1}; }),
         "kestrafin-inventory.json lists 'kestrafin-inventory.json', which the archive does not contain"},
        {"inventory without package.json", inventory_edit([](pack::Inventory& i) { i.files.erase("package.json"); }),
         "'package.json' is not in kestrafin-inventory.json"},
        {"upper-case sha256",
         inventory_edit([](pack::Inventory& i) { i.files["dist/client.js"].sha256 = std::string(64, 'A'); }),
         "kestrafin-inventory.json: 'dist/client.js' has no valid sha256"},
        {"wrong size", inventory_edit([](pack::Inventory& i) { i.files["dist/client.js"].size = 3; }),
         "'dist/client.js' does not match its kestrafin-inventory.json hash"},
        {"unnormalized path", inventory_edit([](pack::Inventory& i) { i.files["./x"] = {std::string(64, '0'), 1}; }),
         "kestrafin-inventory.json lists './x', which is not a normalized path"},
        {"schema 2", inventory_edit([](pack::Inventory& i) { i.schema_version = 2; }),
         "kestrafin-inventory.json: schemaVersion must be 1"},
        {"other id", inventory_edit([](pack::Inventory& i) { i.id = "acme.other"; }),
         "kestrafin-inventory.json is for 'acme.other', the manifest for 'acme.tools'"},
        {"version v1.0.0", inventory_edit([](pack::Inventory& i) { i.version = "v1.0.0"; }), "(staged)"},
        {"version 1.0", inventory_edit([](pack::Inventory& i) { i.version = "1.0"; }),
         "kestrafin-inventory.json is for version 1.0, the manifest for 1.0.0"},
        {"inventory with an extra key",
         test_support::build_zip([&] {
             // Edits the serialized text just behind the opening brace, because the struct has
             // nowhere to put an unknown key. The text then starts {"x":1, and column 5 in the
             // message is the colon after that key.
             auto e = sound_entries();
             e.back().data.insert(1, "\"x\":1,");
             return e;
         }()),
         "kestrafin-inventory.json is not a valid inventory: unknown field `x`, expected one of `schemaVersion`, "
         "`id`, `version`, `files` at line 1 column 5"},
        {"theme file with active extension", theme_with("theme/Preview.HTML"),
         "a theme-only package cannot contain executable assets ('theme/Preview.HTML')"},
        {"theme file svg", theme_with("theme/icon.svg"), "(staged)"},
        {"undeclared executable", with({ZipEntry::with_mode("tool.sh", "#!", 0100744)}),
         "'tool.sh' is marked executable; only the declared native executables and MCP server commands may be"},
        {"same file without the bit", with({ZipEntry::with_mode("tool.sh", "#!", 0100644)}), "(staged)"},
        {"DOS-made file", with({dos_file}), "(staged)"},
        {"file of another system", with({not_unix}), "(staged)"},
        {"directory entries", with({{"assets/", ""}, {"assets/a.txt", "a"}, {"assets//", ""}}), "(staged)"},
        {"unpacks past its declared size", with({lying("more.txt", "0123456789", 4)}),
         "'more.txt' unpacks to more bytes than its header declares"},
        {"shorter than declared", with({lying("less.txt", "0123", 10)}), "'less.txt' is shorter than its header declares"},
        {"stored lying", with({[] {
             // Method 0 copies the bytes instead of inflating them, so this row checks the
             // declared size on the path that has no decompressor: 10 bytes are there, 5 are
             // declared.
             ZipEntry e{"stored.txt", "0123456789"};
             e.method = 0;
             e.declared_size = 5;
             return e;
         }()}),
         "'stored.txt' unpacks to more bytes than its header declares"},
        {"damaged deflate", with({[] {
             // The raw bytes stand in for the deflate stream. Deflate reads bits from the low end:
             // the first 1 marks the last block and the next two, 11, are a reserved block type,
             // hence the message.
             ZipEntry e{"bad.txt", "abc"};
             e.raw = std::string("\xFF\xFF\xFF", 3);
             return e;
         }()}),
         "decompressing 'bad.txt': invalid block type"},
        {"arm64 device executable",
         test_support::build_zip([&] {
             // Entry 2 is bin/dev. Its inventory line is rewritten along with the data, since the
             // old hash no longer fits and the hash check would otherwise be able to refuse the
             // package in place of the machine check.
             auto e = sound_entries();
             e[2].data = arm;
             auto inv = pack::read_inventory(e.back().data);
             inv->files["bin/dev"] = {pack::sha256_hex(arm), arm.size()};
             e.back().data = *pack::write_inventory(*inv);
             return e;
         }()),
         "bin/dev is not a linux-x64 executable"},
        // Names as the central directory stores them, entry data where the headers say it
        // is, and the entry count of the end record before any of the directory is read.
        {"NUL inside a name", with({{std::string("a.txt\0one", 9), "a"}}),
         std::string("'a.txt") + '\0' + "one' is not a safe relative path (absolute, '..', or a drive)"},
        {"Unicode path naming another file", with({named("raw.txt", "other.txt")}),
         "reading entry 3: a Unicode Path field of its central record names another file"},
        {"Unicode path naming the same file", with({named("raw.txt", "raw.txt")}), "(staged)"},
        {"local header offset past the archive", with({offset_at(0x7FFFFFF0)}),
         "reading entry 3: no local header at offset 2147483632"},
        {"local header offset at another header's data", with({offset_at(10)}),
         "reading entry 3: no local header at offset 10"},
        {"data running into the central directory", with({past_directory}),
         "reading entry 3: its data runs past the start of the central directory"},
        {"stored size overstated", with({overstated}), "'over.txt' is shorter than its header declares"},
        {"end record counting far more entries than it holds",
         test_support::claiming_entries(with({}), 1'400'000), "archive has 1400000 entries; the limit is 4096"},
        {"end record counting one entry over", test_support::claiming_entries(with({}), 4098),
         "archive has 4098 entries; the limit is 4096"},
    };
    // Every case goes through failure(), so each refusal is also checked for leaving .staging
    // empty. EXPECT keeps the loop going after a mismatch, and the label says which row it was.
    for (const Case& c : cases) {
        EXPECT_EQ(failure(c.bytes), c.text) << c.what;
    }
}

// Archives that other ZIP readers refuse or read as holding other files than ours does:
// each is refused with nothing left in .staging, and a sound archive of the same shape
// stages.
TEST_F(Stage, ArchivesOtherReadersSeeOtherwiseAreRefused) {
    // The CRC-32 that ZIP records carry, computed here so that a row can write a value that is
    // right, or wrong by exactly one bit.
    auto crc_of = [](std::string_view data) {
        return static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    };
    // Applies one edit to a docs/readme.txt at entry 3 of a sound package. The data is 7 bytes
    // long, so the row that gives the local header a size of 8 is off by one.
    auto readme = [](auto&& edit) {
        ZipEntry e{"docs/readme.txt", "read me"};
        edit(e);
        return test_support::build_zip(sound_entries({std::move(e)}));
    };

    // A record after the ones the end record counts: dist/hidden.js, in no inventory.
    auto hidden = [](bool listed, test_support::ZipEnd end) {
        // When listed, the file is entry 3 and the inventory knows it. Otherwise it is appended
        // behind the inventory as the fifth record, and `end` can make the end record count just
        // the four before it.
        ZipEntry file{"dist/hidden.js", "alert(1)"};
        auto entries = listed ? sound_entries({file}) : sound_entries();
        if (!listed) entries.push_back(file);
        return test_support::build_zip(entries, end);
    };
    // A central record has 46 fixed bytes followed by its name, here the 14 characters of
    // dist/hidden.js, which makes 60.
    const std::uint32_t hidden_record = 46 + 14;  // its central record, which has no extra field
    const std::uint32_t directory_of_five = [&] {
        std::string zip = hidden(false, {});
        // The end record is the last 22 bytes, as the archive has no comment, and the size of the
        // central directory is the 4-byte field at offset 12 in it.
        auto at = zip.size() - 22 + 12;
        std::uint32_t v = 0;
        // The field is little-endian, so the loop starts at its highest byte and shifts each lower
        // one in.
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(zip[at + static_cast<std::size_t>(i)]);
        return v;
    }();

    // A ZIP64 end record of the sound archive, whose count of the entries on this disk is
    // `disk`.
    auto zip64 = [](std::uint64_t disk) {
        // Asking for 4 entries, the number really present, leaves the archive truthful; the call
        // is made for the ZIP64 records it adds. The one false value can then be written in below.
        std::string zip = test_support::claiming_entries(test_support::build_zip(sound_entries()), 4);
        // Counts back from the end: 22 bytes of end record, 20 of ZIP64 locator and 56 of ZIP64
        // end record.
        const std::size_t end64 = zip.size() - 22 - 20 - 56;
        // Offset 24 of the ZIP64 end record holds the number of entries on this disk, as 8
        // little-endian bytes. The total that follows it stays 4, so a value of 3 makes the two
        // disagree and 4 makes them agree.
        for (int i = 0; i < 8; ++i) zip[end64 + 24 + static_cast<std::size_t>(i)] = static_cast<char>(disk >> (8 * i));
        return zip;
    };

    // docs/notes.txt stored, its data the local header and data of dist/extra.js; the
    // central record of dist/extra.js points there, or at its own header after them.
    auto nested = [](bool inside) {
        // A complete archive of one entry, built to borrow its local header and data. They match
        // the header that the outer central record of dist/extra.js describes, so the checks on
        // name, CRC-32 and sizes have nothing to object to.
        std::string inner = test_support::build_zip({{"dist/extra.js", "x"}});
        // Reads the directory offset from the end record, which starts 22 bytes before the end and
        // holds that field at offset 16, thus 6 bytes before the end. Two of its four bytes are
        // enough, as the inner archive is far smaller than 64 KiB.
        auto central_at = static_cast<std::size_t>(static_cast<unsigned char>(inner[inner.size() - 6])) |
                          static_cast<std::size_t>(static_cast<unsigned char>(inner[inner.size() - 5])) << 8;
        ZipEntry notes{"docs/notes.txt", inner.substr(0, central_at)};
        // Stored rather than deflated, so that the inner header appears byte for byte in the outer
        // archive and can be pointed at.
        notes.method = 0;
        ZipEntry extra{"dist/extra.js", "x"};
        // A local header is 30 fixed bytes plus the name, and docs/notes.txt has 14 characters, so
        // the data of the first entry starts at offset 44.
        if (inside) extra.local_offset = 30 + 14;  // notes is the first entry: its data
        auto entries = sound_entries({notes, extra});
        // sound_entries() puts notes at index 3 and extra at 4. Rotating the first four moves
        // notes to the front, which the offset above depends on, and shifts package.json, the
        // client file and bin/dev one place back. Extra stays at 4, hence "entry 4" overlapping
        // "entry 0".
        std::rotate(entries.begin(), entries.begin() + 3, entries.begin() + 4);
        return test_support::build_zip(entries);
    };
    // Another central record, of package.json's content, at its local header (the first).
    auto second_record = [](std::string name) {
        // Has the same content as package.json, so that CRC-32 and sizes fit the header at offset
        // 0 too. With the same name, sharing the header is what gets it refused; with another
        // name, the header's name is.
        ZipEntry e{std::move(name), manifest_doc().dump()};
        e.local_offset = 0;
        return test_support::build_zip(sound_entries({e}));
    };

    // Works as the table of the previous test does: a label, the archive, and either an error text
    // or "(staged)".
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    // Most groups end with a sound archive of the same shape, which shows that the odd structure
    // is accepted and just the contradiction is refused. The hidden archive holds five records:
    // counting four is refused, and taking its 60 bytes off the directory size as well leaves a
    // gap before the end record, which is refused too. Counting all five, with the file in the
    // inventory, stages.
    const Case cases[] = {
        // The end record counts fewer entries than the directory holds.
        {"a record after the counted ones", hidden(false, {.disk_entries = 4, .entries = 4}),
         "reading entry 3: the central directory holds more than the 4 entries its end record counts"},
        {"a record after the counted ones, the directory's size without it",
         hidden(false, {.disk_entries = 4, .entries = 4, .directory_size = directory_of_five - hidden_record}),
         "not a ZIP archive: the central directory does not end where the end record begins"},
        {"entries on this disk fewer than in all", hidden(false, {.disk_entries = 4}),
         "not a ZIP archive: the end record counts its entries on this disk and in all differently"},
        {"ZIP64 entries on this disk fewer than in all", zip64(3),
         "not a ZIP archive: the end record counts its entries on this disk and in all differently"},
        {"no entries counted, a directory", test_support::build_zip({{"dist/hidden.js", "h"}}, {0, 0, {}}),
         "not a ZIP archive: the central directory holds more than the 0 entries its end record counts"},
        {"every record counted", hidden(true, {}), "(staged)"},
        {"ZIP64 end records that agree", zip64(4), "(staged)"},

        // Unicode Path fields: each one must name the stored name.
        {"the first of two Unicode Path fields naming another file", readme([](ZipEntry& e) {
             e.extra = test_support::unicode_path_field(e.name, "dist/hidden.js") +
                       test_support::unicode_path_field(e.name, e.name);
         }),
         "reading entry 3: a Unicode Path field of its central record names another file"},
        {"the last of two Unicode Path fields naming another file", readme([](ZipEntry& e) {
             e.extra = test_support::unicode_path_field(e.name, e.name) +
                       test_support::unicode_path_field(e.name, "dist/hidden.js");
         }),
         "reading entry 3: a Unicode Path field of its central record names another file"},
        {"a Unicode Path field of the local header naming another file", readme([](ZipEntry& e) {
             e.local_extra = test_support::unicode_path_field(e.name, "dist/client.js");
         }),
         "reading entry 3: a Unicode Path field of its local header names another file"},
        {"a stale Unicode Path field (its CRC-32 of another name) naming another file", readme([](ZipEntry& e) {
             e.extra = test_support::unicode_path_field("docs/old.txt", "docs/old.txt");
         }),
         "reading entry 3: a Unicode Path field of its central record names another file"},
        {"two Unicode Path fields naming the stored name", readme([](ZipEntry& e) {
             e.extra = test_support::unicode_path_field(e.name, e.name) + test_support::unicode_path_field(e.name, e.name);
         }),
         "(staged)"},

        // The local header against its central record.
        {"a local header naming another file", readme([](ZipEntry& e) { e.local_name = "dist/evil.js"; }),
         "reading entry 3: its local header names another file"},
        {"a local header naming the client file", readme([](ZipEntry& e) { e.local_name = "dist/client.js"; }),
         "reading entry 3: its local header names another file"},
        {"a local header with another method", readme([](ZipEntry& e) { e.local_method = 0; }),
         "reading entry 3: its local header gives another compression method"},
        {"a local header with another CRC-32", readme([&](ZipEntry& e) { e.local_crc = crc_of(e.data) ^ 1; }),
         "reading entry 3: its local header gives another CRC-32"},
        {"a local header with another size", readme([](ZipEntry& e) { e.local_size = 8; }),
         "reading entry 3: its local header gives other sizes"},
        {"a local header with another compressed size", readme([](ZipEntry& e) { e.local_compressed = 1; }),
         "reading entry 3: its local header gives other sizes"},
        {"CRC-32 and sizes deferred to a data descriptor", readme([&](ZipEntry& e) {
             // Builds the deflated body by hand because the descriptor has to follow it directly,
             // and its length has to be known for the central record.
             const std::string body = test_support::raw_deflate(e.data);
             std::string descriptor;
             // The descriptor is its signature, the CRC-32, the compressed size and the
             // uncompressed size, in this order and 4 bytes each.
             test_support::zip_put32(descriptor, 0x08074B50);
             test_support::zip_put32(descriptor, crc_of(e.data));
             test_support::zip_put32(descriptor, static_cast<std::uint32_t>(body.size()));
             test_support::zip_put32(descriptor, static_cast<std::uint32_t>(e.data.size()));
             // Bit 3 of the flags says that CRC-32 and sizes come after the data, which is what
             // excuses the zeros in the local header below.
             e.flags = 0x0008;
             e.raw = body + descriptor;
             // Gives the length of the body alone; the 16 descriptor bytes that travel in raw are
             // not part of the entry's compressed data.
             e.declared_compressed = static_cast<std::uint32_t>(body.size());
             // Without flag bit 3 these zeros would count as a local header that contradicts its
             // central record, as in the rows above.
             e.local_crc = 0;
             e.local_compressed = 0;
             e.local_size = 0;
         }),
         "(staged)"},

        // Two entries in one place.
        {"two central records at one local header", second_record("package.json"),
         "reading entry 3: its local header is entry 0's as well"},
        {"a record of another name at another entry's header", second_record("docs/readme.txt"),
         "reading entry 3: its local header names another file"},
        {"an entry inside another entry's data", nested(true), "reading entry 4: it overlaps entry 0"},
        {"the same bytes, each entry at its own header", nested(false), "(staged)"},
    };
    // Also checks after each refusal that .staging is empty, through failure().
    for (const Case& c : cases) {
        EXPECT_EQ(failure(c.bytes), c.text) << c.what;
    }

    // The sound archives unpack every file the directory holds.
    auto staged = store::stage(root, hidden(true, {}));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(test_support::TempDir::read(staged->dir / "dist/hidden.js"), "alert(1)");
    fs::remove_all(staged->dir);
    staged = store::stage(root, nested(false));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(test_support::TempDir::read(staged->dir / "dist/extra.js"), "x");
    fs::remove_all(staged->dir);
}

TEST_F(Stage, ManifestFailures) {
    auto entries = sound_entries();
    // The inventory still has the hash of the old manifest, yet the JSON error is the one
    // reported: the manifest is parsed before the files are compared with the inventory.
    entries[0].data = "{";
    // Compares just the beginning, as the rest of the message is the JSON parser's own wording.
    EXPECT_TRUE(failure(test_support::build_zip(entries)).starts_with("package.json is not valid JSON: ")) ;
    Value reserved = manifest_doc("kestrafin.tools");
    EXPECT_EQ(failure(packed(files_of(reserved))),
              "invalid manifest: kestrafin.id: the 'kestrafin' publisher is reserved for verified built-in packages");
    // The same package passes once the caller vouches for it, so the reserved publisher is a
    // matter of the parse options and not of the archive.
    manifest::ParseOptions verified;
    verified.verified = true;
    auto staged = store::stage(root, packed(files_of(reserved)), verified);
    ASSERT_TRUE(staged) << staged.error();
    fs::remove_all(staged->dir);
    auto files = files_of(manifest_doc());
    // Packing still succeeds without the file. It is staging that compares the manifest's paths
    // with the entries of the archive.
    files.erase("dist/client.js");
    EXPECT_EQ(failure(packed(files)), "the manifest names 'dist/client.js', which the archive does not contain");
}

TEST_F(Stage, UnpackedAndMetadataLimitsAtTheirBoundary) {
    // The data is empty, so these entries add nothing to the real bytes that with_sum() counts
    // below.
    auto lying = [](std::string name, std::uint32_t declared) {
        ZipEntry e{std::move(name), ""};
        e.declared_size = declared;
        return e;
    };
    auto with_sum = [&](std::uint64_t extra) {
        auto entries = sound_entries({lying("b1", 67108864), lying("b2", 67108864), lying("b3", 67108864), lying("b4", 0)});
        std::uint64_t base = 0;
        for (const auto& e : entries) base += e.data.size();
        // Entry 6 is b4, behind three package entries and b1 to b3. Its declared size fills what
        // the other three and the package's real files leave, 67108864 - base + extra, so the
        // declared total is exactly 268435456 + extra. The result stays under the limit for one
        // entry, because base is larger than extra.
        entries[6].declared_size = static_cast<std::uint32_t>(268435456 - 3 * 67108864ull - base + extra);
        return test_support::build_zip(entries);
    };
    // At exactly the limit the sum passes, and the archive fails one step later, when b1 is
    // unpacked and turns out to be empty. One byte more is refused by the sum itself.
    EXPECT_EQ(failure(with_sum(0)), "'b1' is shorter than its header declares");
    EXPECT_EQ(failure(with_sum(1)), "the archive unpacks to more than 268435456 bytes");

    // package.json of exactly 1 MiB is read; one byte more is refused even when declared smaller.
    auto entries = sound_entries();
    std::string doc = entries[0].data;
    // Spaces behind a JSON document are allowed, so the manifest can be padded to an exact length
    // and still parse.
    entries[0].data = doc + std::string(1048576 - doc.size(), ' ');
    // The padding changes hash and size of package.json, so the inventory has to be rebuilt or the
    // package would be refused for the mismatch.
    entries = reinventory(entries);
    EXPECT_EQ(failure(test_support::build_zip(entries)), "(staged)");
    entries[0].data += " ";
    entries = reinventory(entries);
    // A header that claims 1000 bytes gets past the check of declared sizes. The refusal therefore
    // comes from counting the bytes as they unpack.
    entries[0].declared_size = 1000;
    EXPECT_EQ(failure(test_support::build_zip(entries)), "entry 0 is larger than 1048576 bytes");
}

TEST_F(Stage, ArchiveSizeAndEntryCountLimits) {
    // One byte over the limit is refused by size before the bytes are looked at. At the limit the
    // same zeros get as far as the ZIP reader, which then rejects them.
    EXPECT_EQ(failure(std::string(67108865, '\0')), "archive is 67108865 bytes; the limit is 67108864");
    EXPECT_TRUE(failure(std::string(67108864, '\0')).starts_with("not a ZIP archive: "));
    // 4097 entries pass the count and 4098 do not, although the message names 4096. The limit is
    // meant for files, and a full package of 4096 files brings its inventory as one entry more, as
    // the next test stages.
    std::vector<ZipEntry> many;
    for (int i = 0; i < 4097; ++i) {
        ZipEntry e{"f" + std::to_string(i), ""};
        e.method = 0;
        many.push_back(e);
    }
    EXPECT_EQ(failure(test_support::build_zip(many)), "the archive has no root package.json");
    many.push_back({"one-more", ""});
    EXPECT_EQ(failure(test_support::build_zip(many)), "archive has 4098 entries; the limit is 4096");
}

TEST_F(Stage, DevelopmentDirectoryOfExactlyTheFileLimit) {
    fs::path dir = tmp.path() / "dev";
    tmp.write("dev/package.json", files_of(manifest_doc())["package.json"]);
    tmp.write("dev/dist/client.js", "export {}");
    tmp.write("dev/bin/dev", elf_x64());
    // With package.json, the client file and bin/dev, these 4093 files make 4096.
    for (int i = 0; i < 4093; ++i) tmp.write("dev/many/" + std::to_string(i), "");
    // This file and the next three would put the count over the limit if they were packed. They
    // are not: node_modules, .git, the top-level src folder and .map files are left out.
    tmp.write("dev/node_modules/x.js", "");
    tmp.write("dev/.git/HEAD", "");
    tmp.write("dev/src/a.ts", "");
    tmp.write("dev/dist/app.js.map", "");
    auto zip = store::pack_dir(dir);
    ASSERT_TRUE(zip) << zip.error();
    // 4096 files are each synced before their check: on tmpfs, where syncing costs nothing.
    fs::path shm_root = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("kf-test-stage-" + std::to_string(getpid())) : root;
    // Removes the directory on every way out of the test, including the early return of a failed
    // ASSERT. The fixture's temporary directory would not cover it, as it can lie in /dev/shm.
    struct Remove {
        fs::path p;
        ~Remove() { std::error_code ec; fs::remove_all(p, ec); }
    } remove{shm_root};
    auto staged = store::stage(shm_root, *zip);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->inventory.files.size(), 4096u);
    // The 4097th file is refused while packing, before there is an archive to stage.
    tmp.write("dev/many/extra", "");
    EXPECT_EQ(store::pack_dir(dir).error(), "the package has more than 4096 files");
}

TEST(StorePackDir, WalksWithItsRules) {
    test_support::TempDir tmp;
    // The tree sets look-alikes against each other: src is skipped at the top but kept under lib,
    // node_modules is skipped under lib as well, and .map counts as an ending, so a.map is dropped
    // while node.map.txt stays.
    tmp.write("p/package.json", "{}");
    tmp.write("p/lib/src/x.js", "x");
    tmp.write("p/lib/node.map.txt", "m");
    tmp.write("p/lib/node_modules/y.js", "y");
    tmp.write("p/src/z.js", "z");
    tmp.write("p/a.map", "z");
    pack::PackageFiles files;
    std::uint64_t total = 0;
    ASSERT_TRUE(store::collect(tmp / "p", "", archive::LIMITS, files, total));
    std::vector<std::string> keys;
    for (const auto& [k, v] : files) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"lib/node.map.txt", "lib/src/x.js", "package.json"}));
    // Two bytes of package.json and one each of the two files in lib. Skipped files do not count
    // towards the total.
    EXPECT_EQ(total, 4u);

    // A link to a folder is refused as the starting point even though its target is a proper
    // package folder.
    fs::create_directory_symlink(tmp / "p", tmp / "link");
    EXPECT_EQ(store::pack_dir(tmp / "link").error(), (tmp / "link").string() + " is not a folder");
    EXPECT_EQ(store::pack_dir(tmp / "p/package.json").error(), (tmp / "p/package.json").string() + " is not a folder");
    EXPECT_EQ(store::pack_dir(tmp / "none").error(), "cannot read " + (tmp / "none").string() + ": No such file or directory");
    // package.json has to lie in the folder itself; one further down does not make the outer
    // folder a package.
    tmp.write("q/sub/package.json", "{}");
    EXPECT_EQ(store::pack_dir(tmp / "q").error(), (tmp / "q").string() + " has no package.json");
    fs::create_symlink("package.json", tmp / "p/lib/l");
    EXPECT_EQ(store::pack_dir(tmp / "p").error(), "'lib/l' is a symlink; packages hold regular files only");
    // The link has to go first, or its message could come up again in place of the one for the
    // FIFO.
    fs::remove(tmp / "p/lib/l");
    // Opening a FIFO for reading waits for a writer, so the walk has to judge the file by its type
    // and not by trying to read it.
    ASSERT_EQ(mkfifo((tmp / "p/fifo").c_str(), 0644), 0);
    EXPECT_EQ(store::pack_dir(tmp / "p").error(), "'fifo' is not a regular file");
    // Packing the same folder twice must give identical bytes, since the digest is taken over
    // them. If the archive varied, for instance with the time of packing, an unchanged folder
    // would look like other bytes under the same version.
    EXPECT_EQ(*store::pack_dir(tmp / "q/sub"), *store::pack_dir(tmp / "q/sub"));
}

// ---------------------------------------------------------------------------------------
// The store

class Store : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    fs::path root = tmp.path() / "plugins";

    // The salt is appended to the client file, so packages of one id and version can differ in
    // bytes and digest while both remain valid.
    std::string package(const std::string& id, const std::string& version, const std::string& salt = "") {
        auto files = files_of(manifest_doc(id, version));
        files["dist/client.js"] += salt;
        return packed(files);
    }
    // Puts a record in place without going through an install, which permits malformed text and
    // versions that are not on disk.
    void write_current(const std::string& id, const std::string& text) { tmp.write("plugins/" + id + "/current.json", text); }
};

TEST_F(Store, ReadsCurrentStrictly) {
    std::string d(64, 'a');
    struct Case {
        std::string text;
        bool active;
    };
    // Unknown extra fields and trailing blanks are accepted. A missing field, a leading "v", an
    // upper-case digest, a repeated key, text after the object, a number for a boolean and a
    // negative time each leave the plugin without an active version.
    const Case cases[] = {
        {R"({"version":"1.0.0","digest":")" + d + R"(","dev":false,"installedAtMs":5})", true},
        {R"({"version":"1.0.0","digest":")" + d + R"(","dev":true,"installedAtMs":5,"extra":[1,{"a":2}]} )", true},
        {"{", false},
        {R"({"version":"1.0.0","digest":")" + d + R"(","dev":false})", false},
        {R"({"version":"v1.0.0","digest":")" + d + R"(","dev":false,"installedAtMs":5})", false},
        {R"({"version":"1.0.0","digest":")" + std::string(64, 'A') + R"(","dev":false,"installedAtMs":5})", false},
        {R"({"version":"1.0.0","version":"1.0.0","digest":")" + d + R"(","dev":false,"installedAtMs":5})", false},
        {R"({"version":"1.0.0","digest":")" + d + R"(","dev":false,"installedAtMs":5} x)", false},
        {R"({"version":"1.0.0","digest":")" + d + R"(","dev":0,"installedAtMs":5})", false},
        {R"({"version":"1.0.0","digest":")" + d + R"(","dev":false,"installedAtMs":-1})", false},
    };
    for (const Case& c : cases) {
        write_current("acme.tools", c.text);
        // No version directory exists in this test. The path that comes back is put together from
        // the record, and current() does not require the directory to be there.
        auto r = store::current(root, "acme.tools");
        EXPECT_EQ(r.has_value(), c.active) << c.text;
        if (r) EXPECT_EQ(r->second, root / "acme.tools" / "1.0.0" / d);
    }
    EXPECT_FALSE(store::current(root, "Acme.tools"));
    // Fixes the exact text, with its key order and without blanks, and not merely that it can be
    // read back.
    EXPECT_EQ(store::write_current({"1.0.0", d, true, 7}),
              R"({"version":"1.0.0","digest":")" + d + R"(","dev":true,"installedAtMs":7})");
}

TEST_F(Store, PackageDirWantsCanonicalText) {
    std::string d(64, '0');
    // Nothing is on disk here either: the function computes a path from its parts. Pre-release and
    // build parts are kept in the folder name.
    EXPECT_EQ(store::package_dir(root, "acme.tools", "1.2.0-beta.1+build.5", d),
              root / "acme.tools" / "1.2.0-beta.1+build.5" / d);
    // Each of these is a loose spelling of a version. If they were accepted, one version could end
    // up in several folders.
    for (const char* v : {"v1.2.0", "01.2.0", " 1.2.0", "1.2"}) EXPECT_FALSE(store::package_dir(root, "acme.tools", v, d)) << v;
    EXPECT_FALSE(store::package_dir(root, "acme", "1.0.0", d));
    EXPECT_FALSE(store::package_dir(root, "acme.tools", "1.0.0", d.substr(1)));
}

TEST_F(Store, ListsActiveVersionsByIdBytes) {
    EXPECT_TRUE(store::list_client_packages(root).empty());
    // .staging sits next to the plugin folders but does not appear in the list.
    fs::create_directories(root / ".staging");
    EXPECT_TRUE(store::list_client_packages(root).empty());
    // Installed in reverse order on purpose, so that the sorted result below cannot simply be the
    // order of installation.
    ASSERT_TRUE(store::install_client_package(root, package("beta.tools", "1.0.0"), false));
    ASSERT_TRUE(store::install_client_package(root, package("acme.tools", "1.0.0"), true));
    auto broken = store::install_client_package(root, package("acme.broken", "1.0.0"), false);
    ASSERT_TRUE(broken);
    // Spoils the manifest after a good install. current.json still names this version, and the
    // plugin is left out of the list without hiding the others.
    tmp.write("plugins/acme.broken/1.0.0/" + broken->digest + "/package.json", "{");
    tmp.write("plugins/plain-file", "x");
    auto list = store::list_client_packages(root);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "acme.tools");
    EXPECT_TRUE(list[0].dev);
    EXPECT_EQ(list[1].id, "beta.tools");
    EXPECT_EQ(list[0].package_json, manifest_doc("acme.tools"));
    core::json::Writer w;
    store::write_json(w, list[1]);
    // finish() is called on an rvalue, so the writer is given up here. Just the beginning is
    // compared, up to where the digest starts.
    EXPECT_TRUE(std::move(w).finish()->starts_with(R"({"id":"beta.tools","version":"1.0.0","digest":")"));
}

// A FIFO, a link to /dev/zero or a file past its limit in place of a current.json or a
// version's package.json: that plugin has no active version, or is left out of the list,
// at once (neither file is waited on or read on), and the others are listed as before.
TEST_F(Store, FifoDeviceAndOversizedRecordsAreSkipped) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(store::install_client_package(root, package("acme.tools", "1.0.0"), false));
    auto other = store::install_client_package(root, package("beta.tools", "1.0.0"), false);
    ASSERT_TRUE(other);
    const fs::path current_json = root / "acme.tools" / store::CURRENT_FILE;
    const fs::path package_json = root / "beta.tools" / "1.0.0" / other->digest / "package.json";
    // Both originals are kept, because the loop replaces the files themselves and has to restore
    // them between cases.
    const std::string kept_current = tmp.read(current_json);
    const std::string kept_package = tmp.read(package_json);
    struct Case {
        // Refers to one of the two paths above, which outlive the table. The address also appears
        // by value in the comparison that picks the content to restore.
        const fs::path& path;
        std::uint64_t oversized;
        std::string seen;  // what the list and the active version of each then show
    };
    const Case cases[] = {
        {current_json, store::MAX_CURRENT_BYTES + 1, "beta.tools | acme.tools: none, beta.tools: active"},
        {package_json, archive::LIMITS.metadata_bytes + 1, "acme.tools | acme.tools: active, beta.tools: active"},
    };
    for (const Case& c : cases) {
        for (test_support::HostileFile kind : test_support::k_hostile_files) {
            test_support::make_hostile_file(c.path, kind, c.oversized);
            // The lookups run with a bound of 10 seconds, so that a read which waits on a FIFO or
            // never ends on a device shows up as a failure instead of a test that hangs.
            std::string text = test_support::run_bounded(10s, [&] {
                // The listed ids come first, then " | " before the first state and ", " before the
                // second. With current.json of acme.tools replaced, the result reads "beta.tools |
                // acme.tools: none, beta.tools: active". In the other case beta.tools is missing
                // from the list yet still active, as current() does not read the manifest.
                std::string out;
                for (const auto& listed : store::list_client_packages(root)) out += listed.id;
                for (const char* id : {"acme.tools", "beta.tools"})
                    out += std::string(out.find('|') == std::string::npos ? " | " : ", ") + id + ": " +
                           (store::current(root, id) ? "active" : "none");
                return out;
            });
            EXPECT_EQ(text, c.seen) << c.path << ", " << describe(kind);
        }
        // Needed before the restore: writing to the path as it is would open the FIFO or follow
        // the link to the device, not create a regular file.
        fs::remove(c.path);
        // tmp.write() takes a path relative to the temporary directory, so the absolute one is
        // converted first.
        tmp.write(fs::relative(c.path, tmp.path()).string(), c.path == current_json ? kept_current : kept_package);
    }
    ASSERT_EQ(store::list_client_packages(root).size(), 2u);
}

TEST_F(Store, InstallsAndConflicts) {
    auto a = package("acme.tools", "1.0.0");
    auto first = store::install_client_package(root, a, false);
    ASSERT_TRUE(first) << first.error();
    fs::path current_file = root / "acme.tools" / "current.json";
    EXPECT_EQ(fs::status(current_file).permissions(), fs::perms(0600));
    auto before = store::current(root, "acme.tools")->first;
    // The time is recorded in milliseconds. Without the pause both installs could fall into the
    // same one, and the strict comparison below would fail now and then.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // Reinstall: one directory, the record rewritten with the new flag.
    ASSERT_TRUE(store::install_client_package(root, a, true));
    auto after = store::current(root, "acme.tools")->first;
    EXPECT_TRUE(after.dev);
    EXPECT_GT(after.installed_at_ms, before.installed_at_ms);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "acme.tools" / "1.0.0"), fs::directory_iterator()), 1);
    // The active version is dev now: other bytes replace it.
    auto b = package("acme.tools", "1.0.0", "b");
    // Installing with the flag off turns the version into a released one, which sets up the
    // conflict that follows.
    auto replaced = store::install_client_package(root, b, false);
    ASSERT_TRUE(replaced) << replaced.error();
    // Released now: other bytes are refused.
    auto c = package("acme.tools", "1.0.0", "c");
    EXPECT_EQ(store::install_client_package(root, c, false).error(),
              "conflict: acme.tools 1.0.0 is already installed with other bytes; a released version can't be replaced");
    EXPECT_EQ(staging_left(root), std::vector<std::string>{});
    // Another version, older: it becomes active; the newer one stays findable.
    auto newer = store::install_client_package(root, package("acme.tools", "2.0.0"), false);
    ASSERT_TRUE(newer);
    ASSERT_TRUE(store::install_client_package(root, package("acme.tools", "1.5.0"), false));
    EXPECT_EQ(store::current(root, "acme.tools")->first.version, "1.5.0");
    // stored() finds a digest in any version folder of the plugin, whether or not that version is
    // active.
    EXPECT_EQ(store::stored(root, "acme.tools", newer->digest), root / "acme.tools" / "2.0.0" / newer->digest);
    // Other bytes under 1.0.0 while 1.5.0 is active pass the check.
    ASSERT_TRUE(store::install_client_package(root, c, false));
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "acme.tools" / "1.0.0"), fs::directory_iterator()), 3);
}

TEST_F(Store, StoredFindsOnlyWholeDigests) {
    // A pinned package is kept for lookup by digest and is not made active: no current.json is
    // written, and it does not show up in the list of packages.
    auto p = store::store_pinned(root, package("acme.tools", "1.0.0"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->dev);
    EXPECT_FALSE(fs::exists(root / "acme.tools" / "current.json"));
    EXPECT_TRUE(store::stored(root, "acme.tools", p->digest));
    // Neither a digest cut short nor one with a character added may match, so a lookup cannot hit
    // a directory by prefix.
    EXPECT_FALSE(store::stored(root, "acme.tools", p->digest.substr(1)));
    EXPECT_FALSE(store::stored(root, "acme.tools", p->digest + "0"));
    EXPECT_FALSE(store::stored(root, "acme.tools", std::string(64, '0')));
    // A directory with the right name but nothing in it does not count as a stored package.
    fs::create_directories(root / "acme.tools" / "2.0.0" / std::string(64, '1'));
    EXPECT_FALSE(store::stored(root, "acme.tools", std::string(64, '1')));
    EXPECT_TRUE(store::list_client_packages(root).empty());
}

TEST_F(Store, PinnedAndMachinePackages) {
    Value device_only = manifest_doc();
    // Platform, entrypoint and file of the client part are taken out together, which leaves a
    // valid package for devices alone. Pinning asks for a client part and refuses it, while
    // installing is content with either part.
    device_only["kestrafin"]["platforms"].erase("client");
    device_only["kestrafin"]["entrypoints"].erase("client");
    auto files = files_of(device_only);
    files.erase("dist/client.js");
    auto bytes = packed(files);
    EXPECT_EQ(store::store_pinned(root, bytes).error(), "acme.tools has no client part");
    EXPECT_TRUE(store::install_client_package(root, bytes, false));

    Value neither = manifest_doc();
    neither["kestrafin"]["platforms"] = {{"gateway", {"linux-x64"}}};
    neither["kestrafin"]["entrypoints"] = {{"gateway", "dist/gw.js"}};
    auto neither_bytes = packed({{"package.json", neither.dump()}, {"dist/gw.js", "x"}});
    EXPECT_EQ(store::install_client_package(root, neither_bytes, false).error(),
              "acme.tools is not a client package (it declares no client or device platforms)");

    auto machine = package("acme.tools", "3.0.0");
    std::string digest = pack::sha256_hex(machine);
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper() is undefined for negative values,
    // which a plain char can have.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The upper-case digest stands for the same hash but is refused, because the texts are
    // compared as they are. The check comes before publishing, so no 3.0.0 folder is created.
    EXPECT_EQ(store::cache_machine_package(root, machine, upper).error(),
              "the machine sent bytes hashing to " + digest + ", not " + upper);
    EXPECT_FALSE(fs::exists(root / "acme.tools" / "3.0.0"));
    auto cached = store::cache_machine_package(root, machine, digest);
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(cached->digest, digest);
    EXPECT_EQ(staging_left(root), std::vector<std::string>{});
}

TEST_F(Store, ConcurrentPublishesOfOneDigestBothSucceed) {
    auto bytes = package("acme.tools", "1.0.0");
    // In the first round two threads race to create the directory. In the later rounds it is in
    // place already, so both ways through publish() are covered, and each thread must succeed in
    // both.
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> ok = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&] { ok += store::store_pinned(root, bytes).has_value(); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok, 2);
    }
    // Whoever loses the race keeps the winner's directory and removes its own staged copy, so one
    // directory and an empty .staging remain after all ten calls.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "acme.tools" / "1.0.0"), fs::directory_iterator()), 1);
    EXPECT_EQ(staging_left(root), std::vector<std::string>{});
}

TEST_F(Store, ConcurrentInstallsOfOtherBytesUnderOneReleasedVersion) {
    for (int round = 0; round < 4; ++round) {
        // A new id each round, so that every round is a race for a first install and not a
        // conflict with the round before.
        std::string id = "acme.race" + std::to_string(round);
        std::string a = package(id, "1.0.0", "a"), b = package(id, "1.0.0", "b");
        std::atomic<int> ok = 0;
        // Each thread writes to its own slot, and both are read after the joins, so no lock is
        // needed.
        std::vector<std::string> errors(2);
        std::thread ta([&] {
            auto r = store::install_client_package(root, a, false);
            if (r) ++ok; else errors[0] = r.error();
        });
        std::thread tb([&] {
            auto r = store::install_client_package(root, b, false);
            if (r) ++ok; else errors[1] = r.error();
        });
        ta.join();
        tb.join();
        // Exactly one may win. If checking for a conflict and writing the record were not one step
        // to other installers, both could find nothing installed and both succeed.
        EXPECT_EQ(ok, 1) << id;
        std::string winner = store::current(root, id)->first.digest;
        EXPECT_TRUE(winner == pack::sha256_hex(a) || winner == pack::sha256_hex(b));
        // The winner's slot stays empty, so the slot that starts with "conflict: " belongs to the
        // loser.
        EXPECT_TRUE(errors[0].starts_with("conflict: ") || errors[1].starts_with("conflict: "));
    }
}

// A process killed after the new version's rename and before current.json names it: the
// old version stays active and readable, the new one lies whole beside it.
TEST_F(Store, InstallKilledBeforeItsRecordLeavesTheOldVersionActive) {
    auto first = store::install_client_package(root, package("acme.tools", "1.0.0"), false);
    ASSERT_TRUE(first) << first.error();
    const std::string next = package("acme.tools", "1.1.0");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child takes the steps of an install by hand, staging and then publishing, and stops
        // before the record would be written.
        auto staged = store::stage(root, next);
        // _exit() ends the child without running destructors or exit handlers, so its copies of
        // the fixture and the test runner do nothing to the parent's directory or output. The
        // different codes tell which step failed.
        if (!staged) ::_exit(2);
        auto dir = store::package_dir(root, "acme.tools", "1.1.0", staged->digest);
        if (!dir || !store::publish(staged->dir, *dir)) ::_exit(3);
        ::kill(::getpid(), SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Being killed by the signal proves that the child got through both steps; the exit codes 2, 3
    // and 4 all fail this check.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto active = store::current(root, "acme.tools");
    ASSERT_TRUE(active);
    EXPECT_EQ(active->first.version, "1.0.0");
    EXPECT_EQ(active->first.digest, first->digest);
    EXPECT_EQ(test_support::TempDir::read(active->second / "dist/client.js"), "export {}");
    auto listed = store::list_client_packages(root);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].version, "1.0.0");
    auto published = store::package_dir(root, "acme.tools", "1.1.0", pack::sha256_hex(next));
    ASSERT_TRUE(published);
    EXPECT_EQ(test_support::TempDir::read(*published / "dist/client.js"), "export {}");
    // Empty although the child had no chance to tidy up, because publishing moves the staged
    // directory away as a whole.
    EXPECT_EQ(staging_left(root), std::vector<std::string>{});
}

// Every sync the store asks for, with what current.json held at that moment.
struct SyncLog {
    // The order of the first two members matters, as the tests fill them by position.
    fs::path current_file;
    std::function<bool(const fs::path&)> fails = [](const fs::path&) { return false; };
    std::vector<std::pair<fs::path, std::string>> syncs;

    // The returned function keeps a pointer to this log, so the log must outlive the call it is
    // passed to and must not be moved meanwhile.
    store::Sync sync() {
        return [this](const fs::path& path) -> store::Result<void> {
            std::error_code ec;
            // Recorded before the decision to fail, so a refused sync is in the log as well.
            // "(none)" means that there was no current.json at that moment.
            syncs.emplace_back(path, fs::exists(current_file, ec) ? test_support::TempDir::read(current_file) : "(none)");
            // Carries just the last part of the path; the store puts its own words in front, which
            // the tests compare in full.
            if (fails(path)) return std::unexpected(path.filename().string() + ": injected");
            return store::fsync_path(path);
        };
    }
    // What current.json held when `path` was synced, for each time it was.
    std::vector<std::string> at(const fs::path& path) const {
        // Has one element per sync of this path, so comparing with a list of one also shows that
        // the path was synced exactly once.
        std::vector<std::string> out;
        for (const auto& [synced, current] : syncs)
            if (synced == path) out.push_back(current);
        return out;
    }
};

// current.json names a version only once the version directory and the folders above it
// are on disk: after a fresh publish, and after one that finds the directory in place.
TEST_F(Store, CurrentJsonIsWrittenOnlyAfterTheVersionAndItsFoldersAreSynced) {
    const std::string bytes = package("acme.tools", "1.0.0");
    // Known before the install, because the last part of the path is the digest of the archive
    // bytes.
    const fs::path version_dir = *store::package_dir(root, "acme.tools", "1.0.0", pack::sha256_hex(bytes));
    SyncLog log{root / "acme.tools" / "current.json"};
    // A new name is lasting once the folder that holds it has been synced, so each level from the
    // version directory up to the root counts: any of them may have been created by this install.
    const fs::path folders[] = {version_dir, version_dir.parent_path(), root / "acme.tools", root};

    ASSERT_TRUE(store::install_client_package(root, bytes, false, log.sync()));
    for (const fs::path& dir : folders) EXPECT_EQ(log.at(dir), std::vector<std::string>{"(none)"}) << dir;
    // The files themselves were synced where they were staged, before the rename.
    EXPECT_TRUE(std::any_of(log.syncs.begin(), log.syncs.end(), [&](const auto& s) {
        // A staged client file lies at .staging/<stage>/dist/client.js, so three steps up from it
        // is .staging.
        return s.first.filename() == "client.js" && s.first.parent_path().parent_path().parent_path() == root / ".staging";
    }));
    // Covers every sync that was logged and not just the folders: none of them came after the
    // record was in place.
    for (const auto& [path, current] : log.syncs) EXPECT_EQ(current, "(none)") << path;

    // Again: the version directory is in place already.
    const std::string first = test_support::TempDir::read(log.current_file);
    log.syncs.clear();
    // The flag is changed so that the record must be rewritten, which makes it visible that the
    // syncs still saw the earlier text.
    ASSERT_TRUE(store::install_client_package(root, bytes, true, log.sync()));
    for (const fs::path& dir : folders) EXPECT_EQ(log.at(dir), std::vector<std::string>{first}) << dir;
    EXPECT_NE(test_support::TempDir::read(log.current_file), first);

    // A pinned store of the same digest syncs the same folders.
    log.syncs.clear();
    ASSERT_TRUE(store::store_pinned(root, bytes, {}, log.sync()));
    // A pinned store writes no record, so there is no order to check against one, just that each
    // folder was synced once.
    for (const fs::path& dir : folders) EXPECT_EQ(log.at(dir).size(), 1u) << dir;
}

// A sync that fails fails the install, and current.json stays as it was: absent before the
// first install, the earlier record when the version directory was in place already.
TEST_F(Store, AFailedSyncLeavesCurrentJsonAsItWas) {
    const std::string bytes = package("acme.tools", "1.0.0");
    const fs::path version_dir = *store::package_dir(root, "acme.tools", "1.0.0", pack::sha256_hex(bytes));
    const fs::path current_file = root / "acme.tools" / "current.json";
    struct Case {
        const char* what;
        std::function<bool(const fs::path&)> fails;
        std::string text;
    };
    // Each row lets one sync fail, going from the files to the store root. The message ends in the
    // last part of the failing path, so the version directory shows up as its digest and the root
    // as "plugins".
    const Case cases[] = {
        {"a file of the staged tree", [](const fs::path& p) { return p.filename() == "client.js"; },
         "cannot publish the package: client.js: injected"},
        {"the version directory", [&](const fs::path& p) { return p == version_dir; },
         "cannot publish the package: " + version_dir.filename().string() + ": injected"},
        {"the version folder", [&](const fs::path& p) { return p == version_dir.parent_path(); },
         "cannot publish the package: 1.0.0: injected"},
        {"the plugin's folder", [&](const fs::path& p) { return p == root / "acme.tools"; },
         "cannot publish the package: acme.tools: injected"},
        {"the store root", [&](const fs::path& p) { return p == root; }, "cannot publish the package: plugins: injected"},
    };
    for (const Case& c : cases) {
        // Starts from nothing each time, because a failure after the rename can leave the version
        // directory behind, and the next row would then take the other way through publish().
        fs::remove_all(root);
        SyncLog log{current_file, c.fails};
        auto r = store::install_client_package(root, bytes, false, log.sync());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.text) << c.what;
        EXPECT_FALSE(fs::exists(current_file)) << c.what;
        EXPECT_EQ(staging_left(root), std::vector<std::string>{}) << c.what;
    }

    fs::remove_all(root);
    // From here on the version is in place with a good record, and the same failures have to leave
    // that record alone.
    ASSERT_TRUE(store::install_client_package(root, bytes, false));
    const std::string first = test_support::TempDir::read(current_file);
    for (const Case& c : cases) {
        // The label is compared with a std::string so that the text decides; two char pointers
        // would compare as addresses.
        if (c.what == std::string("a file of the staged tree")) continue;  // nothing is staged into place again
        SyncLog log{current_file, c.fails};
        // The changed flag would give a different record, so unchanged text below shows that it
        // was not rewritten.
        auto r = store::install_client_package(root, bytes, true, log.sync());
        ASSERT_FALSE(r) << "in place: " << c.what;
        EXPECT_EQ(r.error(), c.text) << "in place: " << c.what;
        EXPECT_EQ(test_support::TempDir::read(current_file), first) << "in place: " << c.what;
        EXPECT_EQ(staging_left(root), std::vector<std::string>{}) << "in place: " << c.what;
    }
}

TEST_F(Store, PublishKeepsAnExistingVersion) {
    fs::create_directories(tmp.path() / "s1");
    tmp.write("s1/f", "new");
    tmp.write("v/1.0.0/d/f", "old");
    // The target exists, which counts as success: the staged copy is dropped and the old content
    // stays, since a directory named by its digest is taken to hold the same package.
    ASSERT_TRUE(store::publish(tmp / "s1", tmp.path() / "v/1.0.0/d"));
    EXPECT_FALSE(fs::exists(tmp / "s1"));
    EXPECT_EQ(test_support::TempDir::read(tmp.path() / "v/1.0.0/d/f"), "old");
    tmp.write("s2/f", "x");
    // A regular file where a folder would have to be, so creating the directories above the target
    // fails.
    tmp.write("blocker", "x");
    auto r = store::publish(tmp / "s2", tmp.path() / "blocker/1.0.0/d");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("cannot create the package dir: ")) << r.error();
    // publish() disposes of the staged directory when it fails too, so a caller has nothing left
    // to remove after either result.
    EXPECT_FALSE(fs::exists(tmp / "s2"));
}

} // namespace
