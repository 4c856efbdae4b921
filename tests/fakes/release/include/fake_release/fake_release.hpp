// A loopback release download host over TLS for provisioning tests: for each target, an
// xz-compressed tar archive made at test time whose "gw-daemon-<target>/gw" is a fake gw
// sidecar at a fixed version, signed by a minisign key made at test time, with
// "/gw/latest.json". It can answer curl (the host's downloader) with other bytes than the
// program, leave the signature out (404), or send any body for latest.json. In its
// web-bundle mode it serves "/app/web/<fingerprint>/latest.json" and
// "/app/web/files/<sha256>" with whatever answers a test sets.
#pragma once

#include <fake_gw/sidecar.hpp>
#include <fake_http/fake_http.hpp>
#include <provision/release.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_release {

class FakeRelease {
public:
    // Builds the archives of `targets` in `dir`, each around a fake gw whose script is
    // `gw_script` (its "version" is the release's; its `pipe` relays unless the script
    // says otherwise), signs them and starts serving.
    [[nodiscard]] static std::expected<std::unique_ptr<FakeRelease>, std::string> start(
        const std::filesystem::path& dir, std::string version, nlohmann::json gw_script,
        std::vector<std::string> targets = {"x86_64-unknown-linux-musl"});

    const fake_http::TestCa& ca() const { return m_ca; }
    // The CA as a PEM file, for curl on the host (CURL_CA_BUNDLE).
    const std::filesystem::path& ca_file() const { return m_ca_file; }
    std::string base_url() const { return m_server->base_url(); }
    const std::string& public_key() const { return m_public_key; }
    // The fake gw inside the archives: its invocations are those of every installed copy.
    const fake_gw::FakeSidecar& gw() const { return *m_gw; }
    std::string archive_path(const std::string& target) const;
    const std::string& archive_bytes(const std::string& target) const { return m_archives.at(target); }

    // A host of web bundles only: no archives, no key; answers 404 until told otherwise.
    [[nodiscard]] static std::expected<std::unique_ptr<FakeRelease>, std::string> start_web_bundles(
        const std::filesystem::path& dir);
    // The answer of "/app/web/<fingerprint>/latest.json" (404 until set; nullopt: 404 again).
    void set_web_latest(const std::string& fingerprint, std::optional<fake_http::Response> response);
    // The answer of "/app/web/files/<sha256>" (404 until set).
    void set_web_file(const std::string& sha256, fake_http::Response response);
    // "<base>/app/web".
    std::string web_base() const { return base_url() + "/app/web"; }
    // A client of the web-bundle updates' settings that trusts only the test CA.
    [[nodiscard]] std::expected<std::shared_ptr<const gw_http::Client>, gw_http::Error> web_update_client() const;

    // A release context on this host: clients trusting the test CA, its base, its key.
    [[nodiscard]] provision::ReleaseContext context() const;

    void omit_signature(bool on) { m_omit_signature = on; }
    // A replay: from now on this release's archive paths serve the archives of an older
    // release `version` (a fake gw at that version, signed with this host's key, named as
    // every release's archive is), to the program and to curl alike. Each call builds the
    // older archives anew; nothing serves the own archives again.
    [[nodiscard]] std::expected<void, std::string> replay(const std::string& version);
    // Requests whose user agent begins with "curl/" get these bytes as the archive.
    void answer_curl_with(std::optional<std::string> bytes);
    // The body (and status) of "/gw/latest.json"; 404 until set.
    void set_latest(std::string body, int status = 200);

    std::vector<fake_http::Request> requests() const { return m_server->requests(); }
    std::size_t count(const std::string& target_path) const;

private:
    FakeRelease() = default;
    fake_http::Response answer(const fake_http::Request& request);
    // Archives and signatures (target -> bytes) around `gw` in `dir`, signed with the key.
    [[nodiscard]] std::expected<std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>,
                                std::string>
    build_archives(const std::filesystem::path& dir, const fake_gw::FakeSidecar& gw, const std::string& version) const;

    fake_http::TestCa m_ca;
    std::filesystem::path m_ca_file;
    std::string m_version;
    std::filesystem::path m_dir;
    std::vector<std::string> m_targets;
    std::string m_public_key;
    std::vector<fake_gw::FakeSidecar> m_replayed_gws;
    std::optional<fake_gw::FakeSidecar> m_gw;
    std::map<std::string, std::string> m_archives;    // target -> bytes
    std::map<std::string, std::string> m_signatures;  // target -> .minisig text
    std::atomic<bool> m_omit_signature{false};
    mutable std::mutex m_lock;
    std::optional<std::string> m_curl_bytes;
    std::optional<std::pair<std::string, int>> m_latest;
    std::map<std::string, fake_http::Response> m_web;  // request target -> answer
    std::unique_ptr<fake_http::Server> m_server;
};

// The hosts the fake `ssh` serves: one table file (KF_FAKE_SSH_HOSTS), a home per alias,
// shim directories, and the environment that puts the fake first on PATH.
class FakeHosts {
public:
    explicit FakeHosts(std::filesystem::path dir);

    enum class Master : std::uint8_t { yes, refuse };
    // Adds (or replaces) a host; gives its remote home. `path` is the shim directory put
    // first on the remote PATH, or, with `bare_path`, the whole remote PATH.
    std::filesystem::path add(const std::string& alias, const std::string& mode = "ok", Master master = Master::yes,
                              std::optional<std::filesystem::path> shims = std::nullopt, bool bare_path = false);
    // A shim directory holding `name` as a script with this body.
    std::filesystem::path shim(const std::string& dir_name, const std::string& name, const std::string& body) const;
    // A directory of links to these system programs, a whole PATH for a bare host.
    std::filesystem::path tools(const std::string& dir_name, const std::vector<std::string>& programs) const;

    // Sets PATH (the fake ssh first), KF_FAKE_SSH_HOSTS, KF_FAKE_SSH_LOG and, when given,
    // KF_FAKE_SSH_CA for this process; the destructor puts them back.
    void install_env(const std::optional<std::filesystem::path>& ca_file = std::nullopt);
    ~FakeHosts();

    // The argument lists the fake ssh was called with, in order.
    std::vector<std::vector<std::string>> calls() const;
    const std::filesystem::path& dir() const { return m_dir; }

private:
    void write_table() const;

    std::filesystem::path m_dir;
    std::map<std::string, std::string> m_rows;
    std::map<std::string, std::optional<std::string>> m_saved_env;
};

} // namespace fake_release
