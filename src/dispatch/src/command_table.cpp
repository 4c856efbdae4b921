// The length groups of the command table, built at compile time, and the word-wise
// comparison inside a group.
#include "dispatch/command_table.hpp"

#include <array>
#include <cstring>

namespace kestrafin {
namespace {

constexpr std::size_t max_length = [] {
    std::size_t m = 0;
    for (const auto& spec : detail::command_specs) m = spec.name.size() > m ? spec.name.size() : m;
    return m;
}();

struct Groups {
    // Names ordered by length (stable in table order); group L spans [start[L], start[L+1]).
    std::array<std::uint16_t, command_count> by_length{};
    std::array<std::uint16_t, max_length + 2> start{};
};

constexpr Groups groups = [] {
    Groups g{};
    std::size_t n = 0;
    for (std::size_t len = 0; len <= max_length; ++len) {
        g.start[len] = static_cast<std::uint16_t>(n);
        for (std::size_t i = 0; i < command_count; ++i)
            if (detail::command_specs[i].name.size() == len) g.by_length[n++] = static_cast<std::uint16_t>(i);
    }
    g.start[max_length + 1] = static_cast<std::uint16_t>(n);
    return g;
}();

inline std::uint64_t word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Equal-length comparison in 8-byte words; the last word overlaps the one before it so
// that no byte is read past the end.
inline bool same_bytes(const char* a, const char* b, std::size_t len) {
    if (len < 8) return std::memcmp(a, b, len) == 0;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8)
        if (word(a + i) != word(b + i)) return false;
    return i == len || word(a + len - 8) == word(b + len - 8);
}

} // namespace

std::optional<CommandId> find_command(std::string_view name) {
    std::size_t len = name.size();
    if (len > max_length) return std::nullopt;
    for (std::size_t k = groups.start[len]; k < groups.start[len + 1]; ++k) {
        std::uint16_t index = groups.by_length[k];
        if (same_bytes(name.data(), detail::command_specs[index].name.data(), len)) return static_cast<CommandId>(index);
    }
    return std::nullopt;
}

bool has_names_of_length(std::size_t length) {
    return length <= max_length && groups.start[length] != groups.start[length + 1];
}

} // namespace kestrafin
