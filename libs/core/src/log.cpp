// The process-wide logger: filter, line format and the test capture.
#include "core/log.hpp"

#include "c1_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace core::log {
namespace {

// Levels are numbered from 1 for error to 5 for trace; 0 lies below them all, so the `level <=
// limit` test in the filter refuses everything.
constexpr int k_off = 0;

// Ignores case for ASCII letters only, independent of the locale. Surrounding spaces are not
// removed, so callers trim first.
std::optional<int> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "off") return k_off;
    if (lower == "error") return 1;
    if (lower == "warn") return 2;
    if (lower == "info") return 3;
    if (lower == "debug") return 4;
    if (lower == "trace") return 5;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// An empty target is refused, which makes "=debug" an invalid directive.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == ':' || c == '.' || c == '/';
    });
}

// The options are not changed after installation, so threads read them without a lock; the mutex
// covers only the writing to stdout.
struct Logger {
    Options options;
    std::mutex out_mutex;
};

// Set once and never replaced or freed, so a pointer loaded from here stays valid for the rest of
// the process.
std::atomic<Logger*> g_logger{nullptr};
// Guards both the list of captures and the record vectors it points to.
std::mutex g_capture_mutex;
std::vector<std::vector<Record>*> g_captures;

std::int64_t now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // A C1 control takes two bytes, so the index is advanced once here and once by the loop.
        // Testing it before the switch keeps its first byte from being copied raw.
        if (const auto c1 = core::detail::c1_control_at(s, i)) {
            out += fmt::format("\\u{{{:x}}}", *c1);
            ++i;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

// Present text is always quoted, so the text None prints as `Some("None")` and cannot be confused
// with an absent value.
std::string optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + log::quoted(*text) + ")" : std::string("None");
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    // Reached for a value without a name, such as the 0 that "off" parses to.
    return "?";
}

Filter Filter::default_filter() {
    Filter f;
    f.m_default = Level::info;
    f.m_directives.push_back({"p2p", Level::error});
    return f;
}

// Reads a comma-separated list in which a bare level sets the default and `target=level` adds a
// directive. "info,net=warn" gives default 3 and limit 2 for net. Empty parts are skipped, a later
// bare level replaces an earlier one, and one bad part rejects the whole text.
std::expected<Filter, std::string> Filter::parse(std::string_view text) {
    Filter f;
    bool any = false;
    while (true) {
        auto comma = text.find(',');
        // Without a comma `find` returns `npos`, and `substr` then takes all the remaining text as
        // the last part.
        std::string_view part = trim(text.substr(0, comma));
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(part);
                if (!level) return std::unexpected(fmt::format("invalid log directive `{}`", part));
                f.m_default = static_cast<Level>(*level);
            } else {
                std::string_view target = trim(part.substr(0, eq));
                // The split is at the first equals sign, so in "a=b=info" the level would be
                // "b=info", which is refused.
                auto level = parse_level(trim(part.substr(eq + 1)));
                if (!level || !valid_target(target))
                    return std::unexpected(fmt::format("invalid log directive `{}`", part));
                f.m_directives.push_back({std::string(target), static_cast<Level>(*level)});
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::unexpected(std::string("no log directives"));
    return f;
}

// The longest matching directive wins, and among equal ones the last. With
// "info,net=warn,net::http=debug", net::http::client gets debug, net::dns gets warn and db gets
// info. Matching is by plain prefix, so net also covers network. With neither a match nor a
// default, only errors pass.
bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : m_directives) {
        if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    int limit = best ? static_cast<int>(best->level) : static_cast<int>(m_default.value_or(Level::error));
    return static_cast<int>(level) <= limit;
}

// An upper bound over the default and all directives: nothing more verbose can pass `enabled`. It
// never goes below error, even when everything is off, because 0 is not a named level.
Level Filter::max_level() const {
    int m = static_cast<int>(m_default.value_or(Level::error));
    for (const auto& d : m_directives) m = std::max(m, static_cast<int>(d.level));
    return static_cast<Level>(std::max(m, 1));
}

Filter filter_from_env() {
    const char* v = std::getenv("KESTRAFIN_LOG");
    if (!v) return Filter::default_filter();
    auto parsed = Filter::parse(v);
    // Text that does not parse, including an empty one, falls back to the default filter without a
    // message.
    return parsed ? *parsed : Filter::default_filter();
}

Options options_from_env() {
    Options o;
    o.filter = filter_from_env();
    const char* nc = std::getenv("NO_COLOR");
    // The variable turns colour off only when it is set to something; an empty value counts as
    // unset.
    o.colour = !(nc && *nc);
    return o;
}

std::expected<void, std::string> install(Options options) {
    auto* logger = new Logger{std::move(options), {}};
    Logger* expected = nullptr;
    // The exchange succeeds only while the pointer is still null, so of several threads installing
    // at once exactly one wins. The losers delete their own logger and the installed one stays
    // untouched.
    if (!g_logger.compare_exchange_strong(expected, logger)) {
        delete logger;
        return std::unexpected(std::string("a global default logger has already been set"));
    }
    return {};
}

bool enabled(Level level, std::string_view target) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    return l && l->options.filter.enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool colour, std::int64_t unix_micros) {
    // 1500000 microseconds split into second 1 and fraction 500000, printed as
    // 1970-01-01T00:00:01.500000Z.
    std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
    std::tm tm{};
    // The `_r` form fills a local struct, so threads formatting at the same time do not share a
    // buffer.
    gmtime_r(&secs, &tm);
    std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unix_micros % 1000000);
    std::string_view lvl = level_name(level);
    std::string out;
    if (colour) {
        const char* code = level == Level::error ? "31" : level == Level::warn ? "33" : level == Level::info ? "32"
                         : level == Level::debug ? "34" : "35";
        // Every styled piece ends with a reset so no style runs into the next. Levels are padded
        // to five characters, which lines up WARN with ERROR.
        out = fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp, code, lvl, target, message);
        for (const auto& f : fields)
            out += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.key, f.quoted ? log::quoted(f.value) : f.value);
    } else {
        out = fmt::format("{} {:>5} {}: {}", stamp, lvl, target, message);
        for (const auto& f : fields) out += fmt::format(" {}={}", f.key, f.quoted ? log::quoted(f.value) : f.value);
    }
    return out;
}

void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    if (!l || !l->options.filter.enabled(level, target)) return;
    {
        // The lock lasts only for this block, so formatting and output do not hold up other
        // threads' captures. Records are stored after the filter, so a capture sees only what the
        // logger lets through.
        std::lock_guard lock(g_capture_mutex);
        for (auto* c : g_captures) c->push_back(Record{level, std::string(target), std::string(message), fields});
    }
    std::string line = format_line(level, target, message, fields, l->options.colour, now_micros());
    line.push_back('\n');
    // The whole line goes out in one write under the lock, which keeps lines from different
    // threads from mixing.
    std::lock_guard lock(l->out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // Checked here first so that a disabled message does not pay for copying its fields into a
    // vector.
    if (!enabled(level, target)) return;
    write(level, target, message, std::vector<Field>(fields));
}

// Returns the first field with this key if it occurs more than once.
std::optional<std::string> Record::field(std::string_view key) const {
    for (const auto& f : fields)
        if (f.key == key) return f.value;
    return std::nullopt;
}

Capture::Capture() : m_records(new std::vector<Record>()) {
    // With no logger yet, one that passes every level is installed, and it remains after the
    // capture ends. A logger already in place keeps its own filter, which then limits what is
    // captured.
    if (!g_logger.load()) {
        Options o = options_from_env();
        o.filter = Filter::parse("trace").value();
        (void)install(o);
    }
    std::lock_guard lock(g_capture_mutex);
    g_captures.push_back(m_records);
}

Capture::~Capture() {
    std::lock_guard lock(g_capture_mutex);
    // The vector leaves the list under the lock before it is deleted, so `write` cannot append to
    // freed memory.
    std::erase(g_captures, m_records);
    delete m_records;
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// logging.
std::vector<Record> Capture::records() const {
    std::lock_guard lock(g_capture_mutex);
    return *m_records;
}

// Matches the whole message exactly, not a part of it, and searches a snapshot.
std::vector<Record> Capture::find(std::string_view message) const {
    std::vector<Record> out;
    for (auto& r : records())
        if (r.message == message) out.push_back(r);
    return out;
}

} // namespace core::log
