/*
 * Builds package archives in memory and checks them field by field, along with the JSON inventory
 * stored inside them, the recognition of native executables from their first bytes and the test
 * for active file extensions. The little-endian readers serve read_normalized, which goes from the
 * end record through the central directory to each local header and returns the inflated entries
 * for the tests to inspect. The helpers elf, pe and fat forge just enough of a header for the
 * table of recognition cases. The tests share only the constant manifest and do not depend on the
 * order they run in.
 */
#include "gw_plugins/archive.hpp"
#include "gw_plugins/pack.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using pack::Inventory;
using pack::InventoryFile;

// Little-endian: bytes 14 03 give 0x0314. The casts matter because char may be signed, and a byte
// such as 0xAB would then sign-extend and fill the upper bits with ones. The caller must keep at +
// 1 inside the string.
std::uint32_t get16(const std::string& s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
// The low half comes first: 50 4B 05 06 gives 0x4B50 | 0x0605 << 16, which is 0x06054B50.
std::uint32_t get32(const std::string& s, std::size_t at) { return get16(s, at) | get16(s, at + 2) << 16; }

// Negative window bits select raw deflate, without zlib header or checksum, which is how ZIP
// stores its data. The stream must end within a single call, so an entry that inflates to more
// than 1 MiB fails the expectation.
std::string inflate_raw(std::string_view data) {
    z_stream zs{};
    inflateInit2(&zs, -15);
    std::string out(1 << 20, '\0');
    // zlib declares next_in without const by default, though inflate only reads through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

// One entry as the central directory describes it, plus its inflated content. The fields are
// filled by position in read_normalized, so their order here must match the initializer there.
struct Parsed {
    std::string name;
    std::uint32_t flags, crc, compressed, size, offset;
    std::string data;
};

// Reads a normalized archive back, checking every fixed header byte on the way.
std::vector<Parsed> read_normalized(const std::string& zip) {
    std::vector<Parsed> out;
    // An end record without a comment is exactly 22 bytes, so it can be addressed from the end
    // instead of searched for. The zero comment length checked below confirms the assumption.
    std::size_t eocd = zip.size() - 22;
    EXPECT_EQ(get32(zip, eocd), 0x06054B50u);
    EXPECT_EQ(get16(zip, eocd + 4), 0u);
    EXPECT_EQ(get16(zip, eocd + 6), 0u);
    std::uint32_t count = get16(zip, eocd + 8);
    EXPECT_EQ(get16(zip, eocd + 10), count);
    std::uint32_t central_size = get32(zip, eocd + 12);
    std::uint32_t at = get32(zip, eocd + 16);
    EXPECT_EQ(get16(zip, eocd + 20), 0u);
    // The central directory must stop exactly where the end record starts, so no bytes can hide
    // between them.
    EXPECT_EQ(at + central_size, eocd);
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(get32(zip, at), 0x02014B50u);
        EXPECT_EQ(get16(zip, at + 4), 0x0314u);
        EXPECT_EQ(get16(zip, at + 6), 20u);
        EXPECT_EQ(get16(zip, at + 10), 8u);
        // Time and date are constants, so the bytes do not depend on when packing runs. 0x21 is 1
        // << 5 | 1, month 1 and day 1 of year 0, the earliest date the DOS format can hold.
        EXPECT_EQ(get16(zip, at + 12), 0u);
        EXPECT_EQ(get16(zip, at + 14), 0x21u);
        EXPECT_EQ(get16(zip, at + 30), 0u);
        EXPECT_EQ(get16(zip, at + 32), 0u);
        EXPECT_EQ(get16(zip, at + 34), 0u);
        EXPECT_EQ(get16(zip, at + 36), 0u);
        // The upper half, 0x81A4, is octal 100644: a regular file with mode 644, whatever
        // permissions the source had.
        EXPECT_EQ(get32(zip, at + 38), 0x81A40000u);
        // The name follows the 46 fixed bytes, and its length is stored at offset 28.
        Parsed p{zip.substr(at + 46, get16(zip, at + 28)), get16(zip, at + 8), get32(zip, at + 16),
                 get32(zip, at + 20), get32(zip, at + 24), get32(zip, at + 42), {}};
        std::uint32_t local = p.offset;
        EXPECT_EQ(get32(zip, local), 0x04034B50u);
        EXPECT_EQ(get16(zip, local + 4), 20u);
        // The local header must repeat the central values. This rules out a writer that leaves crc
        // and sizes at zero here and sends them in a descriptor after the data.
        EXPECT_EQ(get16(zip, local + 6), p.flags);
        EXPECT_EQ(get16(zip, local + 8), 8u);
        EXPECT_EQ(get16(zip, local + 10), 0u);
        EXPECT_EQ(get16(zip, local + 12), 0x21u);
        EXPECT_EQ(get32(zip, local + 14), p.crc);
        EXPECT_EQ(get32(zip, local + 18), p.compressed);
        EXPECT_EQ(get32(zip, local + 22), p.size);
        EXPECT_EQ(get16(zip, local + 26), p.name.size());
        EXPECT_EQ(get16(zip, local + 28), 0u);
        EXPECT_EQ(zip.substr(local + 30, p.name.size()), p.name);
        // The data begins right after the 30 fixed bytes and the name, because the extra field
        // length was just checked to be zero.
        p.data = inflate_raw(std::string_view(zip).substr(local + 30 + p.name.size(), p.compressed));
        EXPECT_EQ(p.data.size(), p.size);
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(p.data.data()), static_cast<uInt>(p.data.size())), p.crc);
        out.push_back(std::move(p));
        // Extra field and comment are known to be empty, so the name alone varies the step: 47
        // bytes for an entry called "b".
        at += 46 + get16(zip, at + 28);
    }
    // Nothing between the last entry's data and the central directory.
    if (!out.empty()) {
        const Parsed& last = out.back();
        EXPECT_EQ(last.offset + 30 + last.name.size() + last.compressed, get32(zip, eocd + 16));
    }
    return out;
}

// The id sits inside the kestrafin section and the version at the top level; the inventory is
// expected to repeat both.
const std::string MANIFEST = R"({"name":"x","version":"1.2.0","kestrafin":{"id":"acme.tools"}})";

TEST(PackHex, WritesTwoLowerCaseDigitsPerByte) {
    // The explicit length is needed because the first byte is zero and would end a plain C string.
    // 0x0F must keep its leading zero and print as 0f.
    EXPECT_EQ(pack::hex(std::string_view("\x00\x0F\xAB", 3)), "000fab");
    EXPECT_EQ(pack::hex(std::string_view()), "");
    EXPECT_EQ(pack::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(PackInventory, TextIsPrettyInRecordOrder) {
    // The files are given in the opposite order to the expected text. There a"q comes first, since
    // 0x61 sorts below 0xC3, the first UTF-8 byte of é. The quote is escaped, while é is written
    // as it is.
    Inventory inv{1, "acme.tools", "1.2.0", {{"é/b.txt", {std::string(64, 'a'), 7}}, {"a\"q", {"00", 0}}}};
    EXPECT_EQ(*pack::write_inventory(inv),
              "{\n  \"schemaVersion\": 1,\n  \"id\": \"acme.tools\",\n  \"version\": \"1.2.0\",\n  \"files\": {\n"
              "    \"a\\\"q\": {\n      \"sha256\": \"00\",\n      \"size\": 0\n    },\n"
              "    \"é/b.txt\": {\n      \"sha256\": \"" + std::string(64, 'a') + "\",\n      \"size\": 7\n    }\n"
              "  }\n}");
    Inventory empty{1, "", "", {}};
    EXPECT_EQ(*pack::write_inventory(empty),
              "{\n  \"schemaVersion\": 1,\n  \"id\": \"\",\n  \"version\": \"\",\n  \"files\": {}\n}");
    auto back = pack::read_inventory(*pack::write_inventory(inv));
    // A fatal assertion, so that a failed read ends the test before *back is dereferenced.
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, inv);
}

TEST(PackInventory, ReaderRequiresExactlyTheFourKeys) {
    struct Case {
        const char* text;
        const char* error;  // empty: accepted
    };
    // Key order and surrounding blanks do not matter, but a missing, unknown or repeated key is
    // refused. 4294967296 is one more than a u32 can hold. The entries under files are checked for
    // their own fields too.
    const Case cases[] = {
        {R"({"files":{},"version":"1","id":"a","schemaVersion":1})", ""},
        {R"( {"schemaVersion":1,"id":"a","version":"1","files":{}} )", ""},
        {R"({"schemaVersion":1,"id":"a","version":"1"})", "missing field `files`"},
        {R"({"schemaVersion":1,"id":"a","version":"1","files":{},"x":1})", "unknown field `x`"},
        {R"({"schemaVersion":1,"id":"a","id":"b","version":"1","files":{}})", "duplicate field `id`"},
        {R"({"schemaVersion":-1,"id":"a","version":"1","files":{}})", "expected u32"},
        {R"({"schemaVersion":4294967296,"id":"a","version":"1","files":{}})", "4294967296"},
        {R"({"schemaVersion":1,"id":"a","version":"1","files":{}} x)", "trailing characters"},
        {R"({"schemaVersion":1,"id":"a","version":"1","files":{"p":{"sha256":"x"}}})", "missing field `size`"},
        {R"([])", "invalid type"},
    };
    for (const Case& c : cases) {
        auto r = pack::read_inventory(c.text);
        if (!*c.error) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r) << c.text << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.text;
            // Only a fragment has to occur, which leaves the wording around it free.
            EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.text << ": " << r.error().text();
        }
    }
}

TEST(PackNormalized, EveryHeaderByteIsFixed) {
    // The names probe byte order: B (0x42) goes before b (0x62), and dir/x before dir0 because /
    // is 0x2F and 0 is 0x30. The stale inventory must be replaced, not packed as given.
    pack::PackageFiles files{{"package.json", MANIFEST}, {"é.txt", ""}, {"dir/x", "xx"}, {"dir0", "0"},
                             {"B", "b"}, {"b", "lower"}, {"kestrafin-inventory.json", "stale"}};
    auto zip = pack::pack_normalized(files);
    ASSERT_TRUE(zip) << zip.error();
    auto entries = read_normalized(*zip);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // The checks below index into this order: 1 is b, 2 is dir/x, 4 is the inventory and the last
    // is é.txt.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "b", "dir/x", "dir0", "kestrafin-inventory.json", "package.json",
                                               "é.txt"}));
    // Bit 0x0800 declares the name to be UTF-8 and is set only where the name goes beyond ASCII.
    for (const auto& e : entries) EXPECT_EQ(e.flags, e.name == "é.txt" ? 0x0800u : 0u) << e.name;
    const Parsed& empty = entries.back();
    EXPECT_EQ(empty.size, 0u);
    EXPECT_EQ(empty.crc, 0u);
    // Even an empty file goes through deflate, whose stream for no input still takes a few bytes
    // to mark its end.
    EXPECT_GT(empty.compressed, 0u);
    EXPECT_EQ(entries[2].data, "xx");

    // The inventory is computed afresh and never lists itself.
    auto inv = pack::read_inventory(entries[4].data);
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->id, "acme.tools");
    EXPECT_EQ(inv->version, "1.2.0");
    // Seven files went in, and the supplied inventory is the one left out.
    EXPECT_EQ(inv->files.size(), 6u);
    EXPECT_FALSE(inv->files.contains("kestrafin-inventory.json"));
    EXPECT_EQ(inv->files.at("é.txt"), (InventoryFile{pack::sha256_hex(""), 0}));
    // Writing the parsed inventory again must reproduce the stored bytes, so the entry is in the
    // writer's own format.
    EXPECT_EQ(*pack::write_inventory(*inv), entries[4].data);
    // The data is what deflateInit2(6, -15, 8) gives.
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string expected(256, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("lower"));
    zs.avail_in = 5;
    zs.next_out = reinterpret_cast<Bytef*>(expected.data());
    zs.avail_out = 256;
    deflate(&zs, Z_FINISH);
    expected.resize(zs.total_out);
    deflateEnd(&zs);
    // 31 is the 30 fixed header bytes plus the one-byte name "b", whose content is "lower".
    EXPECT_EQ(zip->substr(entries[1].offset + 31, entries[1].compressed), expected);
}

TEST(PackNormalized, ManifestWithoutSectionOrVersion) {
    auto zip = pack::pack_normalized({{"package.json", R"({"name":"x","kestrafin":{"id":5}})"}});
    ASSERT_TRUE(zip);
    auto entries = read_normalized(*zip);
    ASSERT_EQ(entries.size(), 2u);
    // Entry 0 is the inventory, as k sorts before p. An id that is not a string and an absent
    // version both turn into empty text instead of an error.
    auto inv = pack::read_inventory(entries[0].data);
    EXPECT_EQ(inv->id, "");
    EXPECT_EQ(inv->version, "");
    EXPECT_EQ(inv->files.size(), 1u);
    EXPECT_TRUE(inv->files.contains("package.json"));
}

TEST(PackNormalized, Failures) {
    // A package.json in a subdirectory does not count as the manifest.
    EXPECT_EQ(pack::pack_normalized({{"a/package.json", "{}"}}).error(), "no package.json");
    auto bad = pack::pack_normalized({{"package.json", "{"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("package.json is not valid JSON: ")) << bad.error();
    EXPECT_EQ(pack::zip_error_text("x"), "writing ZIP: x");
}

TEST(PackNormalized, SameBytesInAnotherProcess) {
    pack::PackageFiles files{{"package.json", MANIFEST}, {"big.bin", std::string(300000, 'q') + "tail"}};
    auto here = pack::pack_normalized(files);
    ASSERT_TRUE(here);
    EXPECT_EQ(*pack::pack_normalized(files), *here);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        auto there = pack::pack_normalized(files);
        // If packing fails in the child, nothing is sent and the comparison in the parent fails.
        std::string_view rest = there ? std::string_view(*there) : std::string_view();
        while (!rest.empty()) {
            ssize_t n = write(fds[1], rest.data(), rest.size());
            if (n <= 0) _exit(1);
            // write may accept only part of the data, so the loop drops what went through and
            // sends the rest.
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // _exit keeps the child from returning into the test runner, where it would run the
        // remaining tests a second time, and from flushing output buffers copied from the parent.
        _exit(0);
    }
    // The parent must close its own write end, or read would never report end of file and the loop
    // below would hang.
    close(fds[1]);
    std::string received;
    char buf[65536];
    // The pipe is drained before waitpid. Waiting first could deadlock, with the child blocked on
    // a full pipe.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(received, *here);
}

TEST(ArchivePack, NormalizesOrRefusesEveryPath) {
    auto zip = archive::pack({{"package.json", MANIFEST}, {"./a/./b.txt", "1"}, {"a/b.txt", "2"}});
    ASSERT_TRUE(zip);
    auto entries = read_normalized(*zip);
    // Both spellings come down to a/b.txt and share one entry; with package.json and the inventory
    // that makes three.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a/b.txt");
    // A drive prefix, a backslash, a parent step and an absolute path are refused rather than
    // rewritten, and the error quotes the path as given.
    for (const char* key : {"c:x", "a\\b", "../x", "/abs"}) {
        auto r = archive::pack({{"package.json", MANIFEST}, {key, "1"}});
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().text(), std::string("unsafe path '") + key + "'");
    }
    EXPECT_EQ(archive::pack({{"x", "1"}}).error().text(), "no package.json");
}

std::string elf(std::uint8_t cls, std::uint8_t order, std::uint16_t type, std::uint16_t machine) {
    std::string h(64, '\0');
    // The literal is split because E is a hex digit and would otherwise be read as part of the \x
    // escape.
    h.replace(0, 4, "\x7F" "ELF");
    h[4] = static_cast<char>(cls);
    h[5] = static_cast<char>(order);
    // Order 2 puts the high byte first: 183 (0xB7) becomes 00 B7, and B7 00 for other orders.
    auto put = [&](std::size_t at, std::uint16_t v) {
        h[at + (order == 2 ? 1 : 0)] = static_cast<char>(v & 0xFF);
        h[at + (order == 2 ? 0 : 1)] = static_cast<char>(v >> 8);
    };
    put(16, type);
    put(18, machine);
    return h;
}

// The string ends right after the magic, at + 26 bytes, so cutting one byte damages that field.
// Only the low two bytes of the offset are stored at 60, so at must not exceed 0xFFFF.
std::string pe(std::uint16_t machine, std::uint16_t characteristics, std::uint16_t magic, std::uint32_t at = 0x80) {
    std::string h(at + 26, '\0');
    h[0] = 'M';
    h[1] = 'Z';
    h[60] = static_cast<char>(at & 0xFF);
    h[61] = static_cast<char>(at >> 8);
    h.replace(at, 4, std::string("PE\0\0", 4));
    auto put = [&](std::size_t pos, std::uint16_t v) {
        h[pos] = static_cast<char>(v & 0xFF);
        h[pos + 1] = static_cast<char>(v >> 8);
    };
    put(at + 4, machine);
    put(at + 22, characteristics);
    put(at + 24, magic);
    return h;
}

// Fields are big-endian, and each record is the cpu value plus zero padding: 4 + 16 = 20 bytes, or
// 4 + 28 = 32 when wide. A nonzero count_field makes the header claim a number of records that
// differs from those present.
std::string fat(bool wide, std::vector<std::uint32_t> cpus, std::uint32_t count_field = 0) {
    std::string h = wide ? std::string("\xCA\xFE\xBA\xBF", 4) : std::string("\xCA\xFE\xBA\xBE", 4);
    auto be = [&](std::uint32_t v) {
        for (int i = 3; i >= 0; --i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    be(count_field ? count_field : static_cast<std::uint32_t>(cpus.size()));
    for (auto cpu : cpus) {
        be(cpu);
        h.append(wide ? 28 : 16, '\0');
    }
    return h;
}

TEST(ArchiveNative, RecognizesHeadersOfEachPlatform) {
    using archive::NativeTarget;
    // The length is explicit because the bytes include zeros. The cpu value is little-endian here:
    // 0C 00 00 01 is 0x0100000C, the same value the universal headers store big-endian.
    std::string thin_arm("\xCF\xFA\xED\xFE\x0C\x00\x00\x01", 8);
    std::string thin_x64("\xCF\xFA\xED\xFE\x07\x00\x00\x01", 8);
    struct Case {
        std::string header;
        NativeTarget target;
        bool expected;
        const char* what;
    };
    // Most refusals change one property of an accepted header or cut it just short. An ELF of 19
    // bytes lacks half of the machine field at 18, and a universal header of 11 bytes lacks the
    // last byte of its first cpu value, which ends at 12.
    const Case cases[] = {
        {elf(2, 1, 2, 62), NativeTarget::linux_x64, true, "ELF x64 executable"},
        {elf(2, 1, 3, 62), NativeTarget::linux_x64, true, "ELF x64 shared object"},
        {elf(2, 2, 2, 183), NativeTarget::linux_arm64, true, "big-endian ELF arm64"},
        {elf(2, 1, 2, 183), NativeTarget::linux_x64, false, "ELF arm64 for x64"},
        {elf(1, 1, 2, 62), NativeTarget::linux_x64, false, "32-bit ELF"},
        {elf(2, 3, 2, 62), NativeTarget::linux_x64, false, "ELF of no byte order"},
        {elf(2, 1, 1, 62), NativeTarget::linux_x64, false, "relocatable ELF"},
        {elf(2, 1, 2, 62).substr(0, 19), NativeTarget::linux_x64, false, "ELF cut before the machine"},
        {thin_arm, NativeTarget::macos_arm64, true, "thin arm64 Mach-O"},
        {thin_arm, NativeTarget::macos_x64, false, "thin arm64 Mach-O for x64"},
        {thin_x64.substr(0, 7), NativeTarget::macos_x64, false, "thin Mach-O cut short"},
        {fat(false, {0x01000007, 0x0100000C}), NativeTarget::macos_arm64, true, "universal with an arm64 slice"},
        {fat(true, {0x0100000C}), NativeTarget::macos_arm64, true, "universal, 32-byte records"},
        {fat(false, {0x01000007}), NativeTarget::macos_arm64, false, "universal without arm64"},
        {fat(false, {0x0100000C}, 65), NativeTarget::macos_arm64, false, "universal of 65 records"},
        {fat(false, {}, 0), NativeTarget::macos_arm64, false, "universal of no record"},
        {fat(false, {0x0100000C}).substr(0, 11), NativeTarget::macos_arm64, false, "record outside the header"},
        {pe(0x8664, 0x0022, 0x20B), NativeTarget::windows_x64, true, "PE32+ x64"},
        {pe(0xAA64, 0x0002, 0x20B), NativeTarget::windows_arm64, true, "PE32+ arm64"},
        {pe(0x8664, 0x0002, 0x10B), NativeTarget::windows_x64, false, "PE32"},
        {pe(0x8664, 0x2002, 0x20B), NativeTarget::windows_x64, false, "DLL"},
        {pe(0x8664, 0x0000, 0x20B), NativeTarget::windows_x64, false, "not an executable image"},
        {pe(0xAA64, 0x0002, 0x20B), NativeTarget::windows_x64, false, "arm64 for x64"},
        {pe(0x8664, 0x0002, 0x20B).substr(0, 0x80 + 25), NativeTarget::windows_x64, false, "magic cut off"},
        {pe(0x8664, 0x0002, 0x20B, 0xFFFFFFF0u & 0xFFFF), NativeTarget::windows_x64, true, "PE header far in"},
        {"MZ" + std::string(62, '\0'), NativeTarget::windows_x64, false, "MZ without a PE header"},
        {"", NativeTarget::linux_x64, false, "empty"},
    };
    for (const Case& c : cases) EXPECT_EQ(archive::is_native_executable(c.header, c.target), c.expected) << c.what;
    // An offset that points past the header.
    std::string far = pe(0x8664, 0x0002, 0x20B);
    // The offset becomes 0xFFFFFFF0. Adding 26 in 32 bits would wrap around to 10, so a bounds
    // check done in that width would let it through.
    far[60] = '\xF0';
    far[61] = '\xFF';
    far[62] = '\xFF';
    far[63] = '\xFF';
    EXPECT_FALSE(archive::is_native_executable(far, NativeTarget::windows_x64));
}

TEST(ArchiveThemes, ActiveExtensions) {
    // Case is ignored and only the last extension counts, so a.b.html is active.
    for (const char* path : {"App.JS", "a.b.html", "theme/Preview.HTML", "x.wasm", "d.svgz", "m.xhtml"})
        EXPECT_TRUE(archive::has_active_extension(path)) << path;
    // A bare js has no extension, and a dot in a directory name does not count. Plain svg stays
    // inactive although svgz is active.
    for (const char* path : {"js", "a.svg", "a.json", "dir.js/readme", "theme/icon.svg"})
        EXPECT_FALSE(archive::has_active_extension(path)) << path;
}

} // namespace
