// The performance probe's directory, its command and its shell plugin.
#include "perf_probe/perf_probe.hpp"

#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

#include <asio/steady_timer.hpp>
#include <glib.h>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace perf_probe {

namespace fs = std::filesystem;

namespace dir {

// A variable that is unset and one that is empty both mean off. The error_code overload doesn't
// throw, so a path that can't be examined also counts as not being a directory.
std::optional<fs::path> resolve(const char* value) {
    if (!value || !*value) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(value, ec)) return std::nullopt;  // follows symbolic links
    return fs::path(value);
}

// The static is initialised on the first call, so later changes to the environment have no effect.
// The returned reference stays valid for callers until the process exits.
const std::optional<fs::path>& DIR() {
    static const std::optional<fs::path> dir = resolve(std::getenv("KESTRAFIN_PERF_PROBE"));
    return dir;
}

} // namespace dir

namespace {

class SystemClock final : public Clock {
public:
    // Seconds and the remainder are converted separately and then joined: 1700000000 s and
    // 123500000 ns give 1700000000.1235 * 1000, about 1700000000123.5.
    double unix_ms() const override {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        if (since.count() < 0) return 0.0;
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
        return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
    }
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

// Joins the system's message and its number, for example "Is a directory (os error 21)".
std::string io_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Appends one JSON line per call and returns null on success. Missing data is written as "null",
// and values that aren't objects are written as they came.
std::expected<nlohmann::json, std::string> mark(const fs::path& dir, std::optional<nlohmann::json> data,
                                                const Clock& clock) {
    nlohmann::json value = data ? std::move(*data) : nlohmann::json();
    // The stamp replaces any "rx" the page sent. The check is needed because indexing by key would
    // turn null into an object and would throw on a number or an array.
    if (value.is_object()) value["rx"] = clock.unix_ms();
    // nlohmann objects keep their keys in ascending order.
    std::string line = value.dump() + "\n";
    const std::string path = (dir / "marks.jsonl").string();
    // O_APPEND puts each write at the current end of the file, so earlier marks are kept. The file
    // is created on the first mark, with mode 0666 reduced by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(io_error(errno));
    ssize_t n = ::write(fd, line.data(), line.size());
    // Saved before the close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (n < 0) return std::unexpected(io_error(err));
    // A short write is reported as an error and not continued; the part already written stays in
    // the file.
    if (static_cast<std::size_t>(n) != line.size()) return std::unexpected(std::string("failed to write whole buffer"));
    return nlohmann::json();
}

// Accepts only a non-negative integer under "seq": 3 passes, while -1, 1.5, "3" and a missing key
// give nothing.
std::optional<std::uint64_t> seq_of(const std::optional<nlohmann::json>& data) {
    if (!data || !data->is_object()) return std::nullopt;
    auto it = data->find("seq");
    if (it == data->end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Parsed JSON holds non-negative integers as unsigned, but a value built in C++ from an int is
    // held as signed, so both kinds have to be accepted.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Gives nothing when the file can't be opened or read, which the caller takes as "not there yet"
// and tries again. An empty file does count as read and gives an empty string.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = s.str();
    // Text that is not UTF-8 does not count as read.
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
    return text;
}

} // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

// The directory, op and data are taken by value and so live in the coroutine across its
// suspensions. The clock is only referenced and must outlive the call; the default one is a
// static.
asio::awaitable<std::expected<nlohmann::json, std::string>> perf_probe(std::optional<fs::path> dir, std::string op,
                                                                       std::optional<nlohmann::json> data, Timing timing,
                                                                       const Clock& clock) {
    if (!dir) co_return std::unexpected(std::string("the perf probe is off"));
    if (op == "mark") co_return mark(*dir, std::move(data), clock);
    if (op != "next") co_return std::unexpected("unknown perf probe op " + op);

    auto seq = seq_of(data);
    if (!seq) co_return std::unexpected(std::string("next needs a seq"));
    // The name is built from the parsed integer, not from text the page supplied: a seq of 3 gives
    // "cmd-3.json".
    const fs::path file = *dir / ("cmd-" + std::to_string(*seq) + ".json");
    // Measured on the steady clock, so a change of the system time neither shortens nor stretches
    // the wait.
    const auto deadline = clock.now() + timing.next_wait;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        // The deadline is tested before the file, so with a wait of zero the reply is null even if
        // the file exists. Null is a success and tells the caller that no instruction came in
        // time.
        if (clock.now() >= deadline) co_return nlohmann::json();
        if (auto text = read_text(file)) {
            auto parsed = core::json::parse(*text);
            // A file that is present but not valid JSON ends the call at once instead of being
            // polled again, so a writer must put the file in place whole, for example by a rename.
            if (!parsed) co_return std::unexpected(file.string() + ": " + parsed.error().text());
            co_return std::move(*parsed);
        }
        timer.expires_after(timing.poll);
        // Suspends the coroutine between looks, which leaves the executor's thread free for other
        // work.
        co_await timer.async_wait(asio::use_awaitable);
    }
}

std::expected<webshell::Plugin, webshell::ShellError> plugin() {
    webshell::PluginBuilder b("perf-probe");
    if (dir::DIR()) {
        // Only the program's own pages, those of the asset scheme; a preview of a page
        // served by a machine, on localhost or elsewhere, is left alone.
        b.js_init_script(R"js((function () {
  try {
    if (window.location.protocol === "kf:") window.__GW_PERF_PROBE__ = true;
  } catch (e) {}
})();)js");
        b.on_webview_created([](webshell::Webview& webview) {
            // Other webviews are ignored, so the line is logged for the main one only. It records
            // whether the variable is set, not its value; even an empty value counts.
            if (webview.label() != "main") return;
            const char* unthrottled = std::getenv("KESTRAFIN_PERF_PROBE_UNTHROTTLED");
            core::log::debug("perf_probe", "main webview ready", {{"unthrottled", unthrottled != nullptr}});
        });
    }
    return b.build();
}

// The handler turns each failure into a rejection: a bad "op", bad "data", or the probe's own
// error text. The off state is not checked here, so the command is registered either way and
// perf_probe itself refuses.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    return registry.add_async(kestrafin::CommandId::perf_probe,
                              [](kestrafin::CommandCall& call) -> asio::awaitable<kestrafin::CommandOutcome> {
                                  auto op = call.arg<std::string>("op");
                                  if (!op) co_return std::unexpected(op.error());
                                  auto data = call.optional_arg<nlohmann::json>("data");
                                  if (!data) co_return std::unexpected(data.error());
                                  auto result = co_await perf_probe(dir::DIR(), std::move(*op), std::move(*data));
                                  if (!result) co_return std::unexpected(kestrafin::reject_text(result.error()));
                                  co_return kestrafin::reply_json(*result);
                              });
}

} // namespace perf_probe
