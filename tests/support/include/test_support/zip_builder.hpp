// A ZIP writer for tests that sets any header field: methods, flags, made-by, external
// attributes, sizes that lie, names no packer would write. Header-only over zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

// The raw deflate stream (no zlib header) of `data` at `level`.
inline std::string raw_deflate(std::string_view data, int level = 6) {
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

struct ZipEntry {
    ZipEntry() = default;
    ZipEntry(std::string n, std::string d) : name(std::move(n)), data(std::move(d)) {}

    std::string name;
    std::string data;            // the content before compression
    std::uint16_t method = 8;    // 0 stored, 8 deflated; any other: `data` written as it is
    std::uint16_t flags = 0;
    std::uint16_t made_by = 0x0314;  // high byte: the system (0 DOS, 3 Unix)
    std::uint32_t external = 0x81A40000;
    std::optional<std::uint32_t> declared_size;  // the uncompressed size in both headers
    std::optional<std::string> raw;              // the data bytes, replacing the compressed form
    std::optional<std::uint32_t> declared_compressed;  // the compressed size in both headers
    std::optional<std::uint32_t> local_offset;         // where the central record says the entry is
    std::string extra;                                 // extra fields, in both headers

    // What the local header alone says, where it differs from the central record.
    std::optional<std::string> local_name;
    std::optional<std::string> local_extra;  // in place of `extra`
    std::optional<std::uint16_t> local_flags;
    std::optional<std::uint16_t> local_method;
    std::optional<std::uint32_t> local_crc;
    std::optional<std::uint32_t> local_compressed;
    std::optional<std::uint32_t> local_size;

    // A Unix-made entry with this mode (file type and permissions).
    static ZipEntry with_mode(std::string name, std::string data, std::uint32_t mode) {
        ZipEntry e{std::move(name), std::move(data)};
        e.external = mode << 16;
        return e;
    }
};

inline void zip_put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void zip_put32(std::string& out, std::uint32_t v) {
    zip_put16(out, v & 0xFFFF);
    zip_put16(out, v >> 16);
}

// What the end record says, where it differs from what was written.
struct ZipEnd {
    std::optional<std::uint16_t> disk_entries;  // entries on this disk
    std::optional<std::uint16_t> entries;       // entries in all
    std::optional<std::uint32_t> directory_size;
};

inline std::string build_zip(const std::vector<ZipEntry>& entries, const ZipEnd& end = {}) {
    std::string out;
    std::string central;
    for (const ZipEntry& e : entries) {
        std::string body = e.raw ? *e.raw : e.method == 8 ? raw_deflate(e.data) : e.data;
        auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        std::uint32_t size = e.declared_size ? *e.declared_size : static_cast<std::uint32_t>(e.data.size());
        auto offset = static_cast<std::uint32_t>(out.size());
        auto header = [&](std::string& to, bool local) {
            auto pick = [&](const auto& alone, auto both) { return local && alone ? *alone : both; };
            const std::string& name = pick(e.local_name, e.name);
            const std::string& extra = pick(e.local_extra, e.extra);
            zip_put32(to, local ? 0x04034B50 : 0x02014B50);
            if (!local) zip_put16(to, e.made_by);
            zip_put16(to, 20);
            zip_put16(to, pick(e.local_flags, e.flags));
            zip_put16(to, pick(e.local_method, e.method));
            zip_put16(to, 0);
            zip_put16(to, 0x21);
            zip_put32(to, pick(e.local_crc, crc));
            zip_put32(to, pick(e.local_compressed, e.declared_compressed ? *e.declared_compressed
                                                                         : static_cast<std::uint32_t>(body.size())));
            zip_put32(to, pick(e.local_size, size));
            zip_put16(to, static_cast<std::uint32_t>(name.size()));
            zip_put16(to, static_cast<std::uint32_t>(extra.size()));
            if (!local) {
                zip_put16(to, 0);
                zip_put16(to, 0);
                zip_put16(to, 0);
                zip_put32(to, e.external);
                zip_put32(to, e.local_offset ? *e.local_offset : offset);
            }
            to += name;
            to += extra;
        };
        header(out, true);
        out += body;
        header(central, false);
    }
    auto central_at = static_cast<std::uint32_t>(out.size());
    out += central;
    zip_put32(out, 0x06054B50);
    zip_put16(out, 0);
    zip_put16(out, 0);
    const auto count = static_cast<std::uint16_t>(entries.size());
    zip_put16(out, end.disk_entries ? *end.disk_entries : count);
    zip_put16(out, end.entries ? *end.entries : count);
    zip_put32(out, end.directory_size ? *end.directory_size : static_cast<std::uint32_t>(central.size()));
    zip_put32(out, central_at);
    zip_put16(out, 0);
    return out;
}

// An Info-ZIP Unicode Path extra field (0x7075) naming `name` for an entry stored as `stored`.
inline std::string unicode_path_field(std::string_view stored, std::string_view name) {
    std::string field;
    zip_put16(field, 0x7075);
    zip_put16(field, static_cast<std::uint32_t>(5 + name.size()));
    field.push_back(1);
    zip_put32(field, static_cast<std::uint32_t>(
                         crc32(0, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size()))));
    field += name;
    return field;
}

// `zip` (as build_zip writes it) with ZIP64 end records whose entry counts say `count`,
// the central directory itself left as it is.
inline std::string claiming_entries(std::string zip, std::uint64_t count) {
    auto put64 = [](std::string& out, std::uint64_t v) {
        zip_put32(out, static_cast<std::uint32_t>(v));
        zip_put32(out, static_cast<std::uint32_t>(v >> 32));
    };
    auto get32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(zip[at + static_cast<std::size_t>(i)]);
        return v;
    };
    const std::size_t end = zip.size() - 22;
    const std::uint32_t central_size = get32(end + 12), central_at = get32(end + 16);
    zip.resize(end);
    std::string records;
    zip_put32(records, 0x06064B50);
    put64(records, 44);
    zip_put16(records, 45);
    zip_put16(records, 45);
    zip_put32(records, 0);
    zip_put32(records, 0);
    put64(records, count);
    put64(records, count);
    put64(records, central_size);
    put64(records, central_at);
    zip_put32(records, 0x07064B50);
    zip_put32(records, 0);
    put64(records, end);
    zip_put32(records, 1);
    zip_put32(records, 0x06054B50);
    zip_put16(records, 0);
    zip_put16(records, 0);
    zip_put16(records, 0xFFFF);
    zip_put16(records, 0xFFFF);
    zip_put32(records, central_size);
    zip_put32(records, central_at);
    zip_put16(records, 0);
    return zip + records;
}

} // namespace test_support
