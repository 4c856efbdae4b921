// The daemon's answers to a port link's requests, read as both routes read them: in
// random reads of at most 4,096 bytes, a line taken before anything more is read, and no
// further read once more than 65,536 bytes wait without a line feed. Up to two answer
// lines are taken (the QUIC route's "auth" and "net.connect"). Each line taken is the
// input's next line; the bytes left over are exactly the ones read behind it; the reader
// only gives up on a line longer than the limit; and an answer is a refusal exactly when
// it is an object with "error", whose code and message follow that member.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "gw_net/forward_link.hpp"

#include <algorithm>
#include <limits>
#include <random>

namespace {

using gw_net::forward::AnswerBuffer;

void check_answer(std::string_view line) {
    auto answer = gw_net::forward::parse_answer_line(line);
    auto value = core::json::parse(line);
    FUZZ_CHECK(answer.has_value() == value.has_value());
    if (!answer) {
        FUZZ_CHECK(answer.error().text == "gateway sent a malformed reply");
        return;
    }
    const bool refusal = value->is_object() && value->contains("error");
    FUZZ_CHECK(answer->refused == refusal);
    std::int64_t code = 0;
    std::string message;
    if (refusal && (*value)["error"].is_object()) {
        const auto& error = (*value)["error"];
        if (auto c = error.find("code"); c != error.end()) {
            if (c->is_number_unsigned()) {
                if (c->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    code = static_cast<std::int64_t>(c->get<std::uint64_t>());
            } else if (c->is_number_integer()) {
                code = c->get<std::int64_t>();
            }
        }
        if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
    }
    FUZZ_CHECK(answer->code == code);
    FUZZ_CHECK(answer->message == message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    std::minstd_rand random(steer.byte() + 1u);
    const std::string_view input = steer.rest();

    AnswerBuffer buffer;
    std::size_t read = 0;      // bytes of the input read so far
    std::size_t consumed = 0;  // bytes of the input taken as lines
    for (int taken = 0; taken < 2;) {
        if (auto line = buffer.take_line()) {
            // The input's next line, with its line feed.
            const std::size_t end = input.find('\n', consumed);
            FUZZ_CHECK(end != std::string_view::npos);
            FUZZ_CHECK(*line == input.substr(consumed, end - consumed + 1));
            consumed = end + 1;
            FUZZ_CHECK(buffer.size() == read - consumed);
            check_answer(*line);
            ++taken;
            continue;
        }
        if (!buffer.has_room()) {
            // Given up only on a line that is longer than the limit.
            FUZZ_CHECK(buffer.size() > AnswerBuffer::k_max_answer);
            FUZZ_CHECK(input.substr(consumed, read - consumed).find('\n') == std::string_view::npos);
            break;
        }
        if (read == input.size()) {
            // The stream ended before the line: no line feed was left.
            FUZZ_CHECK(input.find('\n', consumed) == std::string_view::npos);
            break;
        }
        const std::size_t n = std::min<std::size_t>(input.size() - read, 1 + random() % AnswerBuffer::k_read_size);
        buffer.append(std::as_bytes(std::span(input.substr(read, n))));
        read += n;
    }
    // What is left over is exactly what was read behind the lines taken.
    auto rest = buffer.take_rest();
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()) ==
               input.substr(consumed, read - consumed));
    // A line feed within the limit is always reached.
    if (consumed == 0) {
        const std::size_t first = input.find('\n');
        if (first != std::string_view::npos && first < AnswerBuffer::k_max_answer) FUZZ_CHECK(read > first);
    }
    return 0;
}
