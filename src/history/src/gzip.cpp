// gzip members through zlib: deflate with a gzip wrapper for writing, and an inflate that
// is reset at every member boundary for reading.
#include "history/gzip.hpp"

#include <unistd.h>

#include <cerrno>

namespace history {

namespace {

// Writes and reads gzip data made of several members in a row, as an appended file holds them. For
// writing, each text becomes one complete member in memory. For reading, a byte source fills a
// buffer and MemberReader inflates from it: call next_member, then read until it gives 0, then
// next_member again until it gives false. The zlib stream and its unread input carry over from one
// member to the next.
IoError decoder_error(const z_stream& stream, int code) {
    if (code == Z_MEM_ERROR) return io_error(std::errc::not_enough_memory, "out of memory while decoding");
    std::string text = stream.msg ? stream.msg : "corrupt gzip stream";
    return io_error(std::errc::bad_message, std::move(text));
}

} // namespace

IoResult<std::string> gzip_member(std::string_view data) {
    z_stream zs{};
    // 15 window bits plus 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(io_error(std::errc::not_enough_memory, "cannot start the gzip encoder"));
    // Room for the worst case, so that the single deflate call below can finish the member in one
    // go.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    std::size_t written = out.size() - zs.avail_out;
    deflateEnd(&zs);
    // Anything but the end of the stream means an incomplete member, which must not be returned.
    if (rc != Z_STREAM_END) return std::unexpected(io_error(std::errc::io_error, "gzip encoding did not finish"));
    out.resize(written);
    return out;
}

// The lambda carries the remaining allowance from call to call: with limit 100 and reads of 64, it
// asks for 64 and then at most 36. It does not own the descriptor, which must stay open as long as
// the source is used.
ByteSource file_source(int fd, std::uint64_t limit) {
    return [fd, left = limit](unsigned char* buffer, std::size_t size) mutable -> IoResult<std::size_t> {
        if (left == 0) return 0;
        std::size_t want = size;
        if (left < want) want = static_cast<std::size_t>(left);
        for (;;) {
            ssize_t n = ::read(fd, buffer, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(last_os_error());
            if (n == 0) {
                left = 0;  // the file is shorter than the limit
                return 0;
            }
            left -= static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
    };
}

MemberReader::MemberReader(ByteSource source, std::size_t buffer_size)
    : m_source(std::move(source)), m_buffer(buffer_size) {}

MemberReader::MemberReader(int fd, std::uint64_t limit, std::size_t buffer_size)
    : MemberReader(file_source(fd, limit), buffer_size) {}

MemberReader::~MemberReader() {
    if (m_initialised) inflateEnd(&m_stream);
}

IoResult<bool> MemberReader::fill() {
    // Refills only an empty buffer, since loading over unread input would lose bytes of the next
    // member.
    if (m_stream.avail_in > 0) return true;
    auto n = m_source(m_buffer.data(), m_buffer.size());
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return false;
    m_stream.next_in = m_buffer.data();
    m_stream.avail_in = static_cast<uInt>(*n);
    return true;
}

IoResult<bool> MemberReader::next_member() {
    auto more = fill();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return false;
    // A reset clears the decoder's state but keeps next_in and avail_in, so a member that begins
    // in the middle of the buffer is read from there.
    int rc = m_initialised ? inflateReset(&m_stream) : inflateInit2(&m_stream, 15 + 16);
    if (rc != Z_OK) return std::unexpected(decoder_error(m_stream, rc));
    m_initialised = true;
    m_in_member = true;
    return true;
}

IoResult<std::size_t> MemberReader::read(char* out, std::size_t size) {
    if (!m_in_member || size == 0) return 0;
    m_stream.next_out = reinterpret_cast<Bytef*>(out);
    m_stream.avail_out = static_cast<uInt>(size);
    // Repeats until at least one byte is produced, because input such as a header yields none and
    // a 0 would be taken for the end of the member.
    while (m_stream.avail_out == size) {
        auto more = fill();
        if (!more) return std::unexpected(std::move(more).error());
        // The input ran out before the member's trailer, so this is an error and not a normal end.
        if (!*more) return std::unexpected(io_error(std::errc::io_error, "gzip member cut short: unexpected end of file"));
        int rc = inflate(&m_stream, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            // Bytes produced together with the end are still returned; the next call gives 0.
            m_in_member = false;
            break;
        }
        // Z_BUF_ERROR only says that no progress was possible with the present input, so the loop
        // fetches more.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(decoder_error(m_stream, rc));
    }
    return size - m_stream.avail_out;
}

} // namespace history
