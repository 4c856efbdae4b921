// Building, signing and serving the fake release archives.
#include "fake_release/fake_release.hpp"

#include <gw_process/capture.hpp>
#include <http/http.hpp>

#include <fstream>
#include <sstream>

namespace fake_release {
namespace {

namespace fs = std::filesystem;

// Builds signed release archives with the system's tar and minisign and answers HTTPS requests for
// them from memory. start makes the CA file, the fake gw and the key pair, then the archives, and
// opens the server last; start_web_bundles opens the same server without archives. build_archives
// returns its result instead of storing it, so start and replay decide when it takes effect. The
// setters here and answer take m_lock, so a test can change answers while the server runs.
std::expected<std::string, std::string> run(const std::string& program, const std::vector<std::string>& args) {
    gw_process::Command command(program);
    // With a null stdin, a tool that asks a question reads end of file instead of waiting for
    // input.
    command.args(args).set_stdin(gw_process::Stdio::null());
    gw_process::CaptureLimits limits;
    limits.max_bytes = 1 << 20;
    limits.deadline = std::chrono::seconds(30);
    auto ran = gw_process::output_sync(std::move(command), std::nullopt, std::move(limits));
    if (!ran) return std::unexpected(program + ": " + ran.error().text());
    if (!ran->status.success()) return std::unexpected(program + " failed: " + ran->stderr);
    return ran->stdout;
}

// Gives the raw bytes; a file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace

std::expected<std::unique_ptr<FakeRelease>, std::string> FakeRelease::start(const fs::path& dir, std::string version,
                                                                           nlohmann::json gw_script,
                                                                           std::vector<std::string> targets) {
    std::unique_ptr<FakeRelease> release(new FakeRelease());
    release->m_version = version;
    std::error_code ec;
    fs::create_directories(dir, ec);
    release->m_ca_file = dir / "ca.pem";
    write_file(release->m_ca_file, release->m_ca.ca_pem());

    gw_script["version"] = version;
    // Like the real daemon's, the archive's `gw pipe` relays to a serving daemon.
    if (!gw_script.contains("pipe")) gw_script["pipe"] = "relay";
    // Its `gw p2p --enable` prints the scripted pairing (the tests know its endpoint id),
    // not a key made in the host's data directory.
    if (!gw_script.contains("p2p")) gw_script["p2p"] = nlohmann::json::object();
    auto gw = fake_gw::FakeSidecar::create(dir / "gw", gw_script);
    if (!gw) return std::unexpected(gw.error());
    release->m_gw.emplace(std::move(*gw));

    // build_archives finds the key through m_dir and loops over m_targets, so both must be set
    // before it is called.
    release->m_dir = dir;
    release->m_targets = targets;
    const std::string pub = (dir / "release.pub").string();
    const std::string sec = (dir / "release.key").string();
    // -W makes a key without a password, so signing does not prompt. minisign will not replace an
    // existing release.key without -f, so each release needs its own dir.
    if (auto made = run("minisign", {"-G", "-W", "-p", pub, "-s", sec}); !made) return std::unexpected(made.error());
    {
        std::istringstream lines(read_file(pub));
        std::string line;
        // The first line of a minisign public key file is a comment; the second is the key itself.
        std::getline(lines, line);
        std::getline(lines, line);
        release->m_public_key = line;
    }
    auto built = release->build_archives(dir, *release->m_gw, version);
    if (!built) return std::unexpected(built.error());
    release->m_archives = std::move(built->first);
    release->m_signatures = std::move(built->second);
    // The raw pointer stays valid because the object lives on the heap, and moving the unique_ptr
    // does not move it. m_server is the last member, so it is destroyed first, before the lock and
    // maps its handler uses. It starts only now because the maps above are filled without the
    // lock.
    FakeRelease* self = release.get();
    release->m_server = fake_http::Server::https([self](const fake_http::Request& r) { return self->answer(r); },
                                                 release->m_ca);
    return release;
}

// m_gw and the archives stay empty here, so gw() and replay need a host made by start, and the
// archive loop in answer has nothing to match.
std::expected<std::unique_ptr<FakeRelease>, std::string> FakeRelease::start_web_bundles(const fs::path& dir) {
    std::unique_ptr<FakeRelease> release(new FakeRelease());
    std::error_code ec;
    fs::create_directories(dir, ec);
    release->m_ca_file = dir / "ca.pem";
    write_file(release->m_ca_file, release->m_ca.ca_pem());
    FakeRelease* self = release.get();
    release->m_server = fake_http::Server::https([self](const fake_http::Request& r) { return self->answer(r); },
                                                 release->m_ca);
    return release;
}

std::expected<std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>, std::string>
FakeRelease::build_archives(const fs::path& dir, const fake_gw::FakeSidecar& gw, const std::string& version) const {
    std::map<std::string, std::string> archives;
    std::map<std::string, std::string> signatures;
    // The key comes from m_dir, not dir: a replay builds in a subdirectory but must sign with the
    // key clients already hold.
    const std::string sec = (m_dir / "release.key").string();
    std::error_code ec;
    for (const auto& target : m_targets) {
        const fs::path stage = dir / ("stage-" + target);
        const fs::path top = stage / ("gw-daemon-" + target);
        fs::create_directories(top, ec);
        // This call overwrites ec, so a failed create_directories above shows up as a copy error.
        fs::copy_file(gw.path(), top / "gw", fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected("copying the fake gw: " + ec.message());
        fs::permissions(top / "gw", fs::perms(0755), ec);
        const std::string archive = (dir / ("gw-daemon-" + target + ".tar.xz")).string();
        // -C makes the archived names relative to the stage, such as
        // gw-daemon-x86_64-unknown-linux-musl/gw.
        if (auto packed = run("tar", {"-cJf", archive, "-C", stage.string(), "gw-daemon-" + target}); !packed) {
            return std::unexpected(packed.error());
        }
        // -x names the signature file and -t sets the trusted comment, which the signature covers
        // too, such as "gw release 1.9.0 x86_64-unknown-linux-musl".
        if (auto signed_ = run("minisign", {"-S", "-s", sec, "-m", archive, "-x", archive + ".minisig", "-t",
                                            "gw release " + version + " " + target});
            !signed_) {
            return std::unexpected(signed_.error());
        }
        archives[target] = read_file(archive);
        signatures[target] = read_file(archive + ".minisig");
    }
    return std::pair{std::move(archives), std::move(signatures)};
}

std::expected<void, std::string> FakeRelease::replay(const std::string& version) {
    const fs::path dir = m_dir / ("replay-" + version);
    // Reuses the script beside the own gw and changes only its version. m_version is left alone:
    // after a start at 2.0.0, replay("1.9.0") makes the 2.0.0 paths serve the 1.9.0 archives.
    nlohmann::json script = nlohmann::json::parse(read_file(m_gw->path().parent_path() / "gw-script.json"));
    script["version"] = version;
    auto gw = fake_gw::FakeSidecar::create(dir / "gw", script);
    if (!gw) return std::unexpected(gw.error());
    auto built = build_archives(dir, *gw, version);
    if (!built) return std::unexpected(built.error());
    // The slow build is done before the lock is taken. Both maps then change under one lock, so a
    // request cannot meet new archives with old signatures. References got earlier from
    // archive_bytes end here.
    std::lock_guard lock(m_lock);
    m_replayed_gws.push_back(std::move(*gw));
    m_archives = std::move(built->first);
    m_signatures = std::move(built->second);
    return {};
}

void FakeRelease::set_web_latest(const std::string& fingerprint, std::optional<fake_http::Response> response) {
    std::lock_guard lock(m_lock);
    const std::string target = "/app/web/" + fingerprint + "/latest.json";
    if (response) m_web.insert_or_assign(target, std::move(*response));
    else m_web.erase(target);
}

void FakeRelease::set_web_file(const std::string& sha256, fake_http::Response response) {
    std::lock_guard lock(m_lock);
    m_web.insert_or_assign("/app/web/files/" + sha256, std::move(response));
}

std::expected<std::shared_ptr<const gw_http::Client>, gw_http::Error> FakeRelease::web_update_client() const {
    auto built = http::clients::builder_for(http::clients::web_update).builtin_roots_only().add_root_der(m_ca.ca_der()).build();
    if (!built) return std::unexpected(built.error());
    return std::make_shared<const gw_http::Client>(std::move(*built));
}

std::string FakeRelease::archive_path(const std::string& target) const {
    return "/gw/v" + provision::release_core(m_version) + "/gw-daemon-" + target + ".tar.xz";
}

provision::ReleaseContext FakeRelease::context() const {
    std::string der = m_ca.ca_der();
    // Captures a copy of the certificate and not this, so building a client later does not touch
    // the FakeRelease.
    auto build = [der](const http::clients::ClientSpec& spec)
        -> std::expected<http::clients::Shared, gw_http::Error> {
        auto built = http::clients::builder_for(spec).builtin_roots_only().add_root_der(der).build();
        if (!built) return std::unexpected(built.error());
        return http::clients::Shared(std::make_shared<const gw_http::Client>(std::move(*built)));
    };
    auto download = std::make_shared<std::optional<std::expected<http::clients::Shared, gw_http::Error>>>();
    provision::ReleaseContext context;
    context.download_client = [build, download] {
        // Tests whether a build was tried, not whether it worked: the first result, even an error,
        // is kept for later calls. latest_client builds anew on each call.
        if (!*download) *download = build(http::clients::provision_download);
        return **download;
    };
    context.latest_client = [build] { return build(http::clients::gw_latest_release); };
    context.release_base = base_url();
    context.signing_key = m_public_key;
    return context;
}

void FakeRelease::answer_curl_with(std::optional<std::string> bytes) {
    std::lock_guard lock(m_lock);
    m_curl_bytes = std::move(bytes);
}

void FakeRelease::set_latest(std::string body, int status) {
    std::lock_guard lock(m_lock);
    m_latest = std::make_pair(std::move(body), status);
}

std::size_t FakeRelease::count(const std::string& target_path) const {
    std::size_t n = 0;
    for (const auto& r : m_server->requests()) n += r.target == target_path;
    return n;
}

fake_http::Response FakeRelease::answer(const fake_http::Request& request) {
    std::lock_guard lock(m_lock);
    // Web answers are looked up first, by the whole request target, so one set for a path wins
    // over the cases below.
    if (auto web = m_web.find(request.target); web != m_web.end()) return web->second;
    if (request.target == "/gw/latest.json") {
        if (!m_latest) return fake_http::Response::text("not found", 404);
        return fake_http::Response::json(m_latest->first, m_latest->second);
    }
    for (const auto& [target, bytes] : m_archives) {
        const std::string path = archive_path(target);
        if (request.target == path) {
            // A request without a User-Agent does not count as curl; "curl/8.5.0" matches,
            // "libcurl/8.5.0" does not.
            const bool curl = request.header("User-Agent").value_or("").starts_with("curl/");
            fake_http::Response response = fake_http::Response::text(curl && m_curl_bytes ? *m_curl_bytes : bytes);
            response.headers = {{"Content-Type", "application/x-xz"}};
            return response;
        }
        if (request.target == path + ".minisig") {
            if (m_omit_signature) return fake_http::Response::text("not found", 404);
            // The signature belongs to the real archive even while curl gets other bytes, so those
            // bytes do not verify against it.
            return fake_http::Response::text(m_signatures.at(target));
        }
    }
    return fake_http::Response::text("not found", 404);
}

} // namespace fake_release
