// ipc_roundtrip: the round trip of a synchronous command from the page (IPC bridge,
// access check of the real command authority, command_dispatch, reply) against a bare
// echo through the same webview transport (the ipc: scheme and the same reply path,
// without access check and dispatcher), in the same run, and their ratio; and the page's
// `gw_request` to an in-process fake-gw through GatewayManager beside the same echo.
//
// Needs an X display (xvfb-run -a bench/ipc_roundtrip/ipc_roundtrip). Not run in CI.
#include "context/generated_context.hpp"
#include "dispatch/app_update_blocker.hpp"
#include "fake_gw/fake_gw.hpp"
#include "gateway/commands.hpp"
#include "core/runtime.hpp"
#include "kestrafin/bridge.hpp"
#include "webshell/app.hpp"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <unistd.h>

namespace kf_generated {
const webshell::AssetTables& web_assets();
}

namespace {

// One iteration is a batch of 50 calls timed by the page's own clock, which spreads that clock's
// coarse resolution over the whole batch.
constexpr int calls_per_iteration = 50;
constexpr std::string_view echo_key = "bench_echo";

// Empty until main has built the app. eval and the wait loop in main dereference it unchecked, so
// it must be set before either runs.
std::optional<webshell::AppHandle> g_app;
// Mean microseconds per call by slot: 0 the synchronous command, 1 the bare echo, 2 gw_request. A
// slot still at 0 has no result, and main then leaves out the ratios that need it.
double g_mean_us[3] = {0, 0, 0};

// Lets the benchmark's echo key through; everything else meets the real authority.
class BenchCheck final : public webshell::AccessCheck {
public:
    explicit BenchCheck(std::shared_ptr<const webshell::AccessCheck> real) : m_real(std::move(real)) {}
    std::expected<std::any, std::string> check(std::string_view key, const webshell::InvokeCaller& caller) const override {
        // An empty value counts as success, not as a refusal; the handler in main answers this key
        // without looking at it.
        if (key == echo_key) return std::any();
        return m_real->check(key, caller);
    }

private:
    std::shared_ptr<const webshell::AccessCheck> m_real;
};

// Runs `body` in the main webview, pumping the main loop until it answers.
std::optional<std::string> eval(const std::string& body) {
    auto webview = g_app->webview("main");
    if (!webview) return std::nullopt;
    std::optional<std::expected<std::string, std::string>> result;
    // The callback writes into a local of this frame, so the function must not return before it
    // has run; the loop below ensures that by blocking on the main context until the result is
    // there.
    webview->eval_with_result(body, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
    while (!result) g_main_context_iteration(nullptr, TRUE);
    if (!*result) return std::nullopt;
    return **result;
}

// `body_js` is JavaScript source, not the JSON itself, so a string body brings its own quotes. The
// calls run strictly one after another, each reply read to its end before the next starts. The
// script uses await and return at its top level, so it has to run as the body of an async
// function.
std::string loop_script(std::string_view key, std::string_view body_js) {
    return "const body = " + std::string(body_js) + "; const t0 = performance.now();"
           "for (let i = 0; i < " + std::to_string(calls_per_iteration) + "; i++) {"
           "  const r = await fetch('ipc://localhost/" + std::string(key) + "', {method: 'POST', body,"
           "    headers: {'Content-Type': 'application/json'}});"
           "  if (!r.ok) throw new Error(await r.text());"
           "  await r.text();"
           "}"
           "return performance.now() - t0;";
}

void run_loop(benchmark::State& state, std::string_view key, int slot, std::string_view body_js = "'{}'") {
    const std::string script = loop_script(key, body_js);
    double total_ms = 0;
    for (auto _ : state) {
        auto ms = eval(script);
        if (!ms) {
            state.SkipWithError("the page's calls failed");
            return;
        }
        // The page's return value comes back as text: the milliseconds the whole batch took.
        double elapsed = std::stod(*ms);
        total_ms += elapsed;
        // The library takes seconds: a batch of 25 ms is passed on as 0.025.
        state.SetIterationTime(elapsed / 1000.0);
    }
    // For example, 10 iterations taking 100 ms together give 100 * 1000 / (10 * 50) = 200 us per
    // call.
    const double per_call_us = total_ms * 1000.0 / (double(state.iterations()) * calls_per_iteration);
    state.counters["per_call_us"] = per_call_us;
    state.SetItemsProcessed(state.iterations() * calls_per_iteration);
    // The library may call a benchmark several times while it settles on an iteration count; the
    // last run's mean stands.
    g_mean_us[slot] = per_call_us;
}

void BM_SyncCommandRoundTrip(benchmark::State& state) { run_loop(state, "app_update_blocker", 0); }
void BM_BareEchoRoundTrip(benchmark::State& state) { run_loop(state, echo_key, 1); }
void BM_GwRequestRoundTrip(benchmark::State& state) {
    // The host id has to match the name main connects under, and the method the rule main gives
    // fake-gw.
    run_loop(state, "gw_request", 2, R"('{"hostId":"local","method":"bench.echo","params":{}}')");
}

// With manual time the reported figure is the page's own measurement, without the cost of eval and
// of pumping the main loop. It covers a batch; `per_call_us` is the figure for one call.
BENCHMARK(BM_SyncCommandRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEchoRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GwRequestRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Events are dropped, and there is neither a browser nor a page to answer the gateway's requests.
class NoSink final : public gateway::EventSink {
public:
    void emit(gateway::GwEventPayload) override {}
    std::shared_ptr<gateway::BrowserProvider> browser() override { return nullptr; }
    std::optional<gateway::PendingOutcome> page_request(const std::string&, const std::string&, nlohmann::json) override {
        return std::nullopt;
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto ctx = context::run::inner(kf_generated::web_assets());
    if (!ctx) {
        std::fprintf(stderr, "context: %s\n", ctx.error().message.c_str());
        return 1;
    }

    kestrafin::CommandRegistry registry;
    if (auto ok = kestrafin::register_dispatch_commands(registry); !ok) {
        std::fprintf(stderr, "%s\n", ok.error().c_str());
        return 1;
    }
    if (auto ok = gateway::register_commands(registry); !ok) {
        std::fprintf(stderr, "%s\n", ok.error().c_str());
        return 1;
    }

    // The daemon the page's gw_request reaches: fake-gw on a socket in a temporary
    // directory, connected as this computer's daemon before the page runs.
    const auto gw_dir = std::filesystem::temp_directory_path() / ("kf-bench-ipc-gw-" + std::to_string(::getpid()));
    std::filesystem::create_directories(gw_dir);
    fake_gw::Script script;
    script.rules.push_back(fake_gw::Rule::answer("bench.echo", R"({"ok":true})"));
    auto gw = fake_gw::FakeGw::start(gw_dir / "gw", script);
    if (!gw) {
        std::fprintf(stderr, "fake-gw: %s\n", gw.error().c_str());
        return 1;
    }
    ::setenv("GW_DATA_DIR", (gw_dir / "gw").c_str(), 1);
    auto gateway_manager = std::make_shared<gateway::GatewayManager>();
    core::runtime::block_on(gateway_manager->connect("local", gateway::LocalTarget{}, std::make_shared<NoSink>()));
    // A pointer to a pointer, because the dispatcher needs the app's handle while the handler must
    // be given to the builder before the app exists. The handler shares the outer pointer and sees
    // the inner one once it is filled in after build.
    auto dispatcher = std::make_shared<std::shared_ptr<const kestrafin::Dispatcher>>();

    webshell::Builder builder;
    builder.access_check(std::make_shared<BenchCheck>(kestrafin::authority_access_check(ctx->command_authority)));
    builder.invoke_handler([dispatcher](const webshell::AppHandle& app, webshell::Invoke&& invoke) {
        if (invoke.key == echo_key) {
            // An invoke without a JSON body is answered with the JSON text null.
            const auto* json = invoke.json();
            invoke.responder.resolve_json(json ? json->dump() : "null");
            return true;
        }
        // While the dispatcher is still empty this yields false and leaves the invoke unmoved.
        return *dispatcher && kestrafin::dispatch_handler(*dispatcher)(app, std::move(invoke));
    });
    (void)builder.states().manage(gateway_manager);
    auto app = builder.build(ctx->shell_context());
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().message.c_str());
        return 1;
    }
    *dispatcher = std::make_shared<const kestrafin::Dispatcher>(kestrafin::app_services(app->handle()), std::move(registry));
    app->start([](webshell::AppHandle&, const webshell::RunEvent&) {});
    g_app = app->handle();

    // Wait for the page.
    for (;;) {
        // The generation is checked as well as the loading flag, so a webview that has not begun
        // its first page does not pass for a finished one.
        auto webview = g_app->webview("main");
        if (webview && webview->page_generation() > 0 && !webview->is_loading()) break;
        g_main_context_iteration(nullptr, TRUE);
    }

    benchmark::RunSpecifiedBenchmarks();
    // Both means must be positive, which also keeps the division defined when a filter leaves a
    // benchmark out. Means of 300 and 200 us print a ratio of 1.50.
    if (g_mean_us[0] > 0 && g_mean_us[1] > 0)
        std::printf("round trip of a synchronous command: %.1f us; bare echo: %.1f us; ratio %.2f\n", g_mean_us[0],
                    g_mean_us[1], g_mean_us[0] / g_mean_us[1]);
    if (g_mean_us[2] > 0 && g_mean_us[1] > 0)
        std::printf("round trip of gw_request to fake-gw: %.1f us; bare echo: %.1f us; ratio %.2f\n", g_mean_us[2],
                    g_mean_us[1], g_mean_us[2] / g_mean_us[1]);
    // _exit skips the flushing of stdio buffers and the destructors, so the output is flushed by
    // hand.
    std::fflush(nullptr);
    benchmark::Shutdown();
    ::_exit(0);
}
