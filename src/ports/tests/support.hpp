// Helpers of the ports tests: a forwarder maker that counts and records its calls (and can
// be slowed down or made to fail), loopback ports found free at run time, and the fake
// `ssh` with the fake daemon behind it.
#pragma once

#include "ports/forwards.hpp"

#include "forward_fixture.hpp"

#include <core/runtime.hpp>
#include <test_support/temp_dir.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <relay/relay.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace ports_test {

using namespace std::chrono_literals;
using gw_net::forward::Forwarder;
using gw_net::forward::Host;

struct MakerLog {
    std::atomic<int> calls{0};
    std::chrono::milliseconds delay{0};
    std::mutex mutex;
    std::optional<std::string> fail;           // the next call fails with this
    std::vector<std::vector<std::string>> relays;  // per call
};

inline asio::awaitable<std::expected<Forwarder, std::string>> make_counted(std::shared_ptr<MakerLog> log,
                                                                           std::vector<url::Url> relays) {
    ++log->calls;
    if (log->delay.count() > 0) {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, log->delay);
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    std::lock_guard lock(log->mutex);
    std::vector<std::string> texts;
    for (const auto& r : relays) texts.push_back(r.href());
    log->relays.push_back(std::move(texts));
    if (auto fail = std::exchange(log->fail, std::nullopt)) co_return std::unexpected(std::move(*fail));
    co_return Forwarder::create({}, nullptr);
}

inline ports::ForwarderMaker counting_maker(std::shared_ptr<MakerLog> log) {
    return [log](std::vector<url::Url> relays) { return make_counted(log, std::move(relays)); };
}

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() { return forward_test::free_port(); }

// `count` consecutive ports held on 127.0.0.1 by this test, from a base found at run time.
class HeldRange {
public:
    explicit HeldRange(std::size_t count) {
        std::mt19937 gen{std::random_device{}()};
        std::uniform_int_distribution<int> pick(20000, 60000);
        for (int attempt = 0; attempt < 50 && m_holders.empty(); ++attempt) {
            const auto base = static_cast<std::uint16_t>(pick(gen));
            std::vector<std::unique_ptr<forward_test::Holder>> held;
            for (std::size_t i = 0; i <= count; ++i) {
                // One more port is checked free so that a scan past the range can succeed.
                auto holder = std::make_unique<forward_test::Holder>("127.0.0.1", static_cast<std::uint16_t>(base + i));
                if (!holder->ok()) break;
                held.push_back(std::move(holder));
            }
            if (held.size() == count + 1) {
                held.pop_back();
                m_base = base;
                m_holders = std::move(held);
            }
        }
    }
    bool ok() const { return !m_holders.empty(); }
    std::uint16_t base() const { return m_base; }

private:
    std::uint16_t m_base = 0;
    std::vector<std::unique_ptr<forward_test::Holder>> m_holders;
};

// The fake `ssh` first on PATH, HOME in a fresh directory, and "<data dir>/bin/gw"
// running the fake daemon, whose "net.connect" splices to 127.0.0.1:<port>.
class FakeSsh {
public:
    FakeSsh() {
        const char* path = std::getenv("PATH");
        m_path = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (std::string(KF_FAKE_SSH_DIR) + ":" + m_path).c_str(), 1);
        ::setenv("HOME", m_home.path().c_str(), 1);
        auto file = m_home.write("gwdata/bin/gw", std::string("#!/bin/sh\nexec \"") + FAKE_GW_EXE + "\" \"$@\"\n");
        ::chmod(file.c_str(), 0755);
    }
    ~FakeSsh() { ::setenv("PATH", m_path.c_str(), 1); }
    std::string data_dir() const { return (m_home / "gwdata").string(); }
    const test_support::TempDir& home() const { return m_home; }

private:
    std::string m_path;
    test_support::TempDir m_home;
};

// Another program listening where told; killed and reaped at the end.
class HolderProcess {
public:
    explicit HolderProcess(std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            std::string exe = PORT_HOLDER_EXE;
            argv.push_back(exe.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        std::istringstream in(line);
        std::string word;
        in >> word;
        m_ready = word == "ready";
        int port = 0;
        while (in >> port) m_ports.push_back(static_cast<std::uint16_t>(port));
    }
    ~HolderProcess() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;

    bool ready() const { return m_ready; }
    std::int32_t pid() const { return m_pid; }
    std::uint16_t port(std::size_t i = 0) const { return m_ports.at(i); }
    // The signal that ended it, once it has ended (waiting up to `limit`).
    std::optional<int> ended_by(std::chrono::milliseconds limit = 2s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    bool alive() const { return !m_reaped && ::kill(m_pid, 0) == 0; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
    bool m_reaped = false;
    std::vector<std::uint16_t> m_ports;
};

} // namespace ports_test
