// Folding one chat's local copy into the index: the chat row is refreshed, only the gzip
// members after the chat's resume point are read, the few event types that carry text
// become item rows, and the resume point moves on at member boundaries, in batches of at
// least `batch_rows` texts, so a long refold is committed in steps and the next run goes
// on from the last committed boundary.
#pragma once

#include "history/copy.hpp"
#include "history/gzip.hpp"
#include "history_index/sqlite.hpp"
#include "history_index/timing.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace history_index {

// A batch is committed at the first member end after this many new texts.
inline constexpr std::int64_t batch_rows = 2000;

// A byte source that counts the bytes taken from the one below it: the fold reads the
// chat's file through it, so that a member's end offset is the bytes taken minus those
// still buffered above.
class Counted {
public:
    explicit Counted(history::ByteSource inner) : m_inner(std::move(inner)) {}
    [[nodiscard]] history::IoResult<std::size_t> read(unsigned char* buffer, std::size_t size) {
        auto n = m_inner(buffer, size);
        if (n) m_taken += *n;
        return n;
    }
    [[nodiscard]] std::uint64_t taken() const { return m_taken; }

private:
    history::ByteSource m_inner;
    std::uint64_t m_taken = 0;
};

// Whether a raw line may hold an event the fold reads: it names one of the event types as
// a JSON string.
bool passes_quick_filter(std::string_view line);

// True when the copy held bytes beyond the resume point and they were folded; false when
// only the chat row was refreshed. Database failures are returned unchanged (so a damaged
// database can be told), file and decoding failures as I/O errors; either rolls back to
// the last commit.
[[nodiscard]] IndexResult<bool> index_chat(Connection& db, const history::State& state, const Timing& timing = {});

} // namespace history_index
