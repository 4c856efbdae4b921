// The terminal route: the typed lines, the marker waits and the checks between them.
#include "push_gw/push_gw.hpp"

#include "common.hpp"

#include <core/base64.hpp>

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/select.hpp"
#include "core/utf8.hpp"
#include "gw_protocol/stream.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>

namespace push_gw {
namespace {

using namespace std::string_literals;

// Puts the cause of a broken stream in one fixed frame, so that read_frame's failures read alike,
// for example "the terminal on that machine closed (the shell exited)".
std::string closed(const std::string& why) { return "the terminal on that machine closed (" + why + ")"; }

// The search is by substring and minds case: "refus" finds both "refused" and "refusing", while
// "error" and "Error" need an entry each. An empty log has no trouble.
bool has_trouble(std::string_view log) {
    for (std::string_view needle : {"turns active", "refus", "error", "Error", "not a gw service", "in progress"}) {
        if (log.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

// The pieces are views into `log`, and text is copied just for the lines kept. "a\nb\nc" with a
// count of 2 gives "b\nc"; a log ending in a line feed has an empty last line that counts as one.
std::string last_lines(std::string_view log, std::size_t count) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        auto nl = log.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(log.substr(start));
            break;
        }
        lines.push_back(log.substr(start, nl - start));
        start = nl + 1;
    }
    // The comparison comes first because the subtraction is unsigned and would wrap for a log
    // shorter than `count`.
    const std::size_t from = lines.size() > count ? lines.size() - count : 0;
    std::string out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

} // namespace

std::string uname_platform(std::string_view answer) {
    answer = trim(answer);
    // The first dash splits the answer, so "Linux-arm64-extra" keeps "arm64-extra" as its
    // architecture and is not renamed below. Without a dash the whole answer is the system and the
    // result ends in a bare dash, as in "sunos-".
    const auto dash = answer.find('-');
    std::string os(answer.substr(0, dash));
    std::string arch = dash == std::string_view::npos ? std::string() : std::string(answer.substr(dash + 1));
    if (os == "Darwin") {
        os = "macos";
    } else if (os == "Linux") {
        os = "linux";
    } else {
        for (char& c : os)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (arch == "arm64") arch = "aarch64";
    return os + "-" + arch;
}

// push_through_terminal sends these by index, so their order is part of the contract. The markers
// are typed as \107W, octal for "GW", so a terminal echoing the typed line never shows the marker
// that until() looks for; only printf's output does.
std::vector<std::string> typed_lines(std::size_t base64_length) {
    return {
        "exec /bin/sh\n",
        R"L(stty -echo; PS1=; PS2=; printf '\107W1:%s-%s\n' "$(uname -s)" "$(uname -m)")L"
        "\n",
        R"L(D=$(mktemp -d) && stty raw -echo && printf '\107W2\n' && head -c )L" + std::to_string(base64_length) +
            R"L( > "$D/gw.b64"; stty sane -echo; printf '\107W3:%s\n' "$D")L"
            "\n",
        R"L(cd "$D" && { base64 -d < gw.b64 > gw.gz 2>/dev/null || base64 -D -i gw.b64 -o gw.gz; } && gunzip -f gw.gz && chmod +x gw && rm -f gw.b64; printf '\107W4:%s %s\n' "$( (shasum -a 256 gw 2>/dev/null || sha256sum gw) | cut -d' ' -f1)" "$(./gw --version 2>&1 | head -n1)")L"
        "\n",
        R"L(L="$D/update.log"; if command -v systemd-run >/dev/null 2>&1 && systemctl --user show-environment >/dev/null 2>&1; then systemd-run --user --collect --quiet ${GW_DATA_DIR:+--setenv=GW_DATA_DIR="$GW_DATA_DIR"} /bin/sh -c 'exec "$0" self-update --artifact "$0" >>"$1" 2>&1' "$D/gw" "$L"; else perl -MPOSIX -e 'fork and exit; POSIX::setsid(); fork and exit; open STDIN, "</dev/null"; open STDOUT, ">>", shift; open STDERR, ">&STDOUT"; exec @ARGV' "$L" "$D/gw" self-update --artifact "$D/gw"; fi; sleep 2; printf '\107W5:'; tr '\n' '\r' < "$L"; printf '\n')L"
        "\n",
    };
}

// Reads one frame and returns a failure text, or nothing when the caller may read on. Kind 0 is
// output and goes to m_buffer, kind 2 ends the shell, and other kinds are read and dropped so that
// the stream stays aligned on the next header.
asio::awaitable<std::optional<std::string>> Term::read_frame() {
    std::array<std::uint8_t, gw_protocol::stream::k_header_size> head{};
    if (auto ec = co_await m_stream.read.read_exact(asio::buffer(head))) co_return closed(core::io_error_text(ec));
    const auto header = gw_protocol::stream::read_header(head);
    // The length comes from the other side, so it is checked before a buffer of that size is made.
    if (header.length > k_max_terminal_frame) co_return closed("frame exceeds byte limit");
    std::vector<std::uint8_t> payload(header.length);
    if (auto ec = co_await m_stream.read.read_exact(asio::buffer(payload))) co_return closed(core::io_error_text(ec));
    if (header.kind == 0) {
        m_buffer.insert(m_buffer.end(), payload.begin(), payload.end());
    } else if (header.kind == 2) {
        co_return closed("the shell exited");
    }
    co_return std::nullopt;
}

// Works on m_buffer alone. Nothing means more bytes are needed; otherwise the result is the rest
// of the marker's line or the failure for an overlong one. m_marker_seen and m_searched carry the
// position from one call to the next.
std::optional<std::expected<std::string, std::string>> Term::take(std::string_view marker) {
    // The marker and the line feed are ASCII, which a lossy decoding keeps in place: the
    // bytes are searched as they are and only the answer is decoded.
    std::string_view text(reinterpret_cast<const char*>(m_buffer.data()), m_buffer.size());
    if (!m_marker_seen) {
        const auto at = text.find(marker);
        if (at == std::string_view::npos) {
            // Only the tail that could begin the marker can still count.
            const std::size_t keep = std::min(m_buffer.size(), marker.size() - 1);
            // For "GW1:" up to three bytes stay, so a marker split as "GW" and "1:" over two
            // frames is still found, while output before it does not pile up.
            m_buffer.erase(m_buffer.begin(), m_buffer.end() - static_cast<std::ptrdiff_t>(keep));
            return std::nullopt;
        }
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(at + marker.size()));
        m_marker_seen = true;
        m_searched = 0;
        // The erase changed the buffer's content and size, so the old view no longer fits it.
        text = std::string_view(reinterpret_cast<const char*>(m_buffer.data()), m_buffer.size());
    }
    // Bytes looked through by an earlier call are skipped, so a long answer in many frames is not
    // searched from its start each time.
    const auto nl = text.find('\n', m_searched);
    if (nl == std::string_view::npos) {
        // No line feed yet, so the whole buffer belongs to the answer. Exactly k_max_answer_bytes
        // is still allowed, as the line feed may come next.
        if (m_buffer.size() > k_max_answer_bytes)
            return std::expected<std::string, std::string>(
                std::unexpected("the machine's answer in the terminal is longer than 1 MiB"s));
        m_searched = m_buffer.size();
        return std::nullopt;
    }
    std::optional<std::expected<std::string, std::string>> taken;
    // The line feed can arrive in the same frame that takes the answer over the bound, which the
    // check above does not see.
    if (nl > k_max_answer_bytes) {
        taken.emplace(std::unexpected("the machine's answer in the terminal is longer than 1 MiB"s));
    } else {
        std::string answer = core::utf8::lossy(text.substr(0, nl));
        while (!answer.empty() && answer.back() == '\r') answer.pop_back();
        taken.emplace(std::move(answer));
    }
    // The answer was copied out before this, since `text` looks into the buffer. What follows the
    // line feed stays for the next wait.
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(nl + 1));
    return taken;
}

// Alternates between take() and read_frame() until the marker's line is complete, the stream fails
// or the time is up. The deadline is set once, so a machine that keeps printing other output does
// not extend it. The search state is a member, so one wait runs at a time.
asio::awaitable<std::expected<std::string, std::string>> Term::until(std::string marker) {
    const auto deadline = m_clock->now() + m_limit;
    m_marker_seen = false;
    m_searched = 0;
    using Step = std::optional<std::string>;  // a failure, or nothing: read on
    for (;;) {
        // The buffer is tried before the stream, because the previous wait may have left this
        // answer there already and no further frame need come.
        if (auto taken = take(marker)) {
            m_marker_seen = false;
            co_return std::move(*taken);
        }
        auto read = [](Term* self) -> asio::awaitable<std::optional<Step>> {
            Step step = co_await self->read_frame();
            // The outer optional is filled even when the step is empty, so a frame read without
            // failure counts as a result and the loop goes round again.
            co_return std::optional<Step>(std::in_place, std::move(step));
        };
        auto expire = [](std::shared_ptr<gateway::Clock> clock,
                         gateway::Clock::time_point until) -> asio::awaitable<std::optional<Step>> {
            auto sleep = clock->sleep_until(until);
            const bool came = co_await std::move(sleep);
            if (came) co_return Step("the machine stopped answering in the terminal"s);
            co_return std::nullopt;
        };
        std::vector<asio::awaitable<std::optional<Step>>> branches;
        branches.push_back(read(this));
        branches.push_back(expire(m_clock, deadline));
        auto done = co_await core::select(std::move(branches));
        if (done.empty()) co_return std::unexpected("the machine stopped answering in the terminal"s);
        if (done.front().value) co_return std::unexpected(std::move(*done.front().value));
    }
}

// `text` is taken by value, so the bytes the span points at live in this coroutine until the write
// is done.
asio::awaitable<std::expected<void, std::string>> Term::send(std::string text) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto ec = co_await terminal::write_frame(m_stream.write, 0, bytes))
        co_return std::unexpected("the terminal connection failed: " + core::io_error_text(ec));
    co_return std::expected<void, std::string>{};
}

// Each stage waits for the machine's marker before the next one is typed, and a failure ends the
// push as a transport error. `compressed` is a view, so the caller keeps its bytes alive
// meanwhile.
asio::awaitable<gateway::Answer> push_through_terminal(const Services& services, std::string host_id,
                                                       std::span<const std::uint8_t> compressed, std::string sha256,
                                                       std::string version, Progress progress) {
    auto target = co_await services.gateway->target(host_id);
    if (!target) co_return transport("this machine is not connected");
    const auto& deps = services.gateway->deps();
    terminal::UpgradeOptions route{deps.p2p, deps.clock, deps.timing};

    using Requested = std::expected<terminal::OpenedStream, std::string>;
    auto open = [](gateway::ConnectTarget t, terminal::UpgradeOptions r) -> asio::awaitable<std::optional<std::optional<Requested>>> {
        std::string method = "pty.open";
        nlohmann::json params = nlohmann::json::object();
        params["cols"] = 200;
        params["rows"] = 50;
        auto request = terminal::terminal_request(std::move(t), std::move(method), std::move(params), std::move(r));
        auto opened = co_await std::move(request);
        co_return std::optional<Requested>(std::move(opened));
    };
    auto expire = [](std::shared_ptr<gateway::Clock> clock,
                     std::chrono::milliseconds limit) -> asio::awaitable<std::optional<std::optional<Requested>>> {
        auto sleep = clock->sleep_for(limit);
        const bool came = co_await std::move(sleep);
        // A filled outer optional with nothing inside stands for the time limit, which the check
        // after the select tells apart from an opened or refused terminal.
        if (came) co_return std::optional<Requested>();
        co_return std::nullopt;
    };
    std::vector<asio::awaitable<std::optional<std::optional<Requested>>>> branches;
    branches.push_back(open(*target, route));
    branches.push_back(expire(services.clock, services.timing.terminal_open));
    auto done = co_await core::select(std::move(branches));
    if (done.empty() || !done.front().value) co_return transport("timed out opening a terminal on that machine");
    auto& opened = *done.front().value;
    if (!opened) co_return transport("could not open a terminal on that machine: " + opened.error());
    Term term(std::move(*opened), services.clock, services.timing.marker);

    const std::string text = core::base64::encode(compressed);
    const auto lines = typed_lines(text.size());
    // The first line prints no marker, so both go out together. It replaces the login shell by
    // /bin/sh, whose syntax the later lines need.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
        auto sent = co_await term.send(lines[i]);
        if (!sent) co_return transport(std::move(sent.error()));
    }
    auto uname = co_await term.until("GW1:");
    if (!uname) co_return transport(std::move(uname.error()));
    const std::string platform = uname_platform(*uname);
    if (platform != k_own_platform) {
        co_return transport("that machine is " + platform + "; this app's gw is built for " + std::string(k_own_platform) +
                            ", so it can't run there");
    }

    if (auto sent = co_await term.send(lines[2]); !sent) co_return transport(std::move(sent.error()));
    if (auto ready = co_await term.until("GW2"); !ready) co_return transport(std::move(ready.error()));
    const std::uint64_t size = compressed.size();
    progress(0, size);
    for (std::size_t at = 0; at < text.size(); at += k_piece_chars) {
        const std::size_t n = std::min(k_piece_chars, text.size() - at);
        if (auto sent = co_await term.send(text.substr(at, n)); !sent) co_return transport(std::move(sent.error()));
        // Characters are scaled back to compressed bytes: with 6 bytes in 8 characters, 4
        // characters sent count as 3 bytes. Multiplying first makes the last piece come out at
        // exactly `size`.
        progress(static_cast<std::uint64_t>(at + n) * size / text.size(), size);
    }
    auto dir = co_await term.until("GW3:");
    if (!dir) co_return transport(std::move(dir.error()));

    if (auto sent = co_await term.send(lines[3]); !sent) co_return transport(std::move(sent.error()));
    auto unpacked = co_await term.until("GW4:");
    if (!unpacked) co_return transport(std::move(unpacked.error()));
    const auto blank = unpacked->find(' ');
    const std::string digest = unpacked->substr(0, blank);
    const std::string version_line =
        blank == std::string::npos ? std::string() : std::string(trim(std::string_view(*unpacked).substr(blank + 1)));
    // The digest is judged before the version, so a file broken on its way is reported as damaged
    // whatever its version line says.
    if (digest != sha256) co_return transport("the gw that arrived on that machine is damaged (checksum mismatch) — try again");
    // The version is the last word of the line, so a program name may stand before it. A shell's
    // "Exec format error" ends in "error" and is refused with the line shown.
    std::string_view last_word = trim(version_line);
    if (auto space = last_word.find_last_of(" \t\r\n\f\v"); space != std::string_view::npos)
        last_word = last_word.substr(space + 1);
    if (last_word.empty() || last_word != version)
        co_return transport("the gw that arrived does not run there (" + version_line + ")");

    if (auto sent = co_await term.send(lines[4]); !sent) co_return transport(std::move(sent.error()));
    auto log = co_await term.until("GW5:");
    // A failed wait is not an error here: the update was already typed in and may take down the gw
    // that carries this terminal. Only a log that did arrive is examined.
    if (log) {
        std::string text_log = *log;
        std::replace(text_log.begin(), text_log.end(), '\r', '\n');
        if (has_trouble(text_log))
            co_return transport("gw self-update on that machine stopped:\n" + last_lines(text_log, k_log_lines));
        core::log::info(k_target, "gw sent through a terminal; self-update running", {{"dir", *dir}});
    }
    co_return gateway::raw_json(nlohmann::json{{"state", "started"}});
}

} // namespace push_gw
