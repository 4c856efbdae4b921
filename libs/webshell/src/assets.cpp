// Look-ups in the compiled-in asset table: exact-match search and one brotli
// decompression per request into a buffer the caller owns.
#include "webshell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace webshell {

// Finds assets by path in tables held in memory and unpacks them with brotli. Keys start with a
// slash, which asset_key adds where it is missing. AssetProvider::get joins a binary search to one
// decompression, and csp_hashes searches a second table by the same key. Both searches depend on
// tables sorted by path in ascending byte order.
std::string asset_key(std::string_view path) {
    if (path.starts_with('/')) return std::string(path);
    std::string key;
    key.reserve(path.size() + 1);
    key.push_back('/');
    key.append(path);
    return key;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stored,
                                                           std::size_t capacity_hint) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    // The hint only sizes the first buffer. The floor of 64 keeps it above zero, so the doubling
    // below makes progress: a hint of 0 gives 64, then 128.
    std::vector<std::uint8_t> out(std::max<std::size_t>(capacity_hint, 64));
    std::size_t avail_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    std::size_t written = 0;
    for (;;) {
        // Both output values are worked out anew on each pass, because a resize may move the
        // buffer. `written` carries the position across.
        std::size_t avail_out = out.size() - written;
        std::uint8_t* next_out = out.data() + written;
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        written = out.size() - avail_out;
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean this is not one complete stream.
            if (avail_in != 0) return std::nullopt;
            out.resize(written);
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            out.resize(out.size() * 2);
            continue;
        }
        // Error, or the input ended before the stream did: never hand out partial content.
        return std::nullopt;
    }
}

const AssetEntry* AssetProvider::find(std::string_view key) const {
    auto entries = m_tables.entries;
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.path < k; });
    // lower_bound stops at the first path not less than the key, which may be a different asset,
    // hence the equality check.
    if (it == entries.end() || it->path != key) return nullptr;
    return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (!entry) return std::nullopt;
    return brotli_decompress(entry->stored(), entry->size);
}

std::vector<CspHash> AssetProvider::csp_hashes(std::string_view key) const {
    // The shared hashes come first and are returned even for a key without an entry of its own.
    std::vector<CspHash> out(m_tables.shared_csp_hashes.begin(), m_tables.shared_csp_hashes.end());
    auto pages = m_tables.page_csp_hashes;
    auto it = std::lower_bound(pages.begin(), pages.end(), key,
                               [](const PageCspHashes& p, std::string_view k) { return p.path < k; });
    if (it != pages.end() && it->path == key) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
    return out;
}

} // namespace webshell
