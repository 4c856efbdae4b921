// run: start-up in its fixed order (logging, the generated context on a thread of its
// own, the shell application with its handlers), then the window loop.
#include "kestrafin/run.hpp"

#include "context/generated_context.hpp"
#include "core/log.hpp"
#include "platform/lifecycle/lifecycle.hpp"
#include "webshell/app.hpp"
#include "webshell/test_hooks.hpp"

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
    core::log::info("kestrafin", "starting", {{"version", std::string(context::version())}});

    context::GeneratedContext ctx = generated_context();

    webshell::Builder builder;
    builder.on_window_event(main_window_exit);

    auto app = builder.build(ctx.shell_context());
    if (!app) {
        std::fprintf(stderr, "error while building the application: %s\n", app.error().message.c_str());
        std::fflush(nullptr);
        std::_Exit(fatal_exit_status);
    }
#ifdef KF_TEST_HOOKS
    webshell::test_hooks::install_script_runner(app->handle(), "main");
#endif
    app->run(platform::lifecycle::on_run_event);
}

} // namespace kestrafin
