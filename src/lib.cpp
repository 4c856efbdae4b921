// run: start-up in its fixed order (logging, the generated context on a thread of its
// own, the shell application with its handlers), then the window loop.
#include "kestrafin/run.hpp"

#include "context/generated_context.hpp"
#include "core/log.hpp"
#include "commands/register_all_commands.hpp"
#include "kestrafin/bridge.hpp"
#include "perf_probe/perf_probe.hpp"
#include "platform/lifecycle/lifecycle.hpp"
#include "plugin_assets/protocol.hpp"
#include "preview/app_shell.hpp"
#include "startup/managed_states.hpp"
#include "startup/plugins.hpp"
#include "startup/setup.hpp"
#include "telemetry/telemetry.hpp"
#include "webshell_plugins/process.hpp"
#include "webshell/app.hpp"
#include "webshell/plugin.hpp"
#include "webshell/test_hooks.hpp"
#include "web_update/web_updates.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include <pthread.h>
#include <unistd.h>

namespace kf_generated {
const webshell::AssetTables& web_assets();
} // namespace kf_generated

namespace kestrafin {

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;
constexpr int fatal_exit_status = 101;

[[noreturn]] void fatal_text(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(fatal_exit_status);
}

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(nullptr);
    std::_Exit(fatal_exit_status);
}

void install_logger() {
    auto installed = core::log::install(core::log::options_from_env());
    if (!installed) {
        std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().c_str());
        std::fflush(nullptr);
        std::_Exit(fatal_exit_status);
    }
}

struct ContextJob {
    std::optional<context::GeneratedContext> result;
    bool panicked = false;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    pthread_setname_np(pthread_self(), "gen-context");
    try {
        auto built = context::run::inner(kf_generated::web_assets());
        if (built) {
            job->result = std::move(*built);
        } else {
            std::fprintf(stderr, "thread 'gen-context' panicked: %s\n", built.error().message.c_str());
            job->panicked = true;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thread 'gen-context' panicked: %s\n", e.what());
        job->panicked = true;
    } catch (...) {
        std::fprintf(stderr, "thread 'gen-context' panicked\n");
        job->panicked = true;
    }
    return nullptr;
}

// Builds the generated context on a thread with an 8 MiB stack, whatever the main
// thread's stack is, and waits for it.
context::GeneratedContext generated_context() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, context_thread_stack);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
        std::fflush(nullptr);
        std::_Exit(fatal_exit_status);
    }
    pthread_join(thread, nullptr);
    if (job.panicked || !job.result) fatal("the generated context panicked during creation");
    return std::move(*job.result);
}

} // namespace

void main_window_exit(webshell::Window& window, const webshell::WindowEvent& event) {
    if (window.label() == "main" && event.kind == webshell::WindowEventKind::destroyed) window.app().exit(0);
}

void run() {
    install_logger();
    // Crash reporting, when this build has an endpoint; the guard lives for the whole run.
    std::optional<gw_telemetry::Guard> telemetry_guard = telemetry::init();
    core::log::info("kestrafin", "starting", {{"version", std::string(context::version())}});

    context::GeneratedContext ctx = generated_context();

    webshell::Builder builder;
    // Shell plugins, in their order (a second launch hands over and ends in here), then
    // the setup step.
    {
        auto links = startup::link_service(ctx.config.plugins, webshell::plugins::process::current_arguments());
        if (!links) fatal_text(links.error().message);
        startup::PluginInputs inputs;
        inputs.identifier = ctx.config.identifier;
        inputs.product_name = ctx.config.product_name;
        inputs.argv = webshell::plugins::process::current_arguments();
        inputs.links = *links;
        inputs.authority = ctx.command_authority;
        if (auto added = startup::add_shell_plugins(builder, inputs); !added) fatal_text(added.error().message);
    }
    builder.setup([](webshell::AppHandle& app) {
        // The preview pages reach the shell through their managed state.
        preview::install_shell(app);
        return startup::run_setup(app, std::make_shared<const AppServices>(app_services(app)));
    });
    // The twelve managed states, before the application is built: the plugins' set-up
    // hooks, the setup step and every command find them.
    // Updates are off; the test program's environment may turn them on.
    std::shared_ptr<web_update::WebUpdates> web_updates;
    if (auto bundle = ctx.assets.get("/web-bundle.json"))
        web_updates = web_update::from_test_environment(std::string_view(reinterpret_cast<const char*>(bundle->data()), bundle->size()));
    if (auto managed = startup::register_managed_states(builder.states(), std::move(web_updates)); !managed)
        fatal_text(managed.error());
    builder.register_asynchronous_uri_scheme_protocol("kf-plugin", plugin_assets::protocol);

    // The IPC command handler. The dispatcher's services reach the application, so it is
    // completed once the application is built, before the loop delivers the first call.
    CommandRegistry registry;
    if (auto registered = register_all_commands(registry); !registered) fatal_text(registered.error());
    if (auto registered = perf_probe::register_commands(registry); !registered) fatal_text(registered.error());
    auto dispatcher = std::make_shared<std::shared_ptr<const Dispatcher>>();
    builder.on_window_event(main_window_exit);
    builder.access_check(authority_access_check(ctx.command_authority));
    builder.invoke_handler([dispatcher](const webshell::AppHandle& app, webshell::Invoke&& invoke) {
        return *dispatcher && dispatch_handler(*dispatcher)(app, std::move(invoke));
    });

    auto app = builder.build(ctx.shell_context());
    if (!app) {
        std::fprintf(stderr, "error while building the application: %s\n", app.error().message.c_str());
        std::fflush(nullptr);
        std::_Exit(fatal_exit_status);
    }
    *dispatcher = std::make_shared<const Dispatcher>(app_services(app->handle()), std::move(registry));
    // The test program's script runner; nothing in the program a user runs.
    webshell::test_hooks::install_script_runner(app->handle(), "main");
    app->run(platform::lifecycle::on_run_event);
}

} // namespace kestrafin
