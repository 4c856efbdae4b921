// plugin_rpc: the cost of calling into plugin code. Round trips of "command.invoke" through
// the supervisor's generation, the channel and the host script under node to a handler
// that returns its arguments (a small argument and one of 64 KiB), against the physical
// floor of the same exchange: a bare node child copying each line of its standard input to
// its standard output, fed the same request frame over a pipe. And a cold `ensure_active`
// of that plugin (runtime installed, host script written) against starting bare node and
// reading its first line. Prints both ratios at the end.
//
// Run: build/bench/plugin_rpc/plugin_rpc. Not run in CI.
//
// Figures on the shared 15-core machine, load 14-16 throughout (other builds running),
// unpinned, seven runs of each build interleaved, medians (ranges): "before" the tree with
// a byte-at-a-time JSON string scan, default 64 KiB pipes and a thrown error for every
// cancelled wait; "after" the tree of this comment.
//   invoke/16:     before 282 us, ratio 9.7 (7.7-12.5); after 234 us, ratio 9.4 (8.0-10.5)
//   invoke/65536:  before 1322 us, ratio 2.55 (2.1-2.9); after 1014 us, ratio 2.05 (1.7-2.4)
// The echo: 21-33 us small, 400-740 us at 64 KiB (node's own 64 KiB reads of a 64 KiB
// pipe; a 256 KiB pipe does not move it).
//
// Why the small call stays far from 3x. The host script alone, driven over blocking pipes
// by a plain C++ loop, takes 59-75 us against the bare echo's 24-32 (2.3-2.6x) in the
// same runs: per request node parses the frame, routes it, makes an AbortSignal (about
// 5 us in node 20 of 42 us of script time, cpu-prof), runs the handler under
// AsyncLocalStorage (its promise hooks about 5%) and stringifies the answer. Our side adds
// four thread wakes a call where the echo has two: the caller's block_on hands the task to
// a worker and the answer back (as a call from the IPC thread does), and when the reader's
// wake-up comes out of epoll, Asio's scheduler wakes an idle worker to take the reactor
// before it runs the read's completion. Per call our process makes 4.9 context switches
// and 11 futex calls (node 1.3 switches). Profile (perf record, 3 s of invoke/16, load 14):
// node 40% of all CPU (its binary 26, kernel 8, libc 3, JIT 3); our process 59%: kernel
// 23 (waking threads: try_to_wake_up's unlock alone 9.5), libc 15 (futex waits and wakes,
// malloc and free 3), this binary 19: Asio 7.4, inlined std templates 2.8, the channel and
// line reader 2.3, core's waits 2.3, nlohmann 2.1, core's JSON 1.2. What would move it: a
// scheduler that keeps a woken handler on the waking thread and does not hand the reactor
// to another worker on each read (a queue per worker that idle ones steal from), and on
// node's side an AbortSignal made only when a handler reads it.
//
// Later, on a quiet machine (load 0.6-1.5): the host script's own profile (node
// --cpu-prof at 20 us, 12,000 small calls) put 12% of its busy time in making the call's
// AbortSignal, 19% in the synchronous write of the answer, 11% in reading and parsing the
// frame. The signal is now made only when a handler reads it; seven runs of each build
// interleaved: 356 us a small call before, 327 after (the echo 33 and 29 us, so the
// ratios 10.5 and 11.9). Quiet, this path is slower than on the busy machine above: each
// of its hand-offs wakes an idle worker, and on this virtual machine an idle CPU halts.
//
// Where a quiet machine's time goes, counted per thread (utime+stime and voluntary switches
// from /proc over 2 s of steady calls, load 0.2-1.7): a small call costs our process
// 240-290 us of CPU, 30-50 of it the calling thread's and the rest the workers', which
// switch 4.7-4.9 times a call, about 50 us of CPU for each time a worker is woken, runs
// and sleeps again; node takes about 97 us. The echo's one thread spends 10 us a call. The
// difference is how long each CPU was idle: the echo's two threads each sleep about 15 us
// and are woken in 10 us (perf sched), while a call here wakes three or four workers
// that have each slept for milliseconds (the condition variable Asio's workers wait on
// tends to wake the one that has waited longest), and on this KVM guest, with no
// cpuidle driver, an idle vCPU halts and comes back slowly and cold: 30-80 us from the
// wake to the thread running. Counted
// that way the call needs four hand-offs (caller to worker, worker to node, node to the
// reactor's thread, back to the caller; the frame's writer and the waiting request are
// resumed through deferred completions, on the thread that woke them); the rest are the
// scheduler giving the reactor to another worker after each read, and that worker, once
// awake, can take the answer's delivery from the queue before the reading thread does,
// one more cold wake on the way back. A test build
// with the io_context's concurrency hint at 1 (no worker woken for queued handlers)
// cut the switches to 1.5-2.3 a call but the call only to 289-317 us, against 342-353 in
// the same minutes. A test build whose waits resume their coroutine inline (dispatch, not
// defer), so that the reading thread runs the waiting request at once, interleaved with
// this tree (three runs each, load 0.6-1.0): 143-160 us a small call against 161-203,
// ratio 6.3-7.9 against 8.2-9.0, 3.3-3.4 switches a call against 4.0-4.6. Not kept:
// every sender of every primitive would then run its receiver inside its own call, while
// it iterates what it is waking or before it has finished its own update, and every
// wait would need its callers checked for that; and the goal is still twice as far.
// At 64 KiB our process spends 620 us of CPU a call: no allocation
// goes to mmap or back to the system (strace), copies are 11% of its samples and the
// rest is the same hand-offs, each copy now on a cold CPU.
//
// Why the 64 KiB call is at its goal only in the better runs. Node 20's JSON.stringify of
// the 64 KiB answer takes 165 us (V8 11.3, about 2.5 ns a character; a fresh string the
// same) and JSON.parse of the frame 38 us, neither of which the echo does: the host script
// alone is 1.5-1.9x the echo (516-690 us against 270-360). Our side's JSON went from about
// 180 us a call (writing and reading the 64 KiB string a byte at a time) to about 15, and
// the 256 KiB pipes let each frame pass in one write. What would move it: a faster JSON
// serialiser in node (the benchmark runs the machine's node, 20 here; the pinned 24 was
// not measured); the script cannot skip the serialisation, as it cannot know that a
// handler returned its arguments unchanged.
#include "kestrafin_plugin_host/bootstrap.hpp"
#include "kestrafin_plugin_host/process.hpp"
#include "kestrafin_plugin_host/runtime.hpp"
#include "kestrafin_plugin_host/supervisor.hpp"

#include "core/json_write.hpp"
#include "core/runtime.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace host = kestrafin_plugin_host;
namespace process = kestrafin_plugin_host::process;
using host::Json;
using host::PluginCallError;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* k_plugin = R"(
export async function activate(ctx) {
  ctx.commands.register('echo', async (args) => args);
}
)";

constexpr const char* k_echo = R"(
require('readline').createInterface({ input: process.stdin }).on('line', (line) => process.stdout.write(line + '\n'));
)";

class BenchPeer final : public host::Peer {
public:
    void attach(host::FrameSender) override {}
    void notification(const std::string&, const Json&) override {}
    std::string redact_log(std::string text) override { return text; }
    asio::awaitable<host::Answer> handle_request(std::string, Json, std::string) override { co_return Json::object(); }
    host::Calls& calls() override { return m_calls; }
    std::string plugin_id() const override { return "bench.echo"; }
    std::uint64_t protocol() const override { return 1; }
    void detach() override {}
    void turn_off() override {}

private:
    host::Calls m_calls;
};

struct BenchPackage {
    std::string plugin_id;
    std::string digest;
};

class BenchBackend {
public:
    using Package = BenchPackage;
    using Peer = BenchPeer;

    BenchBackend(fs::path data_dir, fs::path package_dir, std::shared_ptr<host::runtime::NodeRuntime> node)
        : m_data_dir(std::move(data_dir)), m_package_dir(std::move(package_dir)), m_node(std::move(node)) {}

    std::expected<BenchPackage, PluginCallError> resolve(const std::string& id) { return BenchPackage{id, "bench"}; }

    asio::awaitable<host::StartResult> start(const BenchPackage& package, std::uint64_t n, host::Limits limits) {
        auto file = process::package_file(m_package_dir, "main.mjs", "device entry");
        if (!file) co_return std::unexpected(file.error());
        auto node = m_node->ready();
        if (!node) co_return std::unexpected(node.error());
        auto script = host::bootstrap::materialize(m_data_dir);
        if (!script)
            co_return std::unexpected(PluginCallError::make(host::PluginCallErrorCode::Unavailable, true, script.error().text()));
        process::SpawnRequest request;
        request.data_dir = m_data_dir / "plugin-data" / package.plugin_id;
        request.plugin_id = package.plugin_id;
        request.label = "node";
        request.generation = n;
        auto spawned = process::spawn_plugin(process::node_command(*node, *script, file->dir, file->relative), request);
        if (!spawned) co_return std::unexpected(spawned.error());
        process::KillOnDrop guard(spawned->process);
        auto started = host::Channel::start(std::make_shared<BenchPeer>(), std::move(spawned->stdout_pipe),
                                            std::move(spawned->stdin_pipe));
        Json init = Json::object();
        init["protocol"] = 1;
        init["plugin"] = Json::object();
        init["plugin"]["id"] = package.plugin_id;
        init["plugin"]["version"] = "1.0.0";
        init["runtime"] = Json::object();
        init["runtime"]["generation"] = n;
        init["realm"] = "device";
        auto initialized = co_await started.channel->request("initialize", std::move(init), limits.start_timeout);
        if (!initialized) co_return std::unexpected(initialized.error());
        auto activated = co_await started.channel->request("activate", Json::object(), limits.start_timeout);
        if (!activated) co_return std::unexpected(activated.error());
        co_return host::Started{started.channel, std::move(started.reader), guard.take(), {}};
    }

    std::string host() const { return "bench"; }
    std::string realm() const { return "device"; }

private:
    fs::path m_data_dir;
    fs::path m_package_dir;
    std::shared_ptr<host::runtime::NodeRuntime> m_node;
};

struct World {
    fs::path root;
    std::shared_ptr<BenchBackend> backend;
    std::optional<host::Supervisor<BenchBackend>> supervisor;
};

World& world() {
    static World w = [] {
        World made;
        char templ[] = "/tmp/plugin_rpc.XXXXXX";
        if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp");
        made.root = templ;
        // An installed runtime: the version directory with the marker an install writes and
        // a bin/node that reports the pinned version and otherwise runs the machine's node.
        auto version_dir = made.root / "data/runtimes/node" / std::string(host::runtime::NODE_VERSION);
        fs::create_directories(version_dir / "bin");
        const std::string digest(64, '0');
        {
            std::ofstream wrapper(version_dir / "bin/node");
            wrapper << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v" << host::runtime::NODE_VERSION << "; exit 0; fi\n"
                    << "exec '" << KF_NODE << "' \"$@\"\n";
        }
        fs::permissions(version_dir / "bin/node", fs::perms(0755));
        std::ofstream(version_dir / std::string(host::runtime::k_marker_name))
            << R"({"installed_at_ms":0,"platform":"linux-x64","sha256":")" << digest << R"(","version":")"
            << host::runtime::NODE_VERSION << R"("})";
        fs::create_directories(made.root / "package");
        std::ofstream(made.root / "package/main.mjs") << k_plugin;
        auto node = host::runtime::NodeRuntime::create(made.root / "data/runtimes/node",
                                                       host::runtime::NodePlatform{"linux-x64", digest, 0, false});
        if (!node->installed()) throw std::runtime_error("the runtime is not in place");
        if (!host::bootstrap::materialize(made.root / "data")) throw std::runtime_error("materialize");
        made.backend = std::make_shared<BenchBackend>(made.root / "data", made.root / "package", node);
        made.supervisor.emplace(made.backend);
        return made;
    }();
    return w;
}

std::string payload(std::size_t bytes) { return std::string(bytes, 'p'); }

Json invoke_params(const std::string& data) {
    Json params = Json::object();
    params["command"] = "echo";
    params["args"] = Json::object();
    params["args"]["data"] = data;
    params["invocation"] = Json::object();
    params["invocation"]["invocationId"] = "bench";
    return params;
}

std::map<std::string, double> g_mean_us;

void record(const std::string& name, double total_us, benchmark::IterationCount n) {
    g_mean_us[name] = total_us / static_cast<double>(n);
}

void BM_PluginInvoke(benchmark::State& state) {
    auto& w = world();
    auto gen = core::runtime::block_on(w.supervisor->ensure_active("bench.echo"));
    if (!gen) {
        state.SkipWithError(gen.error().message.c_str());
        return;
    }
    const std::string data = payload(static_cast<std::size_t>(state.range(0)));
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        host::CallGuard guard(*gen);
        auto reply = core::runtime::block_on(
            (*gen)->channel->request_meta("command.invoke", invoke_params(data), std::nullopt, 10s));
        if (!reply || !*reply) {
            state.SkipWithError("the call failed");
            return;
        }
        benchmark::DoNotOptimize(reply);
        const auto t1 = Clock::now();
        total += std::chrono::duration<double, std::micro>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    record("invoke/" + std::to_string(state.range(0)), total, state.iterations());
}

// A started child with blocking pipes on both ends.
struct Child {
    pid_t pid = -1;
    int to = -1;
    int from = -1;
    std::string held;

    static Child start(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Built before the fork: the child may only make async-signal-safe calls.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        return Child{pid, in[1], out[0], {}};
    }
    void write_all(std::string_view bytes) const {
        while (!bytes.empty()) {
            ssize_t n = ::write(to, bytes.data(), bytes.size());
            if (n <= 0) throw std::runtime_error("write");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    std::string line() {
        for (;;) {
            auto nl = held.find('\n');
            if (nl != std::string::npos) {
                std::string out = held.substr(0, nl);
                held.erase(0, nl + 1);
                return out;
            }
            char buffer[65536];
            ssize_t n = ::read(from, buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("read");
            held.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void stop() {
        ::close(to);
        ::close(from);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

void BM_BareNodeEcho(benchmark::State& state) {
    auto child = Child::start({KF_NODE, "-e", k_echo});
    Json frame = Json::object();
    frame["id"] = 1;
    frame["jsonrpc"] = "2.0";
    frame["method"] = "command.invoke";
    frame["params"] = invoke_params(payload(static_cast<std::size_t>(state.range(0))));
    const std::string text = *core::json::write_compact(frame) + "\n";
    // One exchange first, so that node's own start-up is not counted.
    child.write_all(text);
    (void)child.line();
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        child.write_all(text);
        auto back = child.line();
        benchmark::DoNotOptimize(back);
        const auto t1 = Clock::now();
        total += std::chrono::duration<double, std::micro>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    child.stop();
    record("echo/" + std::to_string(state.range(0)), total, state.iterations());
}

void BM_ColdActivate(benchmark::State& state) {
    auto& w = world();
    double total = 0;
    for (auto _ : state) {
        core::runtime::block_on(w.supervisor->revoke("bench.cold"));
        w.supervisor->reset("bench.cold");
        const auto t0 = Clock::now();
        auto gen = core::runtime::block_on(w.supervisor->ensure_active("bench.cold"));
        const auto t1 = Clock::now();
        if (!gen) {
            state.SkipWithError(gen.error().message.c_str());
            return;
        }
        total += std::chrono::duration<double, std::micro>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    core::runtime::block_on(w.supervisor->revoke("bench.cold"));
    record("cold", total, state.iterations());
}

void BM_BareNodeStart(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto child = Child::start({KF_NODE, "-e", "console.log('ready'); setInterval(() => {}, 1 << 30);"});
        auto first = child.line();
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(first);
        child.stop();
        total += std::chrono::duration<double, std::micro>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    record("bare-start", total, state.iterations());
}

BENCHMARK(BM_PluginInvoke)->Arg(16)->Arg(65536)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareNodeEcho)->Arg(16)->Arg(65536)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColdActivate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BareNodeStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto ratio = [](const std::string& ours, const std::string& base) {
        if (!g_mean_us.contains(ours) || !g_mean_us.contains(base)) return;
        std::printf("%s: %.1f us; %s: %.1f us; ratio %.2f\n", ours.c_str(), g_mean_us[ours], base.c_str(), g_mean_us[base],
                    g_mean_us[ours] / g_mean_us[base]);
    };
    ratio("invoke/16", "echo/16");
    ratio("invoke/65536", "echo/65536");
    ratio("cold", "bare-start");
    auto& w = world();
    core::runtime::block_on(w.supervisor->stop_all());
    std::error_code ec;
    fs::remove_all(w.root, ec);
    return 0;
}
