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
//
// Later, on the shared 15-core machine pinned to three CPUs (taskset -c 8-10), load 14-22,
// 5,000 round trips a run, medians over five to seven runs: 103-142 us against an echo of
// 20 us, ratio 5.2-7.5 (runs 4.7-8.6). Pinned, the runtime still starts 15 workers (one
// per core of the machine) on three CPUs. Per request the process makes 10-11 futex calls,
// 7 context switches and 3.5 epoll_waits. Profile of the request loop alone (perf record
// -g, 10,000 round trips, fake-gw in the process): kernel 43% (waking threads 13%, the
// switch itself 8.5%, Unix-socket send and receive 15%, epoll 4.6%), libc 20% (epoll_wait
// 3.3%, futex and mutex 4.5%, malloc and free 4%), this binary 35%: Asio alone 13%, the
// gateway with its frames and JSON 12.6%, core's primitives 4.4%, fake-gw 1.1%. The wake-ups
// come from Asio's scheduler: every turn through its queue (the command into the actor's
// strand, the read's completion, the reply back to the caller's strand, the cancelled
// deadline timer's completion) hands the next handler to an idle worker while the reactor's
// turn is queued, and the thread that posted goes idle. Tried and not kept, interleaved runs:
// resuming the actor's command wait and the caller's reply wait right on the waking thread
// when their strand is free (asio::dispatch instead of a deferred resumption): 115 us
// against 116 before, and 10.4 futex calls a request against 11.5; a worker per CPU of the
// affinity mask instead of per core: 90 us against 103 (ratio 4.6 against 5.2), but a
// pinned process would then have fewer workers than the runtime's tests count on. What
// would move it: a scheduler that keeps a handler's continuation on the thread that posted
// it (a queue per worker that idle ones steal from) and a request deadline without a timer
// armed and cancelled per request (one timer per connection on the earliest deadline).
//
// Third round, same machine unpinned, load 14-16, 5,000 round trips a run, seven runs of
// each build interleaved: before 122 us (echo 19.5, ratio 6.4, runs 5.2-7.8), after 130 us
// (echo 21.3, ratio 6.5, runs 5.3-7.4): unchanged. What changed under it does not touch
// this path's wake-ups: a cancelled wait no longer throws (libgcc's unwinder was 0.01% of
// this path before), and the JSON string scan is faster (its strings are short). strace
// shows the hand-offs of one round trip: the worker that takes the answer out of epoll
// wakes an idle one to take the reactor over, reads the line, and before the next
// request's write wakes one more, which takes a lock and goes back to sleep: Asio wakes a
// worker whenever a thread takes a handler while another is queued (which two they are
// was not pinned down; the cancelled deadline timer's completion, which the select waits
// for, is one candidate). The next request is written from the same worker. Profile (perf
// record, 20,000 round trips, the echo's share included): kernel 47%, libc 20%, this
// binary 31%: Asio 12.5, the gateway and fake-gw 7.3, inlined std templates 4.2, core's
// waits 2.8, core's JSON 2.0, nlohmann 1.3.
//
// Fourth round, same machine, load 6-9 (it swung with the other builds), 5,000 round trips
// a run, old and new builds interleaved. Wake-ups per round trip, taken with perf record
// -e sched:sched_waking --call-graph dwarf (sched_wakeup misses most of them here), 2,000
// round trips: the two socket writes (ours to fake-gw, fake-gw's answer) wake the epoll
// waiter, about one each; Asio's scheduler wakes an idle worker about 1.1 times when a
// worker takes a handler while another is queued (do_run_one), and 0.2 more from
// do_run_one directly; and cancelling the request's deadline timer woke one every time
// (epoll_reactor::cancel_timer_by_key, from the select's cancel of the losing branch:
// the aborted completion goes to the scheduler's shared queue), a hand-off the request
// waited for before it returned. Tried and not kept: the steady clock's sleeps sharing
// one timer per io_context, armed on the earliest due time and re-armed only when a new
// sleep is due before it, a sleep that ends early resuming its coroutine from the
// cancelling worker's own queue. That wake went, though part of it came back as
// do_run_one's hand-offs (1.7 a round trip against 1.3): wake-ups other than the two
// socket writes 1.7 against 2.3, 5.5 futex calls against 8.3 and 3.8 context switches
// against 4.8 (perf stat, echo's share taken out). The round trip did not move beyond the
// noise: medians of nine interleaved runs 326 us against 327 (ratio 12.9 against 11.7,
// runs 9-23 and 5-19); of seven more, 292 against 313 (ratio 9.4 against 10.7); pinned
// (taskset -c 8-10), 181 against 127 (ratio 6.3 against 6.3): not worth a timer of our
// own. For scale, the same build with no deadline at all (delivery awaited alone, no
// select) was 261 us against 313 in those seven runs: what the deadline costs is the
// select around it (two spawned branches, their completions, the cancel),
// not the timer. What would move it: a deadline that is no select branch (the delivery
// awaited directly, the expiry cancelling it from outside) and, mostly, a scheduler that
// keeps a handler's continuation on the thread that posted it, so no idle worker is woken
// between one request's handlers.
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
