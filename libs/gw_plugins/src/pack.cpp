// The inventory text and reader, and the normalized archive writer: our own ZIP writer over
// zlib's raw deflate, so that every header byte is fixed here and the archive depends only on
// the files.
#include "gw_plugins/pack.hpp"

#include "core/json_write.hpp"
#include "core/result.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <limits>
#include <utility>
#include <vector>

namespace pack {

namespace json = core::json;

// Builds a package archive from a map of file paths to bytes, and reads and writes the inventory
// stored inside it. pack_normalized takes id and version from package.json, hashes the other files
// with sha256_hex, has write_inventory render the list, and hands the paths and bytes to
// write_zip. write_zip emits a local header and deflated data per entry, notes sizes and offsets
// in Written, then turns those notes into the central directory. The entries are views, so the
// file map and the inventory text must live until write_zip returns. read_inventory goes the other
// way and is strict about fields.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// The cast to unsigned bytes matters: a plain char of 0x80 or more may be negative, and its
// shifted value would index outside the digit table.
std::string hex(std::string_view bytes) {
    return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// SHA-256 gives 32 bytes, so the text is 64 lowercase hex digits; an empty input has a digest too.
std::string sha256_hex(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return hex(std::span(digest.data(), length));
}

// Keys go out in a fixed order and the files in the order the map yields them, so equal
// inventories give equal text. The four top-level names must stay in step with those
// read_inventory accepts.
json::Result<std::string> write_inventory(const Inventory& inventory) {
    json::Writer w(json::Layout::pretty);
    w.begin_object();
    w.field("schemaVersion", inventory.schema_version);
    w.field("id", inventory.id);
    w.field("version", inventory.version);
    w.key("files");
    w.begin_object();
    for (const auto& [path, file] : inventory.files) {
        w.key(path);
        w.begin_object();
        w.field("sha256", file.sha256);
        w.field("size", file.size);
        w.end_object();
    }
    w.end_object();
    w.end_object();
    return std::move(w).finish();
}

json::Result<Inventory> read_inventory(std::string_view text) {
    json::TextReader reader(text);
    KF_TRY_VOID(reader.begin_object("struct Inventory"));
    Inventory out;
    // Runs parallel to names: index i means the same field in seen, in names and in the switch
    // below, so a new field has to be added to all of them and to the loop bounds.
    bool seen[4] = {};
    constexpr std::string_view names[] = {"schemaVersion", "id", "version", "files"};
    for (;;) {
        auto key = KF_TRY(reader.next_key());
        if (!key) break;
        int which = -1;
        for (int i = 0; i < 4; ++i)
            if (*key == names[i]) which = i;
        if (which < 0)
            return std::unexpected(reader.error("unknown field `" + *key +
                                                "`, expected one of `schemaVersion`, `id`, `version`, `files`"));
        // A repeated key is refused before its value is read, so a second value cannot replace the
        // first.
        if (seen[which]) return std::unexpected(reader.error("duplicate field `" + *key + "`"));
        seen[which] = true;
        switch (which) {
        case 0: {
            auto value = KF_TRY(reader.value());
            // The value is taken in generic form first, so that a number that does not fit 32 bits
            // fails here and is reported through reader.error like the other field failures.
            auto number = json::read_integer<std::uint32_t>(value);
            if (!number) return std::unexpected(reader.error(std::move(number).error().message));
            out.schema_version = *number;
            break;
        }
        case 1: out.id = KF_TRY(reader.string()); break;
        case 2: out.version = KF_TRY(reader.string()); break;
        default: out.files = KF_TRY(read_inventory_files(reader)); break;
        }
    }
    // Runs after the object is closed, since fields may come in any order. The first gap in names
    // order is reported: with both id and files missing, the message names id.
    for (int i = 0; i < 4; ++i)
        if (!seen[i]) return std::unexpected(reader.error("missing field `" + std::string(names[i]) + "`"));
    KF_TRY_VOID(reader.end());
    return out;
}

std::string zip_error_text(std::string_view writer_text) { return "writing ZIP: " + std::string(writer_text); }

namespace {

// Little-endian, as ZIP requires. Bits above the low 16 are dropped silently, so callers check the
// range first.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first: 0x04034B50 becomes the bytes 50 4B 03 04, which begin with "PK".
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// Overwrites four bytes that must already exist; it does not grow the string.
void set32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034B50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014B50;
constexpr std::uint32_t END_SIGNATURE = 0x06054B50;
// Version 2.0 of the format, the level that deflate calls for.
constexpr std::uint32_t VERSION_NEEDED = 20;
constexpr std::uint32_t VERSION_MADE_BY = 0x0314;  // UNIX, 2.0
constexpr std::uint32_t METHOD_DEFLATE = 8;
constexpr std::uint32_t DOS_TIME = 0x0000;         // 00:00:00
// The day is in the low five bits, the month in the next four and the years since 1980 above: 1 +
// (1 << 5) + (0 << 9) = 33 = 0x21.
constexpr std::uint32_t DOS_DATE = 0x0021;         // 1980-01-01
// The upper 16 bits carry the UNIX mode: 0x8000 for a regular file plus 0x1A4, which is octal
// 0644, gives 0x81A4.
constexpr std::uint32_t EXTERNAL_ATTRIBUTES = 0x81A40000;  // regular file, 0644
constexpr std::uint32_t FLAG_UTF8 = 0x0800;
// Names of this length or longer leave no room in a 16-bit field beside the headers.
constexpr std::size_t MAX_NAME = 65505;
// Sizes and offsets are stored in 32-bit fields and no ZIP64 records are written, so larger values
// are refused.
constexpr std::uint64_t MAX_32 = std::numeric_limits<std::uint32_t>::max();

// The loop variable is unsigned on purpose: with a signed char, bytes of a UTF-8 sequence would be
// negative and the comparison would not see them.
bool non_ascii(std::string_view name) {
    for (unsigned char c : name)
        if (c >= 0x80) return true;
    return false;
}

// Appends the raw deflate stream of `data` at level 6 to `out`.
std::expected<void, std::string> deflate_into(std::string& out, std::string_view data) {
    // Zeroed so that zlib finds null allocator hooks and uses its own defaults.
    z_stream zs{};
    // The negative window bits select a 32 KiB window with no zlib header or trailer, which is the
    // form a ZIP entry holds.
    if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(zip_error_text("cannot start deflate"));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // The cast loses nothing because write_zip has already refused data longer than 32 bits can
    // count.
    zs.avail_in = static_cast<uInt>(data.size());
    std::array<char, 64 * 1024> chunk{};
    int rc = Z_OK;
    // The whole input is available at once, so Z_FINISH is passed from the first call and the loop
    // merely drains output. A stream of 150000 bytes takes three rounds: 65536, 65536 and 18928.
    // Empty input still produces a short final block.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        rc = deflate(&zs, Z_FINISH);
        if (rc == Z_STREAM_ERROR) {
            // zlib's internal state is released on this path too, before the early return.
            deflateEnd(&zs);
            return std::unexpected(zip_error_text("deflate failed"));
        }
        out.append(chunk.data(), chunk.size() - zs.avail_out);
    } while (rc != Z_STREAM_END);
    deflateEnd(&zs);
    return {};
}

// What the central directory needs to repeat about an entry once its data is written. The name is
// a view into the caller's entries, and offset is where the entry's local header starts.
struct Written {
    std::string_view name;
    std::uint32_t flags;
    std::uint32_t crc;
    std::uint32_t compressed;
    std::uint32_t size;
    std::uint32_t offset;
};

// Entries are written in the order given, so a stable archive depends on the caller's ordering.
std::expected<std::string, std::string> write_zip(const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
    // The end record counts entries in 16 bits, so 65535 is the limit.
    if (entries.size() > 0xFFFF) return std::unexpected(zip_error_text("too many entries"));
    std::string out;
    std::vector<Written> written;
    written.reserve(entries.size());
    for (const auto& [name, data] : entries) {
        if (name.size() >= MAX_NAME) return std::unexpected(zip_error_text("file name too long"));
        if (data.size() > MAX_32) return std::unexpected(zip_error_text("file too large"));
        // The current length becomes this entry's offset, so it is checked before the narrowing
        // cast below.
        if (out.size() > MAX_32) return std::unexpected(zip_error_text("archive too large"));
        Written w{name, non_ascii(name) ? FLAG_UTF8 : 0, 0, 0, static_cast<std::uint32_t>(data.size()),
                  static_cast<std::uint32_t>(out.size())};
        // The checksum covers the uncompressed bytes; the inner call yields the starting value.
        w.crc = static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0),
                                                   reinterpret_cast<const Bytef*>(data.data()), data.size()));
        put32(out, LOCAL_SIGNATURE);
        put16(out, VERSION_NEEDED);
        put16(out, w.flags);
        put16(out, METHOD_DEFLATE);
        put16(out, DOS_TIME);
        put16(out, DOS_DATE);
        // Kept as an index because appending may reallocate the string. It lies 14 bytes into the
        // header: a 4-byte signature and five 2-byte fields.
        std::size_t sizes_at = out.size();
        put32(out, 0);  // CRC-32, compressed and uncompressed size: rewritten below
        put32(out, 0);
        put32(out, 0);
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
        out.append(name);
        std::size_t data_at = out.size();
        KF_TRY_VOID(deflate_into(out, data));
        std::uint64_t compressed = out.size() - data_at;
        // Data that does not compress comes out slightly longer than it went in, so passing the
        // input check does not settle this one.
        if (compressed > MAX_32) return std::unexpected(zip_error_text("file too large"));
        w.compressed = static_cast<std::uint32_t>(compressed);
        // The three placeholders are filled in header order: checksum, compressed size, then
        // original size, four bytes apart.
        set32(out, sizes_at, w.crc);
        set32(out, sizes_at + 4, w.compressed);
        set32(out, sizes_at + 8, w.size);
        written.push_back(w);
    }
    // The check inside the loop ran before the last entry was added, and this length is stored as
    // the start of the central directory.
    if (out.size() > MAX_32) return std::unexpected(zip_error_text("archive too large"));
    std::size_t central_at = out.size();
    // Flags, method, time and sizes must agree with the local headers, since readers may compare
    // the two.
    for (const Written& w : written) {
        put32(out, CENTRAL_SIGNATURE);
        put16(out, VERSION_MADE_BY);
        put16(out, VERSION_NEEDED);
        put16(out, w.flags);
        put16(out, METHOD_DEFLATE);
        put16(out, DOS_TIME);
        put16(out, DOS_DATE);
        put32(out, w.crc);
        put32(out, w.compressed);
        put32(out, w.size);
        put16(out, static_cast<std::uint32_t>(w.name.size()));
        put16(out, 0);  // extra field length
        put16(out, 0);  // comment length
        put16(out, 0);  // disk number start
        put16(out, 0);  // internal attributes
        put32(out, EXTERNAL_ATTRIBUTES);
        put32(out, w.offset);
        out.append(w.name);
    }
    std::uint64_t central_size = out.size() - central_at;
    if (central_size > MAX_32 || out.size() > MAX_32) return std::unexpected(zip_error_text("archive too large"));
    // After the signature come two disk numbers, the entry count for this disk and in total, the
    // directory's size and start, and an empty archive comment.
    put32(out, END_SIGNATURE);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(written.size()));
    put16(out, static_cast<std::uint32_t>(written.size()));
    put32(out, static_cast<std::uint32_t>(central_size));
    put32(out, static_cast<std::uint32_t>(central_at));
    put16(out, 0);
    return out;
}

} // namespace

std::expected<std::string, std::string> pack_normalized(const PackageFiles& files) {
    auto manifest = files.find("package.json");
    if (manifest == files.end()) return std::unexpected("no package.json");
    auto document = json::parse(manifest->second);
    if (!document) return std::unexpected("package.json is not valid JSON: " + document.error().text());

    Inventory inventory;
    // A missing or wrongly typed id or version is no failure here; the inventory keeps its default
    // for that member.
    if (document->is_object()) {
        auto section = document->find("kestrafin");
        if (section != document->end() && section->is_object()) {
            auto id = section->find("id");
            if (id != section->end() && id->is_string()) inventory.id = id->get<std::string>();
        }
        auto version = document->find("version");
        if (version != document->end() && version->is_string()) inventory.version = version->get<std::string>();
    }
    for (const auto& [path, bytes] : files) {
        // An inventory already among the files is neither listed nor copied. Packing a set that
        // holds an old one therefore gives the same archive as packing it without.
        if (path == INVENTORY_FILE) continue;
        inventory.files.emplace(path, InventoryFile{sha256_hex(bytes), bytes.size()});
    }
    auto text = write_inventory(inventory);
    if (!text) return std::unexpected(text.error().text());

    // The map is in byte order already; the inventory takes its place among the others.
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    entries.reserve(files.size() + 1);
    bool placed = false;
    for (const auto& [path, bytes] : files) {
        if (path == INVENTORY_FILE) continue;
        // The inventory goes in just before the first path that sorts after it, which keeps the
        // entries in byte order; the flag stops it from being added again.
        if (!placed && std::string_view(path) > INVENTORY_FILE) {
            entries.emplace_back(INVENTORY_FILE, *text);
            placed = true;
        }
        entries.emplace_back(path, bytes);
    }
    // Reached when no path sorts after the inventory's name, so it belongs at the end.
    if (!placed) entries.emplace_back(INVENTORY_FILE, *text);
    return write_zip(entries);
}

} // namespace pack
