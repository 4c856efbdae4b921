// The fake distribution host: the archive is made with the system's tar from a tree
// written here, then served from memory.
#include "fake_node_dist/node_dist.hpp"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fake_node_dist {
namespace {

namespace fs = std::filesystem;

// Builds a small Node.js archive on disk, then answers requests for it in the way the test
// selects. The constructor finds the real node, writes the tree, packs it, loads and hashes the
// result, and starts the HTTP server last. From then on the server's thread calls answer(), which
// reads members fixed during construction; the one that changes is the atomic serving mode.
void write_file(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    if (executable) fs::permissions(path, fs::perms(0755));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return text.str();
}

// The machine's node by absolute path, as a command search along PATH finds it.
fs::path find_node() {
    // Without a PATH the two usual system directories are searched.
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound includes the end of the string so that a trailing colon yields one last empty
    // entry, which is skipped like other empty ones.
    while (start <= list.size()) {
        auto end = list.find(':', start);
        std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / "node";
            // Links are resolved to an absolute path, so the wrapper can run this node without a
            // PATH search.
            if (::access(candidate.c_str(), X_OK) == 0) return fs::canonical(candidate);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    throw std::runtime_error("no node on PATH");
}

// Gives two lower-case digits per byte, so the 32-byte digest becomes 64 characters; "%02x" keeps
// the leading zero of a byte such as 0x0a.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Quoting keeps a path with spaces as one word in the shell command.
std::string shell_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

} // namespace

NodeDist::NodeDist(const fs::path& dir, Layout layout) : m_layout(std::move(layout)) {
    // Done first, so a machine without node fails before files are written.
    m_real_node = find_node();
    const std::string name = "node-v" + m_layout.version + "-" + m_layout.key;
    // top_dir changes the directory inside the archive, while the archive's file name keeps using
    // name.
    const std::string top = m_layout.top_dir.empty() ? name : m_layout.top_dir;
    fs::path tree = dir / "dist-tree";
    fs::path root = tree / top;
    // Clears what an earlier run may have left in the same directory; create_symlink below fails
    // if its link already exists.
    fs::remove_all(tree);

    std::string wrapper = "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then\n";
    // What the environment of the asking program holds must not reach the answer.
    wrapper += "  if [ -n \"$" + std::string(k_leak_probe) + "\" ]; then echo 'the environment reached --version'; exit 0; fi\n";
    // The absolute path makes the delay independent of the PATH the wrapper is started with.
    if (m_layout.version_delay_s > 0) wrapper += "  /bin/sleep " + std::to_string(m_layout.version_delay_s) + "\n";
    // exec replaces the shell, so the caller gets node's own exit status and signals reach node
    // directly. "$@" passes the arguments on unchanged.
    wrapper += "  echo '" + m_layout.reports + "'\n  exit 0\nfi\nexec '" + m_real_node.string() + "' \"$@\"\n";
    if (m_layout.node_as_link) {
        write_file(root / "bin/node-wrapper", wrapper, true);
        // The target is relative to bin/, so the link still resolves wherever the archive is
        // unpacked.
        fs::create_symlink("node-wrapper", root / "bin/node");
    } else {
        write_file(root / "bin/node", wrapper, true);
    }
    write_file(root / "lib/node_modules/npm/bin/npm-cli.js", "// npm\n");
    write_file(root / "lib/node_modules/npm/package.json", "{\"name\":\"npm\"}\n");
    fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", root / "bin/npm");
    write_file(root / "bin/npx", "#!/bin/sh\n", true);
    write_file(root / "bin/corepack", "#!/bin/sh\n", true);
    write_file(root / "include/node/node.h", "/* node */\n");
    write_file(root / "share/doc/node/gdbinit", "# gdb\n");
    write_file(root / "share/man/man1/node.1", ".TH NODE 1\n");
    write_file(root / "CHANGELOG.md", "# Changelog\n");
    write_file(root / "README.md", "# Node.js\n");
    write_file(root / "LICENSE", "MIT License\n");

    m_archive = dir / (name + ".tar.gz");
    // -C makes the entries start at the top directory instead of carrying the build path. The
    // archive lies outside the tree, so it is not packed into itself and outlives the cleanup.
    run("tar -czf " + shell_quoted(m_archive) + " -C " + shell_quoted(tree) + " " + shell_quoted(top));
    fs::remove_all(tree);
    m_bytes = read_file(m_archive);
    m_size = m_bytes.size();
    // Hashed from the same bytes that are served, so the digest matches what a client downloads.
    m_sha256 = sha256_hex(m_bytes);
    // Started last because its thread may call answer() at once, which needs the bytes in place.
    m_server = fake_http::Server::http([this](const fake_http::Request& r) { return answer(r); });
}

// m_server is the last member and so is destroyed first; that joins its thread while the bytes and
// layout used by answer() still exist.
NodeDist::~NodeDist() = default;

std::string NodeDist::base() const { return m_server->base_url() + "/dist"; }

// The default layout gives "/dist/v24.21.0/node-v24.21.0-linux-x64.tar.gz". It starts with the
// "/dist" that base() ends in, so the two must not be joined.
std::string NodeDist::archive_target() const {
    return "/dist/v" + m_layout.version + "/node-v" + m_layout.version + "-" + m_layout.key + ".tar.gz";
}

// Counts requests received, whatever the answer was: the server logs them before calling answer(),
// so refused and unanswered ones are included.
std::size_t NodeDist::archive_requests() const {
    std::size_t n = 0;
    for (const auto& r : m_server->requests()) {
        if (r.target == archive_target()) ++n;
    }
    return n;
}

// Runs on the server's thread. The mode is read once per request, so a call to serve() affects
// requests answered after it.
fake_http::Response NodeDist::answer(const fake_http::Request& request) const {
    if (request.target != archive_target()) return fake_http::Response::text("not found", 404);
    fake_http::Response r;
    r.headers.emplace_back("Content-Type", "application/gzip");
    switch (m_serve.load()) {
    case Serve::archive: r.body = m_bytes; break;
    case Serve::not_found: return fake_http::Response::text("not found", 404);
    // The extra 4096 bytes take the body past size(), for testing a client's limit.
    case Serve::oversize: r.body = m_bytes + std::string(4096, 'x'); break;
    case Serve::stall: return fake_http::Response::stalled(m_bytes);
    case Serve::truncated:
        // Half is rounded down: 1001 bytes give 500. Close framing sends no Content-Length, so the
        // client has to notice the loss from the expected size or the hash.
        r.body = m_bytes.substr(0, m_bytes.size() / 2);
        r.framing = fake_http::Framing::close;
        break;
    case Serve::no_head: return fake_http::Response::never_answered();
    }
    return r;
}

} // namespace fake_node_dist
