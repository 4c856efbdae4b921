// The package of a push: the whole file, its SHA-256, and one gzip member of it.
#include "push_gw/push_gw.hpp"

#include "core/io_error.hpp"

#include <openssl/sha.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

namespace push_gw {
namespace {

// Reads a whole file into memory, hashes the uncompressed bytes with SHA-256 and compresses the
// same bytes into one gzip member, so the digest describes what a receiver holds after unpacking.
// Hash and archive come from one buffer, so a change on disk after the read cannot make them
// disagree. Failures come back as text that begins with the stage that failed.
std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

// One gzip member at level 6; zlib's own header carries no name, comment or extra field
// and modification time 0.
std::expected<std::vector<std::uint8_t>, std::string> gzip(std::span<const std::uint8_t> data) {
    z_stream z{};
    // Window bits 15 select the 32 KiB window; adding 16 makes zlib write a gzip header and
    // trailer instead of its own.
    if (int rc = deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
        return std::unexpected(std::string(z.msg ? z.msg : zError(rc)));
    // deflateBound is the worst case for this input, so one Z_FINISH call can reach Z_STREAM_END
    // without a loop that grows the buffer.
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    std::string message = z.msg ? z.msg : zError(rc);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::unexpected(message);
    return out;
}

} // namespace

std::expected<Package, std::string> prepare_package(const std::filesystem::path& path, std::string version) {
    std::vector<std::uint8_t> bytes;
    {
        // Cleared so that a stale value from an earlier call is not reported as the reason this
        // open failed.
        errno = 0;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::error_code ec(errno ? errno : ENOENT, std::generic_category());
            return std::unexpected("reading " + path.string() + ": " + core::io_error_text(ec));
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            std::error_code ec(EIO, std::generic_category());
            return std::unexpected("reading " + path.string() + ": " + core::io_error_text(ec));
        }
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    auto compressed = gzip(bytes);
    if (!compressed) return std::unexpected("compressing gw: " + compressed.error());
    return Package{std::move(*compressed), hex(digest, sizeof digest), std::move(version)};
}

} // namespace push_gw
