// JsonFile: a small store for files that hold one JSON map and are rewritten whole on
// every change. Files are written pretty with sorted keys, replaced atomically, and must
// end with mode 0600; changes of one file within the process are serialised by a
// per-path lock so that none is lost. A file that exists but does not parse is copied
// aside before a change replaces it, so what it held is never lost silently.
#pragma once

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace json_store {

// What `JsonFile::load` found.
struct Missing {};  // the file does not exist
struct Unreadable {
    std::string error;  // the file may exist but reading it failed; the I/O error's text
};
struct Unparsable {
    std::string error;  // the reader's text, with the line and column where it stopped
};
template <class T>
using Loaded = std::variant<Missing, Unreadable, Unparsable, T>;

// The most a store's file is read of: far above what any store writes (the largest, the
// account's machine list, is a site reply of at most 4 MiB written again with indentation).
inline constexpr std::uint64_t k_max_file_bytes = 16u << 20;

// The whole file's bytes: Missing when it does not exist, Unreadable (with the I/O
// error's text) when it cannot be read: a directory, a FIFO, a device or a file larger
// than `max_bytes` included, none of which is opened for reading or read on without end.
std::variant<Missing, Unreadable, std::string> read_file(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes = k_max_file_bytes);

namespace detail {

[[nodiscard]] std::expected<void, core::Error> save_text(const std::filesystem::path& path, std::string_view text);
// The path's lock from the process-wide table, shared with whoever holds or waits for it.
std::shared_ptr<std::mutex> path_lock(const std::filesystem::path& path);
// Entries in the lock table, for tests.
std::size_t lock_entries();
void warn_unparsable(const std::filesystem::path& path, const std::string& error);
// Copies the file to the first free "<name>.unparsable", "<name>.unparsable.2", ... beside
// it (permissions kept) and logs where; fails with "keeping <path> aside: <error>".
[[nodiscard]] std::expected<std::filesystem::path, core::Error> keep_aside(const std::filesystem::path& path);

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace detail

// A store of a map `T` (std::map<std::string, V>, V readable by core::json::read and
// writable by core::json::write). It holds no state: every operation names the path.
template <class T>
class JsonFile {
    static_assert(detail::IsStringMap<T>::value, "a JsonFile holds one map from text keys");
    using V = typename T::mapped_type;

public:
    // Reads the file: Missing when it does not exist, Unreadable when reading it failed
    // otherwise, Unparsable when it is not JSON of the map's shape, else the map. Writes
    // and logs nothing.
    static Loaded<T> load(const std::filesystem::path& path) {
        auto bytes = read_file(path);
        if (auto* m = std::get_if<Missing>(&bytes)) return *m;
        if (auto* u = std::get_if<Unreadable>(&bytes)) return *u;
        auto parsed = parse(std::get<std::string>(bytes));
        if (!parsed) return Unparsable{std::move(parsed).error()};
        return std::move(*parsed);
    }

    // Writes the value (creating missing parent directories) through an atomic
    // replacement. Fails with the I/O error's text, or "<path> did not retain mode 0600"
    // when the new file does not end with exactly those permission bits (its content is
    // then already in place).
    [[nodiscard]] static std::expected<void, core::Error> save(const std::filesystem::path& path, const T& value) {
        core::json::Writer writer(core::json::Layout::pretty);
        core::json::write(writer, value);
        auto text = std::move(writer).finish();
        if (!text) return std::unexpected(core::Error{std::move(text).error().message});
        return detail::save_text(path, *text);
    }

    // Loads the value under the path's lock, applies `change` (which returns whether it
    // altered the value) and saves only when it did. A missing file starts as the empty
    // map; an unparsable one logs a warning and starts as the empty map, and before an
    // altering change replaces it, it is copied aside (`keep_aside`; when that fails the
    // update fails and writes nothing). A file that could not be read for another reason
    // is never replaced: the update fails with that error's text and writes nothing.
    // Returns the change's report or the save's failure. Blocks for one file write.
    template <class F>
        requires std::invocable<F&, T&>
    [[nodiscard]] static std::expected<bool, core::Error> update(const std::filesystem::path& path, F&& change) {
        std::shared_ptr<std::mutex> lock = detail::path_lock(path);
        std::lock_guard guard(*lock);
        T value{};
        Loaded<T> loaded = load(path);
        if (auto* u = std::get_if<Unreadable>(&loaded)) return std::unexpected(core::Error{u->error});
        const bool unparsable = std::holds_alternative<Unparsable>(loaded);
        if (unparsable) detail::warn_unparsable(path, std::get<Unparsable>(loaded).error);
        if (auto* v = std::get_if<T>(&loaded)) value = std::move(*v);
        bool altered = static_cast<bool>(change(value));
        if (altered) {
            if (unparsable) {
                if (auto aside = detail::keep_aside(path); !aside) return std::unexpected(std::move(aside).error());
            }
            if (auto saved = save(path, value); !saved) return std::unexpected(std::move(saved).error());
        }
        return altered;
    }

    // Reads the map from JSON text; fails with the reader's text and place. A key of the
    // map given twice keeps its later value; inside an entry's value a key given twice
    // fails ("duplicate field `<key>`"), so a record never silently loses a member.
    [[nodiscard]] static std::expected<T, std::string> parse(std::string_view text) {
        core::json::TextReader reader(text);
        T out;
        if (auto s = reader.begin_object("a map"); !s) return std::unexpected(s.error().text());
        for (;;) {
            auto key = reader.next_key();
            if (!key) return std::unexpected(key.error().text());
            if (!*key) break;
            auto value = reader.value({.duplicate_keys = core::json::DuplicateKeys::refuse});
            if (!value) return std::unexpected(value.error().text());
            auto read = core::json::read<V>(*value);
            if (!read) return std::unexpected(reader.error(read.error().message).text());
            out.insert_or_assign(std::move(**key), std::move(*read));
        }
        if (auto s = reader.end(); !s) return std::unexpected(s.error().text());
        return out;
    }
};

}  // namespace json_store
