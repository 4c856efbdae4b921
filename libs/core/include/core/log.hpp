// Structured logging: one human-readable line per event on standard output with time,
// level, target, message and fields; the filter comes from KESTRAFIN_LOG.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace core::log {

enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// One key=value field. Strings are shown quoted and escaped; numbers and booleans bare.
struct Field {
    std::string key;
    std::string value;
    bool quoted = true;

    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const std::string& v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false"), quoted(false) {}
    template <class N>
        requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool> && !std::is_same_v<N, char>)
    Field(std::string_view k, N v) : key(k), value(std::to_string(v)), quoted(false) {}

    // A field shown exactly as given: a value already in its final form (built with
    // `quoted`, for example an optional text shown as Some("1.2") or None).
    static Field bare(std::string_view k, std::string v) {
        Field f(k, std::move(v));
        f.quoted = false;
        return f;
    }
};

// The quoted and escaped form in which a text field is shown.
std::string quoted(std::string_view text);
// An optional text in its debug form: Some("<text>") quoted as above, or None.
std::string optional_text(const std::optional<std::string>& text);

// A filter: a default level plus target-prefix directives (the longest matching prefix wins).
class Filter {
public:
    // "info" for everything, "error" for the peer-to-peer library's target "p2p".
    static Filter default_filter();
    // Parses "level" and "target=level" directives separated by commas. Fails on any
    // directive that does not parse (the caller then uses the default filter).
    static std::expected<Filter, std::string> parse(std::string_view text);

    bool enabled(Level level, std::string_view target) const;
    Level max_level() const;

private:
    struct Directive {
        std::string target;  // empty: applies to every target
        Level level;
    };
    std::vector<Directive> m_directives;
    std::optional<Level> m_default;
};

// The filter the environment asks for: KESTRAFIN_LOG when set and every directive parses,
// otherwise the default filter.
Filter filter_from_env();

struct Options {
    Filter filter = Filter::default_filter();
    bool colour = true;  // false when NO_COLOR is non-empty
};
Options options_from_env();

// Installs the process-wide logger. Fails if one is installed already.
std::expected<void, std::string> install(Options options);

// Whether a record at this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one record. Safe from any thread.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::trace, target, message, fields);
}

// Renders one line exactly as the logger writes it (without the trailing newline).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool colour, std::int64_t unix_micros);

// For tests: every record also goes to this capture while it is installed, filter applied.
struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    // The value of a field, or nullopt.
    std::optional<std::string> field(std::string_view key) const;
};
class Capture {
public:
    Capture();  // installs a default-filter logger writing nowhere if none is installed
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Record> records() const;
    // Records whose message equals the given text.
    std::vector<Record> find(std::string_view message) const;

private:
    std::vector<Record>* m_records;
};

} // namespace core::log
