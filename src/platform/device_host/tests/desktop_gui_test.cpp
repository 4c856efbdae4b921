// Device code's desktop requests through the real host and channel, sent by the fake
// device plugin during a call, on the Xvfb display with a private session bus: the real
// xclip and ImageMagick's import, scripts standing in for the Wayland and GNOME tools (first
// on PATH, recording their arguments), GIO opening URLs and files with the test's own
// handlers, gtk-launch on the test's desktop entries, the open-file dialog through the fake
// portal, and attachments held in the core's table and announced to the page.
#include "platform/device_host/broker.hpp"
#include "platform/device_host/desktop.hpp"
#include "platform/device_host/host.hpp"

#include <core/base64.hpp>
#include <core/runtime.hpp>
#include <dispatch/testing/fakes.hpp>
#include <fake_session_bus/session_bus.hpp>
#include <gw_plugins/archive.hpp>
#include <plugin_assets/store.hpp>
#include <test_support/other_process.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

namespace device_host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrafin::testing::RecordingEvents;

// The package is installed under this id. The host's data and capture directories end in it, and
// the prompts name it in their titles.
constexpr const char* DESK_PLUGIN = "acme.tools";
constexpr const char* DESK_COMMAND = "acme.tools.run";

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string desk_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A missing file gives no lines. That lets an empty list stand for "no tool ran" when the tools
// log was not written. A last line without a newline still counts.
std::vector<std::string> desk_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Waits, pumping the main context, until the file has at least `n` lines.
std::vector<std::string> desk_wait_lines(const fs::path& path, std::size_t n) {
    // When the time runs out, the lines found so far are returned, and the caller's own comparison
    // reports what is missing. A test that expects exactly n lines therefore has to check the size
    // itself.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    auto lines = desk_lines(path);
    while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
        // GIO and GTK finish their work through this context, and no other thread serves it.
        // Sleeping without pumping could hold up the very program whose line is awaited.
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(20ms);
        lines = desk_lines(path);
    }
    return lines;
}

// A PNG signature and header of the given size, padded to `length` bytes.
std::string desk_png(std::uint32_t width, std::uint32_t height, std::size_t length = 64) {
    // The length is given because the text contains zero bytes, at the first of which a plain C
    // string would end. The 16 bytes are the signature (8), the header chunk's length (4, the
    // value 13) and its name (4).
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // Width and height follow as four bytes each, highest byte first, as PNG stores them: 640
    // becomes 00 00 02 80. With them the header is 24 bytes long.
    for (std::uint32_t n : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((n >> shift) & 0xFF));
    // The padding can only lengthen the image. A length below 24 still gives the full 24 bytes, so
    // the size stays readable.
    bytes.resize(std::max(length, bytes.size()), '\0');
    return bytes;
}

// Answers each prompt as queued for its kind ("once" when nothing is queued) and keeps
// every prompt it was shown.
class DeskPrompter final : public device::Prompter {
public:
    device::PromptWait ask(device::Prompt prompt) override {
        // An empty optional stands for a prompt nobody answered, which is different from an empty
        // queue: with nothing queued the answer is "once".
        std::optional<device::Answer> answer = device::Answer::once;
        {
            std::lock_guard lock(m_mutex);
            auto& queue = m_answers[prompt.kind];
            if (!queue.empty()) {
                answer = queue.front();
                queue.pop_front();
            }
            // The prompt is moved away last, since its kind is needed to find the queue. The block
            // ends before the co_return, so the lock is not held while the coroutine hands over
            // its answer.
            m_asked.push_back(std::move(prompt));
        }
        co_return answer;
    }
    // Nothing can be withdrawn here, because a prompt is answered as soon as it is asked.
    void withdraw_gateway(std::string_view) override {}

    // Answers of one kind are used up in the order they were queued, one per prompt. Queue them
    // before sending the request that asks.
    void queue(device::PromptKind kind, std::optional<device::Answer> answer) {
        std::lock_guard lock(m_mutex);
        m_answers[kind].push_back(answer);
    }
    // The prompts of one kind, in order.
    std::vector<device::Prompt> asked(device::PromptKind kind) const {
        // The matching prompts are copied out under the lock, so the caller can look at them while
        // further prompts are recorded.
        std::lock_guard lock(m_mutex);
        std::vector<device::Prompt> out;
        for (const auto& p : m_asked)
            if (p.kind == kind) out.push_back(p);
        return out;
    }

private:
    // Guards the queues and the recorded prompts: requests run on other threads while the test
    // thread queues answers and reads what was asked.
    mutable std::mutex m_mutex;
    std::map<device::PromptKind, std::deque<std::optional<device::Answer>>> m_answers;
    std::vector<device::Prompt> m_asked;
};

// `local` is a call by the user at this computer. `machine` is an agent's call that comes in
// through a gateway, and its prompts are expected to name that gateway.
enum class DeskCaller { local, machine };

class DesktopRequests : public ::testing::Test {
protected:
    // The order matters. The private bus must stand before its address can be put in the
    // environment, and the environment must be complete before GTK is initialised. The timing is
    // filled in before the core is opened with it.
    void SetUp() override {
        m_old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        m_bus = std::make_unique<fake_session_bus::PrivateBus>(fake_session_bus::Activation::none);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address().c_str(), 1);
        // GIO and GTK read these once: every test runs in a process of its own.
        ::setenv("XDG_DATA_HOME", (m_dir.path() / "xdg" / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_dir.path() / "xdg" / "config").c_str(), 1);
        ::setenv("GTK_USE_PORTAL", "1", 1);
        ::setenv("GIO_USE_VFS", "local", 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        // No accessibility bridge: there is no accessibility bus here.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        fs::create_directories(m_dir.path() / "xdg" / "data" / "applications");
        fs::create_directories(m_dir.path() / "xdg" / "config");
        // This ends only this function. The host is then still null, which is why TearDown tests
        // it and why a derived SetUp has to look for the failure itself.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";

        m_timing.activation_timeout = 10s;
        m_timing.exit_grace = 1s;
        // Only the peers of the locked-screen test ever wait for the screen.
        m_timing.screen_wait = 600ms;
        // Short times keep the locked-screen test quick: seven of its rows wait the full 600 ms,
        // about four seconds together.
        m_timing.screen_poll = 100ms;
        auto core = device::DeviceCore::open(m_dir / "device-host", m_dir / "plugins", m_prompter,
                                             device::main_window_emitter(m_events), m_timing);
        ASSERT_TRUE(core) << core.error();
        HostSources sources;
        // False means that the screen is not locked. With a fixed answer the requests don't depend
        // on the state of the machine the tests run on.
        sources.peer.screen_query = []() -> std::expected<bool, std::string> { return false; };
        m_host = DeviceHost::create(*core, std::move(sources));
        // Puts an empty directory first on PATH, so that a test which sets no scripts still starts
        // with a known directory and without a tools log.
        scripts_first_on_path({});
    }

    void TearDown() override {
        // The shutdown blocks, and what it waits for may need the main context. It therefore runs
        // on another thread while this one goes on pumping.
        if (m_host) pump(std::async(std::launch::async, [this] { core::runtime::block_on(m_host->shutdown()); }));
        ::setenv("PATH", m_old_path.c_str(), 1);
    }

    // The parts of the package that differ between tests: the device permissions it asks for and
    // the apps it declares for launching.
    struct Declared {
        std::vector<std::string> permissions;
        Json apps = Json::array();
    };
    // Builds a package around the fake plugin's binary, installs it in the store and marks it as
    // trusted. Trust is recorded for the digest and disclosure that the core reports, so the
    // package has to be installed before they can be looked up.
    void install(const Declared& declared) {
        Json command{{"id", DESK_COMMAND}, {"title", "Run"}, {"handler", "device"}, {"remoteCallable", true}};
        Json section{{"schemaVersion", 2},
                     {"id", DESK_PLUGIN},
                     {"engines", {{"api", "^1.0.0"}}},
                     {"platforms", {{"client", {"desktop"}}, {"device", {"linux-x64"}}}},
                     {"contributes", {{"commands", {command}}}},
                     {"permissions", {{"device", declared.permissions}}},
                     {"entrypoints", {{"client", "dist/client.js"}, {"device", {{"native", {{"linux-x64", "bin/dev"}}}}}}}};
        // Without apps the key is left out of the manifest altogether, not written as an empty
        // list.
        if (!declared.apps.empty()) section["apps"] = declared.apps;
        pack::PackageFiles files{{"dist/client.js", "export {}"}, {"bin/dev", desk_read(KF_FAKE_DEVICE_PLUGIN)}};
        files["package.json"] = Json{{"name", "acme-tools"}, {"version", "1.0.0"}, {"kestrafin", section}}.dump();
        auto zip = archive::pack(files);
        ASSERT_TRUE(zip) << zip.error().message;
        auto installed = plugin_assets::store::install_client_package(m_dir / "plugins", *zip, false);
        ASSERT_TRUE(installed) << installed.error();
        auto p = m_host->core()->package(DESK_PLUGIN);
        ASSERT_TRUE(p) << p.error().message;
        ASSERT_TRUE(m_host->core()->state().set_trusted(DESK_PLUGIN, p->digest, p->disclosure));
        // Kept for looking up permissions that are remembered per package digest, such as the one
        // to read the clipboard.
        m_digest = p->digest;
    }
    // The four apps stand for four outcomes of a launch. The viewer and the browser work once a
    // test has written their desktop entries. The preview has a name for macOS only. The last one
    // has a Linux name but no desktop entry.
    void install_all() {
        install({{"device.clipboard.read", "device.clipboard.write", "device.screen", "device.openUrl", "device.openFile",
                  "device.launchApp", "device.files", "device.attach"},
                 Json::array({{{"id", "viewer"}, {"why", "to show files"}, {"linux", "kf-viewer"}},
                              {{"id", "browser"}, {"why", "to show pages"}, {"linux", "kf-browser"}},
                              {{"id", "preview"}, {"why", "to preview"}, {"macos", "com.apple.Preview"}},
                              {{"id", "gone"}, {"why", "to fail"}, {"linux", "kf-not-installed"}}})});
    }

    fs::path data_dir() const { return m_dir / "device-host" / "plugin-data" / DESK_PLUGIN; }
    fs::path captures_root() const { return m_dir / "device-host" / "captures" / DESK_PLUGIN; }
    fs::path tools_log() const { return m_dir / "tools.log"; }

    // Runs the future to its end while the test thread serves the main context.
    template <class T>
    T pump(std::future<T> future) {
        // Asks for the state without waiting, so that the main context is served between two
        // looks. Call it on the test thread. A blocking wait here would stop a request that needs
        // GTK or GIO, and neither side would get on. An exception from the work comes out of
        // get().
        while (future.wait_for(0s) != std::future_status::ready) {
            while (g_main_context_iteration(nullptr, FALSE)) {}
            std::this_thread::sleep_for(5ms);
        }
        return future.get();
    }

    // Makes a call with a fresh operation id, op-1, op-2 and so on.
    device::DeviceCall call_for(DeskCaller caller) {
        if (caller == DeskCaller::local)
            return device::DeviceCall{DESK_PLUGIN, "op-" + std::to_string(++m_calls), DESK_COMMAND,
                                      Json{{"root", {{"origin", "user_admin"}}}}, std::nullopt, nullptr};
        // A call from elsewhere needs its gateway connected first. The 7 given here is the same
        // one the call carries, so the two have to be changed together.
        m_host->core()->connection("gw-1", true, 7);
        // The host and session named here come back in the page's attach event, where the
        // attachment test looks for them.
        Json identity{{"root", {{"origin", "agent"}, {"agentId", "a1"}, {"plugin", DESK_PLUGIN}}},
                      {"source", {{"gateway", "gw-1"}, {"session", {{"hostId", "host-1"}, {"sessionId", "s-1"}}}}}};
        return device::DeviceCall{DESK_PLUGIN, "op-" + std::to_string(++m_calls), DESK_COMMAND, identity, 7, nullptr};
    }

    // The fake plugin takes its behaviour from this file in its data directory. The script names
    // the one command to register and the requests to send while that command runs.
    void write_script(const Json& requests) {
        fs::create_directories(data_dir());
        std::ofstream(data_dir() / "fake-device-plugin.json")
            << Json{{"initialize", {{"result", {{"protocol", 2}}}}},
                    {"register", {DESK_COMMAND}},
                    {"inOrder", true},
                    {"commands", {{DESK_COMMAND, {{"requests", requests}}}}}}
                   .dump();
    }

    // Starts the plugin afresh and sends the requests during one call, each once the one
    // before it was answered; their answers come back.
    Json send(const Json& requests, DeskCaller caller = DeskCaller::local) {
        // The old process goes before its script is replaced, so the call below starts a new one
        // that works from the new requests.
        pump(std::async(std::launch::async, [this] { core::runtime::block_on(m_host->stop(DESK_PLUGIN)); }));
        write_script(requests);
        auto call = call_for(caller);
        // The call runs on its own thread while this one pumps, as opening links and files and
        // showing dialogs need the main context.
        auto receipt = pump(std::async(std::launch::async, [this, call] { return core::runtime::block_on(m_host->invoke(call)); }));
        EXPECT_EQ(receipt.value("status", ""), "succeeded") << receipt.dump();
        // A call without a result gives an empty list. Callers check the number of answers before
        // they index into it.
        if (!receipt.contains("result")) return Json::array();
        return Json(receipt["result"]["answers"]);
    }
    Json send_one(std::string method, Json params = Json::object(), DeskCaller caller = DeskCaller::local) {
        auto answers = send(Json::array({Json{{"method", std::move(method)}, {"params", std::move(params)}}}), caller);
        // Anything but exactly one answer becomes null, which matches neither an expected answer
        // nor a refusal.
        return answers.size() == 1 ? answers[0] : Json();
    }

    // The broker's answer to one request of a peer made here for the installed package,
    // without the channel (whose frames stop at 1 MiB), as the channel would send it.
    std::shared_ptr<DevicePeer> direct_peer(PeerSources sources = {}) {
        auto package = m_host->core()->package(DESK_PLUGIN);
        EXPECT_TRUE(package);
        // Unless the test brings its own query, the peer sees an unlocked screen, like the peers
        // of the host set up above.
        if (!sources.screen_query) sources.screen_query = []() -> std::expected<bool, std::string> { return false; };
        return std::make_shared<DevicePeer>(m_host->core(), 99, *package, sources);
    }
    // Without a peer a new one is made for this request alone. A test that mints a handle first
    // has to pass the same peer again, since handles belong to the peer that made them.
    Json direct(std::string method, Json params, std::shared_ptr<DevicePeer> peer = nullptr) {
        if (!peer) peer = direct_peer();
        // Capturing by reference works because pump returns only after this work has ended, while
        // the parameters are still alive.
        auto answer = pump(std::async(std::launch::async, [&] {
            return core::runtime::block_on(handle_with(peer, std::move(method), std::move(params), std::nullopt));
        }));
        if (answer) return *answer;
        // A failure is put into the same shape as an error that came through the channel, so
        // expect_refusal can check both.
        return Json{{"error", {{"message", answer.error().message},
                               {"data", {{"code", std::string(gw_protocol::name(answer.error().kind))},
                                         {"retryable", answer.error().retryable}}}}}};
    }

    static void expect_refusal(const Json& answer, std::string_view code, std::string_view message, bool retryable = false) {
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["error"].value("message", ""), message) << answer.dump();
        EXPECT_EQ(answer["error"]["data"].value("code", ""), code) << answer.dump();
        // The fallback is the opposite of what is expected, so a missing flag fails the check and
        // does not pass as false.
        EXPECT_EQ(answer["error"]["data"].value("retryable", !retryable), retryable) << answer.dump();
    }

    // Scripts first on PATH, each writing its name and arguments to the tools log before
    // its body runs.
    void scripts_first_on_path(const std::map<std::string, std::string>& scripts) {
        // Starts from an empty directory, so scripts of an earlier call can't answer. A tool
        // without a script is still found further along PATH, which is how the real xclip and
        // import get their turn.
        fs::path bin = m_dir / "bin";
        fs::remove_all(bin);
        fs::create_directories(bin);
        for (const auto& [name, body] : scripts) {
            // A line in the log is the name, a space and the arguments. A tool called without
            // arguments therefore leaves a trailing space, as in "wl-copy ".
            std::ofstream(bin / name) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << tools_log().string() << "'\n"
                                      << body << "\n";
            fs::permissions(bin / name, fs::perms::owner_all);
        }
        ::setenv("PATH", (bin.string() + ":" + m_old_path).c_str(), 1);
        // Each new set of scripts begins with no log, so the lines found later belong to this set.
        fs::remove(tools_log());
    }

    // A desktop entry whose command appends its arguments, one line per call, to its log.
    fs::path desktop_entry(const std::string& name, const std::string& field, const std::string& mime = "") {
        // `field` is the placeholder the desktop fills in on the Exec line, such as %u for a URL
        // or %f for a file. A launch with neither leaves an empty line in the log, so it can still
        // be counted. The MIME type is needed only where the entry is to be found as a handler.
        auto log = m_dir / (name + ".log");
        auto script = m_dir / (name + ".sh");
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(m_dir.path() / "xdg" / "data" / "applications" / (name + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << script.string() << " " << field
            << "\nNoDisplay=true\n" << (mime.empty() ? "" : "MimeType=" + mime + ";\n");
        return log;
    }

    // A capture that leaves the fixture PNG: grim copies it to its target.
    void grim_copies(const std::string& bytes) {
        // The script copies the fixture to "$1", the target path that grim is given. This replaces
        // the whole set of scripts and clears the tools log.
        auto fixture = m_dir / "fixture.png";
        std::ofstream(fixture, std::ios::binary) << bytes;
        scripts_first_on_path({{"grim", "cp '" + fixture.string() + "' \"$1\""}});
    }

    static Json capture() { return Json{{"method", "device.screen.capture"}, {"params", Json::object()}}; }
    // Stands for a member of the call's earlier answer `index` (the fake plugin fills it in).
    static Json answer_at(std::size_t index, std::initializer_list<Json> keys) {
        // For example, answer_at(4, {"image", "handle"}) gives {"$answer": [4, "image",
        // "handle"]}. Handles are random, so the script can't contain them when it is written. The
        // index counts from 0 within the same call.
        Json path = Json::array({index});
        for (const auto& k : keys) path.push_back(k);
        return Json{{"$answer", path}};
    }

    // Declared first and so destroyed last: the host and the bus are gone before their directory
    // is removed.
    test_support::TempDir m_dir;
    std::unique_ptr<fake_session_bus::PrivateBus> m_bus;
    device::Timing m_timing;
    std::shared_ptr<DeskPrompter> m_prompter = std::make_shared<DeskPrompter>();
    std::shared_ptr<RecordingEvents> m_events = std::make_shared<RecordingEvents>();
    std::shared_ptr<DeviceHost> m_host;
    std::string m_old_path;
    std::string m_digest;
    int m_calls = 0;
};

// The Wayland tools are tried first and fail, so both directions end at the real xclip on the
// test's display. The text has an accented letter, leading spaces and a trailing newline to show
// that it comes back byte for byte.
TEST_F(DesktopRequests, TheClipboardGoesBothWaysThroughXclipOnceTheWaylandToolsFail) {
    install_all();
    // The wl-copy script reads its whole input before it fails. The text then has to be given to
    // xclip from the start, not from where the first tool left off.
    scripts_first_on_path({{"wl-copy", "cat > /dev/null; exit 1"}, {"wl-paste", "exit 1"}});
    m_prompter->queue(device::PromptKind::clipboard, device::Answer::always);
    const std::string text = "h\xC3\xA9llo\n  world\t\n";
    // A read does not look at its params, so even a plain string there is no fault.
    auto answers = send(Json::array({Json{{"method", "device.clipboard.write"}, {"params", {{"text", text}}}},
                                     Json{{"method", "device.clipboard.read"}, {"params", "ignored"}}}));
    ASSERT_EQ(answers.size(), 2u) << answers.dump();
    EXPECT_EQ(answers[0], Json::object());
    EXPECT_EQ(answers[1], Json({{"text", text}})) << "nothing is trimmed";
    // Only the scripts write to the log, so the real xclip leaves no line although it did the
    // work.
    EXPECT_EQ(desk_lines(tools_log()), (std::vector<std::string>{"wl-copy ", "wl-paste --no-newline"}));

    auto asked = m_prompter->asked(device::PromptKind::clipboard);
    // One prompt for two requests: writing to the clipboard asks nothing, reading does.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Let acme.tools read your clipboard?");
    EXPECT_EQ(asked[0].lines, std::vector<std::string>{"Once, now"});
    EXPECT_TRUE(asked[0].can_always);
    EXPECT_FALSE(asked[0].gateway);
    // The choice is stored for the digest of this package, not for the plugin's id alone.
    EXPECT_TRUE(m_host->core()->state().clipboard_allowed(DESK_PLUGIN, m_digest));

    // "always" spares this package's local callers; a caller from elsewhere is still asked,
    // without the choice to remember it.
    EXPECT_EQ(send_one("device.clipboard.read"), Json({{"text", text}}));
    EXPECT_EQ(m_prompter->asked(device::PromptKind::clipboard).size(), 1u);
    EXPECT_EQ(send_one("device.clipboard.read", Json::object(), DeskCaller::machine), Json({{"text", text}}));
    asked = m_prompter->asked(device::PromptKind::clipboard);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].lines, std::vector<std::string>{"Asked for a call from another machine"});
    EXPECT_FALSE(asked[1].can_always);
    EXPECT_EQ(asked[1].gateway, "gw-1");
    // A declined prompt reads nothing.
    m_prompter->queue(device::PromptKind::clipboard, device::Answer::deny);
    // The log is cleared so that its absence at the end shows that neither the declined nor the
    // unanswered read started a tool.
    fs::remove(tools_log());
    expect_refusal(send_one("device.clipboard.read", Json::object(), DeskCaller::machine), "PermissionDenied", "you declined");
    m_prompter->queue(device::PromptKind::clipboard, std::nullopt);
    expect_refusal(send_one("device.clipboard.read", Json::object(), DeskCaller::machine), "NeedsUserInput",
                   "nobody answered on this computer");
    EXPECT_FALSE(fs::exists(tools_log()));
}

TEST_F(DesktopRequests, ClipboardToolsAreTriedInOrderWithinTheirLimits) {
    install_all();
    // A shell command that prints exactly 1,048,576 letters.
    const std::string mib = "head -c 1048576 /dev/zero | tr '\\0' a";
    struct Row {
        std::string name;
        std::map<std::string, std::string> scripts;
        Json request;
        Json answer;  // the answer, or {"error": [code, message]}
        std::vector<std::string> tools;
        bool direct = false;  // texts of 1 MiB do not fit a channel frame
    };
    auto read = Json{{"method", "device.clipboard.read"}};
    auto write = [](std::string text) { return Json{{"method", "device.clipboard.write"}, {"params", {{"text", std::move(text)}}}}; };
    // A tool that succeeds ends the search, even with no output: an empty clipboard gives an empty
    // answer and xclip is not asked. The output of a failed tool, "junk" here, is thrown away. The
    // two invalid bytes each become a replacement character. The row over the limit adds one
    // newline to the 1 MiB and so goes one byte past it.
    const std::vector<Row> rows = {
        {"an empty clipboard", {{"wl-paste", "exit 0"}, {"xclip", "echo no"}}, read, Json::object(), {"wl-paste --no-newline"}},
        {"invalid UTF-8", {{"wl-paste", "printf '\\377\\376'"}}, read, Json{{"text", "\xEF\xBF\xBD\xEF\xBF\xBD"}}, {"wl-paste --no-newline"}},
        {"xclip after a failure", {{"wl-paste", "echo junk; exit 1"}, {"xclip", "printf 'x y'"}}, read, Json{{"text", "x y"}},
         {"wl-paste --no-newline", "xclip -o -selection clipboard"}},
        {"no tool", {{"wl-paste", "exit 1"}, {"xclip", "echo oops >&2; exit 2"}}, read,
         Json{{"error", {"Unavailable", "no clipboard tool (wl-paste or xclip)"}}},
         {"wl-paste --no-newline", "xclip -o -selection clipboard"}},
        {"over 1 MiB", {{"wl-paste", mib + "; echo"}}, read,
         Json{{"error", {"InvalidArgument", "the clipboard holds more than 1 MiB of text"}}}, {"wl-paste --no-newline"}, true},
        {"a write of 1 MiB", {{"wl-copy", "wc -c > '" + (m_dir / "count").string() + "'"}}, write(std::string(1'048'576, 'w')),
         Json::object(), {"wl-copy "}, true},
        {"a write over 1 MiB", {{"wl-copy", "exit 0"}}, write(std::string(1'048'577, 'w')),
         Json{{"error", {"InvalidArgument", "at most 1 MiB of text"}}}, {}, true},
        {"no writer", {{"wl-copy", "exit 1"}, {"xclip", "exit 1"}}, write("t"),
         Json{{"error", {"Unavailable", "no clipboard tool (wl-copy or xclip)"}}}, {"wl-copy ", "xclip -selection clipboard"}},
        {"params of a write", {}, Json{{"method", "device.clipboard.write"}, {"params", {{"text", 5}}}},
         Json{{"error", {"InvalidArgument", "invalid params: invalid type: integer `5`, expected a string"}}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        scripts_first_on_path(row.scripts);
        // A read has no params of its own, so it is passed null when it goes straight to a peer.
        auto answers = row.direct ? Json::array({direct(row.request["method"], row.request.value("params", Json()))})
                                  : send(Json::array({row.request}));
        ASSERT_EQ(answers.size(), 1u);
        if (row.answer.contains("error")) {
            // In these rows a missing tool is worth another try, while a text that is too long or
            // params of the wrong type are not.
            expect_refusal(answers[0], row.answer["error"][0].get<std::string>(), row.answer["error"][1].get<std::string>(),
                           row.answer["error"][0] == "Unavailable");
        } else {
            EXPECT_EQ(answers[0], row.answer);
        }
        // The list also checks what did not run: a text over the limit is refused before a tool is
        // started.
        EXPECT_EQ(desk_lines(tools_log()), row.tools);
    }
    // The count comes from the wl-copy script of the 1 MiB row and shows that the whole text
    // reached the tool. Seven digits are compared, which leaves out the newline of wc.
    EXPECT_EQ(desk_read(m_dir / "count").substr(0, 7), "1048576");
    // Exactly 1 MiB of clipboard text is read.
    scripts_first_on_path({{"wl-paste", mib}});
    auto full = direct("device.clipboard.read", nullptr);
    ASSERT_TRUE(full.contains("text")) << full.dump().substr(0, 200);
    EXPECT_EQ(full["text"].get<std::string>().size(), 1'048'576u);
}

// A tool counts by the file it leaves, not by its exit code alone. grim ends well here but writes
// nothing, and gnome-screenshot fails, so the real import takes the picture.
TEST_F(DesktopRequests, ImportCapturesTheScreenAfterGrimAndGnomeScreenshotPassOver) {
    install_all();
    scripts_first_on_path({{"grim", "exit 0"}, {"gnome-screenshot", "exit 1"}});
    auto answers = send(Json::array({capture(), Json{{"method", "device.screen.capture"}, {"params", {{"display", "+2"}}}}}));
    ASSERT_EQ(answers.size(), 2u) << answers.dump();

    // The expected size is asked of the display and not written down, so the test holds for
    // whatever size the virtual screen was started with.
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.contains("image")) << answer.dump();
        EXPECT_EQ(answer["width"], screen.width);
        EXPECT_EQ(answer["height"], screen.height);
        EXPECT_EQ(answer["image"]["kind"], "image");
        EXPECT_EQ(answer["image"]["label"], "Screenshot.png");
        EXPECT_TRUE(std::regex_match(answer["image"]["handle"].get<std::string>(), std::regex("h:[0-9a-f]{32}")));
    }
    auto lines = desk_lines(tools_log());
    // Two captures with two scripted tools each. The import that follows is the real one and
    // leaves no line.
    ASSERT_EQ(lines.size(), 4u);
    std::smatch m;
    // Takes the target path out of the first line, so that the next check can show that the second
    // tool was given the same file.
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("grim (/.*/capture-[0-9a-f]{16}\\.png)"))) << lines[0];
    const fs::path target = m[1].str();
    EXPECT_EQ(lines[1], "gnome-screenshot -f " + target.string());
    EXPECT_NE(lines[2], lines[0]) << "each capture has its own file";
    // The generation's directory, private; the capture is a PNG of the screen.
    EXPECT_EQ(target.parent_path().parent_path(), captures_root());
    struct stat st{};
    ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(desk_read(target).starts_with("\x89PNG"));
}

TEST_F(DesktopRequests, ACaptureChecksItsDisplayAndNeedsAToolThatLeavesAFile) {
    install_all();
    scripts_first_on_path({{"grim", "printf short > \"$1\""}});
    // Wraps a value as the params of a capture, so that wrong types can be passed as well as wrong
    // numbers.
    auto display = [](Json value) { return Json{{"method", "device.screen.capture"}, {"params", {{"display", std::move(value)}}}}; };
    auto answers = send(Json::array({display("-1"), display(""), display("4294967296"), display("+"), display(2),
                                     display(nullptr), Json{{"method", "device.screen.capture"}, {"params", {{"screen", 1}}}}}));
    ASSERT_EQ(answers.size(), 7u) << answers.dump();
    // The first four are strings but not display numbers: a negative one, an empty one, 2^32,
    // which is one more than 32 bits hold, and a sign without digits. A sign with digits, as in
    // "+2", is accepted by the test above.
    for (int i = 0; i < 4; ++i) expect_refusal(answers[i], "InvalidArgument", "display is a display number (1 = main)");
    expect_refusal(answers[4], "InvalidArgument", "invalid params: invalid type: integer `2`, expected a string");
    // A file shorter than a PNG header: no size, but an image handle all the same.
    EXPECT_EQ(answers[5]["width"], 0);
    EXPECT_EQ(answers[5]["height"], 0);
    EXPECT_EQ(answers[5]["image"]["kind"], "image");
    EXPECT_TRUE(answers[6].contains("error"));
    EXPECT_TRUE(answers[6]["error"]["message"].get<std::string>().starts_with("invalid params: unknown field `screen`"));
    // The six refused requests were turned away before a tool was started.
    EXPECT_EQ(desk_lines(tools_log()).size(), 1u) << "only the good request captured";

    scripts_first_on_path({{"grim", "exit 1"}, {"gnome-screenshot", "exit 0"}, {"import", "echo 'import: no display' >&2; exit 1"}});
    expect_refusal(send_one("device.screen.capture"), "Unavailable",
                   "the screen couldn't be captured: install grim (Wayland) or gnome-screenshot / ImageMagick (X11)", true);
    // Each of the three tools was tried once. gnome-screenshot ended well but left no file, which
    // counts as a failure here too.
    EXPECT_EQ(desk_lines(tools_log()).size(), 3u);
}

TEST_F(DesktopRequests, UrlsAndFilesOpenWithTheDesktopsHandlers) {
    install_all();
    auto browser = desktop_entry("kf-browser", "%u", "x-scheme-handler/https");
    auto viewer = desktop_entry("kf-viewer", "%f", "image/png");
    // Makes the two entries the defaults for https links and PNG files, so that GIO picks the
    // test's scripts.
    std::ofstream(m_dir.path() / "xdg" / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=kf-browser.desktop\nimage/png=kf-viewer.desktop\n";
    grim_copies(desk_png(3, 2));
    auto answers = send(Json::array({
        Json{{"method", "device.openUrl"}, {"params", {{"url", "http://example.com/plain"}}}},
        Json{{"method", "device.openUrl"}, {"params", {{"url", "https://user@example.com/"}}}},
        Json{{"method", "device.openUrl"}, {"params", {{"url", "https://example.com/a?b=1"}, {"more", 1}}}},
        Json{{"method", "device.openUrl"}, {"params", {{"url", "https://example.com/a?b=1"}}}},
        capture(),
        Json{{"method", "device.openFile"}, {"params", {{"handle", answer_at(4, {"image", "handle"})}}}},
        Json{{"method", "device.openFile"}, {"params", {{"handle", "h:00000000000000000000000000000000"}}}},
    }));
    ASSERT_EQ(answers.size(), 7u) << answers.dump();
    expect_refusal(answers[0], "InvalidArgument", "only https:// URLs can be opened");
    expect_refusal(answers[1], "InvalidArgument", "the URL needs a host and may not carry a user name or password");
    // The URL itself is good. The unknown key alone refuses the request, so the browser's log must
    // hold one line and not two.
    EXPECT_TRUE(answers[2]["error"]["message"].get<std::string>().starts_with("invalid params: unknown field `more`"));
    EXPECT_EQ(answers[3], Json::object());
    EXPECT_EQ(answers[5], Json::object());
    // This handle has the right form but was not handed out, so it is reported as stale and not as
    // malformed.
    expect_refusal(answers[6], "StaleContext", "h:00000000000000000000000000000000 is not a live handle of this plugin");

    EXPECT_EQ(desk_wait_lines(browser, 1), std::vector<std::string>{"https://example.com/a?b=1"});
    auto opened = desk_wait_lines(viewer, 1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(std::regex_match(opened[0], std::regex(".*/capture-[0-9a-f]{16}\\.png"))) << opened[0];
    // The viewer was given a path it can read, and the file there is the capture byte for byte.
    EXPECT_EQ(desk_read(opened[0]), desk_png(3, 2));
}

TEST_F(DesktopRequests, LaunchingRunsGtkLaunchOnTheDeclaredApp) {
    install_all();
    auto browser = desktop_entry("kf-browser", "%U");
    auto viewer = desktop_entry("kf-viewer", "%F");
    grim_copies(desk_png(1, 1));
    auto launch = [](Json params) { return Json{{"method", "device.launchApp"}, {"params", std::move(params)}}; };
    // The faulty requests carry several faults at once to fix the order of the checks: whether the
    // app is declared, whether it has a name for this system, whether both a url and a handle are
    // given, and after that the url or handle itself. The unknown app, for instance, also has a
    // bad handle and passes both, yet the app is what is reported.
    auto answers = send(Json::array({
        capture(),
        launch({{"app", "nope"}, {"url", "https://example.com/"}, {"handle", "x"}}),
        launch({{"app", "preview"}, {"url", "https://example.com/"}, {"handle", "x"}}),
        launch({{"app", "viewer"}, {"url", "https://example.com/"}, {"handle", answer_at(0, {"image", "handle"})}}),
        launch({{"app", "browser"}, {"url", "http://example.com/"}}),
        launch({{"app", "viewer"}, {"handle", "h:ffffffffffffffffffffffffffffffff"}}),
        launch({{"app", "browser"}, {"url", "https://example.com/page?x=1"}}),
        launch({{"app", "viewer"}, {"handle", answer_at(0, {"image", "handle"})}}),
        launch({{"app", "gone"}}),
        launch(Json::array({"browser", nullptr, nullptr})),
    }));
    ASSERT_EQ(answers.size(), 10u) << answers.dump();
    expect_refusal(answers[1], "PermissionDenied", "nope is not an app this plugin declares (`apps`)");
    expect_refusal(answers[2], "Unsupported", "preview has no name for this OS");
    expect_refusal(answers[3], "InvalidArgument", "pass a url or a handle, not both");
    expect_refusal(answers[4], "InvalidArgument", "only https:// URLs can be opened");
    expect_refusal(answers[5], "StaleContext", "h:ffffffffffffffffffffffffffffffff is not a live handle of this plugin");
    EXPECT_EQ(answers[6], Json::object());
    EXPECT_EQ(answers[7], Json::object());
    expect_refusal(answers[8], "Unavailable", "couldn't open kf-not-installed", true);
    // An array with two nulls names neither a url nor a handle, so the app is started by itself
    // and logs an empty line.
    EXPECT_EQ(answers[9], Json::object());

    auto pages = desk_wait_lines(browser, 2);
    // The two launches are separate processes and may write in either order, so the lines are
    // sorted before they are compared.
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(pages, (std::vector<std::string>{"", "https://example.com/page?x=1"}));
    auto files = desk_wait_lines(viewer, 1);
    ASSERT_EQ(files.size(), 1u);
    // The path is checked from the captures directory down: a numbered directory, then the
    // capture's own name.
    EXPECT_TRUE(std::regex_match(files[0], std::regex(captures_root().string() + "/[0-9]+/capture-[0-9a-f]{16}\\.png")))
        << files[0];
}

TEST_F(DesktopRequests, TheScreenWaitComesAfterTheParamsAndBeforeTheDesktop) {
    install_all();
    scripts_first_on_path({{"wl-paste", "exit 0"}, {"wl-copy", "exit 0"}, {"grim", "exit 0"}});
    PeerSources locked;
    // True means locked, so a request that reaches the screen check waits 600 ms and then fails.
    locked.screen_query = []() -> std::expected<bool, std::string> { return true; };
    auto peer = direct_peer(locked);
    auto shot = m_dir / "shot.png";
    std::ofstream(shot, std::ios::binary) << desk_png(2, 2);
    // Minted directly, because a capture through this peer would itself stop at the locked screen.
    auto handle = peer->mint(true, shot, "Screenshot.png");
    ASSERT_TRUE(handle);
    const std::string id = (*handle)["handle"];
    struct Row {
        std::string method;
        Json params;
        std::string code, message;
    };
    const std::string screen = "this computer's screen is locked";
    // Apart from the clipboard read, which ignores its params, each method appears with good
    // params and with a fault of its own. The good ones end at the locked screen. The faulty ones
    // report their fault, which shows that the params are checked before the wait.
    const std::vector<Row> rows = {
        {"device.clipboard.read", "any", "Unavailable", screen},
        {"device.clipboard.write", {{"text", "t"}}, "Unavailable", screen},
        {"device.clipboard.write", {{"text", std::string(1'048'577, 't')}}, "InvalidArgument", "at most 1 MiB of text"},
        {"device.screen.capture", Json::object(), "Unavailable", screen},
        {"device.screen.capture", {{"display", "-1"}}, "InvalidArgument", "display is a display number (1 = main)"},
        {"device.openUrl", {{"url", "https://example.com/"}}, "Unavailable", screen},
        {"device.openUrl", {{"url", "http://example.com/"}}, "InvalidArgument", "only https:// URLs can be opened"},
        {"device.openFile", {{"handle", id}}, "Unavailable", screen},
        {"device.openFile", {{"handle", "h:0"}}, "StaleContext", "h:0 is not a live handle of this plugin"},
        {"device.launchApp", {{"app", "viewer"}}, "Unavailable", screen},
        {"device.launchApp", {{"app", "preview"}}, "Unsupported", "preview has no name for this OS"},
        {"device.files.pick", Json::object(), "Unavailable", screen},
        {"device.files.pick", {{"title", 1}}, "InvalidArgument", "invalid params: invalid type: integer `1`, expected a string"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + row.params.dump().substr(0, 80));
        expect_refusal(direct(row.method, row.params, peer), row.code, row.message, row.code == "Unavailable");
    }
    EXPECT_FALSE(fs::exists(tools_log())) << "no tool ran";
    // An attachment needs no unlocked screen.
    EXPECT_EQ(direct("device.attach", {{"handle", id}, {"operationId", "locked"}}, peer), Json({{"transfer", "t-locked"}}));
}

// A desktop whose opener fails, and a PATH without gtk-launch.
class FailingOpener final : public webshell::plugins::opener::DesktopOpener {
public:
    // Reports the failure before it returns, so the request must cope with an answer that arrives
    // while it is still making the call.
    void open_url(const std::string& url, webshell::plugins::opener::Done done) override {
        done(std::unexpected("failed to open " + url + ": no handler"));
    }
    void open_file(const std::string& path, webshell::plugins::opener::Done done) override {
        done(std::unexpected("failed to open " + path + ": no handler"));
    }
    void reveal(const std::vector<std::string>&, webshell::plugins::opener::Done done) override { done({}); }
};

TEST_F(DesktopRequests, TheOpenersAndGtkLaunchsFailuresAreUnavailable) {
    install_all();
    PeerSources sources;
    sources.opener = std::make_shared<FailingOpener>();
    auto peer = direct_peer(sources);
    // This file is not created. Minting a handle does not look for it, so the error below comes
    // from the opener.
    auto file = peer->mint(false, m_dir / "notes.txt", "notes.txt");
    ASSERT_TRUE(file);
    expect_refusal(direct("device.openUrl", {{"url", "https://example.com/x"}}, peer), "Unavailable",
                   "failed to open https://example.com/x: no handler", true);
    expect_refusal(direct("device.openFile", {{"handle", (*file)["handle"]}}, peer), "Unavailable",
                   "failed to open " + (m_dir / "notes.txt").string() + ": no handler", true);
    ::setenv("PATH", (m_dir / "bin").c_str(), 1);
    // PATH now holds just the directory SetUp left without scripts, so gtk-launch can't be found.
    // TearDown puts the old value back.
    auto launched = direct("device.launchApp", {{"app", "viewer"}}, peer);
    ASSERT_TRUE(launched.contains("error")) << launched.dump();
    EXPECT_TRUE(launched["error"]["message"].get<std::string>().starts_with("gtk-launch: No such file or directory"))
        << launched.dump();
    EXPECT_EQ(launched["error"]["data"]["retryable"], true);
}

// The open-file dialog through the portal: what it was asked, and what comes of its answer.
class DesktopPicker : public DesktopRequests {
protected:
    void SetUp() override {
        DesktopRequests::SetUp();
        // A fatal failure in the base ends only the base's function. Without this check the portal
        // would be started on a fixture that is half set up.
        if (HasFatalFailure()) return;
        m_portal = std::make_unique<fake_session_bus::Child>(
            std::vector<std::string>{KF_FAKE_PORTAL},
            std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", m_bus->address()}});
        // Waits until the fake portal reports that it is ready, so that no dialog is opened before
        // there is a service to answer it.
        ASSERT_EQ(m_portal->read_line(), "ready");
        // GTK's session connection, as the program keeps it for its life: a dialog that goes
        // does not take the connection (and its last messages) with it, and the test's bus
        // going before the process does not end the process.
        m_session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_TRUE(m_session);
        g_dbus_connection_set_exit_on_close(m_session, FALSE);
    }
    void TearDown() override {
        // The host goes first, while the session connection and the portal still stand, so that
        // the dialogs it gives up can still be closed over the bus.
        DesktopRequests::TearDown();
        // Work the dialogs left on the main thread, then the connection, then the portal.
        while (g_main_context_iteration(nullptr, FALSE)) {}
        // Null when SetUp ended early. Otherwise the queued messages are sent before the
        // connection is closed, and the reference taken in SetUp is given back.
        if (m_session) {
            g_dbus_connection_flush_sync(m_session, nullptr, nullptr);
            g_dbus_connection_close_sync(m_session, nullptr, nullptr);
            g_object_unref(m_session);
        }
        m_portal.reset();
    }
    // Sets the portal's next answer and waits for its "ok", so the answer is in place before the
    // request opens a dialog. As in the portal's own protocol, response 0 means files were chosen
    // and 1 means the dialog was cancelled.
    void next_pick(const Json& answer) {
        m_portal->write_line("pick " + answer.dump());
        ASSERT_EQ(m_portal->read_line(), "ok");
    }
    // Gives null when no line comes within 30 seconds. It does not serve the main context, so use
    // it once the pick has ended. portal_line_pumping is for a dialog that is still open.
    Json portal_line() {
        auto line = m_portal->read_line(30s);
        return line ? Json::parse(*line, nullptr, false) : Json();
    }
    // The path is put in as it is, without escaping, so the tests keep to file names that need
    // none.
    static std::string uri(const fs::path& path) { return "file://" + path.string(); }
    // The portal's next line, read while the test thread serves the main context.
    Json portal_line_pumping() {
        // The blocking read moves to another thread, since the dialog can't talk to the portal
        // unless this thread pumps.
        auto line = std::async(std::launch::async, [this] { return m_portal->read_line(60s); });
        auto got = pump(std::move(line));
        return got ? Json::parse(*got, nullptr, false) : Json();
    }

    std::unique_ptr<fake_session_bus::Child> m_portal;
    GDBusConnection* m_session = nullptr;
};

TEST_F(DesktopPicker, ThePortalIsAskedAndOnlyRegularFilesComeBackInItsOrder) {
    install_all();
    fs::create_directories(m_dir / "picked" / "folder");
    std::ofstream(m_dir / "picked" / "b.txt") << "notes";
    std::ofstream(m_dir / "picked" / "a.png", std::ios::binary) << desk_png(4, 4);
    // GTK 3 hands the portal's list over last first: that is the dialog's order here.
    next_pick({{"response", 0},
               {"uris", {uri(m_dir / "picked" / "a.png"), uri(m_dir / "picked" / "gone.png"), uri(m_dir / "picked" / "folder"),
                         uri(m_dir / "picked" / "b.txt")}}});
    // 200 characters, every tenth of two bytes: the dialog gets the first 120.
    std::string title, shown;
    // The limit counts characters, not bytes. Of the first 120 characters 12 take two bytes, so
    // the title shown is 132 bytes long, and a cut at 120 bytes would be too short.
    for (int i = 0; i < 200; ++i) {
        std::string ch = i % 10 == 5 ? "\xC3\xA9" : "x";
        title += ch;
        if (i < 120) shown += ch;
    }
    // The extensions are tidied before they become patterns. Leading dots go and letters become
    // small, so ".PNG" gives "*.png" and "..webp" gives "*.webp". An empty one and one with a dot
    // inside, "tar.gz", are dropped.
    auto answer = send_one("device.files.pick",
                           {{"multiple", true}, {"title", title}, {"extensions", {".PNG", "jpg", "tar.gz", "", "..webp"}}});
    ASSERT_TRUE(answer.contains("files")) << answer.dump();
    ASSERT_EQ(answer["files"].size(), 2u) << answer.dump();
    EXPECT_EQ(answer["files"][0]["label"], "b.txt");
    EXPECT_EQ(answer["files"][1]["label"], "a.png");
    for (const auto& file : answer["files"]) {
        EXPECT_EQ(file["kind"], "file");
        EXPECT_EQ(file["scope"]["plugin"], DESK_PLUGIN);
    }
    Json asked = portal_line();
    EXPECT_EQ(asked["call"], "OpenFile");
    EXPECT_EQ(asked["title"], shown);
    EXPECT_EQ(asked["multiple"], true);
    EXPECT_EQ(asked["filters"], Json::array({Json::array({"Files", {"*.png", "*.jpg", "*.webp"}})}));

    // A cancel is no file at all; without extensions there is no filter, and one file.
    next_pick({{"response", 1}});
    // The only extension given is one that gets dropped, so no filter is left over. A null for
    // `multiple` reads as not given.
    EXPECT_EQ(send_one("device.files.pick", {{"multiple", nullptr}, {"extensions", {"tar.gz"}}}), Json({{"files", Json::array()}}));
    asked = portal_line();
    EXPECT_EQ(asked["multiple"], false);
    EXPECT_EQ(asked["filters"], Json::array());
    // No answer is set up for this request, as its params are refused before a dialog opens.
    auto refused = send_one("device.files.pick", {{"multiple", "yes"}});
    EXPECT_EQ(refused["error"]["data"]["code"], "InvalidArgument") << refused.dump();
    EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with("invalid params: invalid type: string")) << refused.dump();
}

TEST_F(DesktopPicker, APickedFileOpensAndAttachesWithoutAPromptForALocalCaller) {
    install_all();
    auto viewer = desktop_entry("kf-viewer", "%f", "image/png");
    std::ofstream(m_dir.path() / "xdg" / "config" / "mimeapps.list") << "[Default Applications]\nimage/png=kf-viewer.desktop\n";
    const auto picked = m_dir / "picked" / "shot.png";
    fs::create_directories(picked.parent_path());
    // The image is 5000 bytes long, and the event below must give this size.
    const std::string bytes = desk_png(640, 480, 5000);
    std::ofstream(picked, std::ios::binary) << bytes;
    next_pick({{"response", 0}, {"uris", {uri(picked)}}});
    auto answers = send(Json::array({
        Json{{"method", "device.files.pick"}, {"params", Json::object()}},
        Json{{"method", "device.openFile"}, {"params", {{"handle", answer_at(0, {"files", 0, "handle"})}}}},
        Json{{"method", "device.attach"}, {"params", {{"handle", answer_at(0, {"files", 0, "handle"})}, {"operationId", "op:1/x"}}}},
    }));
    ASSERT_EQ(answers.size(), 3u) << answers.dump();
    EXPECT_EQ(answers[1], Json::object()) << answers.dump();
    // Characters such as ':' and '/' are left out of the transfer's id: "op:1/x" becomes "t-op1x".
    EXPECT_EQ(answers[2], Json({{"transfer", "t-op1x"}})) << answers.dump();
    // The user has just picked this file, so a local call attaches it without asking again. A
    // screenshot is asked about, as the attachment test shows.
    EXPECT_TRUE(m_prompter->asked(device::PromptKind::attach).empty());
    EXPECT_EQ(desk_wait_lines(viewer, 1), std::vector<std::string>{picked.string()});

    auto events = m_events->emissions();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].label, "main");
    // The page is told about the offer, not given its bytes. A local call has no source, so the
    // event names no host and no session.
    EXPECT_EQ(events[0].event, "device-attach");
    EXPECT_EQ(events[0].text,
              R"({"transferId":"t-op1x","pluginId":"acme.tools","name":"shot.png","mediaType":"image/png","size":5000})");
    // The page fetches the bytes by the id, as base64, and can do so once: a second take finds
    // nothing.
    auto taken = m_host->core()->transfers().take("t-op1x");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->data_base64, core::base64::encode(bytes));
    EXPECT_FALSE(m_host->core()->transfers().take("t-op1x"));
}

TEST_F(DesktopRequests, AttachmentsAreAskedForAsTheirCallerAndHandleRequire) {
    install_all();
    // 2100 bytes are shown as "2 KB" in the prompts, since 2100 / 1024 is 2 after dropping the
    // rest.
    const std::string shot = desk_png(20, 10, 2100);
    grim_copies(shot);
    auto attach = [](std::string op) {
        return Json{{"method", "device.attach"}, {"params", {{"handle", answer_at(0, {"image", "handle"})}, {"operationId", std::move(op)}}}};
    };
    // A local caller is asked about a screenshot, with its preview.
    auto answers = send(Json::array({capture(), attach("local-1")}));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], Json({{"transfer", "t-local-1"}}));
    auto asked = m_prompter->asked(device::PromptKind::attach);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Attach this screenshot from acme.tools?");
    EXPECT_EQ(asked[0].lines, std::vector<std::string>{"Screenshot.png (2 KB) goes into the chat's draft; you can remove it before sending"});
    EXPECT_FALSE(asked[0].can_always);
    // A local call names no gateway, and attaching offers no choice to remember the answer.
    EXPECT_FALSE(asked[0].gateway);
    EXPECT_EQ(asked[0].preview, "data:image/png;base64," + core::base64::encode(shot));

    // A caller from elsewhere is named first; the offer carries its host and session.
    answers = send(Json::array({capture(), attach("remote-1")}), DeskCaller::machine);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], Json({{"transfer", "t-remote-1"}}));
    asked = m_prompter->asked(device::PromptKind::attach);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].lines, (std::vector<std::string>{"Asked by an agent (a1)",
                                                        "Screenshot.png (2 KB) goes into the chat's draft; you can remove it before sending"}));
    // The prompt carries its gateway apart from the text, next to the line that names the agent.
    EXPECT_EQ(asked[1].gateway, "gw-1");
    auto events = m_events->emissions();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text,
              R"({"transferId":"t-local-1","pluginId":"acme.tools","name":"Screenshot.png","mediaType":"image/png","size":2100})");
    EXPECT_EQ(events[1].payload["hostId"], "host-1");
    EXPECT_EQ(events[1].payload["sessionId"], "s-1");

    // Refusals hold nothing and tell the page nothing.
    m_prompter->queue(device::PromptKind::attach, device::Answer::deny);
    m_prompter->queue(device::PromptKind::attach, std::nullopt);
    // Another plugin already holds the id that the operation "taken" would lead to, so that
    // request must end in a conflict and leave the held offer alone.
    ASSERT_TRUE(m_host->core()->transfers().hold(device::Offer{"t-taken", "other.plugin", "x.png", "image/png", 8, std::nullopt, std::nullopt}, desk_png(1, 1, 8)));
    answers = send(Json::array({capture(), attach("declined"), attach("unanswered"), attach(""), attach(std::string(201, 'a')),
                                attach(std::string(200, 'a')), attach("taken"),
                                Json{{"method", "device.attach"}, {"params", {{"handle", answer_at(0, {"image", "handle"})}}}}}));
    ASSERT_EQ(answers.size(), 8u);
    expect_refusal(answers[1], "PermissionDenied", "you declined");
    expect_refusal(answers[2], "NeedsUserInput", "nobody answered on this computer");
    expect_refusal(answers[3], "InvalidArgument", "operationId must be 1..=200 characters");
    expect_refusal(answers[4], "InvalidArgument", "operationId must be 1..=200 characters");
    // An operation id may have 200 characters and is refused at 201. The transfer's id keeps fewer
    // of them: 64 after the "t-".
    EXPECT_EQ(answers[5], Json({{"transfer", "t-" + std::string(64, 'a')}}));
    EXPECT_EQ(answers[6]["error"]["data"]["code"], "Conflict") << answers[6].dump();
    expect_refusal(answers[7], "InvalidArgument", "invalid params: missing field `operationId`");
    // Two events from before and one for the long id. None of the refused requests sent one.
    EXPECT_EQ(m_events->emissions().size(), 3u);
    EXPECT_TRUE(m_host->core()->transfers().take("t-taken")) << "another plugin's offer stays";

    // A preview only up to 4 MiB.
    for (std::size_t size : {4'194'304u, 4'194'305u}) {
        grim_copies(desk_png(5, 5, size));
        answers = send(Json::array({capture(), attach("big")}));
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[1], Json({{"transfer", "t-big"}}));
        auto prompt = m_prompter->asked(device::PromptKind::attach).back();
        // 4,194,304 bytes are exactly 4 MiB and still get a preview. One byte more gets none, but
        // the image is attached all the same. Both sizes read as 4096 KB in the prompt.
        EXPECT_EQ(prompt.preview.has_value(), size == 4'194'304u) << size;
        EXPECT_EQ(prompt.lines.back(), "Screenshot.png (" + std::to_string(size / 1024) +
                                           " KB) goes into the chat's draft; you can remove it before sending");
    }
}

TEST_F(DesktopPicker, FilesAreSizedBeforeTheyAreReadAndMustBeImages) {
    install_all();
    fs::create_directories(m_dir / "picked");
    const auto limit = m_dir / "picked" / "limit.png";
    const auto over = m_dir / "picked" / "over.png";
    const auto text = m_dir / "picked" / "notes.txt";
    const auto empty = m_dir / "picked" / "empty.png";
    // 20,971,520 bytes are 20 MiB, the largest size allowed, and the next file has one byte more.
    std::ofstream(limit, std::ios::binary) << desk_png(1, 1, 20'971'520);
    std::ofstream(over, std::ios::binary) << desk_png(1, 1, 20'971'521);
    std::ofstream(text) << "plain text";
    std::ofstream(empty) << "";
    // Last first, as GTK hands them over.
    next_pick({{"response", 0}, {"uris", {uri(empty), uri(text), uri(over), uri(limit)}}});
    // The index is the place in the dialog's order, so 0 to 3 stand for limit, over, text and
    // empty. It also makes the operation ids f0 to f3.
    auto attach = [](int i) {
        return Json{{"method", "device.attach"},
                    {"params", {{"handle", answer_at(0, {"files", i, "handle"})}, {"operationId", "f" + std::to_string(i)}}}};
    };
    auto answers = send(Json::array({Json{{"method", "device.files.pick"}, {"params", {{"multiple", true}}}}, attach(0), attach(1),
                                     attach(2), attach(3)}));
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[1], Json({{"transfer", "t-f0"}}));
    expect_refusal(answers[2], "InvalidArgument", "attachments are at most 20 MiB");
    expect_refusal(answers[3], "Unsupported", "only PNG, JPEG, WebP and GIF images can be attached to a chat for now");
    // The name ends in .png, but an empty file gets a refusal of its own before its type is
    // judged.
    expect_refusal(answers[4], "Unsupported", "the file is empty");
    EXPECT_TRUE(m_prompter->asked(device::PromptKind::attach).empty());
}

// The bytes this process has read so far ("rchar" of /proc/self/io).
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    // The file is a list of names and numbers, read in pairs until the right name comes up. The
    // count covers reads by the whole process and includes data served from the cache, so other
    // threads add a little to it.
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// A file that grows between the size check and the read: the read stops one byte past the
// limit, and the image check refuses it. The growth is made by a content watch
// (fanotify) that holds the attach's open of the file until the file is 64 MiB longer.
TEST_F(DesktopRequests, AFileThatGrowsAfterItsSizeCheckIsReadOnlyToOneBytePastTheLimit) {
    install_all();
    const auto path = m_dir / "grows.png";
    std::ofstream(path, std::ios::binary) << desk_png(1, 1, 20'971'520);
    auto peer = direct_peer();
    auto handle = peer->mint(false, path, "grows.png");
    ASSERT_TRUE(handle);
    // A watch that can hold an open back needs the content class, and that needs a privilege many
    // environments don't grant. The test is skipped there.
    const int watch = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (watch < 0) GTEST_SKIP() << "no fanotify here (it needs CAP_SYS_ADMIN): " << std::strerror(errno);
    // The file is written and its handle minted before the watch begins. An open made on this
    // thread after this line would be held with nobody yet there to let it go on.
    ASSERT_EQ(::fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()), 0) << std::strerror(errno);
    std::atomic<bool> grown{false};
    std::thread grower([&] {
        pollfd ready{watch, POLLIN, 0};
        // If the file is not opened within 20 seconds the thread gives up, so the join below can't
        // hang, and the check on `grown` reports it.
        if (::poll(&ready, 1, 20'000) != 1) return;
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t got = ::read(watch, buffer, sizeof buffer);
        for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, got);
             event = FAN_EVENT_NEXT(event, got)) {
            // Grows the file once, from 20 MiB to 84 MiB, while the open is still held. truncate
            // changes the size by path without opening the file, so it does not trigger the watch
            // again.
            if (!grown.exchange(true)) (void)::truncate(path.c_str(), 20'971'520 + (64 << 20));
            // The permission is written after the growth, so the attach can't begin to read the
            // file at its old length.
            fanotify_response allow{event->fd, FAN_ALLOW};
            (void)::write(watch, &allow, sizeof allow);
            // Each event comes with an open descriptor of its own, which its reader has to close.
            if (event->fd >= 0) ::close(event->fd);
        }
    });
    const std::uint64_t before = bytes_read();
    auto answer = direct("device.attach", {{"handle", (*handle)["handle"]}, {"operationId", "grows"}}, peer);
    const std::uint64_t read = bytes_read() - before;
    // Joined before the first check that can return early, since destroying a thread that was not
    // joined ends the whole process.
    grower.join();
    ::close(watch);
    ASSERT_TRUE(grown) << "the attach never opened the file";
    // The kind tells the two refusals apart. The size check answers InvalidArgument with the same
    // text, so Unsupported shows that the file passed that check and was stopped after the read.
    expect_refusal(answer, "Unsupported", "attachments are at most 20 MiB");
    // The lower bound shows that the byte past the limit was read. The upper one leaves 1 MiB for
    // other reads of the process, far below the 64 MiB that were added.
    EXPECT_GE(read, 20'971'521u);
    EXPECT_LT(read, 20'971'521u + (1u << 20)) << "read " << read << " bytes";
}

TEST_F(DesktopPicker, AFailedMintFailsThePickAndKeepsTheHandlesBeforeIt) {
    install_all();
    auto peer = direct_peer();
    // Leaves room for exactly one more handle: i + 1 stays below the limit, so 1023 are made when
    // the limit is 1024.
    for (std::size_t i = 0; i + 1 < MAX_HANDLES; ++i) ASSERT_TRUE(peer->mint(false, m_dir / "x", "x"));
    fs::create_directories(m_dir / "picked");
    std::ofstream(m_dir / "picked" / "one.txt") << "1";
    std::ofstream(m_dir / "picked" / "two.txt") << "2";
    // one.txt comes first in the dialog's order and takes the last free handle. two.txt finds
    // none, and its error becomes the answer to the whole pick.
    next_pick({{"response", 0}, {"uris", {uri(m_dir / "picked" / "two.txt"), uri(m_dir / "picked" / "one.txt")}}});
    expect_refusal(direct("device.files.pick", {{"multiple", true}}, peer), "RateLimited",
                   "at most 1024 live handles; release some", true);
    EXPECT_EQ(peer->live_handles(), MAX_HANDLES) << "the first file's handle stays";
}

TEST_F(DesktopPicker, AnAbandonedRequestKillsItsToolAndClosesItsDialog) {
    install_all();
    const auto pid_file = m_dir / "tool.pid";
    // The script writes its process id to a temporary file and renames it, so the test can't read
    // half a number. exec then turns the shell into sleep under the same id, so the id names the
    // process that must end.
    scripts_first_on_path({{"wl-paste", "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                                            pid_file.string() + "'; exec sleep 600"},
                           {"xclip", "exit 0"}});
    auto stop = [this] { pump(std::async(std::launch::async, [this] { core::runtime::block_on(m_host->stop(DESK_PLUGIN)); })); };
    stop();
    write_script(Json::array({Json{{"method", "device.clipboard.read"}}}));
    auto call = call_for(DeskCaller::local);
    // Started without pump, because the test has to go on and stop the plugin while this call is
    // still waiting for its tool.
    auto receipt = std::async(std::launch::async, [this, call] { return core::runtime::block_on(m_host->invoke(call)); });
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(pid_file));
    // Opened while the tool is still running, so that the later wait is for this very process.
    auto tool = test_support::OtherProcess::open(std::stoi(desk_read(pid_file)));
    ASSERT_TRUE(tool) << "the tool ended before it was stopped";
    stop();
    pump(std::move(receipt));
    EXPECT_TRUE(tool->wait_ended(20s));
    // A tool killed with its request must not be taken for one that failed, or xclip would be
    // started next.
    EXPECT_EQ(desk_lines(tools_log()), std::vector<std::string>{"wl-paste --no-newline"}) << "no tool after the first";
    // Cleans up if the tool outlived the stop, as it would otherwise sleep on for ten minutes.
    tool->signal(SIGKILL);

    // The dialog: the portal is asked, nobody answers, the request goes and the dialog
    // is closed (from the main thread).
    write_script(Json::array({Json{{"method", "device.files.pick"}, {"params", {{"title", "Pick"}}}}}));
    auto pick_call = call_for(DeskCaller::local);
    auto picking = std::async(std::launch::async, [this, pick_call] { return core::runtime::block_on(m_host->invoke(pick_call)); });
    // The call runs in the background without a pump, so reading the portal's line is also what
    // serves the main context and lets the dialog open.
    Json opened = portal_line_pumping();
    ASSERT_EQ(opened.value("call", ""), "OpenFile") << opened.dump();
    stop();
    pump(std::move(picking));
    // The handle is the one from the OpenFile line, which shows that this dialog was closed.
    EXPECT_EQ(portal_line_pumping(), Json({{"call", "Close"}, {"handle", opened["handle"]}}));
}

} // namespace
} // namespace device_host
