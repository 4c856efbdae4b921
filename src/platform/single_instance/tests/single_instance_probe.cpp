// A stand-in for the program's start-up in the second-launch tests: the real single-instance
// guard, deep-link service and deep-link reception, with a main-thread queue in place of
// the window loop. It prints one line per thing the test checks ("primary", "alone",
// "window <request> main", "event deep-link null", "take <receptions>") and runs until its
// standard input closes.
#include "deep_link/reception.hpp"
#include "platform/single_instance/single_instance.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

// Lines are printed from the link service's thread as well as from the main thread, so this lock
// keeps each one whole. std::endl flushes, which lets a test reading the pipe see a line as soon
// as it is said.
std::mutex g_out;
void say(const std::string& line) {
    std::lock_guard lock(g_out);
    std::cout << line << std::endl;
}

// Tasks run in posting order on the thread that calls run(), while post() and stop() may be called
// from other threads.
class MainQueue {
public:
    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(fn));
        }
        m_cv.notify_one();
    }
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_cv.notify_one();
    }
    void run() {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return m_stopped || !m_tasks.empty(); });
                // Stopping takes effect only once the queue is empty: with two tasks waiting when
                // stop() is called, both still run and the third pass returns.
                if (m_tasks.empty()) return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            // Runs after the lock's scope has ended, so a task may post another one without
            // deadlocking on m_mutex.
            task();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopped = false;
};

class PrintedWindow final : public platform::single_instance::MainWindow {
public:
    bool exists(std::string_view label) override { return label == "main"; }
    void unminimize(std::string_view label) override { say("window unminimize " + std::string(label)); }
    void show(std::string_view label) override { say("window show " + std::string(label)); }
    void set_focus(std::string_view label) override { say("window focus " + std::string(label)); }
};

class ProbeApplication final : public deep_link::Application {
public:
    ProbeApplication(deep_link::LinkService& service, MainQueue& main) : m_service(service), m_main(main) {}
    // The first object handed in stays; a later call drops its argument and gets the stored one
    // back.
    std::shared_ptr<deep_link::DeepLinks> manage(std::shared_ptr<deep_link::DeepLinks> links) override {
        std::lock_guard lock(m_mutex);
        if (!m_links) m_links = std::move(links);
        return m_links;
    }
    std::shared_ptr<deep_link::DeepLinks> deep_links() override {
        std::lock_guard lock(m_mutex);
        return m_links;
    }
    void listen(std::string_view, std::function<void(std::string_view)> handler) override {
        m_service.listen(std::move(handler));
    }
    std::expected<std::vector<url::Url>, std::string> launch_links() override { return m_service.current(); }
    // The line is printed on the calling thread, but the take is posted to the main queue. The
    // task holds its own shared_ptr, so the links stay alive until it runs.
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override {
        say("event " + std::string(event) + " " + payload.dump());
        auto links = deep_links();
        m_main.post([links] { say("take " + deep_link::deep_link_take(*links).dump()); });
        return {};
    }

private:
    deep_link::LinkService& m_service;
    MainQueue& m_main;
    std::mutex m_mutex;
    std::shared_ptr<deep_link::DeepLinks> m_links;
};

} // namespace

int main(int argc, char** argv) {
    namespace si = platform::single_instance;
    std::vector<std::string> args(argv, argv + argc);
    const char* id = std::getenv("KF_PROBE_IDENTIFIER");

    MainQueue main_queue;
    PrintedWindow window;
    deep_link::LinkService links({"kestrafin"});
    links.set_launch_args(args);

    si::Options options;
    options.identifier = id ? id : "dev.kestrafin.probe";
    options.argv = args;
    options.cwd = std::filesystem::current_path().string();
    // The handler keeps references to links, main_queue and window, so all three must outlive the
    // service; they are declared before it and it is reset before main returns.
    options.handler = si::second_instance_handler([&links](const std::vector<std::string>& a) { links.hand_over(a); },
                                                  [&main_queue](std::function<void()> fn) { main_queue.post(std::move(fn)); },
                                                  window);
    options.exit_second_instance = [] { say("handed over"); };
    auto service = si::single_instance(std::move(options));
    say(service ? "primary" : "alone");

    ProbeApplication app(links, main_queue);
    deep_link::start(app);
    say("ready");

    std::thread stdin_watch([&main_queue] {
        char buf[64];
        // The bytes read are thrown away. End of input (0) and a read error (-1) both end the loop
        // and stop the queue.
        while (read(0, buf, sizeof buf) > 0) {
        }
        main_queue.stop();
    });
    main_queue.run();
    // Must come before main returns, since destroying a joinable std::thread terminates the
    // process.
    stdin_watch.join();
    // Done before the last line is printed, so a test that has read "released" can start the next
    // process at once and expect it to become primary.
    service.reset();  // releases the name
    say("released");
    return 0;
}
