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

inline std::string build_zip(const std::vector<ZipEntry>& entries) {
    std::string out;
    std::string central;
    for (const ZipEntry& e : entries) {
        std::string body = e.raw ? *e.raw : e.method == 8 ? raw_deflate(e.data) : e.data;
        auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        std::uint32_t size = e.declared_size ? *e.declared_size : static_cast<std::uint32_t>(e.data.size());
        auto offset = static_cast<std::uint32_t>(out.size());
        auto header = [&](std::string& to, bool local) {
            zip_put32(to, local ? 0x04034B50 : 0x02014B50);
            if (!local) zip_put16(to, e.made_by);
            zip_put16(to, 20);
            zip_put16(to, e.flags);
            zip_put16(to, e.method);
            zip_put16(to, 0);
            zip_put16(to, 0x21);
            zip_put32(to, crc);
            zip_put32(to, static_cast<std::uint32_t>(body.size()));
            zip_put32(to, size);
            zip_put16(to, static_cast<std::uint32_t>(e.name.size()));
            zip_put16(to, 0);
            if (!local) {
                zip_put16(to, 0);
                zip_put16(to, 0);
                zip_put16(to, 0);
                zip_put32(to, e.external);
                zip_put32(to, offset);
            }
            to += e.name;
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
    zip_put16(out, static_cast<std::uint32_t>(entries.size()));
    zip_put16(out, static_cast<std::uint32_t>(entries.size()));
    zip_put32(out, static_cast<std::uint32_t>(central.size()));
    zip_put32(out, central_at);
    zip_put16(out, 0);
    return out;
}

} // namespace test_support
