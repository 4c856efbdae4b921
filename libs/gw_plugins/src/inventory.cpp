// The entries of a package inventory's "files" object, read from the text as it comes so
// that repeated keys inside an entry and the place of every failure are seen.
#include "gw_plugins/inventory.hpp"

#include "core/result.hpp"

#include <string_view>
#include <utility>

namespace pack {

namespace json = core::json;

namespace {

constexpr std::string_view file_keys = "`sha256` or `size`";

// The value at the reader's place as a u64, failing at the place after it.
json::Result<std::uint64_t> size_at(json::TextReader& reader) {
    auto value = reader.value();
    if (!value) return std::unexpected(std::move(value).error());
    auto size = json::read_integer<std::uint64_t>(*value);
    if (!size) return std::unexpected(reader.error(std::move(size).error().message));
    return *size;
}

json::Result<InventoryFile> file_object(json::TextReader& reader) {
    KF_TRY_VOID(reader.begin_object());
    InventoryFile out;
    bool has_sha256 = false;
    bool has_size = false;
    for (;;) {
        auto key = KF_TRY(reader.next_key());
        if (!key) break;
        if (*key == "sha256") {
            if (has_sha256) return std::unexpected(reader.error("duplicate field `sha256`"));
            out.sha256 = KF_TRY(reader.string());
            has_sha256 = true;
        } else if (*key == "size") {
            if (has_size) return std::unexpected(reader.error("duplicate field `size`"));
            out.size = KF_TRY(size_at(reader));
            has_size = true;
        } else {
            return std::unexpected(reader.error("unknown field `" + *key + "`, expected " + std::string(file_keys)));
        }
    }
    if (!has_sha256) return std::unexpected(reader.error("missing field `sha256`"));
    if (!has_size) return std::unexpected(reader.error("missing field `size`"));
    return out;
}

json::Result<InventoryFile> file_array(json::TextReader& reader) {
    KF_TRY_VOID(reader.begin_array());
    InventoryFile out;
    if (!KF_TRY(reader.next_element()))
        return std::unexpected(reader.error("invalid length 0, expected struct InventoryFile with 2 elements"));
    out.sha256 = KF_TRY(reader.string());
    if (!KF_TRY(reader.next_element()))
        return std::unexpected(reader.error("invalid length 1, expected struct InventoryFile with 2 elements"));
    out.size = KF_TRY(size_at(reader));
    KF_TRY_VOID(reader.end_array());
    return out;
}

json::Result<InventoryFile> file(json::TextReader& reader) {
    auto next = reader.peek();
    if (next == '{') return file_object(reader);
    if (next == '[') return file_array(reader);
    // Read the value to describe it (the end of the text fails here as a syntax failure).
    auto value = reader.value();
    if (!value) return std::unexpected(std::move(value).error());
    return std::unexpected(reader.error(json::invalid_type(*value, "struct InventoryFile").message));
}

} // namespace

json::Result<InventoryFiles> read_inventory_files(json::TextReader& reader) {
    KF_TRY_VOID(reader.begin_object());
    InventoryFiles out;
    for (;;) {
        auto path = KF_TRY(reader.next_key());
        if (!path) break;
        InventoryFile entry = KF_TRY(file(reader));
        out.insert_or_assign(std::move(*path), std::move(entry));
    }
    return out;
}

} // namespace pack
