// Relay protocol framing, the signed admission message and the HTTP upgrade heads.
#include "p2p/relay_protocol.hpp"

#include <gw_protocol/stream.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace p2p::relay_protocol {
namespace {

using HeadSpan = std::span<std::uint8_t, k_header_size>;

// Turns relay messages and HTTP upgrade heads into bytes and back, without doing any input or
// output itself. Outgoing frames are a stream header followed by a payload. Incoming bytes go
// through `FrameBuffer`: the caller fills the span from `prepare`, reports the count with
// `commit`, and calls `next` until it has no complete frame left. For the upgrade, `head_end`
// finds where a head stops and `parse_head` then splits exactly that part into its start line and
// fields.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only, independent of the locale, so "Upgrade" equals "UPGRADE". Texts of
// different length are never equal.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

} // namespace

std::vector<std::uint8_t> encode(FrameKind kind, std::span<const std::uint8_t> payload) {
    return gw_protocol::stream::encode(static_cast<std::uint8_t>(kind), payload);
}

void append_addressed(std::vector<std::uint8_t>& out, FrameKind kind, const gw_protocol::EndpointKey& id,
                      std::span<const std::uint8_t> datagram) {
    // Inserted, not resized and then overwritten: a relay appends every datagram it
    // forwards, and zeroing the bytes first was a good part of its time.
    std::array<std::uint8_t, k_header_size + k_id_size> head;
    // The length covers the id as well as the datagram: 100 bytes of datagram are announced as
    // `k_id_size` + 100.
    gw_protocol::stream::write_header(HeadSpan(head.data(), k_header_size), static_cast<std::uint8_t>(kind),
                                      static_cast<std::uint32_t>(k_id_size + datagram.size()));
    std::memcpy(head.data() + k_header_size, id.data(), k_id_size);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), datagram.begin(), datagram.end());
}

std::vector<std::uint8_t> encode_addressed(FrameKind kind, const gw_protocol::EndpointKey& id,
                                           std::span<const std::uint8_t> datagram) {
    std::vector<std::uint8_t> out;
    // Reserves the exact size, so the two inserts in `append_addressed` do not reallocate.
    out.reserve(k_header_size + k_id_size + datagram.size());
    append_addressed(out, kind, id, datagram);
    return out;
}

std::vector<std::uint8_t> encode_denied(std::string_view reason) {
    // A longer reason is cut to `k_max_reason` bytes without an error; an empty one gives a frame
    // with no payload.
    reason = reason.substr(0, k_max_reason);
    return encode(FrameKind::denied, {reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()});
}

std::vector<std::uint8_t> encode_auth(const gw_protocol::EndpointKey& id,
                                      std::span<const std::uint8_t, k_signature_size> signature) {
    std::array<std::uint8_t, k_id_size + k_signature_size> payload{};
    std::memcpy(payload.data(), id.data(), k_id_size);
    std::memcpy(payload.data() + k_id_size, signature.data(), k_signature_size);
    return encode(FrameKind::auth, payload);
}

// Lays out the context, a zero byte, the challenge and the relay's name. Signer and verifier must
// build identical bytes, so any change here invalidates signatures from the other side. The name
// needs no length because it is last and the challenge has a fixed size.
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t, k_challenge_size> challenge,
                                       std::string_view relay_name) {
    std::vector<std::uint8_t> out(k_auth_context.size() + 1 + k_challenge_size + relay_name.size());
    std::uint8_t* p = out.data();
    std::memcpy(p, k_auth_context.data(), k_auth_context.size());
    p += k_auth_context.size();
    *p++ = 0;
    std::memcpy(p, challenge.data(), k_challenge_size);
    p += k_challenge_size;
    // An empty view may hold a null pointer, which `memcpy` must not be given even for zero bytes.
    if (!relay_name.empty()) std::memcpy(p, relay_name.data(), relay_name.size());
    return out;
}

// Always spells out the port: an https URL with host `relay` and no port gives `relay:443`. The
// result is both signed in `auth_message` and sent as the `Host` field, so its format is part of
// the protocol.
std::string relay_name(const url::Url& relay) {
    return fmt::format("{}:{}", relay.host().value_or(""), relay.port_or_known_default().value_or(0));
}

std::string relay_text(const url::Url& relay) {
    std::string text = relay.href();
    // Drops the slash only where it is the whole path; one that ends a longer path, as in `/a/`,
    // stays.
    if (relay.path() == "/" && !relay.query() && !relay.fragment() && text.ends_with('/')) text.pop_back();
    return text;
}

std::expected<void, std::string> check_relay_url(const url::Url& relay) {
    if (relay.scheme() != "http" && relay.scheme() != "https") {
        return std::unexpected(fmt::format("the scheme is {}, not http or https", relay.scheme()));
    }
    if (!relay.host() || relay.host()->empty()) return std::unexpected(std::string("it has no host"));
    return {};
}

// Never smaller than one frame of the largest size, whatever the caller asks for; otherwise such a
// frame could never be completed.
FrameBuffer::FrameBuffer(std::size_t capacity)
    : m_data(std::max(capacity, k_header_size + k_max_payload)) {}

// Keeps at least one largest frame's room behind the data where it can, moving bytes only when the
// tail is too short. With 100 bytes of storage and a largest frame of 40, data at 50 to 70 leaves
// 30, so its 20 bytes move to the front and 80 become free. Frames returned by `next` are invalid
// after this call.
std::span<std::uint8_t> FrameBuffer::prepare() {
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    } else if (m_data.size() - m_end < k_header_size + k_max_payload) {
        std::memmove(m_data.data(), m_data.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    return {m_data.data() + m_end, m_data.size() - m_end};
}

// The count is clamped to the free space, so `m_end` cannot pass the end of the storage.
void FrameBuffer::commit(std::size_t n) { m_end += std::min(n, m_data.size() - m_end); }

// The bytes must fit beside those already buffered, since no frame is taken out in between.
void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto room = prepare();
        std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        commit(n);
        bytes = bytes.subspan(n);
    }
}

// An empty optional means more bytes are needed and leaves the position alone, so the same header
// is read again next time. An error does not advance either: the stream has lost its framing and
// cannot be resumed.
std::expected<std::optional<FrameView>, std::string> FrameBuffer::next() {
    std::size_t available = m_end - m_begin;
    if (available < k_header_size) return std::nullopt;
    auto head = gw_protocol::stream::read_header(
        std::span<const std::uint8_t, k_header_size>(m_data.data() + m_begin, k_header_size));
    // Checked before asking whether the frame is complete, since an oversized one might never fit
    // and the reader would wait for it for ever.
    if (head.length > k_max_payload) return std::unexpected(fmt::format("frame of {} bytes is over the limit", head.length));
    if (available < k_header_size + head.length) return std::nullopt;
    // The kind is cast without a check, so callers have to expect values outside the enumeration.
    // The payload is a view into the buffer, not a copy.
    FrameView frame{static_cast<FrameKind>(head.kind), {m_data.data() + m_begin + k_header_size, head.length}};
    m_begin += k_header_size + head.length;
    return frame;
}

// The first field of that name wins if it is repeated.
std::optional<std::string> Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::optional<std::size_t> head_end(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t k_blank[] = {'\r', '\n', '\r', '\n'};
    auto it = std::search(bytes.begin(), bytes.end(), std::begin(k_blank), std::end(k_blank));
    if (it == bytes.end()) return std::nullopt;
    // The result includes the blank line, so it is also the offset of the first byte after the
    // head.
    return static_cast<std::size_t>(it - bytes.begin()) + 4;
}

std::expected<Head, std::string> parse_head(std::string_view text) {
    if (!text.ends_with("\r\n\r\n")) return std::unexpected(std::string("malformed HTTP head"));
    // Removing the final line break leaves text in which every line, the last included, ends in
    // one. The search in the loop therefore always succeeds, and `eol + 2` stays within the text.
    text.remove_suffix(2);
    Head head;
    bool first = true;
    while (!text.empty()) {
        auto eol = text.find("\r\n");
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 2);
        if (first) {
            if (line.empty()) return std::unexpected(std::string("malformed HTTP head"));
            head.start_line = std::string(line);
            first = false;
            continue;
        }
        auto colon = line.find(':');
        // Field names are tokens: no white space before the colon, none at the start.
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t' ||
            line[colon - 1] == ' ' || line[colon - 1] == '\t') {
            return std::unexpected(std::string("malformed header line"));
        }
        // Split at the first colon only, so "Host: relay:443" keeps "relay:443" as its value.
        head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return head;
}

std::string upgrade_request(const url::Url& relay) {
    std::string path = relay.path();
    // The query is sent along with the path; a fragment is left out, as it has no place in a
    // request.
    if (relay.query()) path += "?" + *relay.query();
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", path,
                       relay_name(relay), k_upgrade_token);
}

std::vector<std::string> upgrade_tokens(std::string_view value) {
    std::vector<std::string> out;
    while (!value.empty()) {
        auto comma = value.find(',');
        auto piece = trim(value.substr(0, comma));
        // Empty entries are skipped: "a, ,b" gives "a" and "b".
        if (!piece.empty()) out.emplace_back(piece);
        // Needed for the last entry: `npos` + 1 wraps to 0, so nothing would be removed and the
        // loop would not end.
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

} // namespace p2p::relay_protocol
