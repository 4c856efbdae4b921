// A relay and the fake gateway daemon behind it, each a process of its own: kestrafin-relay
// on a loopback port admitting every device, and fake-gw with peer to peer switched on for
// that relay, so that its pairing string (and the key and token in it) lead to it once it
// serves. Used by the tests and the benchmark of the QUIC route; needs KF_RELAY_EXE and
// FAKE_GW_EXE.
#pragma once

#include <gw_protocol/pairing.hpp>
#include <p2p/endpoint.hpp>
#include <test_support/process.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace forward_test {

// Binds an endpoint without a UDP socket of its own, so that every packet takes the relay:
// the route the forwarder's tests and benchmark measure. Finding and keeping direct paths
// is the endpoint's own business, with tests of its own.
inline std::expected<p2p::EndpointHandle, p2p::Error> bind_relay_only(const p2p::SecretKey& key,
                                                                     const p2p::RelayMap& relays,
                                                                     const std::vector<std::string>&) {
    p2p::EndpointOptions options;
    options.direct.enabled = false;
    return p2p::bind_endpoint(key, relays, options);
}

class RelayDaemon {
public:
    static constexpr std::chrono::seconds k_wait{20};

    // Starts the relay alone. Nothing on success, else its output.
    std::optional<std::string> start_relay() {
        relay = test_support::Process::start({KF_RELAY_EXE, "--listen", "127.0.0.1:0", "--allow-all"});
        auto first = relay->next_line(k_wait);
        if (!first || !first->starts_with("listening ")) return "relay: " + relay->output();
        relay_url = "http://" + first->substr(10);
        return std::nullopt;
    }

    // Starts the relay and switches the daemon's peer to peer on, keeping its data under
    // `dir`. Nothing on success, else what went wrong with the programs' output.
    std::optional<std::string> start(const std::filesystem::path& dir) {
        m_dir = dir;
        if (auto failed = start_relay()) return failed;
        auto enable = test_support::Process::start(
            {FAKE_GW_EXE, "p2p", "--enable", "--relay-url", relay_url, "--data-dir", data().string()});
        if (enable->wait(k_wait) != 0) return "p2p --enable: " + enable->output();
        auto out = enable->output();
        while (!out.empty() && out.back() == '\n') out.pop_back();
        pairing = out.substr(out.rfind('\n') + 1);
        auto decoded = gw_protocol::pairing::decode(pairing);
        if (!decoded) return "pairing: " + out;
        auto peer = decoded->endpoint();
        if (!peer || !decoded->token) return "pairing without an address or token: " + out;
        machine = peer->key;
        token = *decoded->token;
        return std::nullopt;
    }

    // Starts the daemon serving peer to peer with the given script, recording every line
    // it receives in `recording()`; false when it does not say it listens in time.
    bool serve(const std::string& script_json = "{}") {
        const auto script = m_dir / "script.json";
        std::ofstream(script) << script_json;
        daemon = test_support::Process::start({FAKE_GW_EXE, "serve", "--data-dir", data().string(), "--script",
                                               script.string(), "--record", recording().string()});
        return daemon->wait_for("listening", k_wait).has_value();
    }

    std::filesystem::path data() const { return m_dir / "gw"; }
    std::filesystem::path recording() const { return m_dir / "recording"; }

    std::unique_ptr<test_support::Process> relay;
    std::unique_ptr<test_support::Process> daemon;
    std::string relay_url;
    std::string pairing;  // as the daemon printed it
    gw_protocol::EndpointKey machine{};
    std::string token;

private:
    std::filesystem::path m_dir;
};

} // namespace forward_test
