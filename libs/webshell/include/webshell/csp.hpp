// The content security policy of served pages: the directive map of the configuration
// and the rendering that merges it with a page's hashes (and nonces) into one header value.
#pragma once

#include "webshell/assets.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace webshell {

// A string hash seeded at random once per process, so that nothing can come to depend on
// the iteration order of the configuration's maps.
struct SeededHash {
    std::size_t operator()(std::string_view s) const noexcept;
    static std::uint64_t seed();
};

// A directive's sources: the inline form (one text, sources separated by single spaces)
// or the list form.
struct CspSources {
    std::variant<std::string, std::vector<std::string>> value;

    static CspSources inline_form(std::string text) { return {std::move(text)}; }
    static CspSources list_form(std::vector<std::string> list) { return {std::move(list)}; }

    bool contains(std::string_view source) const;
    void append(std::string source);
    // The sources joined by single spaces.
    std::string render() const;
    bool operator==(const CspSources&) const = default;
};

using CspDirectives = std::unordered_map<std::string, CspSources, SeededHash, std::equal_to<>>;

// Placeholders that a page may carry to receive a fresh nonce; no page of ours uses them.
inline constexpr std::string_view script_nonce_placeholder = "__KF_CSP_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__KF_CSP_STYLE_NONCE__";

// Source of the random nonces (tests inject a fixed one).
using NonceSource = std::function<std::uint64_t()>;
NonceSource random_nonces();

// The policy text for one HTML page: a copy of `directives` extended by the page's nonces
// and hashes, directives joined by "; " in the map's order. Nonce placeholders in
// `page_text` are replaced in place.
std::string render_page_csp(const CspDirectives& directives, std::span<const CspHash> hashes,
                            std::string& page_text, const NonceSource& nonces = random_nonces());

} // namespace webshell
