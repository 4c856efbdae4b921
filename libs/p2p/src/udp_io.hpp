// Batched UDP I/O for the direct paths' socket. Sending: datagrams are packed back to back
// in a batch and leave in one `sendmmsg`, each run of equal-sized datagrams to one
// address as one message the kernel cuts into segments (UDP GSO) where it can. Receiving:
// `recvmmsg` into large buffers, with the kernel joining a flow's datagrams (UDP GRO),
// cut back into the original datagrams here. Without GSO or GRO (an old kernel, a device
// that refuses) each datagram is a message of its own; nothing else changes.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace p2p::detail {

// The kernel's limit of segments in one GSO send.
constexpr std::size_t k_gso_max_segments = 64;
// The most one UDP message may carry (and one GSO send with it).
constexpr std::size_t k_udp_max_message = 65'507;

// Datagrams waiting to leave, packed back to back in memory that is reused batch after
// batch.
struct UdpBatch {
    struct Entry {
        sockaddr_storage to;
        socklen_t to_len = 0;
        std::size_t offset = 0;
        std::size_t len = 0;
    };

    UdpBatch(std::size_t max_datagrams, std::size_t max_datagram_size);

    // Room for one more datagram at the end, `max_datagram_size` bytes; empty when full.
    std::span<std::uint8_t> room();
    // The first `len` bytes of `room()` are a datagram for `to`.
    void commit(const sockaddr* to, socklen_t to_len, std::size_t len);
    // Copies a datagram in; false when the batch is full.
    bool push(const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> bytes);
    bool empty() const { return entries.empty(); }
    bool full() const { return entries.size() >= max_datagrams; }
    void clear() {
        entries.clear();
        used = 0;
    }
    std::span<const std::uint8_t> bytes_of(const Entry& e) const { return {data.get() + e.offset, e.len}; }

    std::size_t max_datagrams;
    std::size_t max_datagram_size;
    std::unique_ptr<std::uint8_t[]> data;
    std::vector<Entry> entries;
    std::size_t used = 0;
};

// How many entries from `first` on one GSO message can carry: the same address, every
// datagram as long as the first but the last (which may be shorter), back to back in
// memory, at most `max_segments` and `k_udp_max_message` bytes. At least 1.
std::size_t gso_run(const UdpBatch& batch, std::size_t first, std::size_t max_segments);

// Sends the whole batch on `fd` without waiting. With `gso` set, runs go as GSO
// messages; a kernel or device that refuses them clears `gso` and the datagrams go one
// by one from then on. A datagram the socket cannot take now is dropped (UDP is lossy).
// Returns the datagrams handed to the kernel.
std::size_t send_batch(int fd, const UdpBatch& batch, bool& gso);

// Whether the socket can send GSO messages at all.
bool gso_available(int fd);
// Asks the kernel to join received datagrams (GRO); false when it cannot.
bool enable_gro(int fd);

// Calls `f(segment)` for each datagram of a received message: a GRO message of
// `segment_size`-byte datagrams (the last may be shorter), or one datagram when
// `segment_size` is 0.
template <class F>
void for_each_segment(std::span<const std::uint8_t> message, std::size_t segment_size, F&& f) {
    if (segment_size == 0 || segment_size >= message.size()) {
        if (!message.empty()) f(message);
        return;
    }
    for (std::size_t off = 0; off < message.size(); off += segment_size) {
        f(message.subspan(off, std::min(segment_size, message.size() - off)));
    }
}

// Receive buffers for `recvmmsg` with room for GRO messages.
class UdpReceiver {
public:
    using Clock = std::chrono::steady_clock;

    UdpReceiver(std::size_t messages, std::size_t message_size);

    // Asks the kernel to stamp each datagram with the time it arrived; false when it cannot
    // (every message then counts as received when `receive` returned).
    static bool enable_timestamps(int fd);

    // Reads what is waiting without blocking; the count of messages (0: nothing, or an
    // error such as an ICMP report of an earlier send).
    std::size_t receive(int fd);
    // Message `i` of the last receive: its sender, bytes and GRO segment size (0: one datagram).
    const sockaddr_storage& source(std::size_t i) const { return m_from[i]; }
    socklen_t source_len(std::size_t i) const { return m_msgs[i].msg_hdr.msg_namelen; }
    std::span<const std::uint8_t> bytes(std::size_t i) const {
        return {m_data.get() + i * m_message_size, m_msgs[i].msg_len};
    }
    std::size_t segment_size(std::size_t i) const;
    // When message `i` reached the socket, on the steady clock: the kernel's stamp where it
    // gave one, never later than the return of the `receive` that read it.
    Clock::time_point received(std::size_t i) const;
    std::size_t capacity() const { return m_msgs.size(); }

private:
    std::size_t m_message_size;
    std::unique_ptr<std::uint8_t[]> m_data;
    std::vector<sockaddr_storage> m_from;
    std::vector<iovec> m_iov;
    std::vector<mmsghdr> m_msgs;
    std::vector<std::uint8_t> m_control;
    Clock::time_point m_returned{};
    // The wall clock less the steady clock when `receive` returned: kernel stamps are on
    // the wall clock.
    std::chrono::nanoseconds m_wall_offset{};
};

} // namespace p2p::detail
