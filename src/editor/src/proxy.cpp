// The SSH proxy socket: the listener with its same-user check, the header, the replies,
// the "ssh.open" stream and the splice.
#include "editor/proxy.hpp"

#include "editor/commands.hpp"

#include "core/io_error.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/select.hpp"
#include "core/utf8.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::unix::editor {

namespace {

constexpr std::string_view k_log_target = "platform::unix::editor";

// Must be called straight after the failing call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

int chmod_retrying(const std::filesystem::path& p, mode_t mode) {
    int r;
    do r = ::chmod(p.c_str(), mode);
    while (r != 0 && errno == EINTR);
    return r;
}

} // namespace

// The order matters: the parent directory is made 0700 before the socket exists, so other users
// are kept out by the directory in the moment between bind and the chmod to 0600. Any failure
// returns the error and leaves no open acceptor behind.
std::expected<ProxyListener, std::error_code> ProxyListener::bind(const std::filesystem::path& path,
                                                                 const asio::any_io_executor& executor) {
    if (path.has_parent_path()) {
        std::filesystem::path sofar;
        // Makes each level in turn: for "/run/a/s.sock" it tries "/", "/run" and "/run/a". A level
        // that already exists is accepted as it is.
        for (const auto& part : path.parent_path()) {
            sofar /= part;
            if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
        }
        // mkdir does not touch the mode of a directory that already existed, so the last level is
        // set explicitly. The levels above it keep theirs.
        if (chmod_retrying(path.parent_path(), 0700) != 0) return std::unexpected(last_error());
    }
    // A socket file outlives the process that bound it, and binding to an existing name fails, so
    // a leftover goes first. A missing one is the normal case.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    const std::string& native = path.native();
    // On Linux the address holds 108 bytes with the terminating zero, so a path of 107 bytes fits
    // and one of 108 is refused. A zero byte inside the path would end the name early.
    if (native.size() > 107 || native.find('\0') != std::string::npos)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    asio::local::stream_protocol::acceptor acceptor(executor);
    std::error_code ec;
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(native), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec);
    if (chmod_retrying(path, 0600) != 0) {
        // The error is taken before close, which may change errno and overwrites ec.
        auto error = last_error();
        acceptor.close(ec);
        return std::unexpected(error);
    }
    return ProxyListener(std::move(acceptor));
}

// Gives back only connections whose peer has this process's user id. A refused connection is
// closed as its socket leaves the scope, and the loop waits for the next one, so the caller sees
// an error only when accepting itself fails.
asio::awaitable<std::expected<asio::local::stream_protocol::socket, std::error_code>> ProxyListener::accept() {
    for (;;) {
        const uid_t own = ::getuid();
        auto [ec, socket] = co_await m_acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(ec);
        struct ucred cred {};
        socklen_t len = sizeof cred;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
            std::error_code e = len != sizeof cred && errno == 0 ? std::make_error_code(std::errc::protocol_error)
                                                                 : last_error();
            core::log::warn(k_log_target, "ssh-proxy socket: no peer credentials; refused",
                            {{"e", core::io_error_text(e)}});
            continue;
        }
        if (cred.uid != own) {
            core::log::warn(k_log_target, "ssh-proxy socket: refused another user's connection",
                            {{"uid", static_cast<std::uint64_t>(cred.uid)}});
            continue;
        }
        co_return std::move(socket);
    }
}

} // namespace platform::unix::editor

namespace editor::proxy {

namespace {

constexpr std::string_view k_log_target = "editor::proxy";

constexpr std::string_view k_bad_header = "bad header from gw ssh-proxy";
constexpr std::string_view k_other_version = "this gw ssh-proxy speaks another version; update Kestrafin";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Built as the timeout branch of a select: it yields the value once the limit has passed, and
// nothing if the timer is cancelled because the other branch won.
template <class T>
asio::awaitable<std::optional<T>> expire_after(std::chrono::milliseconds limit, T value) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(value);
}

// Copies until the end of input or an error; the byte count, or nothing after an error.
template <class Reader>
asio::awaitable<std::optional<std::uint64_t>> copy(Reader& from, gw_net::BoxedWriter& to) {
    std::vector<char> buf(16384);
    std::uint64_t total = 0;
    for (;;) {
        auto [rec, n] = co_await from.read_some(asio::buffer(buf));
        // A read of zero bytes without an error is treated as the end of input too; otherwise the
        // loop could spin on it.
        if (rec == asio::error::eof || (!rec && n == 0)) break;
        if (rec) co_return std::nullopt;
        std::size_t done = 0;
        // A write may take only part of the buffer, so it is repeated from where the last one
        // stopped: with 10 bytes read and 4 written, the next write starts at offset 4 with 6
        // left.
        while (done < n) {
            auto [wec, w] = co_await to.async_write_some(asio::buffer(buf.data() + done, n - done), 0);
            if (wec || w == 0) co_return std::nullopt;
            done += w;
        }
        total += n;
    }
    // Bytes may still be buffered in the writer, so a failed flush also means there is no count to
    // report.
    if (auto ec = co_await to.flush(); ec) co_return std::nullopt;
    co_return total;
}

struct BoxedSource {
    gw_net::BoxedReader& inner;
    asio::awaitable<gw_net::IoResult> read_some(asio::mutable_buffer b) { return inner.async_read_some(b, 0); }
};

// A direction that ended in an error is logged with an empty value, which keeps it apart from one
// that carried 0 bytes.
core::log::Field count_field(std::string_view key, const std::optional<std::uint64_t>& n) {
    return core::log::Field::bare(key, n ? std::to_string(*n) : std::string());
}

} // namespace

std::filesystem::path socket_path() { return ::editor::socket_path(); }

// Hands out what read_line took in beyond the header before it reads from the connection again. A
// client may send its first stream bytes together with the header, and they would be lost if the
// splice read the inner reader directly.
asio::awaitable<gw_net::IoResult> ClientReader::read_some(asio::mutable_buffer out) {
    if (m_pos < m_end) {
        std::size_t n = std::min(out.size(), m_end - m_pos);
        std::memcpy(out.data(), m_buffer.data() + m_pos, n);
        m_pos += n;
        co_return gw_net::IoResult{std::error_code{}, n};
    }
    co_return co_await m_inner.async_read_some(out, 0);
}

// Returns the line with its "\n". A result without one means that the input ended or the window
// filled up first, and the caller has to check the last byte to tell. Bytes after the newline stay
// buffered for read_some.
asio::awaitable<std::expected<std::string, std::error_code>> ClientReader::read_line(std::size_t window) {
    std::string line;
    for (;;) {
        // Refilled only when every buffered byte has been handed out, so resetting the positions
        // discards nothing.
        if (m_pos == m_end) {
            m_pos = m_end = 0;
            auto [ec, n] = co_await m_inner.async_read_some(asio::buffer(m_buffer), 0);
            if (ec == asio::error::eof || (!ec && n == 0)) co_return line;
            if (ec) co_return std::unexpected(ec);
            m_end = n;
        }
        while (m_pos < m_end && line.size() < window) {
            char c = m_buffer[m_pos++];
            line += c;
            if (c == '\n') co_return line;
        }
        // Exactly the window's worth of bytes has been consumed here, so a peer that never sends a
        // newline cannot make the line grow further.
        if (line.size() >= window) co_return line;
    }
}

// Returns the host id, or a text that handle sends to the client as its error. The version is
// checked before the host id, so a header of another version with other fields gets the update
// text and not the one for a bad header.
asio::awaitable<std::expected<std::string, std::string>> read_header(ClientReader& reader,
                                                                     std::chrono::milliseconds limit) {
    using Read = std::expected<std::string, std::error_code>;
    // Three results are told apart: an empty outer optional for a cancelled read, an empty inner
    // one for the passed limit, which comes from the other branch, and otherwise the read's own
    // result or error.
    auto read = [&reader]() -> asio::awaitable<std::optional<std::optional<Read>>> {
        auto got = co_await reader.read_line(k_header_window);
        if (!got && got.error() == asio::error::operation_aborted) co_return std::nullopt;
        co_return std::optional<Read>(std::move(got));
    };
    std::vector<asio::awaitable<std::optional<std::optional<Read>>>> branches;
    branches.push_back(read());
    branches.push_back(expire_after(limit, std::optional<Read>()));
    auto done = co_await core::select(std::move(branches));
    if (done.empty() || !done.front().value) co_return std::unexpected(std::string("no header from gw ssh-proxy"));
    Read& got = *done.front().value;
    if (!got) co_return std::unexpected("reading the header: " + core::io_error_text(got.error()));
    const std::string& line = *got;
    if (!core::utf8::is_valid(line)) co_return std::unexpected(std::string("reading the header: stream did not contain valid UTF-8"));
    // Catches both a connection closed before the end of the line and a line longer than the
    // window.
    if (line.empty() || line.back() != '\n') co_return std::unexpected(std::string(k_bad_header));
    auto value = core::json::parse(trim(line));
    if (!value) co_return std::unexpected(std::string(k_bad_header));
    const auto& v = *value;
    bool version_one = false;
    // Anything but an object leaves version_one false and returns below, so the later lookup of
    // "host_id" runs on objects only.
    if (v.is_object()) {
        auto it = v.find("v");
        // The number 1 is accepted in its signed or unsigned form; 1.0 and "1" are not.
        if (it != v.end())
            version_one = (it->is_number_unsigned() && it->get<std::uint64_t>() == 1) ||
                          (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() == 1);
    }
    if (!version_one) co_return std::unexpected(std::string(k_other_version));
    auto id = v.find("host_id");
    if (id == v.end() || !id->is_string()) co_return std::unexpected(std::string(k_bad_header));
    co_return id->get<std::string>();
}

// Sends the value as one line of JSON, with "{}" in its place if it cannot be written out. Write
// errors are not reported: the loop stops, and the caller carries on as if the line had been sent.
asio::awaitable<void> reply(gw_net::BoxedWriter& writer, const nlohmann::json& value) {
    auto text = core::json::write_compact(value);
    std::string line = text ? *text + "\n" : std::string("{}\n");
    std::size_t done = 0;
    while (done < line.size()) {
        auto [ec, n] = co_await writer.async_write_some(asio::buffer(line.data() + done, line.size() - done), 0);
        if (ec || n == 0) break;
        done += n;
    }
    (void)co_await writer.flush();
}

// Takes one connection from its header to its close: read the header, look up the machine, open
// the stream, answer, then splice. Each step that fails sends a single "error" line and returns,
// which drops both halves of the connection. The same ClientReader serves the header and the
// splice, so bytes read ahead are kept.
asio::awaitable<void> handle(gw_net::BoxedReader read, gw_net::BoxedWriter write, Services services) {
    ClientReader reader(std::move(read));
    auto header = co_await read_header(reader, services.timing.header);
    if (!header) {
        {
        const nlohmann::json answer = nlohmann::json{{"error", header.error()}};
        co_await reply(write, answer);
        }
        co_return;
    }
    const std::string host_id = *header;
    LookupResult found = co_await (*services.lookup)(host_id);
    if (auto* missing = std::get_if<NotFound>(&found)) {
        {
        const nlohmann::json answer = nlohmann::json{{"error", missing->display + " isn't connected in Kestrafin"}};
        co_await reply(write, answer);
        }
        co_return;
    }
    Found& machine = std::get<Found>(found);

    using Opened = std::expected<terminal::OpenedStream, terminal::UpgradeRefusal>;
    auto opener = services.open;
    auto target = machine.target;
    auto open = [opener, target]() -> asio::awaitable<std::optional<std::optional<Opened>>> {
        auto got = co_await (*opener)(target);
        co_return std::optional<Opened>(std::move(got));
    };
    std::vector<asio::awaitable<std::optional<std::optional<Opened>>>> branches;
    branches.push_back(open());
    branches.push_back(expire_after(services.timing.open, std::optional<Opened>()));
    auto done = co_await core::select(std::move(branches));
    // The open branch always fills the inner optional, even for a refusal, so an empty one means
    // that the time limit won.
    if (done.empty() || !done.front().value) {
        {
        const nlohmann::json answer = nlohmann::json{{"error", "Timed out reaching " + machine.display}};
        co_await reply(write, answer);
        }
        co_return;
    }
    Opened& opened = *done.front().value;
    if (!opened) {
        const terminal::UpgradeRefusal& refusal = opened.error();
        std::string text;
        // A refusal without a code is shown with the machine's name in front. The code -32601 is
        // JSON-RPC's "method not found" and becomes the advice to update gw there. Any other code
        // passes the message on unchanged.
        if (!refusal.code)
            text = "Couldn't reach " + machine.display + ": " + refusal.message;
        else if (*refusal.code == -32601)
            text = "Update gw on " + machine.display + " (Options \u203A Machines)";
        else
            text = refusal.message;
        core::log::info(k_log_target, "ssh-proxy: ssh.open refused", {{"host_id", host_id}, {"message", text}});
        {
        const nlohmann::json answer = nlohmann::json{{"error", text}};
        co_await reply(write, answer);
        }
        co_return;
    }
    {
        // This line has to be written out before the splice starts, because from then on the down
        // direction writes raw stream bytes to the same writer.
        const nlohmann::json answer = nlohmann::json{{"ok", true}};
        co_await reply(write, answer);
        }
    core::log::info(k_log_target, "ssh-proxy: splicing", {{"host_id", host_id}});

    terminal::OpenedStream stream = std::move(*opened);
    // Each direction resets only the writer it fed, so one side can finish sending while the other
    // still receives.
    auto up = [&]() -> asio::awaitable<std::optional<std::uint64_t>> {
        auto n = co_await copy(reader, stream.write);
        stream.write.reset();  // the machine reads the end of input
        co_return n;
    };
    auto down = [&]() -> asio::awaitable<std::optional<std::uint64_t>> {
        auto n = co_await copy(stream.read, write);
        write.reset();  // half-close towards the peer
        co_return n;
    };
    using namespace asio::experimental::awaitable_operators;
    // Waits for both directions. Read and write errors come back as empty counts, not as
    // exceptions, so a failure in one does not cancel the other. The two lambdas use this frame's
    // locals by reference, which stay alive because the wait happens here.
    auto both = co_await (up() && down());
    const auto& up_bytes = std::get<0>(both);
    const auto& down_bytes = std::get<1>(both);
    core::log::info(k_log_target, "ssh-proxy: closed",
                    {{"host_id", host_id}, count_field("up", up_bytes), count_field("down", down_bytes)});
}

// Runs without an end of its own: a failed accept is logged and tried again after a pause.
asio::awaitable<void> serve(platform::unix::editor::ProxyListener listener, Services services) {
    for (;;) {
        auto accepted = co_await listener.accept();
        if (!accepted) {
            core::log::warn(k_log_target, "ssh-proxy socket: accept failed", {{"e", core::io_error_text(accepted.error())}});
            auto executor = co_await asio::this_coro::executor;
            // A cause such as running out of file descriptors lasts for a while, and without the
            // pause the loop would spin and fill the log.
            asio::steady_timer pause(executor, services.timing.accept_pause);
            (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        auto halves = gw_net::socket_halves(std::move(*accepted));
        // Each connection gets its own task and its own copy of the services, so a slow client
        // does not hold up the next accept.
        core::runtime::spawn(handle(std::move(halves.read), std::move(halves.write), services));
    }
}

// Returns at once; a failure to bind shows up only in the log, since the caller gets no result.
void start(std::filesystem::path path, Services services) {
    // The lambda captures nothing and takes everything as parameters, because a coroutine keeps
    // its parameters in its own frame. Captures would live in the lambda object, which is gone
    // once start returns while the task still runs.
    auto task = [](std::filesystem::path path, Services services) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto listener = platform::unix::editor::ProxyListener::bind(path, executor);
        if (!listener) {
            core::log::warn(k_log_target, "ssh-proxy socket: not bound; Open in editor cannot reach machines",
                            {{"e", core::io_error_text(listener.error())}, {"path", core::utf8::lossy(path.native())}});
            co_return;
        }
        co_await serve(std::move(*listener), std::move(services));
    };
    core::runtime::spawn(task(std::move(path), std::move(services)));
}

} // namespace editor::proxy
