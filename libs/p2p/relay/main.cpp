// `kestrafin-relay`: a relay server that a user can run for their own devices. Parses
// the command line, loads the allow-list (again on SIGHUP) and runs the relay server
// until SIGTERM or SIGINT.
#include "p2p/relay_server.hpp"

#include <core/log.hpp>

#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <functional>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef KF_RELAY_VERSION
// Fallback for a build that does not define the version itself; `--version` prints it.
#define KF_RELAY_VERSION "0.0.0"
#endif

namespace {

namespace rs = p2p::relay_server;

// Printed through `data()` with `fputs`, which needs the terminating null of a string literal; a
// view into other text would not do here.
constexpr std::string_view k_usage =
    "usage: kestrafin-relay --listen HOST:PORT (--allow FILE | --allow-all)\n"
    "                       [--tls-cert FILE --tls-key FILE] [--name HOST:PORT]\n"
    "                       [--max-clients N] [--auth-timeout-ms N]\n"
    "       kestrafin-relay --version\n"
    "       kestrafin-relay --help\n"
    "--name is the HOST:PORT clients dial, which they sign; required unless the relay\n"
    "listens on loopback alone.\n";

// The command line as given, before any file is read or name resolved. An empty optional means the
// flag was absent, which lets `main` keep the server's own defaults; for `listen` the empty string
// plays that part.
struct Args {
    std::string listen;
    std::optional<std::string> allow_file;
    bool allow_all = false;
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;
    std::optional<std::string> name;
    std::optional<std::size_t> max_clients;
    std::optional<std::size_t> auth_timeout_ms;
    bool version = false;
    bool help = false;
};

// Takes the text only if all of it is one decimal number. `from_chars` skips no spaces and accepts
// no sign here, stops at the first other character and reports overflow, so "80x", "-1", "" and a
// value too large for `size_t` all give nullopt.
std::optional<std::size_t> number(std::string_view text) {
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reads the flags left to right, then checks the combinations that `main` relies on. A flag given
// twice keeps its last value. The error is a text that `main` prints above the usage.
std::expected<Args, std::string> parse_args(int argc, char** argv) {
    Args args;
    std::vector<std::string_view> a(argv + 1, argv + argc);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Moves `i` onto the value, so the loop's own `++i` then steps past it to the next flag.
        auto value = [&](std::string_view flag) -> std::expected<std::string, std::string> {
            if (i + 1 >= a.size()) return std::unexpected(fmt::format("{} needs a value", flag));
            return std::string(a[++i]);
        };
        // A copy taken before `value` moves `i`; the comparisons after that call still see the
        // flag and not its value.
        auto flag = a[i];
        if (flag == "--version") {
            args.version = true;
        } else if (flag == "--help" || flag == "-h") {
            args.help = true;
        } else if (flag == "--allow-all") {
            args.allow_all = true;
        } else if (flag == "--listen" || flag == "--allow" || flag == "--tls-cert" || flag == "--tls-key" ||
                   flag == "--name" || flag == "--max-clients" || flag == "--auth-timeout-ms") {
            auto v = value(flag);
            if (!v) return std::unexpected(v.error());
            if (flag == "--listen") args.listen = *v;
            if (flag == "--allow") args.allow_file = *v;
            if (flag == "--tls-cert") args.tls_cert = *v;
            if (flag == "--tls-key") args.tls_key = *v;
            if (flag == "--name") args.name = *v;
            if (flag == "--max-clients" || flag == "--auth-timeout-ms") {
                auto n = number(*v);
                // Zero is refused along with bad text, so a limit or timeout that reaches `main`
                // is at least 1.
                if (!n || *n == 0) return std::unexpected(fmt::format("{} needs a positive number, not `{}`", flag, *v));
                (flag == "--max-clients" ? args.max_clients : args.auth_timeout_ms) = *n;
            }
        } else {
            return std::unexpected(fmt::format("unknown argument `{}`", flag));
        }
    }
    // Returns before the required flags are checked, so `--help` works alone. An unknown argument
    // anywhere on the line has already failed by now.
    if (args.version || args.help) return args;
    if (args.listen.empty()) return std::unexpected(std::string("--listen HOST:PORT is required"));
    // The two sides are equal when both flags are given or neither is, and both cases are errors.
    if (args.allow_all == args.allow_file.has_value()) {
        return std::unexpected(std::string("give exactly one of --allow FILE and --allow-all"));
    }
    // `main` looks only at `tls_cert` before it dereferences both, so one without the other must
    // not get past here.
    if (args.tls_cert.has_value() != args.tls_key.has_value()) {
        return std::unexpected(std::string("--tls-cert and --tls-key go together"));
    }
    return args;
}

// Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:8080" gives host
// "[::1]" and port 8080. Port 0 is let through and leaves the choice to the system.
std::expected<asio::ip::tcp::endpoint, std::string> listen_endpoint(asio::io_context& io, std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(fmt::format("--listen `{}` is not HOST:PORT", text));
    std::string host(text.substr(0, colon));
    auto port = number(text.substr(colon + 1));
    if (!port || *port > 65535) return std::unexpected(fmt::format("--listen `{}` has no valid port", text));
    // The brackets only set the host apart from the port; the resolver wants the bare address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    auto results = resolver.resolve(host, std::to_string(*port), asio::ip::resolver_base::passive, ec);
    if (ec || results.empty()) {
        return std::unexpected(fmt::format("--listen `{}`: {}", text, ec ? ec.message() : "no address"));
    }
    // Only the first result is used, so a host name with several addresses is listened on at one
    // of them.
    return results.begin()->endpoint();
}

// Hands `code` back so that callers can write `return fail(...)`. The length is passed to `%.*s`
// because a string_view need not end in a null.
int fail(std::string_view message, int code) {
    std::fprintf(stderr, "kestrafin-relay: %.*s\n", static_cast<int>(message.size()), message.data());
    return code;
}

} // namespace

// Exits with 2 for a command line it can't use, 1 when a file or the server start fails, and 0
// after help, version or a stop by signal.
int main(int argc, char** argv) {
    auto args = parse_args(argc, argv);
    if (!args) {
        fail(args.error(), 2);
        std::fputs(k_usage.data(), stderr);
        return 2;
    }
    if (args->help) {
        std::fputs(k_usage.data(), stdout);
        return 0;
    }
    if (args->version) {
        std::printf("kestrafin-relay %s\n", KF_RELAY_VERSION);
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);

    auto log_options = core::log::options_from_env();
    // Overrides the environment's choice: colour codes would only clutter a file or pipe.
    if (!::isatty(STDOUT_FILENO)) log_options.colour = false;
    (void)core::log::install(log_options);

    // One thread, this one, runs the context, so the signal handler never runs at the same time as
    // another handler on it.
    asio::io_context io(1);
    rs::Options options;
    auto listen = listen_endpoint(io, args->listen);
    if (!listen) return fail(listen.error(), 2);
    options.listen = *listen;
    // Clients sign the name they dial; the relay checks it against its own, never against
    // what a request says, or a login could be passed on to another relay.
    if (!args->name && !listen->address().is_loopback()) {
        fail(fmt::format("--name HOST:PORT is required: the relay listens on {}, not on loopback alone",
                         rs::address_text(*listen)),
             2);
        std::fputs(k_usage.data(), stderr);
        return 2;
    }
    options.name = args->name;
    if (args->max_clients) options.limits.max_clients = *args->max_clients;
    if (args->auth_timeout_ms) options.timing.auth_timeout = std::chrono::milliseconds(*args->auth_timeout_ms);
    // A list that can't be read ends the program here, while a failed reload later keeps the old
    // list.
    if (args->allow_file) {
        auto allow = rs::read_allow_file(*args->allow_file);
        if (!allow) return fail(allow.error(), 1);
        options.allow = std::move(*allow);
    }
    if (args->tls_cert) {
        auto tls = rs::tls_context(*args->tls_cert, *args->tls_key);
        if (!tls) return fail(tls.error(), 1);
        options.tls = std::move(*tls);
    }

    // Signals are caught before anyone can learn the address to stop us.
    asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
    // `options` is moved away here; the reload below takes its path from `args`.
    auto server = rs::Server::start(io, std::move(options));
    if (!server) return fail(server.error(), 1);
    // Shows the port really bound, which matters when port 0 was asked for. The flush is needed
    // because stdout to a pipe is buffered, and a process waiting for this line would not see it.
    std::printf("listening %s\n", rs::address_text((*server)->local_endpoint()).c_str());
    std::fflush(stdout);
    core::log::info("relay", "relay started",
                    {{"listen", rs::address_text((*server)->local_endpoint())},
                     {"tls", args->tls_cert.has_value()},
                     {"allow", args->allow_file.value_or("all")}});

    // Named, and held by reference inside itself, so that it can wait again: each `async_wait`
    // delivers one signal. It must outlive `io.run()`.
    std::function<void(std::error_code, int)> on_signal = [&](std::error_code ec, int signal) {
        if (ec) return;
        if (signal == SIGHUP) {
            // With `--allow-all` there is nothing to reload, but SIGHUP is still caught and does
            // not end the process.
            if (args->allow_file) {
                auto allow = rs::read_allow_file(*args->allow_file);
                if (allow) {
                    core::log::info("relay", "allow-list reloaded", {{"ids", allow->size()}});
                    (*server)->set_allow(std::move(*allow));
                } else {
                    core::log::warn("relay", "allow-list not reloaded; keeping the previous one", {{"err", allow.error()}});
                }
            }
            signals.async_wait(on_signal);
            return;
        }
        // This branch does not wait again, so the signal set no longer keeps `io.run()` from
        // returning.
        core::log::info("relay", "relay stopping", {{"signal", signal}});
        (*server)->stop();
        std::error_code ignored;
        signals.cancel(ignored);
    };
    signals.async_wait(on_signal);
    io.run();
    return 0;
}
