// Batched UDP sends and receives with GSO and GRO where the kernel has them.
#include "udp_io.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace p2p::detail {

// Datagrams collect in a `UdpBatch`, written straight into `room()` and then committed, or copied
// in by `push`; `send_batch` groups them with `gso_run` and hands them to the kernel, leaving the
// batch for its owner to clear. Grouping relies on entries lying in one buffer without gaps, which
// `commit` keeps by advancing `used` by exactly the stored length. On the way in,
// `UdpReceiver::receive` refills a fixed set of slots, and `segment_size` and `received` read a
// slot's control data, so their answers hold only until the next `receive`.
UdpBatch::UdpBatch(std::size_t max_count, std::size_t max_size)
    : max_datagrams(max_count), max_datagram_size(max_size), data(new std::uint8_t[max_count * max_size]) {
    entries.reserve(max_count);
}

std::span<std::uint8_t> UdpBatch::room() {
    if (full()) return {};
    // A whole slot always fits here: each earlier entry used at most `max_datagram_size` bytes,
    // and there are fewer than `max_datagrams` of them.
    return {data.get() + used, max_datagram_size};
}

// Only records the entry; the bytes must already be at `used`, so nothing else may be committed
// between `room()` and this call. A zero length or a full batch leaves everything unchanged.
void UdpBatch::commit(const sockaddr* to, socklen_t to_len, std::size_t len) {
    if (full() || len == 0) return;
    auto& e = entries.emplace_back();
    std::memcpy(&e.to, to, std::min<std::size_t>(to_len, sizeof e.to));
    e.to_len = to_len;
    e.offset = used;
    e.len = std::min(len, max_datagram_size);
    used += e.len;
}

// Bytes beyond `max_datagram_size` are cut off. An empty datagram returns true but adds no entry,
// because `commit` ignores a zero length.
bool UdpBatch::push(const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> bytes) {
    auto space = room();
    if (space.empty()) return false;
    const std::size_t n = std::min(bytes.size(), space.size());
    std::memcpy(space.data(), bytes.data(), n);
    commit(to, to_len, n);
    return true;
}

namespace {

bool same_address(const UdpBatch::Entry& a, const UdpBatch::Entry& b) {
    // Compares raw bytes, so a difference in any field merely splits a run and never joins two
    // destinations.
    return a.to_len == b.to_len && std::memcmp(&a.to, &b.to, a.to_len) == 0;
}

} // namespace

std::size_t gso_run(const UdpBatch& batch, std::size_t first, std::size_t max_segments) {
    const auto& entries = batch.entries;
    if (first >= entries.size()) return 0;
    const auto& head = entries[first];
    std::size_t count = 1;
    std::size_t total = head.len;
    // Lengths 1200, 1200, 700, 1200 to one address give 3: the 700 may join, but then `prev.len`
    // differs from `head.len` and the run ends. With 1200-byte datagrams throughout, the byte
    // limit stops the run at 54 (64800 bytes), before 64 segments.
    while (first + count < entries.size() && count < max_segments) {
        const auto& prev = entries[first + count - 1];
        const auto& next = entries[first + count];
        // A shorter datagram ends a run; nothing may follow it.
        if (prev.len != head.len) break;
        if (next.len > head.len || next.offset != prev.offset + prev.len || !same_address(head, next)) break;
        if (total + next.len > k_udp_max_message) break;
        total += next.len;
        ++count;
    }
    return count;
}

std::size_t send_batch(int fd, const UdpBatch& batch, bool& gso) {
    constexpr std::size_t k_messages = 64;
    constexpr std::size_t k_control = CMSG_SPACE(sizeof(std::uint16_t));
    std::array<mmsghdr, k_messages> msgs;
    std::array<iovec, k_messages> iov;
    std::array<std::array<std::uint8_t, k_control>, k_messages> control;
    std::array<std::size_t, k_messages> first;
    std::array<std::size_t, k_messages> count;
    const auto& entries = batch.entries;
    std::size_t handed = 0;
    std::size_t at = 0;
    while (at < entries.size()) {
        std::size_t n = 0;
        // Each message takes a whole run, so `i` advances by datagrams while `n` counts messages;
        // `first` and `count` map a message back to its entries.
        for (std::size_t i = at; i < entries.size() && n < k_messages; ++n) {
            const std::size_t run = gso ? gso_run(batch, i, k_gso_max_segments) : 1;
            const auto& e = entries[i];
            const auto& last = entries[i + run - 1];
            // One iovec spans the whole run: lengths 1200, 1200, 700 from offset 0 give 2400 + 700
            // - 0 = 3100 bytes.
            iov[n] = {const_cast<std::uint8_t*>(batch.data.get()) + e.offset, last.offset + last.len - e.offset};
            msgs[n] = {};
            msgs[n].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&e.to);
            msgs[n].msg_hdr.msg_namelen = e.to_len;
            msgs[n].msg_hdr.msg_iov = &iov[n];
            msgs[n].msg_hdr.msg_iovlen = 1;
            // A lone datagram carries no control data and goes out as an ordinary send.
            if (run > 1) {
                msgs[n].msg_hdr.msg_control = control[n].data();
                msgs[n].msg_hdr.msg_controllen = k_control;
                cmsghdr* cm = CMSG_FIRSTHDR(&msgs[n].msg_hdr);
                cm->cmsg_level = SOL_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                // The head's length is the cut size for the run. It fits 16 bits, since a run of
                // two or more totals at most `k_udp_max_message`.
                const auto segment = static_cast<std::uint16_t>(e.len);
                std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
            }
            first[n] = i;
            count[n] = run;
            i += run;
        }
        // May accept fewer than `n` messages, and reports an error only when the first one fails.
        // Resuming right after the accepted ones therefore puts a failing message at index 0,
        // where `errno` below refers to it.
        const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
        if (sent > 0) {
            for (int k = 0; k < sent; ++k) handed += count[static_cast<std::size_t>(k)];
            const auto last = static_cast<std::size_t>(sent - 1);
            at = first[last] + count[last];
            continue;
        }
        const int err = errno;
        // `at` stays put, so the same datagrams are retried. With `gso` cleared every run is 1, so
        // this branch cannot be taken again in this call.
        if (count[0] > 1 && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
            // The device or kernel takes no GSO here: datagram by datagram from now on.
            gso = false;
            continue;
        }
        // A full buffer or an unreachable address drops that message.
        at = first[0] + count[0];
    }
    return handed;
}

bool gso_available(int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    // The value read is not used; that the option can be read at all is the answer.
    return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
}

bool enable_gro(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

namespace {
// Room for the GRO segment size and the arrival stamp.
constexpr std::size_t k_receive_control = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec));

std::chrono::nanoseconds clock_ns(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}
} // namespace

bool UdpReceiver::enable_timestamps(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

UdpReceiver::UdpReceiver(std::size_t messages, std::size_t message_size)
    : m_message_size(message_size),
      m_data(new std::uint8_t[messages * message_size]),
      m_from(messages),
      m_iov(messages),
      m_msgs(messages),
      m_control(messages * k_receive_control) {}

std::size_t UdpReceiver::receive(int fd) {
    // Headers are rebuilt on every call because the kernel overwrites the name length, control
    // length and flags with what it delivered.
    for (std::size_t i = 0; i < m_msgs.size(); ++i) {
        m_iov[i] = {m_data.get() + i * m_message_size, m_message_size};
        m_msgs[i] = {};
        m_msgs[i].msg_hdr.msg_name = &m_from[i];
        m_msgs[i].msg_hdr.msg_namelen = sizeof m_from[i];
        m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
        m_msgs[i].msg_hdr.msg_iovlen = 1;
        m_msgs[i].msg_hdr.msg_control = m_control.data() + i * k_receive_control;
        m_msgs[i].msg_hdr.msg_controllen = k_receive_control;
    }
    const int n = ::recvmmsg(fd, m_msgs.data(), static_cast<unsigned>(m_msgs.size()), MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    m_returned = Clock::now();
    // Both clocks are read back to back so that their difference can shift wall-clock stamps onto
    // the steady clock.
    m_wall_offset = clock_ns(CLOCK_REALTIME) - m_returned.time_since_epoch();
    for (int i = 0; i < n; ++i) {
        // A message cut short (larger than the buffer) cannot be split back: it is lost.
        if (m_msgs[static_cast<std::size_t>(i)].msg_hdr.msg_flags & MSG_TRUNC) m_msgs[static_cast<std::size_t>(i)].msg_len = 0;
    }
    return static_cast<std::size_t>(n);
}

std::size_t UdpReceiver::segment_size(std::size_t i) const {
    // The control-message macros want a non-const header; nothing is written through it.
    auto& hdr = const_cast<msghdr&>(m_msgs[i].msg_hdr);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm; cm = CMSG_NXTHDR(&hdr, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

UdpReceiver::Clock::time_point UdpReceiver::received(std::size_t i) const {
    auto& hdr = const_cast<msghdr&>(m_msgs[i].msg_hdr);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm; cm = CMSG_NXTHDR(&hdr, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS && cm->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec t{};
            std::memcpy(&t, CMSG_DATA(cm), sizeof t);
            const auto wall = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
            // If `receive` returned at steady 50 s and wall 1050 s, the offset is 1000 s, and a
            // stamp of 1049.998 s becomes steady 49.998 s.
            const Clock::time_point at{std::chrono::duration_cast<Clock::duration>(wall - m_wall_offset)};
            // A wall clock stepped meanwhile could put it in the future (or absurdly far
            // back): the return of the call bounds it, and a stamp more than a second old is
            // not believed.
            if (at > m_returned || at < m_returned - std::chrono::seconds(1)) return m_returned;
            return at;
        }
    }
    // No stamp came with the message, so the return of the call stands in for its arrival.
    return m_returned;
}

} // namespace p2p::detail
