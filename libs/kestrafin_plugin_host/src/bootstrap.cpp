/*
 * Stores the text returned by script() below a data directory, in a folder named after the start
 * of its SHA-256 digest, and gives back the path. Changed text therefore gets a new path, while
 * unchanged text is found in place and not written again.
 */
#include "kestrafin_plugin_host/bootstrap.hpp"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <iterator>

namespace kestrafin_plugin_host::bootstrap {

namespace {

// Whether the file at `path` holds exactly `text`; a file that cannot be read does not.
bool holds(const std::filesystem::path& path, std::string_view text) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A size mismatch answers without opening the file.
    if (ec || size != text.size()) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad() && content == text;
}

} // namespace

std::string version_of(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    // Eight digest bytes give 16 hex digits; a byte 0xa7 becomes 'a' (high half), then '7'.
    for (std::size_t i = 0; i < 8; ++i) {
        out.push_back(k_hex[digest[i] >> 4]);
        out.push_back(k_hex[digest[i] & 0x0f]);
    }
    return out;
}

std::expected<std::filesystem::path, gw_fs::IoError> materialize(const std::filesystem::path& data_dir) {
    const std::string_view text = script();
    auto target = data_dir / "runtimes" / "plugin-host" / version_of(text) / k_file_name;
    if (holds(target, text)) return target;
    if (auto made = gw_fs::create_parent_dirs(target); !made) return std::unexpected(std::move(made.error()));
    // Also reached when the file exists with other content, which is then written anew rather than
    // returned.
    if (auto written = gw_fs::write_atomic(target, text, std::nullopt, gw_fs::Durability::buffered); !written)
        return std::unexpected(std::move(written.error()));
    return target;
}

} // namespace kestrafin_plugin_host::bootstrap
