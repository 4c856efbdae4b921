// gateway_request: the round trip of a native request through GatewayManager (queue,
// actor, serving loop, frame, fake-gw's answer, delivery) against a bare JSON-line echo
// over a Unix socket (write a line, read the line back), in the same run, and the ratio.
//
//   bench/gateway_request/gateway_request [round trips, default 20000]
//
// Figures on the shared 8-core build machine (other builds running), 5,000 round trips a
// run, ranges over runs; "before" is the serving loop as a select of seven fresh branches a
// turn with posted wake-ups, "after" the long-lived waits on the actor's strand with
// wake-ups continuing on the waking worker:
//   load 13-14, runs apart:      before 440-620 us (echo 18-40 us, ratio 12-28)
//   load 7-10:                   after   78-120 us (echo 31-39 us, ratio 2.5-3.2)
//   load 14-15, interleaved:     before 813-937 us, after 76-106 us (echo 11-74 us)
// The echo is bimodal here: most runs 30-40 us, some 11-13 us (both of its threads stay
// hot); against those the ratio after is 4.5-8.
// The same code on a quiet machine (load 0.3-0.6), 5,000-10,000 round trips a run:
// pinned to four CPUs (taskset -c 4-7) 128-180 us against an echo of 39-66 us (ratio
// 2.3-3.7), unpinned 160-180 us (2.7-3.2). Per request the runtime's workers make 7.3
// futex calls, nearly all inside Asio's scheduler handing work to an idle worker: a
// worker dequeuing a handler while the reactor's turn is still queued wakes another to
// take it, so the worker running a request's handlers wakes others between them (perf
// sched timehist: four or five wake-ups in 65 us of one turn). Tried and not kept: no
// deadline timer per request (137-184 us against 129-147 with it, runs in turns:
// cancelling it is not what costs); two workers instead of one per core, 102-104 us
// (ratio 2.2), but the runtime has a thread per core by design.
#include "gateway/gateway_manager.hpp"

#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

class NullSink final : public gateway::EventSink {
public:
    void emit(gateway::GwEventPayload payload) override {
        if (payload.method == "gateway.connected") connected = true;
    }
    std::shared_ptr<gateway::BrowserProvider> browser() override { return nullptr; }
    std::optional<gateway::PendingOutcome> page_request(const std::string&, const std::string&, nlohmann::json) override {
        return std::nullopt;
    }
    std::atomic<bool> connected{false};
};

// A line echo on a Unix socket: one connection, every line written back as it came.
class Echo {
public:
    explicit Echo(const fs::path& path) {
        m_listen = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 1) != 0) {
            std::perror("echo");
            std::exit(1);
        }
        m_thread = std::thread([this] {
            int c = ::accept(m_listen, nullptr, nullptr);
            std::string pending;
            char buf[65536];
            for (;;) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                pending.append(buf, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, nl + 1);
                    pending.erase(0, nl + 1);
                    if (::write(c, line.data(), line.size()) < 0) return;
                }
            }
            ::close(c);
        });
        m_path = path;
    }
    ~Echo() {
        m_thread.join();
        ::close(m_listen);
    }

private:
    int m_listen = -1;
    fs::path m_path;
    std::thread m_thread;
};

double echo_round_trips_us(const fs::path& path, int n) {
    Echo echo(path);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    std::string pending;
    char buf[65536];
    auto t0 = clock_type::now();
    for (int i = 0; i < n; ++i) {
        std::string line = R"({"id":)" + std::to_string(i + 1) + R"(,"method":"bench.echo","params":{}})" + "\n";
        if (::write(s, line.data(), line.size()) < 0) std::exit(1);
        for (;;) {
            auto nl = pending.find('\n');
            if (nl != std::string::npos) {
                pending.erase(0, nl + 1);
                break;
            }
            ssize_t got = ::read(s, buf, sizeof buf);
            if (got <= 0) std::exit(1);
            pending.append(buf, static_cast<std::size_t>(got));
        }
    }
    auto elapsed = clock_type::now() - t0;
    ::close(s);
    return std::chrono::duration<double, std::micro>(elapsed).count() / n;
}

double gateway_round_trips_us(const fs::path& dir, int n) {
    fake_gw::Script script;
    script.rules.push_back(fake_gw::Rule::answer("bench.echo", R"({"ok":true})"));
    auto gw = fake_gw::FakeGw::start(dir / "gw", script);
    if (!gw) {
        std::fprintf(stderr, "fake-gw: %s\n", gw.error().c_str());
        std::exit(1);
    }
    ::setenv("GW_DATA_DIR", (dir / "gw").c_str(), 1);
    gateway::GatewayManager manager;
    auto sink = std::make_shared<NullSink>();
    core::runtime::block_on(manager.connect("local", gateway::LocalTarget{}, sink));
    while (!sink->connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto loop = [&](int count) -> asio::awaitable<int> {
        int ok = 0;
        for (int i = 0; i < count; ++i) {
            auto reply = co_await manager.request("local", "bench.echo", nlohmann::json::object());
            ok += reply.has_value();
        }
        co_return ok;
    };
    (void)core::runtime::block_on(loop(200));  // warm up
    auto t0 = clock_type::now();
    int ok = core::runtime::block_on(loop(n));
    auto elapsed = clock_type::now() - t0;
    if (ok != n) {
        std::fprintf(stderr, "%d of %d requests failed\n", n - ok, n);
        std::exit(1);
    }
    return std::chrono::duration<double, std::micro>(elapsed).count() / n;
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    const fs::path dir = fs::temp_directory_path() / ("kf-bench-gw-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const double echo_us = echo_round_trips_us(dir / "echo.sock", n);
    const double gateway_us = gateway_round_trips_us(dir, n);
    std::printf("GatewayManager::request round trip: %.1f us; raw Unix-socket JSON-line echo: %.1f us; ratio %.2f\n",
                gateway_us, echo_us, gateway_us / echo_us);
    std::fflush(nullptr);
    fs::remove_all(dir);
    ::_exit(0);
}
