// A loopback Node.js distribution host for runtime install tests. It builds
// node-v<version>-linux-x64.tar.gz at test time in the distribution's layout (bin/node a
// shell wrapper that reports the pinned version for --version and otherwise runs the
// machine's node, bin/npm a link, bin/npx, bin/corepack, include/, share/,
// lib/node_modules/npm/, CHANGELOG.md, README.md, LICENSE), knows its SHA-256 and size,
// and serves it under "/dist/v<version>/" with the failures a real host can show.
#pragma once

#include <fake_http/fake_http.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace fake_node_dist {

// A variable that bin/node, asked for --version, reports instead of the version when it is
// set in its environment: a test sets it in its own process to see that the self-check
// runs with an empty environment.
inline constexpr const char* k_leak_probe = "KF_FAKE_NODE_LEAK_PROBE";

// How the archive is made.
struct Layout {
    std::string version = "24.21.0";  // of the file and directory names
    std::string key = "linux-x64";
    // The top directory; empty means the distribution's "node-v<version>-<key>".
    std::string top_dir;
    // What bin/node prints for --version (a line of its own); empty prints an empty line.
    std::string reports = "v24.21.0";
    bool node_as_link = false;  // bin/node a link to a wrapper beside it
    // Seconds bin/node sleeps before it answers --version.
    int version_delay_s = 0;
};

// How the archive's address is answered.
enum class Serve : std::uint8_t {
    archive,     // 200 with the archive
    not_found,   // 404
    oversize,    // 200 with the archive followed by more bytes
    stall,       // 200 whose body stops part-way, the connection held open
    truncated,   // 200 with the first half of the archive, ended by closing the connection
    no_head,     // the request is read and never answered
};

class NodeDist {
public:
    // Builds the archive in `dir` and starts serving. Throws when the archive cannot be
    // made (no node on PATH, tar failing).
    explicit NodeDist(const std::filesystem::path& dir, Layout layout = {});
    ~NodeDist();
    NodeDist(const NodeDist&) = delete;
    NodeDist& operator=(const NodeDist&) = delete;

    // "http://127.0.0.1:<port>/dist", for GW_NODE_DIST_BASE.
    std::string base() const;
    // "/dist/v<version>/node-v<version>-<key>.tar.gz"
    std::string archive_target() const;
    const std::filesystem::path& archive() const { return m_archive; }
    std::uint64_t size() const { return m_size; }
    const std::string& sha256() const { return m_sha256; }
    // The machine's node the wrapper runs.
    const std::filesystem::path& real_node() const { return m_real_node; }

    void serve(Serve how) { m_serve.store(how); }
    std::size_t archive_requests() const;
    std::vector<fake_http::Request> requests() const { return m_server->requests(); }

private:
    fake_http::Response answer(const fake_http::Request& request) const;

    Layout m_layout;
    std::filesystem::path m_archive;
    std::filesystem::path m_real_node;
    std::string m_bytes;
    std::uint64_t m_size = 0;
    std::string m_sha256;
    std::atomic<Serve> m_serve{Serve::archive};
    std::unique_ptr<fake_http::Server> m_server;
};

} // namespace fake_node_dist
