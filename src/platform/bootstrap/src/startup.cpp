// The start-up check: probing the socket, hello, the decision and the one command.
#include "platform/bootstrap/startup.hpp"

#include "log_target.hpp"

#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/waits.hpp"
#include "gateway/compat.hpp"
#include "gw_protocol/bounded_lines.hpp"
#include "platform/unix/data_dir.hpp"
#include "platform/unix/socket.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <limits>

namespace platform::unix {
namespace bootstrap {
namespace {

namespace fs = std::filesystem;
using asio::experimental::as_tuple;

// Size of the buffer for reading replies; the length of a line is bounded separately by
// k_hello_line_limit.
constexpr std::size_t k_read_buffer = 8192;
// JSON-RPC's code for an unknown method. A daemon that answers hello with it is taken as giving no
// version, which is_behind counts as behind.
constexpr std::int64_t k_method_not_found = -32601;

core::log::Field sock_field(const fs::path& sock) { return core::log::Field::bare("sock", core::log::quoted(sock.string())); }

// A duration as it is written in log lines: "2s", "1.5s", "300ms".
std::string duration_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms > 1000) {
        // Padded to three digits before the zeros are stripped: 2050 ms gives "050", then "05", so
        // "2.05s" and not "2.5s". The stripping loop ends because whole seconds were handled
        // above, so one digit is not zero.
        std::string fraction = fmt::format("{:03}", ms % 1000);
        while (fraction.back() == '0') fraction.pop_back();
        return fmt::format("{}.{}s", ms / 1000, fraction);
    }
    return fmt::format("{}ms", ms);
}

// Serves as the second branch of the `||` waits below: when it finishes first, the other branch is
// cancelled, and the other way round.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

void warn_closed(const fs::path& sock) {
    core::log::warn(k_target, "local gateway closed the connection during hello", {sock_field(sock)});
}

// The stream ended or failed; a wait that lost to the deadline says nothing here.
asio::awaitable<HelloOutcome> closed(const fs::path& sock) {
    // When the deadline wins, the pending read or write is cancelled and ends up here like a
    // broken connection. Without this check the log would blame the daemon for closing, next to
    // local_daemon_hello's own warning.
    const bool lost_the_race = co_await core::was_cancelled();
    if (!lost_the_race) warn_closed(sock);
    co_return HelloOutcome::unreachable();
}

// One whole write: partial writes are repeated; a write that takes nothing is a failure.
asio::awaitable<bool> write_all(gw_net::BoxedWriter& writer, std::string_view bytes) {
    while (!bytes.empty()) {
        // as_tuple returns the error as a value instead of throwing. If 30 of the 49 request bytes
        // are taken, the next round sends the remaining 19.
        auto [ec, n] = co_await writer.async_write_some(asio::buffer(bytes), as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return false;
        bytes.remove_prefix(n);
    }
    co_return true;
}

// Writes hello (the request, then its line feed as a write of its own, then a flush) and
// reads replies until the line that answers it; unreachable when the stream ends or
// fails first.
asio::awaitable<HelloOutcome> exchange_hello(gw_net::StreamHalves& stream, fs::path sock) {
    bool written = co_await write_all(stream.write, k_hello_request);
    if (written) written = co_await write_all(stream.write, "\n");
    if (written) {
        std::error_code flushed = co_await stream.write.flush();
        written = !flushed;
    }
    if (!written) {
        auto outcome = co_await closed(sock);
        co_return outcome;
    }
    // Reads through a reference to the caller's stream, which therefore has to outlive this
    // coroutine.
    gw_protocol::BoundedLines<gw_net::BoxedReader&> lines(stream.read, k_read_buffer, k_hello_line_limit);
    for (;;) {
        auto line = co_await lines.next_line();
        // Must come before the next test, which treats the other line errors, and the end of the
        // stream, as a closed connection.
        if (!line && line.error().kind() == gw_protocol::LineError::Kind::invalid_utf8) continue;  // not JSON either
        if (!line || !*line) {
            auto outcome = co_await closed(sock);
            co_return outcome;
        }
        // Lines that are not the answer are passed over without a count. What ends the loop for a
        // daemon that sends only such lines is the hello deadline in local_daemon_hello.
        if (auto outcome = judge_hello_line(**line, sock)) co_return *outcome;
    }
}

} // namespace

std::optional<HelloOutcome> judge_hello_line(std::string_view line, const fs::path& sock) {
    auto parsed = core::json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& reply = *parsed;
    auto id = reply.find("id");
    // The type is tested first because nlohmann::json compares 1.0 as equal to 1.
    if (id == reply.end() || !id->is_number_integer() || *id != 1) return std::nullopt;
    // Looked at before the result, so a reply carrying both is judged by its error.
    if (auto error = reply.find("error"); error != reply.end()) {
        std::optional<std::int64_t> code;
        std::string message;
        if (error->is_object()) {
            auto c = error->find("code");
            // An unsigned code above the int64 maximum would change its value in the conversion,
            // so it is left out and logged as "None", like a missing one.
            if (c != error->end() && c->is_number_integer() &&
                (c->is_number_unsigned() ? c->template get<std::uint64_t>() <=
                                               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                         : true))
                code = c->template get<std::int64_t>();
            auto m = error->find("message");
            if (m != error->end() && m->is_string()) message = m->template get<std::string>();
        }
        // An empty code does not equal the constant, so an error without a usable code goes on to
        // the rejection below.
        if (code == k_method_not_found) return HelloOutcome::no_version();
        core::log::warn(k_target, "local gateway rejected hello; not attempting an upgrade",
                        {sock_field(sock),
                         code ? core::log::Field("code", *code) : core::log::Field::bare("code", "None"),
                         {"message", message}});
        // Unreachable although the daemon did answer: maybe_upgrade_local_daemon stops at this
        // kind, so a daemon that refuses hello for another reason is left running.
        return HelloOutcome::unreachable();
    }
    if (auto result = reply.find("result"); result != reply.end() && result->is_object()) {
        auto version = result->find("gateway_version");
        if (version != result->end() && version->is_string())
            return HelloOutcome::with_version(version->template get<std::string>());
    }
    // Reached when the result is missing, is not an object or has no text under gateway_version,
    // as in {"id":1,"result":{}}. The daemon answered, so it can still be upgraded.
    return HelloOutcome::no_version();
}

bool is_behind(const std::optional<std::string>& daemon, std::string_view bundled) {
    if (!daemon) return true;
    auto ours = gateway::numeric_parts(bundled);
    auto theirs = gateway::numeric_parts(*daemon);
    // A daemon version without numeric parts counts as behind. For the bundled version,
    // maybe_upgrade_local_daemon has ruled this out before calling.
    if (!theirs || !ours) return true;
    // Build numbers matter only between equal numeric parts.
    if (*theirs != *ours) return *theirs < *ours;
    auto their_build = gateway::build_number(*daemon);
    auto our_build = gateway::build_number(bundled);
    // Daemon build 5 against bundled build 7 is behind; 7 against 5, or 7 against none, is not. A
    // daemon without a build number is behind only if the bundled version has one.
    if (their_build && our_build && *their_build < *our_build) return true;
    if (their_build) return false;
    return our_build.has_value();
}

asio::awaitable<HelloOutcome> local_daemon_hello(fs::path sock, BootstrapTiming timing) {
    using namespace asio::experimental::awaitable_operators;
    // The index of the result tells which branch finished first: 0 is the connection, 1 the
    // deadline.
    auto connecting = connect_socket(sock) || sleep_for(timing.connect_deadline);
    auto connected = co_await std::move(connecting);
    // A refused connection and a missed deadline end alike, without a log line here.
    if (connected.index() != 0 || !std::get<0>(connected)) co_return HelloOutcome::unreachable();
    auto stream = std::move(*std::get<0>(connected));
    // The hello deadline starts only now, after connecting, so with the default limits the two
    // waits can take about 4 seconds together. The stream lives in this frame until both branches
    // have ended.
    auto answering = exchange_hello(stream, sock) || sleep_for(timing.hello_deadline);
    auto answered = co_await std::move(answering);
    if (answered.index() == 0) co_return std::get<0>(std::move(answered));
    core::log::warn(k_target, "local gateway did not answer hello within " + duration_text(timing.hello_deadline),
                    {sock_field(sock)});
    co_return HelloOutcome::unreachable();
}

asio::awaitable<bool> ensure_local_daemon(update_report::FailureReport report, LocalDaemonSetup setup) {
    using namespace asio::experimental::awaitable_operators;
    const fs::path sock = local_gw_data_dir() / "gw.sock";
    auto probing = accepts(sock) || sleep_for(setup.timing.accept_deadline);
    auto probed = co_await std::move(probing);
    // A probe that fails and one that runs into the deadline both count as nothing serving, and
    // the check goes on to install.
    if (probed.index() == 0 && std::get<0>(probed)) {
        core::log::debug(k_target, "local gateway already serving; skipping install", {sock_field(sock)});
        co_return false;
    }
    // Without a gw there is nothing to run, so this is only logged and the page gets no failure
    // record.
    auto gw = setup.sidecar->path();
    if (!gw) {
        core::log::warn(k_target,
                        "bundled gw sidecar not found next to the app executable; local gateway unavailable");
        co_return false;
    }
    co_return spawn_self_update(*gw, self_update_args(), UpdateTrigger::provision, report);
}

asio::awaitable<void> maybe_upgrade_local_daemon(update_report::FailureReport report, LocalDaemonSetup setup) {
    auto gw = setup.sidecar->path();
    auto bundled = co_await setup.sidecar->bundled_gw_version_async();
    if (!gw || !bundled) co_return;
    // is_behind answers true for a bundled version it cannot parse, so without this stop a daemon
    // that answers would be replaced whatever its version.
    if (!gateway::numeric_parts(*bundled)) {
        core::log::warn(k_target, "bundled gw reported an unparseable version; skipping daemon upgrade",
                        {{"bundled", *bundled}});
        co_return;
    }
    // Asked only once the bundled version is known to be comparable, so that no connection is made
    // for nothing.
    auto hello = co_await local_daemon_hello(local_gw_data_dir() / "gw.sock", setup.timing);
    if (hello.kind == HelloOutcome::Kind::unreachable) {
        core::log::debug(k_target, "local gateway not reachable; nothing to upgrade");
        co_return;
    }
    // Stays empty for a daemon that answered without a version, which is_behind takes as behind.
    std::optional<std::string> daemon;
    if (hello.kind == HelloOutcome::Kind::version) daemon = hello.version;
    const std::vector<core::log::Field> fields = {core::log::Field::bare("daemon", core::log::optional_text(daemon)),
                                                  {"bundled", *bundled}};
    if (!is_behind(daemon, *bundled)) {
        core::log::write(core::log::Level::debug, k_target, "local gateway is not behind the bundled sidecar; no upgrade",
                         fields);
        co_return;
    }
    const std::string command = command_text(self_update_args());
    core::log::write(core::log::Level::info, k_target,
                     "local gateway is behind the bundled sidecar; running `" + command + "`", fields);
    (void)spawn_self_update(*gw, self_update_args(), UpdateTrigger::upgrade, report);
}

asio::awaitable<void> startup_task(update_report::FailureReport report, LocalDaemonSetup setup) {
    bool started = co_await ensure_local_daemon(report, setup);
    // False also covers a missing gw and a start that failed, so the upgrade check runs then too;
    // only a started command rules it out, which keeps the run to one. The arguments are copied
    // for the first call and moved into this last one.
    if (!started) co_await maybe_upgrade_local_daemon(std::move(report), std::move(setup));
}

} // namespace bootstrap

// The arguments are moved into the task, which may still be running after the caller's own objects
// are gone.
void on_startup(update_report::FailureReport report, LocalDaemonSetup setup) {
    core::runtime::spawn(bootstrap::startup_task(std::move(report), std::move(setup)));
}

} // namespace platform::unix
