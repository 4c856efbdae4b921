// The fake gateway daemon for tests: serves the gateway line protocol on "gw.sock" in a
// data directory (any number of connections) or on a pair of descriptors (pipe mode),
// answers by its Script, lets the test push lines, close connections or stop reading, and
// records every line it receives with its connection, byte for byte.
#pragma once

#include "fake_gw/script.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_gw {

// One line the fake received (without its line feed), on connection `conn` (from 1).
struct Received {
    std::uint64_t conn = 0;
    std::string line;
    // On a peer-to-peer stream: the fake's QUIC connection (from 1), the stream's number
    // on it (from 1) and the client's endpoint id.
    std::optional<std::uint64_t> quic_conn;
    std::optional<std::uint64_t> quic_stream;
    std::optional<std::string> client_id;
    // The "method" of the line when it is a JSON object with a string method.
    std::optional<std::string> method() const;
    bool operator==(const Received&) const = default;
};

// The lines received on connection `conn`, in order.
std::vector<std::string> lines_on(const std::vector<Received>& received, std::uint64_t conn);

// Everything received, shared by the connections; optionally mirrored to a file.
class Recording {
public:
    explicit Recording(std::optional<std::filesystem::path> file = std::nullopt);
    void add(std::uint64_t conn, std::string line);
    void add(Received received);
    std::vector<Received> lines() const;
    // Waits until `match` holds for some line; gives the first such line.
    std::optional<Received> wait_for(const std::function<bool(const Received&)>& match, std::chrono::milliseconds limit) const;

    // The bytes of a raw stream (after a raw rule's answer), as they came.
    void add_bytes(std::uint64_t conn, std::string_view bytes);
    std::string bytes(std::uint64_t conn) const;
    // Waits until at least `size` raw bytes came on the connection; gives all of them.
    std::string wait_for_bytes(std::uint64_t conn, std::size_t size, std::chrono::milliseconds limit) const;

    // That reading a connection ended: the client closed it, or the fake did.
    void add_end(std::uint64_t conn);
    bool wait_for_end(std::uint64_t conn, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<Received> m_lines;
    std::map<std::uint64_t, std::string> m_bytes;
    std::vector<std::uint64_t> m_ended;
    std::optional<std::filesystem::path> m_file;
};

// Peer to peer: `fake-gw p2p --enable` keeps an endpoint key and a token in the data
// directory ("p2p.json") and gives the pairing string (relay `relay_url`, else
// k_default_relay); a fake serving that directory then also accepts QUIC through the relay.
inline constexpr std::string_view k_default_relay = "http://127.0.0.1:3340";
[[nodiscard]] std::expected<std::string, std::string> enable_p2p(const std::filesystem::path& data_dir,
                                                                 std::optional<std::string> relay_url);

// Reads a recording file that the executable wrote ("<conn> <length>\n<bytes>\n" each).
[[nodiscard]] std::expected<std::vector<Received>, std::string> read_recording(const std::filesystem::path& path);

class FakeGw {
public:
    // Creates the data directory, writes "gw.token" when the script has an admin token,
    // binds "gw.sock" (replacing a stale one) and starts serving on a thread of its own.
    [[nodiscard]] static std::expected<std::unique_ptr<FakeGw>, std::string> start(
        const std::filesystem::path& data_dir, Script script = {}, std::optional<std::filesystem::path> record_file = std::nullopt);
    ~FakeGw();  // stops serving and closes every connection
    FakeGw(const FakeGw&) = delete;
    FakeGw& operator=(const FakeGw&) = delete;

    std::filesystem::path socket_path() const;
    // Replaces the script, or puts a rule in front of the others; effective for the
    // next line read.
    void set_script(Script script);
    void add_rule(Rule rule);

    std::size_t connection_count() const;
    // The pairing string when peer to peer is enabled in the data directory, and how many
    // QUIC connections were accepted.
    std::optional<std::string> pairing() const;
    std::size_t quic_connection_count() const;
    // The QUIC connections (numbered from 1) that ended, in the order they did: the
    // client closed them or dropped its last handle, or they timed out.
    std::vector<std::uint64_t> quic_connections_ended() const;
    bool wait_for_quic_end(std::uint64_t quic_conn, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    std::vector<Received> received() const;
    // The first received request with this method, waiting for it when needed.
    std::optional<Received> wait_for_method(const std::string& method,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    std::optional<Received> wait_for(const std::function<bool(const Received&)>& match,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // Sends one raw line (a line feed is added) on a connection: a notification, a
    // question, or anything malformed.
    void push(std::uint64_t conn, std::string line);
    // Sends raw bytes as they are (no line feed added): frames on a raw stream.
    void push_bytes(std::uint64_t conn, std::string bytes);
    // The raw bytes received on a connection since its raw rule answered.
    std::string received_bytes(std::uint64_t conn) const;
    std::string wait_for_bytes(std::uint64_t conn, std::size_t size,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Waits until reading the connection has ended (the client closed it or dropped its
    // stream, or the fake closed it); not after stop_reading.
    bool wait_for_end(std::uint64_t conn, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Closes a connection (the client sees the end of the stream).
    void close(std::uint64_t conn);
    // Ends the stream towards the client (it reads the end) and keeps the connection open:
    // what the client sends is still read, or stays unread after stop_reading.
    void end_sending(std::uint64_t conn);
    // Reads nothing more on a connection, which stays open: once this returns, no byte the
    // client sends is taken from the socket (its writes back up once the socket's buffers
    // are full), and no further line is recorded or answered.
    void stop_reading(std::uint64_t conn);
    // Stops accepting and closes every connection.
    void stop();

    // Upload mode: the files installed so far (the gunzipped bytes of each upload whose
    // digest held), in order.
    std::vector<std::string> installed() const;

    struct Impl;

private:
    explicit FakeGw(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Pipe mode: serves one connection on the given descriptors until end of input; returns
// the process exit status (0 at end of input).
int serve_pipe(int in_fd, int out_fd, Script script, std::shared_ptr<Recording> recording);

// Serve mode of the executable: serves "gw.sock" in `data_dir` until the process ends.
int serve_socket(const std::filesystem::path& data_dir, Script script, std::shared_ptr<Recording> recording);

} // namespace fake_gw
