// Bringing the gateway daemon on one host to the wanted version and running, through a
// remote shell only: probe the host; when needed, have the host download the release
// archive whose signature and digest this program checked and install it; turn on the
// daemon's peer-to-peer endpoint (which prints the pairing string); start its service;
// wait for its socket; and put the previous executable back when the activation of a new
// one fails.
#pragma once

#include "provision/release.hpp"
#include "provision/remote.hpp"

#include <core/json_write.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provision {

struct Timing {
    // The probe, p2p enabling, the service start, each socket check and the rollback.
    std::chrono::milliseconds remote_command{20'000};
    std::chrono::milliseconds install_script{300'000};
    std::chrono::milliseconds socket_wait{15'000};
    std::chrono::milliseconds socket_check_interval{500};
};

// The host's download limits, written into the install script.
inline constexpr int k_curl_max_time_s = 240;
inline constexpr int k_wget_timeout_s = 30;

struct ProvisionOptions {
    std::string version;                    // the release core of this is what counts
    std::optional<std::string> data_dir;    // absent: the probe finds it
    std::optional<std::string> relay_url;   // passed to `gw p2p --enable`
    bool upgrade = true;                    // replace a running daemon of another version
    bool enable_p2p = true;                 // run `gw p2p --enable` for the pairing string
};

struct HostProbe {
    bool reachable = false;
    std::optional<std::string> uname_sm;
    std::optional<std::string> gw_version;
    bool gw_live = false;
    bool operator==(const HostProbe&) const = default;
};
// {"reachable", "uname_sm", "gw_version", "gw_live"}, in that order.
void write_json(core::json::Writer& writer, const HostProbe& probe);

// What the probe command printed, read.
struct ProbeReport {
    HostProbe probe;
    std::optional<std::string> data_dir;  // absolute, else nothing
    bool has_executable = false;          // "GW_BIN:yes": D/bin/gw is executable
};

struct ProvisionOutcome {
    std::string executable;  // <data dir>/bin/gw
    std::string data_dir;
    std::string socket;      // as the host reported it
    HostProbe probe;
    std::optional<std::string> pairing;
    bool installed = false;
};

// The probe command for an optional data directory.
[[nodiscard]] std::string probe_command(const std::optional<std::string>& data_dir);
// Reads the probe's standard output.
[[nodiscard]] ProbeReport parse_probe(std::string_view stdout_bytes);

// The one-line install script: download the archive at `url` into a private temporary
// directory with curl or wget, check its SHA-256 against `sha256`, unpack it, check that
// "gw-daemon-<target>/gw" runs and that the release core it reports is `wanted_core`, and
// replace <bin dir>/gw keeping "gw.prev". A signature holds for its archive wherever it is
// served, and every version's archive has the same name: an older release put under this
// version's path passes the download's checks, so the executable itself must say which
// release it is. The script reads its `--version` as the probe does (standard output,
// words joined by single blanks, every leading "gw " and a trailing carriage return
// dropped) and, when the core differs, prints "GW_GOT:<its core>" and the stage "version"
// before anything in <bin dir> is touched.
[[nodiscard]] std::string install_script(std::string_view bin_dir, std::string_view url, std::string_view sha256,
                                         std::string_view target, std::string_view wanted_core);

// The values the stage texts of a failed install script name.
struct StageContext {
    std::string alias;
    std::string url;
    std::string target;
    std::string bin_dir;
    std::string wanted_core;
    std::string uname_sm;
    // The release core the archive's executable reported ("GW_GOT:"), for the stage "version".
    std::string reported_core;
};
// The message of a failed install script's stage ("tmpdir" for any stage not known).
[[nodiscard]] std::string stage_message(std::string_view stage, const StageContext& context);

// Provisioning as described at the top of this file. Fails with one `RemoteError`.
[[nodiscard]] asio::awaitable<std::expected<ProvisionOutcome, RemoteError>> provision(
    RemoteShell& shell, ProvisionOptions options, const ReleaseContext& context = ReleaseContext::standard(),
    Timing timing = {});

} // namespace provision
