// The page's error reports: stack lines into frames, and the event handed to the client.
#include "telemetry/telemetry.hpp"

#include <algorithm>
#include <charconv>

namespace telemetry {

namespace {

// Turns an error reported by the page into a crash-report event and hands it to the telemetry
// client. The stack text is cut into lines, each line is tried as a frame in one of two notations,
// and lines that fit neither are dropped. The event builder then reverses the frames and adds the
// error's type and message. Nothing here keeps state between reports, and `telemetry_report_error`
// builds an event only while reporting is enabled.
constexpr std::size_t k_stack_lines = 50;
constexpr std::size_t k_function_chars = 120;
constexpr std::size_t k_type_chars = 80;

// The first `limit` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) are not counted, so a cut falls just before a lead byte
        // and never inside a character. With limit 2, "aéb" counts "a" and "é", then stops at "b"
        // and returns the first three bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == limit) return std::string(text.substr(0, i));
        ++count;
    }
    return std::string(text);
}

// `from_chars` does not accept a leading plus, so one is removed first. The whole piece must be
// digits that fit 64 bits: "+12" gives 12, while "", "-1", "12x" and an overflowing number give
// nothing.
std::optional<std::uint64_t> number(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

std::optional<Frame> frame_of(std::string_view raw) {
    const std::string line = detail::trimmed(raw);
    std::string_view text = line;
    std::optional<std::string_view> function;
    std::string_view location;
    if (text.starts_with("at ")) {
        std::string_view rest = text.substr(3);
        // Searching from the right keeps a " (" inside the function name with the name; only the
        // last one opens the location.
        if (std::size_t open = rest.rfind(" ("); open != std::string_view::npos) {
            function = rest.substr(0, open);
            location = rest.substr(open + 2);
            while (location.ends_with(')')) location.remove_suffix(1);
        } else {
            location = rest;
        }
    } else {
        std::size_t at = text.find('@');
        if (at == std::string_view::npos) return std::nullopt;
        // A line that starts with "@" has no function name, and the field stays empty instead of
        // holding an empty string.
        if (at > 0) function = text.substr(0, at);
        location = text.substr(at + 1);
    }
    std::size_t column_cut = location.rfind(':');
    if (column_cut == std::string_view::npos || column_cut == 0) return std::nullopt;
    std::size_t line_cut = location.rfind(':', column_cut - 1);
    if (line_cut == std::string_view::npos) return std::nullopt;
    auto column = number(location.substr(column_cut + 1));
    auto lineno = number(location.substr(line_cut + 1, column_cut - line_cut - 1));
    if (!column || !lineno) return std::nullopt;
    Frame frame;
    if (function) frame.function = first_chars(*function, k_function_chars);
    frame.filename = std::string(location.substr(0, line_cut));
    frame.lineno = *lineno;
    frame.colno = *column;
    return frame;
}

} // namespace

std::vector<Frame> report_error_lines(std::string_view stack) {
    std::vector<Frame> frames;
    std::size_t start = 0;
    // The limit counts lines, not frames, so lines that give no frame use it up too. `start` may
    // equal the size, which is the empty line after a final line feed.
    for (std::size_t n = 0; n < k_stack_lines && start <= stack.size(); ++n) {
        std::size_t end = stack.find('\n', start);
        std::string_view line = stack.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto frame = frame_of(line)) frames.push_back(std::move(*frame));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return frames;
}

namespace detail {

nlohmann::json report_event(std::string_view name, std::string_view message, std::optional<std::string_view> stack,
                            bool handled) {
    std::vector<Frame> frames = stack ? report_error_lines(*stack) : std::vector<Frame>{};
    // Stack texts list the innermost call first; the event takes the frames the other way round,
    // with the innermost last.
    std::reverse(frames.begin(), frames.end());
    nlohmann::json exception = {
        {"type", name.empty() ? std::string("Error") : first_chars(name, k_type_chars)},
        {"value", std::string(message)},
        {"mechanism", {{"type", "webview"}, {"handled", handled}}},
    };
    // Without any usable frame the event has no "stacktrace" key at all, instead of one with an
    // empty list.
    if (!frames.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const Frame& frame : frames) {
            nlohmann::json out = {{"filename", frame.filename}, {"lineno", frame.lineno}, {"colno", frame.colno},
                                  {"in_app", true}};
            if (frame.function) out["function"] = *frame.function;
            list.push_back(std::move(out));
        }
        exception["stacktrace"] = {{"frames", std::move(list)}};
    }
    return {{"level", "error"},
            {"platform", "javascript"},
            {"tags", {{"surface", "webview"}}},
            {"exception", {{"values", nlohmann::json::array({std::move(exception)})}}}};
}

} // namespace detail

void telemetry_report_error(std::string_view name, std::string_view message, std::optional<std::string_view> stack,
                            bool handled) {
    if (!gw_telemetry::reporting_enabled()) return;
    (void)gw_telemetry::capture_event(detail::report_event(name, message, stack, handled));
}

} // namespace telemetry
