// Deep links of the desktop scheme: the grammar every "kestrafin://" link must pass before
// anything acts on it, its classification (plugin link, provider-add link, link for the
// program itself), provider-add parameters, and the address rules for provider icons.
// Everything here is a pure function of its inputs and callable from any thread.
#pragma once

#include "core/result.hpp"

#include <asio/ip/address.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gw_protocol::deep_link {

// Limits of the grammar, in bytes of the UTF-8 text.
inline constexpr std::size_t k_max_link_bytes = 2048;
inline constexpr std::size_t k_max_provider_link_bytes = 65536;
inline constexpr std::size_t k_max_segments = 32;
inline constexpr std::size_t k_max_query_params = 32;
inline constexpr std::size_t k_max_segment_bytes = 256;

// A validated plugin link.
struct DeepLink {
    std::string plugin_id;                    // exactly as written, never percent-decoded
    std::vector<std::string> segments;        // decoded path segments after the plugin id
    std::map<std::string, std::string> query; // decoded query parameters, sorted by key

    // The segments joined with "/", no leading or trailing "/"; "" without segments.
    std::string path_string() const;
    bool operator==(const DeepLink&) const = default;
};

// The validated parameters of a provider-add link; always holds "id".
struct ProviderAddLink {
    std::map<std::string, std::string> query;
    bool operator==(const ProviderAddLink&) const = default;
};

// A valid link addressed to the program itself under a host other than "plugin" or
// "provider"; the host is in ASCII lower case and may be empty.
struct AppLink {
    std::string host;
    bool operator==(const AppLink&) const = default;
};

using ParsedLink = std::variant<AppLink, DeepLink, ProviderAddLink>;

// Checks a link against the grammar and classifies it. `schemes` are the accepted schemes
// in lower case. Fails with the refusal message of the first check that does not pass.
[[nodiscard]] std::expected<ParsedLink, core::Error> parse(std::string_view link,
                                                           std::span<const std::string_view> schemes);

// The plugin form, on the path part after "plugin/". Fails with its refusal message.
[[nodiscard]] std::expected<DeepLink, core::Error> parse_rest(std::string_view rest);

// Two dot-separated parts of 1-39 and 1-63 characters, each starting with a-z and holding
// only a-z, 0-9 and "-".
bool is_plugin_id(std::string_view text);

// A decoded path segment: fails with "an empty, dot or overlong path segment" or "a path
// segment with a slash or control character".
[[nodiscard]] std::expected<void, core::Error> check_segment(std::string_view segment);

// "%XX" escapes to bytes; every other byte (also "+") is kept. Fails with "a bad percent
// escape" or, when the bytes are not UTF-8, "not UTF-8 once decoded".
[[nodiscard]] std::expected<std::string, core::Error> percent_decode(std::string_view text);

// A query name or value: "+" as a space, then percent_decode.
[[nodiscard]] std::expected<std::string, core::Error> form_decode(std::string_view text);

// The provider-add form, on the path part after "provider/". Fails with its refusal message.
[[nodiscard]] std::expected<ProviderAddLink, core::Error> parse_provider_add(std::string_view path);

// Whether a host is this computer or its local network (the only hosts a base URL may
// reach over plain http). Square brackets around the text are ignored.
bool local_host(std::string_view host);

// Whether an address counts as public, the only addresses a provider icon is fetched from.
bool public_icon_ip(const asio::ip::address& address);

// Text helpers shared by the two link forms.
namespace text {
// Decodes UTF-8 into code points; false when the bytes are not valid UTF-8.
bool decode_utf8(std::string_view bytes, std::vector<char32_t>& out);
// A character at or below U+001F or from U+007F to U+009F.
bool is_control(char32_t c);
// Unicode white space (the White_Space property).
bool is_white_space(char32_t c);
// Removes Unicode white space from both ends of valid UTF-8 text.
std::string trim_white_space(std::string_view text);
} // namespace text

} // namespace gw_protocol::deep_link
