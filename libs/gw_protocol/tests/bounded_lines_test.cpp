// Tests of the bounded line reader over a scripted stream (exact read boundaries, read
// errors) and over a real pipe (waits abandoned in a race and started again).
#include "gw_protocol/bounded_lines.hpp"

#include <asio/associated_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>
#include "test_support/asio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <variant>
#include <vector>

namespace {

using gw_protocol::BoundedLines;
using gw_protocol::LineResult;
using namespace std::chrono_literals;

// Hands out one scripted chunk per read (cut to the caller's buffer), then end of stream.
struct ScriptedStream {
    using executor_type = asio::any_io_executor;
    using Step = std::variant<std::string, std::error_code>;

    asio::any_io_executor executor;
    // A step is either bytes to hand out or an error to report. Once the script is empty, each
    // further read reports end of stream.
    std::deque<Step> script;
    std::size_t offset = 0; // into the front chunk
    int reads = 0;

    executor_type get_executor() { return executor; }

    // Keeps this in the initiating lambda, so the stream must stay where it is while a read on it
    // can still start. The token decides how the result is delivered, as with asio's own streams.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                ++reads;
                std::error_code ec;
                std::size_t n = 0;
                if (script.empty()) {
                    ec = asio::error::eof;
                } else if (auto* chunk = std::get_if<std::string>(&script.front())) {
                    // buffer_copy stops at the smaller of the two sizes, so a ten-byte chunk read
                    // through four-byte buffers takes reads of 4, 4 and 2. The chunk stays at the
                    // front of the script until offset reaches its end.
                    n = asio::buffer_copy(buffers, asio::buffer(chunk->data() + offset, chunk->size() - offset));
                    offset += n;
                    if (offset == chunk->size()) {
                        script.pop_front();
                        offset = 0;
                    }
                } else {
                    // One read uses the error up, so the next read goes on with the step after it.
                    ec = std::get<std::error_code>(script.front());
                    script.pop_front();
                }
                // Completed where the handler belongs, as a real stream's read is.
                auto hex = asio::get_associated_executor(handler, executor);
                // Posted rather than called here, because asio does not let an asynchronous
                // operation run its handler inside the call that starts it.
                asio::post(hex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token);
    }
};

using test_support::run;

// One outcome written as text: the line in brackets, "EOF", or "error: <text>" (with the
// length of a line that is not UTF-8).
std::string describe(const LineResult& r) {
    if (!r && r.error().kind() == gw_protocol::LineError::Kind::invalid_utf8)
        return "error: " + r.error().text() + " in " + std::to_string(r.error().line_bytes()) + " bytes";
    if (!r) return "error: " + r.error().text();
    if (!*r) return "EOF";
    return "[" + **r + "]";
}

// Collects outcomes until end of stream. An error does not stop the loop, since a later line may
// still come, so max_calls is what ends a case whose error repeats.
std::vector<std::string> read_all(asio::io_context& io, BoundedLines<ScriptedStream&>& lines, int max_calls = 8) {
    std::vector<std::string> out;
    for (int i = 0; i < max_calls; ++i) {
        auto r = run(io, lines.next_line());
        out.push_back(describe(r));
        // A result that succeeded but holds no line is end of stream.
        if (r && !*r) break;
    }
    return out;
}

// The same, taking what is buffered without waiting first, as the program's readers do.
std::vector<std::string> read_all_buffered_first(asio::io_context& io, BoundedLines<ScriptedStream&>& lines,
                                                 int max_calls = 8) {
    std::vector<std::string> out;
    for (int i = 0; i < max_calls; ++i) {
        auto buffered = lines.buffered_line();
        // Waits only when buffered_line has nothing to give. Taking lines this way must lead to
        // the same outcomes as waiting for each one.
        auto r = buffered ? std::move(*buffered) : run(io, lines.next_line());
        out.push_back(describe(r));
        if (r && !*r) break;
    }
    return out;
}

// The expected texts are those of describe, one per call. Where end of stream is not reached,
// max_calls has to equal their number, or the loop would collect more outcomes than the case
// lists.
struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t limit;
    std::vector<std::string> expected;
    int max_calls = 8;
    std::size_t buffer = 64;  // a small buffer makes lines span it: they are read onto the line
    // GoogleTest finds this by argument lookup and shows a case by its name instead of a dump of
    // its bytes.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class BoundedLinesCases : public ::testing::TestWithParam<Case> {};

// Runs each case twice, once waiting for every line and once taking buffered lines first. Reading
// uses up the script, so the second run needs a stream and a reader of its own.
TEST_P(BoundedLinesCases, GivesTheExpectedOutcomes) {
    const Case& c = GetParam();
    asio::io_context io;
    ScriptedStream stream{io.get_executor(), {}};
    for (const auto& chunk : c.chunks) stream.script.emplace_back(chunk);
    BoundedLines<ScriptedStream&> lines(stream, c.buffer, c.limit);
    EXPECT_EQ(read_all(io, lines, c.max_calls), c.expected);

    ScriptedStream again{io.get_executor(), {}};
    for (const auto& chunk : c.chunks) again.script.emplace_back(chunk);
    BoundedLines<ScriptedStream&> buffered_first(again, c.buffer, c.limit);
    EXPECT_EQ(read_all_buffered_first(io, buffered_first, c.max_calls), c.expected) << "taking buffered lines first";
}

const std::string kTooLarge = "error: frame exceeds byte limit";

// The limit counts a line without its ending: at 5, "hello\r\n" passes and "hello!\n" does not. A
// carriage return just past the limit is open until the next byte: a line feed completes the line,
// while another byte or end of stream makes it too large. The byte counts in UTF-8 errors also
// leave the ending out. Where a row ends in one number it is max_calls; where it ends in two, the
// second is the buffer size.
INSTANTIATE_TEST_SUITE_P(
    Lines, BoundedLinesCases,
    ::testing::Values(
        Case{"LineFeed", {"hello\n"}, 5, {"[hello]", "EOF"}},
        Case{"CarriageReturnLineFeed", {"hello\r\n"}, 5, {"[hello]", "EOF"}},
        Case{"OneByteOver", {"hello!\n"}, 5, {kTooLarge, kTooLarge, kTooLarge}, 3},
        Case{"CarriageReturnAtEndIsNotDropped", {"hello\r"}, 5, {kTooLarge, kTooLarge}, 2},
        Case{"CarriageReturnSplitFromLineFeed", {"hello\r", "\n"}, 5, {"[hello]", "EOF"}},
        Case{"CarriageReturnThenMoreIsRefused", {"hello\rX\n"}, 5, {kTooLarge}, 1},
        Case{"InnerCarriageReturnKept", {"a\rb\n"}, 5, {"[a\rb]", "EOF"}},
        Case{"OnlyOneCarriageReturnDropped", {"\r\r\n"}, 5, {"[\r]", "EOF"}},
        Case{"TwoEmptyLines", {"\n\n"}, 5, {"[]", "[]", "EOF"}},
        Case{"UnterminatedTail", {"tail"}, 5, {"[tail]", "EOF"}},
        Case{"EmptyStream", {}, 5, {"EOF"}},
        Case{"OneBytePerRead", {"h", "e", "l", "l", "o", "\r", "\n", "x"}, 5, {"[hello]", "[x]", "EOF"}},
        Case{"TooLargeIsSticky", {"toolong\nok\n"}, 5, {kTooLarge, kTooLarge, kTooLarge}, 3},
        Case{"ExactlyTheLimitAcrossReads", {"abc", "de\nf\n"}, 5, {"[abcde]", "[f]", "EOF"}},
        Case{"InvalidUtf8FailsOnlyThatLine",
             {"\xFF\nok\n"},
             5,
             {"error: invalid utf-8 sequence of 1 bytes from index 0 in 1 bytes", "[ok]", "EOF"}},
        Case{"InvalidUtf8WithCarriageReturnLineFeed",
             {"a\xE9" "b\r\nok\n"},
             5,
             {"error: invalid utf-8 sequence of 1 bytes from index 1 in 3 bytes", "[ok]", "EOF"}},
        Case{"TruncatedUtf8AtEnd", {"ab\xE2\x82"}, 5,
             {"error: incomplete utf-8 byte sequence from index 2 in 4 bytes", "EOF"}},
        Case{"MultibyteUtf8Kept", {"h\xC3\xA9\n"}, 5, {"[h\xC3\xA9]", "EOF"}},
        // The lines of one read are checked at once; a fault among them is still that
        // line's alone, at its own index, and a sequence cut by a read stays whole.
        Case{"InvalidUtf8AmongLinesOfOneRead",
             {"ok\nh\xC3\xA9\nab\xC3\n\xE2\x82\xAC\n"},
             5,
             {"[ok]", "[h\xC3\xA9]", "error: incomplete utf-8 byte sequence from index 2 in 3 bytes", "[\xE2\x82\xAC]", "EOF"}},
        Case{"SequenceCutByTheReadBeforeMoreLines",
             {"a\xE2", "\x82\xAC\nb\xC3\xA9\n\xFFz\n"},
             5,
             {"[a\xE2\x82\xAC]", "[b\xC3\xA9]", "error: invalid utf-8 sequence of 1 bytes from index 0 in 2 bytes", "EOF"}, 8,
             16},
        // Lines longer than the buffer.
        Case{"LongLineThenShort", {"abcdefghijklmnop\nqr\n"}, 20, {"[abcdefghijklmnop]", "[qr]", "EOF"}, 8, 4},
        Case{"LongLineExactlyTheLimit", {"abcdefghij\nk\n"}, 10, {"[abcdefghij]", "[k]", "EOF"}, 8, 4},
        Case{"LongLineOneByteOver", {"abcdefghijk\nok\n"}, 10, {kTooLarge, kTooLarge}, 2, 4},
        Case{"LongLineCarriageReturnLineFeedAtTheLimit", {"abcdefghij\r\nnext\n"}, 10, {"[abcdefghij]", "[next]", "EOF"}, 8, 4},
        Case{"LongLineCarriageReturnThenMore", {"abcdefghij\rX\n"}, 10, {kTooLarge}, 1, 4},
        Case{"LongLineCarriageReturnAtEnd", {"abcdefghij\r"}, 10, {kTooLarge}, 1, 4},
        Case{"LongUnterminatedTail", {"abcdefghij"}, 10, {"[abcdefghij]", "EOF"}, 8, 4},
        Case{"LongLineInPieces", {"abcd", "efgh", "ij", "\n", "kl\n"}, 10, {"[abcdefghij]", "[kl]", "EOF"}, 8, 4},
        Case{"LongLineWithSplitSequences", {"h\xC3\xA9llo w\xF0\x9F\x98\x80rld\n"}, 20,
             {"[h\xC3\xA9llo w\xF0\x9F\x98\x80rld]", "EOF"}, 8, 4},
        Case{"LongLineInvalidUtf8FailsOnlyThatLine", {"abcdefgh\xFFij\nok\n"}, 20,
             {"error: invalid utf-8 sequence of 1 bytes from index 8 in 11 bytes", "[ok]", "EOF"}, 8, 4}),
    [](const auto& info) { return info.param.name; });

// Looks at the refusal through the typed error, which the table's texts do not show: its kind, its
// marker and its standing as invalid data, and the reader's own failed state.
TEST(BoundedLines, FrameTooLargeIsInvalidDataCarryingTheMarker) {
    asio::io_context io;
    ScriptedStream stream{io.get_executor(), {std::string("hello!\n")}};
    BoundedLines<ScriptedStream&> lines(stream, 64, 5);
    auto r = run(io, lines.next_line());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_invalid_data());
    EXPECT_EQ(r.error().kind(), gw_protocol::LineError::Kind::frame_too_large);
    EXPECT_TRUE(r.error().inner_frame_too_large().has_value());
    EXPECT_EQ(gw_protocol::FrameTooLarge::debug_name, "FrameTooLarge");
    EXPECT_TRUE(lines.failed());
}

TEST(BoundedLines, AfterRefusalNeverReadsAgain) {
    asio::io_context io;
    ScriptedStream stream{io.get_executor(), {std::string("0123456789"), std::string("rest\nok\n")}};
    // With a 4-byte buffer, the limit of 5 is passed before the ten-byte chunk is used up. The
    // chunk is therefore still at the front of the script, which is why both steps are counted at
    // the end.
    BoundedLines<ScriptedStream&> lines(stream, 4, 5);
    EXPECT_EQ(describe(run(io, lines.next_line())), kTooLarge);
    // The same error text alone would not show whether the reader touched the stream again, so the
    // read counter is compared across the second call.
    int reads = stream.reads;
    EXPECT_EQ(describe(run(io, lines.next_line())), kTooLarge);
    EXPECT_EQ(stream.reads, reads);
    // The refusal came while the line arrived: the rest of the stream was never taken.
    EXPECT_EQ(stream.script.size(), 2u);
}

// Unlike a line over the limit, a read error does not stick. The reader has taken "par" when the
// reset arrives, reports the reset, and must still hold those bytes so that "tial\n" completes the
// line on the next call.
TEST(BoundedLines, ReadErrorKeepsPendingBytes) {
    asio::io_context io;
    ScriptedStream stream{io.get_executor(),
                          {std::string("par"), std::error_code(asio::error::connection_reset), std::string("tial\n")}};
    BoundedLines<ScriptedStream&> lines(stream, 64, 100);
    auto first = run(io, lines.next_line());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), gw_protocol::LineError::Kind::read);
    EXPECT_EQ(first.error().read_error(), std::error_code(asio::error::connection_reset));
    EXPECT_FALSE(first.error().is_invalid_data());
    EXPECT_EQ(describe(run(io, lines.next_line())), "[partial]");
    EXPECT_EQ(describe(run(io, lines.next_line())), "EOF");
}

TEST(BoundedLines, GatewaySizedLinesAreAssembledWhole) {
    // 64 MiB, or 67,108,864 bytes. The first line has exactly that many before its "\r\n" and the
    // second has one more, so both sides of the limit are tried at full size. The line is 256
    // times as long as the 256 KiB buffer.
    constexpr std::size_t kLimit = 64u << 20;
    asio::io_context io;
    ScriptedStream stream{io.get_executor(), {}};
    stream.script.emplace_back(std::string(kLimit, 'a'));
    stream.script.emplace_back(std::string("\r\n"));
    stream.script.emplace_back(std::string(kLimit + 1, 'a'));
    stream.script.emplace_back(std::string("\nafter\n"));
    BoundedLines<ScriptedStream&> lines(stream, 256u << 10, kLimit);
    auto first = run(io, lines.next_line());
    ASSERT_TRUE(first && *first);
    // Only the size is compared, so a failure does not print 64 MiB of text.
    EXPECT_EQ((*first)->size(), kLimit);
    EXPECT_EQ(describe(run(io, lines.next_line())), kTooLarge);
}

// A real pipe: waits that lose a race against a timer are dropped and started again.
class PipeLines : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // A failed ASSERT leaves SetUp at once, before fds is used. On success the two asio
        // objects take the descriptors over and close them.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        m_read.emplace(m_io, fds[0]);
        m_write.emplace(m_io, fds[1]);
    }

    // A blocking write: the bytes are in the pipe before the next race starts. It relies on them
    // fitting there, since nothing reads in the meantime.
    void send(const std::string& bytes) { asio::write(*m_write, asio::buffer(bytes)); }

    // Races the next line against a short timer; returns the line's outcome, or nothing
    // when the timer won.
    std::optional<std::string> race(BoundedLines<asio::posix::stream_descriptor&>& lines) {
        using namespace asio::experimental::awaitable_operators;
        // The coroutine reaches its captures through the lambda object, so the lambda is a named
        // local that lives until run returns.
        auto task = [&]() -> asio::awaitable<std::optional<std::string>> {
            asio::steady_timer timer(m_io, 20ms);
            // The operator cancels the side that loses. When the timer wins, next_line is dropped
            // in the middle of its wait, and the next race starts a new one on the same reader.
            auto race = lines.next_line() || timer.async_wait(asio::use_awaitable);
            auto won = co_await std::move(race);
            // The index follows the order of the operands: 0 is the line and 1 the timer.
            if (won.index() == 1) co_return std::nullopt;
            co_return describe(std::get<0>(won));
        };
        return run(m_io, task());
    }

    // Declared before the descriptors so that it is destroyed after them; they are still
    // registered with it when they close.
    asio::io_context m_io;
    std::optional<asio::posix::stream_descriptor> m_read;
    std::optional<asio::posix::stream_descriptor> m_write;
};

TEST_F(PipeLines, AbandonedWaitsLoseNoByte) {
    BoundedLines<asio::posix::stream_descriptor&> lines(*m_read, 8, 100);
    // Nothing has been sent yet, so this drops a wait that holds no bytes at all.
    EXPECT_EQ(race(lines), std::nullopt);
    for (char c : std::string("line one")) {
        // One byte per race, so a wait is dropped after each of the eight characters. Together
        // they are as long as the 8-byte buffer, with no line feed so far.
        send(std::string(1, c));
        EXPECT_EQ(race(lines), std::nullopt);
    }
    // Ends the first line, brings the second whole and begins a third. The second line has to come
    // out with nothing more sent, and "three" has to wait for its ending.
    send("\nline two\nthree");
    EXPECT_EQ(race(lines), "[line one]");
    EXPECT_EQ(race(lines), "[line two]");
    EXPECT_EQ(race(lines), std::nullopt);
    // Closing the write end brings end of stream, which turns the unfinished "three" into the last
    // line.
    m_write.reset();
    EXPECT_EQ(race(lines), "[three]");
    EXPECT_EQ(race(lines), "EOF");
}

TEST_F(PipeLines, AbandonedWaitsOnALongLineLoseNoByte) {
    // The line outgrows the 8-byte buffer, so its later bytes are read straight onto it.
    BoundedLines<asio::posix::stream_descriptor&> lines(*m_read, 8, 100);
    // Its 33 characters are more than four times the buffer, so waits are dropped both before and
    // after the line outgrows it.
    const std::string line = "a line that spans several buffers";
    for (char c : line) {
        send(std::string(1, c));
        EXPECT_EQ(race(lines), std::nullopt);
    }
    // The ending arrives apart from the text, so the carriage return has to be dropped from a line
    // put together over many reads. The line after it must come out unharmed.
    send("\r\nnext\n");
    EXPECT_EQ(race(lines), "[" + line + "]");
    EXPECT_EQ(race(lines), "[next]");
}

TEST(Utf8Check, RejectsOverlongSurrogatesAndOutOfRange) {
    struct Bad {
        std::string bytes;
        // The pair is the index where the fault starts and the number of bad bytes. No number
        // means that the text ended inside a sequence that could still have become valid.
        gw_protocol::Utf8Error error;
    };
    // After E0, ED and F4 only part of the continuation range is allowed, so those sequences
    // already fail at their second byte. The lead alone is then the bad part, which gives a length
    // of 1. The "ab" in front moves the index to 2.
    std::vector<Bad> cases = {
        {"\xC0\xAF", {0, 1}},          // overlong lead
        {"ab\xE0\x80\x80", {2, 1}},    // overlong three-byte form
        {"\xED\xA0\x80", {0, 1}},      // surrogate
        {"\xF4\x90\x80\x80", {0, 1}},  // above U+10FFFF
        {"\xE2\x28\xA1", {0, 1}},      // bad continuation after the lead
        {"\xF0\x9F\x98", {0, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto r = gw_protocol::check_utf8(c.bytes);
        // check_utf8 returns the fault, so a value means bad text and an empty result means valid
        // text.
        ASSERT_TRUE(r.has_value()) << c.bytes;
        EXPECT_EQ(*r, c.error) << c.bytes;
    }
    EXPECT_FALSE(gw_protocol::check_utf8("plain \xF0\x9F\x98\x80 \xE2\x82\xAC").has_value());
}

} // namespace
