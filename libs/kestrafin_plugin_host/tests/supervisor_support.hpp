// Backends and peers for supervisor tests: a peer that records and answers what a plugin
// asks, and a backend whose start spawns a small node child (through the real process
// launch and channel) that behaves as each test plugin is told to: it answers "initialize"
// and "activate" or hangs, exits by itself, ignores "shutdown", traps SIGTERM, echoes or
// holds calls, and writes every method it receives to "seen.log" in its data directory.
#pragma once

#include "kestrafin_plugin_host/process.hpp"
#include "kestrafin_plugin_host/supervisor.hpp"

#include "core/runtime.hpp"

#include <test_support/other_process.hpp>

#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace supervisor_test {

using namespace std::chrono_literals;
using kestrafin_plugin_host::Answer;
using kestrafin_plugin_host::Json;
using kestrafin_plugin_host::PluginCallError;
using Code = kestrafin_plugin_host::PluginCallErrorCode;
namespace fs = std::filesystem;
namespace host = kestrafin_plugin_host;

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class TestPeer final : public host::Peer {
public:
    using Handler = std::function<asio::awaitable<Answer>(std::string, Json, std::string)>;

    explicit TestPeer(std::string id) : m_id(std::move(id)) {}

    void attach(host::FrameSender) override {}
    void notification(const std::string&, const Json&) override {}
    std::string redact_log(std::string text) override {
        for (const auto& secret : secrets) {
            for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
                text.replace(at, secret.size(), "[redacted]");
        }
        return text;
    }
    asio::awaitable<Answer> handle_request(std::string method, Json params, std::string invocation) override {
        if (turned_off.load())
            co_return std::unexpected(PluginCallError::make(Code::PermissionDenied, false, m_id + " was turned off"));
        {
            std::lock_guard lock(m_mutex);
            m_requests.emplace_back(method, params);
        }
        if (handler) co_return co_await handler(std::move(method), std::move(params), std::move(invocation));
        co_return params;
    }
    host::Calls& calls() override { return m_calls; }
    std::string plugin_id() const override { return m_id; }
    std::uint64_t protocol() const override { return level.load(); }
    void detach() override { ++detached; }
    void turn_off() override { turned_off = true; }

    std::vector<std::pair<std::string, Json>> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    Handler handler;
    std::vector<std::string> secrets;
    std::atomic<std::uint64_t> level{1};
    std::atomic<bool> turned_off{false};
    std::atomic<int> detached{0};

private:
    std::string m_id;
    host::Calls m_calls;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Json>> m_requests;
};

// The child's behaviour comes as JSON in its one argument:
//   hang             never answer "initialize"
//   initDelayMs      answer "initialize" that late
//   exitAfterActivate, exitDelayMs   exit with that status after answering "activate"
//   ignoreShutdown   never answer "shutdown", and stay when standard input ends
//   trapTerm         survive SIGTERM (noted as "SIGTERM" in seen.log)
// "command.invoke" answers its args, except the commands "wait" (never answered), "slow"
// (answered after args.ms), "flood" (writes an over-long line) and "pause" (answered, then
// nothing more is read from standard input).
inline constexpr const char* k_child = R"JS(
const fs = require('fs');
const opts = JSON.parse(process.argv[1] || '{}');
const seen = (what) => fs.appendFileSync('seen.log', what + '\n');
setInterval(() => {}, 1 << 30);
if (opts.trapTerm) process.on('SIGTERM', () => seen('SIGTERM'));
const send = (frame) => process.stdout.write(JSON.stringify(frame) + '\n');
const answer = (id, result) => send({ jsonrpc: '2.0', id, result });
function onFrame(f) {
  if (typeof f.method !== 'string') return;
  seen(f.method);
  if (f.id === undefined || f.id === null) return;
  switch (f.method) {
    case 'initialize':
      if (opts.hang) return;
      setTimeout(() => answer(f.id, { protocol: 1 }), opts.initDelayMs || 0);
      return;
    case 'activate':
      answer(f.id, {});
      if (opts.exitAfterActivate !== undefined) setTimeout(() => process.exit(opts.exitAfterActivate), opts.exitDelayMs || 0);
      return;
    case 'shutdown':
      if (opts.ignoreShutdown) return;
      answer(f.id, {});
      setImmediate(() => process.exit(0));
      return;
    case 'command.invoke': {
      const p = f.params || {};
      if (p.command === 'wait') return;
      if (p.command === 'slow') { setTimeout(() => answer(f.id, p.args), p.args.ms); return; }
      if (p.command === 'flood') { process.stdout.write('x'.repeat(1100000)); return; }
      if (p.command === 'pause') { process.stdin.pause(); answer(f.id, {}); return; }
      answer(f.id, p.args);
      return;
    }
  }
}
let held = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  held += chunk;
  for (let nl = held.indexOf('\n'); nl >= 0; nl = held.indexOf('\n')) {
    const line = held.slice(0, nl);
    held = held.slice(nl + 1);
    onFrame(JSON.parse(line));
  }
});
process.stdin.on('end', () => { if (!opts.ignoreShutdown) process.exit(0); });
)JS";

struct TestPackage {
    std::string plugin_id;
    std::string digest;
};

class ScriptBackend {
public:
    using Package = TestPackage;
    using Peer = TestPeer;

    struct Plugin {
        Json options = Json::object();
        std::string digest = "digest-1";
        std::optional<PluginCallError> start_error = std::nullopt;
        bool throw_in_start = false;
    };

    explicit ScriptBackend(fs::path data_dir) : m_data_dir(std::move(data_dir)) {}

    void set(const std::string& id, Plugin plugin) {
        std::lock_guard lock(m_mutex);
        m_plugins[id] = std::move(plugin);
    }
    void set_digest(const std::string& id, std::string digest) {
        std::lock_guard lock(m_mutex);
        m_plugins[id].digest = std::move(digest);
    }

    std::expected<TestPackage, PluginCallError> resolve(const std::string& id) {
        std::lock_guard lock(m_mutex);
        auto it = m_plugins.find(id);
        if (it == m_plugins.end())
            return std::unexpected(PluginCallError::make(Code::NotFound, false, "no device package for " + id));
        return TestPackage{id, it->second.digest};
    }

    asio::awaitable<host::StartResult> start(const TestPackage& package, std::uint64_t n, host::Limits limits) {
        Plugin plugin;
        {
            std::lock_guard lock(m_mutex);
            plugin = m_plugins[package.plugin_id];
        }
        ++starts;
        if (plugin.throw_in_start) throw std::runtime_error("the backend broke");
        if (plugin.start_error) co_return std::unexpected(*plugin.start_error);

        auto peer = std::make_shared<TestPeer>(package.plugin_id);
        host::process::SpawnRequest request;
        request.data_dir = data_dir(package.plugin_id);
        request.plugin_id = package.plugin_id;
        request.label = "node";
        request.generation = n;
        gw_process::Command command(KF_NODE);
        std::vector<std::string> args;
        args.emplace_back("-e");
        args.emplace_back(k_child);
        args.push_back(plugin.options.dump());
        command.args(args);
        auto spawned = host::process::spawn_plugin(std::move(command), request);
        if (!spawned) co_return std::unexpected(spawned.error());
        {
            std::lock_guard lock(m_mutex);
            m_peers.push_back(peer);
            m_pids.push_back(*spawned->process->pid());
            if (auto held = test_support::OtherProcess::open(static_cast<pid_t>(m_pids.back())))
                m_held.push_back(std::move(*held));
        }
        host::process::KillOnDrop guard(spawned->process);
        auto started = host::Channel::start(peer, std::move(spawned->stdout_pipe), std::move(spawned->stdin_pipe));
        Json init_params = Json::object();
        init_params["protocol"] = 1;
        // The requests' own limits lie past the supervisor's, so that a hanging child always
        // meets the supervisor's time limit first.
        const auto limit = limits.start_timeout + 2s;
        auto init = co_await started.channel->request("initialize", std::move(init_params), limit);
        if (!init) co_return std::unexpected(init.error());
        auto activated = co_await started.channel->request("activate", Json::object(), limit);
        if (!activated) co_return std::unexpected(activated.error());
        host::Started out{started.channel, std::move(started.reader), guard.take(), {}};
        out.handlers.insert("echo");
        co_return out;
    }

    std::string host() const { return "device-under-test"; }
    std::string realm() const { return "device"; }

    fs::path data_dir(const std::string& id) const { return m_data_dir / "plugin-data" / id; }
    // The methods the plugin's latest process received, in order.
    std::vector<std::string> seen(const std::string& id) const {
        std::ifstream in(data_dir(id) / "seen.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::vector<std::uint32_t> pids() const {
        std::lock_guard lock(m_mutex);
        return m_pids;
    }
    // SIGKILL to the group of every process started that has not ended yet.
    void kill_groups_left() const {
        std::lock_guard lock(m_mutex);
        for (const auto& process : m_held) process.signal_group(SIGKILL);
    }
    std::vector<std::shared_ptr<TestPeer>> peers() const {
        std::lock_guard lock(m_mutex);
        return m_peers;
    }

    std::atomic<int> starts{0};

private:
    fs::path m_data_dir;
    mutable std::mutex m_mutex;
    std::map<std::string, Plugin> m_plugins;
    std::vector<std::shared_ptr<TestPeer>> m_peers;
    std::vector<std::uint32_t> m_pids;
    std::vector<test_support::OtherProcess> m_held;
};

static_assert(host::Backend<ScriptBackend>);

} // namespace supervisor_test
