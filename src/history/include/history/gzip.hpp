// Reading and writing the gzip members of "events.jsonl.gz": one member holds one stored
// page. The reader decodes one member at a time from a byte source (a file up to a byte
// limit) through a fixed input buffer, checks each member's trailer (CRC-32 and length)
// and tells how much of its input it holds undecoded; the line reader above it holds one
// line at a time.
#pragma once

#include "history/copy.hpp"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace history {

// One complete gzip member holding `data`, deflated at level 6.
[[nodiscard]] IoResult<std::string> gzip_member(std::string_view data);

// Reads up to `size` bytes into the buffer; 0 at the end of the input.
using ByteSource = std::function<IoResult<std::size_t>(unsigned char*, std::size_t)>;

// `fd` (not owned) from its current position, at most `limit` bytes; a shorter file ends
// early.
[[nodiscard]] ByteSource file_source(int fd, std::uint64_t limit);

class MemberReader {
public:
    // Reads `source` through an input buffer of `buffer_size` bytes.
    MemberReader(ByteSource source, std::size_t buffer_size);
    // Reads `fd` (not owned) from its current position, at most `limit` bytes.
    MemberReader(int fd, std::uint64_t limit, std::size_t buffer_size);
    ~MemberReader();
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    // Starts the next member: false when no input is left.
    [[nodiscard]] IoResult<bool> next_member();
    // Decodes up to `size` bytes of the current member; 0 once the member has ended (its
    // trailer checked). A member cut short or damaged fails with the decoder's text.
    [[nodiscard]] IoResult<std::size_t> read(char* out, std::size_t size);
    // Input bytes read from the source that the decoder has not used yet: after a member
    // ended, those past its end.
    std::size_t buffered() const { return m_stream.avail_in; }

private:
    [[nodiscard]] IoResult<bool> fill();

    ByteSource m_source;
    std::vector<unsigned char> m_buffer;
    z_stream m_stream{};
    bool m_initialised = false;
    bool m_in_member = false;
};

// Splits decoded text into lines, each with its "\n" when it had one. `Source` is called
// as source(char*, size) -> IoResult<size_t> (0 at its end). The line buffer is reused.
template <class Source>
class LineReader {
public:
    LineReader(Source source, std::size_t buffer_size) : m_source(std::move(source)), m_buffer(buffer_size) {}

    // The next line (without losing a last line that has no "\n"), or none at the end.
    [[nodiscard]] IoResult<const std::string*> next() {
        m_line.clear();
        for (;;) {
            if (m_pos == m_end) {
                if (m_done) return m_line.empty() ? nullptr : &m_line;
                auto n = m_source(m_buffer.data(), m_buffer.size());
                if (!n) return std::unexpected(std::move(n).error());
                if (*n == 0) {
                    m_done = true;
                    continue;
                }
                m_pos = 0;
                m_end = *n;
            }
            const char* start = m_buffer.data() + m_pos;
            const void* nl = std::memchr(start, '\n', m_end - m_pos);
            if (nl) {
                std::size_t len = static_cast<const char*>(nl) - start + 1;
                m_line.append(start, len);
                m_pos += len;
                return &m_line;
            }
            m_line.append(start, m_end - m_pos);
            m_pos = m_end;
        }
    }

    // Starts over after the source was moved on (a new member).
    void reset() {
        m_pos = m_end = 0;
        m_done = false;
    }

private:
    Source m_source;
    std::vector<char> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_done = false;
    std::string m_line;
};

} // namespace history
