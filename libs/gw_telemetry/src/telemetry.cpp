// init, the consent flags, the install id, the hooks and the crash record of a fatal signal.
#include "gw_telemetry/telemetry.hpp"
#include "internal.hpp"

#include <gw_fs/read_file.hpp>

#include <sodium.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sstream>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace gw_telemetry {

namespace {

// The user's consent. init stores it and set_enabled changes it at run time, while event_hook
// reads it for each event.
std::atomic<bool> ENABLED{false};
// Whether the client made by the latest init reports itself enabled; consent is kept apart in
// ENABLED, and reporting_enabled needs both.
std::atomic<bool> ACTIVE{false};
std::mutex INSTALL_ID_MUTEX;
std::optional<std::string> INSTALL_ID;

// The crash record's path, fixed before the handlers are installed.
std::array<char, 4096> g_record_path{};
constexpr std::array<int, 5> k_fatal_signals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int k_record_frames = 64;

// Loops because write may take only part of the data. A signal interruption is retried; another
// error, or a write of zero bytes, gives up and leaves the record short.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Digits of `value` in `base` into `out` (no allocation); returns the length.
std::size_t format_number(char* out, std::uintptr_t value, unsigned base) {
    // Holds 20 decimal or 16 hex digits of a 64-bit value. The base must stay between 4 and 16: a
    // smaller one can need more than 32 digits, a larger one runs past the digit table.
    char reversed[32];
    std::size_t n = 0;
    // Digits come out lowest first, so 139 is gathered as 9, 3, 1 and turned round below. Testing
    // after the first pass makes zero yield "0".
    do {
        reversed[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return n;
}

// Only async-signal-safe calls: open, write, close, and backtrace, loaded beforehand.
void on_fatal_signal(int sig) {
    // Never waits for a reader of a FIFO found there, and never truncates a link's target.
    int fd = ::open(g_record_path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600);
    // When the open fails the record is skipped, but the process still ends on its signal below.
    if (fd >= 0) {
        char line[64];
        std::memcpy(line, "signal ", 7);
        // Signal 11 gives "signal 11" and a newline, 10 bytes; crash_record_event parses this
        // exact form.
        std::size_t n = 7 + format_number(line + 7, static_cast<std::uintptr_t>(sig), 10);
        line[n++] = '\n';
        write_all(fd, line, n);
        void* frames[k_record_frames];
        int count = backtrace(frames, k_record_frames);
        for (int i = 0; i < count; ++i) {
            line[0] = '0';
            line[1] = 'x';
            n = 2 + format_number(line + 2, reinterpret_cast<std::uintptr_t>(frames[i]), 16);
            line[n++] = '\n';
            write_all(fd, line, n);
        }
        ::close(fd);
    }
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    // The signal is blocked while its own handler runs, so this one stays pending and kills the
    // process by the default action once the handler returns. The parent thus sees the real signal
    // as the cause of death.
    raise(sig);
}

void install_crash_handler(const std::filesystem::path& record) {
    const std::string text = record.string();
    // The path must fit with its terminating null, so 4095 bytes is the longest. Otherwise no
    // handler is installed.
    if (text.empty() || text.size() >= g_record_path.size()) return;
    std::memcpy(g_record_path.data(), text.c_str(), text.size() + 1);
    // backtrace loads its unwinder on first use; do that now, not in the handler.
    void* warm[1];
    (void)backtrace(warm, 1);
    // A stack of its own, so that a stack overflow can still be recorded.
    static std::array<char, 64 * 1024> alternate;
    stack_t stack{};
    // The stack has static storage because the kernel goes on using it after this function
    // returns.
    stack.ss_sp = alternate.data();
    stack.ss_size = alternate.size();
    sigaltstack(&stack, nullptr);
    for (int sig : k_fatal_signals) {
        struct sigaction action{};
        action.sa_handler = on_fatal_signal;
        // SA_ONSTACK selects the stack set above. SA_RESETHAND restores the default action on
        // entry, so the handler is not entered again for the same signal.
        action.sa_flags = SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

std::string_view signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// Sends a record a crash of an earlier run left, and removes it. What is not a regular
// file of at most `k_max_crash_record_bytes` is neither waited for nor read, and stays.
void send_crash_record(Client& client, const std::filesystem::path& record) {
    auto text = gw_fs::read_regular_file(record, k_max_crash_record_bytes);
    if (!text) return;
    std::error_code ec;
    // Removed before parsing and sending, so a malformed or refused record is not met again at
    // every start.
    std::filesystem::remove(record, ec);
    if (auto event = detail::crash_record_event(*text)) (void)client.capture(std::move(*event));
}

} // namespace

std::optional<std::string> internal::install_id() {
    std::lock_guard lock(INSTALL_ID_MUTEX);
    return INSTALL_ID;
}

std::optional<nlohmann::json> detail::crash_record_event(std::string_view record) {
    std::istringstream lines{std::string(record)};
    std::string line;
    if (!std::getline(lines, line) || !line.starts_with("signal ")) return std::nullopt;
    int sig = 0;
    try {
        std::size_t used = 0;
        sig = std::stoi(line.substr(7), &used);
        // The number must fill the rest of the line: "signal 11" uses 2 of 2 characters and
        // passes, "signal 11x" uses 2 of 3 and is rejected.
        if (used != line.size() - 7) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    nlohmann::json frames = nlohmann::json::array();
    while (std::getline(lines, line)) {
        // backtrace lists the innermost frame first; inserting at the front reverses that, so the
        // outermost call leads and the innermost frame comes last. Other lines are skipped.
        if (line.starts_with("0x") && line.size() > 2) frames.insert(frames.begin(), nlohmann::json::object({{"instruction_addr", line}}));
    }
    nlohmann::json exception = {
        {"type", std::string(signal_name(sig))},
        {"value", "the program ended on signal " + std::to_string(sig)},
        {"mechanism", {{"type", "signalhandler"}, {"handled", false}, {"meta", {{"signal", {{"number", sig}}}}}}},
    };
    if (!frames.empty()) exception["stacktrace"] = {{"frames", std::move(frames)}};
    return nlohmann::json{{"level", "fatal"}, {"exception", {{"values", nlohmann::json::array({exception})}}}};
}

Guard::Guard(std::shared_ptr<Client> client) : m_client(std::move(client)) {}

Guard::~Guard() {
    if (!m_client) return;
    m_client->close(k_guard_flush_limit);
    // A later init may have bound another client, which must stay bound when this older guard
    // ends.
    if (bound_client() == m_client) bind_client(nullptr);
}

std::string new_install_id() {
    static std::once_flag ready;
    std::call_once(ready, [] {
        // sodium_init returns 1 when the library is already set up, so only a negative result is a
        // failure.
        if (sodium_init() < 0) std::abort();
    });
    std::array<unsigned char, 16> bits{};
    randombytes_buf(bits.data(), bits.size());
    // Sets the UUID version to 4 and, in byte 8, the variant bits: 0xAB becomes 0x4B here, and
    // 0xFF becomes 0xBF there.
    bits[6] = static_cast<unsigned char>((bits[6] & 0x0F) | 0x40);
    bits[8] = static_cast<unsigned char>((bits[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bits[i] >> 4];
        out += digits[bits[i] & 0x0F];
    }
    return out;
}

void set_enabled(bool enabled) { ENABLED.store(enabled); }

bool reporting_enabled() { return ACTIVE.load() && ENABLED.load(); }

std::optional<nlohmann::json> event_hook(nlohmann::json event) {
    if (!ENABLED.load()) return std::nullopt;
    return scrub_event(std::move(event));
}

std::optional<nlohmann::json> breadcrumb_hook(nlohmann::json) { return std::nullopt; }

std::optional<Guard> init(TelemetryOptions options) {
    // The endpoint is checked before any shared state changes, so a failed init leaves consent,
    // install id and bound client as they were.
    std::string_view endpoint = internal::trim(options.endpoint);
    if (endpoint.empty()) return std::nullopt;
    std::optional<std::string> parsed = parse_endpoint(endpoint);
    if (!parsed) return std::nullopt;
    {
        std::lock_guard lock(INSTALL_ID_MUTEX);
        if (!INSTALL_ID) INSTALL_ID = std::move(options.install_id);
    }
    internal::set_local_names(LocalNames::detect());
    // Stored before the crash record is sent, since event_hook drops events while consent is off.
    ENABLED.store(options.crash_reports);

    ClientOptions client_options;
    client_options.endpoint = std::move(*parsed);
    client_options.release = std::move(options.release);
    client_options.environment = std::move(options.environment);
    client_options.before_send = event_hook;
    client_options.before_breadcrumb = breadcrumb_hook;
    auto client = std::make_shared<Client>(std::move(client_options));
    bind_client(client);
    ACTIVE.store(client->enabled());
    if (!options.crash_record.empty()) {
        // The old record must be read before the handlers go in, because a crash truncates the
        // file at the same path.
        send_crash_record(*client, options.crash_record);
        install_crash_handler(options.crash_record);
    }
    return Guard(std::move(client));
}

} // namespace gw_telemetry
