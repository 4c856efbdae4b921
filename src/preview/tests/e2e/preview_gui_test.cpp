// Preview pages in the real program under Xvfb: pages served by a loopback fake, opened,
// hidden and shown through the real bridge, checked on screenshots of the window, on the
// requests the server saw and on the events the page got; links clicked with real input.
#include "e2e/desktop.hpp"
#include "e2e/page_calls.hpp"
#include "e2e/program.hpp"

#include "fake_http/fake_http.hpp"
#include "html_reply.hpp"
#include "preview/image.hpp"

#include "../image_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Colour {
    int r = -1, g = -1, b = -1;
    bool reddish() const { return r > 200 && g < 60 && b < 60; }
};

std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 512> buf{};
        while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
        ::pclose(pipe);
    }
    return out;
}

// The position of the window's content on the display.
std::pair<int, int> window_origin(unsigned long id) {
    std::string geometry = run_command("xdotool getwindowgeometry --shell " + std::to_string(id));
    std::smatch m;
    int x = 0, y = 0;
    if (std::regex_search(geometry, m, std::regex("X=(-?\\d+)"))) x = std::stoi(m[1]);
    if (std::regex_search(geometry, m, std::regex("Y=(-?\\d+)"))) y = std::stoi(m[1]);
    return {x, y};
}

// One pixel of a screenshot.
Colour pixel(const fs::path& png, int x, int y) {
    std::string text = run_command("convert '" + png.string() + "' -crop 1x1+" + std::to_string(x) + "+" +
                                   std::to_string(y) + " -depth 8 txt:- 2>/dev/null");
    std::smatch m;
    Colour c;
    if (std::regex_search(text, m, std::regex("#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})"))) {
        c.r = std::stoi(m[1], nullptr, 16);
        c.g = std::stoi(m[2], nullptr, 16);
        c.b = std::stoi(m[3], nullptr, 16);
    }
    return c;
}

using preview_e2e::html;

constexpr std::string_view page_style = "<style>html,body{margin:0;height:100%;}a{display:block;height:100px;}</style>";

class PreviewGui : public ::testing::Test {
protected:
    void SetUp() override {
        server = fake_http::Server::http([this](const fake_http::Request& request) { return serve(request); });
        refused = fake_http::Server::http([](const fake_http::Request&) { return html("<b>the refused host</b>"); });
        root = e2e::fresh_root("preview", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        opened = e2e::install_fake_browser(root);
        e2e::Options options;
        options.root = root;
        options.probe = true;
        options.env = env();
        auto started = e2e::Program::start(options);
        ASSERT_TRUE(started) << started.error();
        program.emplace(std::move(*started));
        auto window = program->window("Kestrafin");
        ASSERT_TRUE(window);
        window_id = window->id;
        listen("preview-url");
        listen("preview-closed");
    }
    virtual std::map<std::string, std::string> env() const { return {}; }
    void TearDown() override {
        program.reset();
        // The web engine's own processes may still be writing and removing their files
        // as the program's end reaches them: removed again until the folder is gone.
        std::error_code ec;
        for (int i = 0; i < 100 && (fs::remove_all(root, ec), fs::exists(root, ec)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    fake_http::Response serve(const fake_http::Request& request) {
        const std::string& t = request.target;
        if (t == "/red") return html("<html><body style='margin:0;background:#ff0000'></body></html>");
        if (t == "/popup") return html("<html><body>popup</body></html>");
        if (t == "/links") {
            std::string base = server->base_url();
            return html(std::string(page_style) + "<body>" +
                        "<a id='file' href='file:///etc/hostname'>file</a>"
                        "<a id='about' href='about:blank'>about</a>"
                        "<a id='own' target='_blank' href='http://localhost:1420/'>own</a>"
                        "<a id='public' target='_blank' href='https://example.com/kf-preview'>public</a>"
                        "<a id='loopback' target='_blank' href='" + base + "/popup'>loopback</a></body>");
        }
        if (t == "/acl") {
            return html(R"HTML(<body><script>
                async function call(key) {
                    const r = await fetch('ipc://localhost/' + encodeURIComponent(key),
                        {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});
                    return (r.headers.get('KF-Reply') || r.status) + ' ' + await r.text();
                }
                (async () => {
                    const results = {};
                    for (const key of ['gw_request', 'plugin:preview-pick|picked', 'plugin:event|emit'])
                        results[key] = await call(key).catch(e => 'threw ' + e);
                    await fetch('/report', {method: 'POST', body: JSON.stringify(results)});
                })();
            </script></body>)HTML");
        }
        if (t == "/frames") {
            // Iframes of every kind the engine loads on its own, then a move of the main
            // frame to a data: address, which must be refused.
            return html(R"HTML(<body>
                <iframe id='blank' src='about:blank'></iframe>
                <iframe id='srcdoc' srcdoc='<b>srcdoc</b>'></iframe>
                <iframe id='data' src='data:text/html,<b>data</b>'></iframe>
                <iframe id='sub' src='/sub'></iframe>
                <script>
                    const blob = document.createElement('iframe');
                    blob.src = URL.createObjectURL(new Blob(['<b>blob</b>'], {type: 'text/html'}));
                    document.body.appendChild(blob);
                    window.addEventListener('load', () => setTimeout(async () => {
                        const seen = {srcdoc: document.getElementById('srcdoc').contentDocument.body.textContent,
                                      blank: document.getElementById('blank').contentDocument.URL};
                        await fetch('/frames-report', {method: 'POST', body: JSON.stringify(seen)});
                        location.href = 'data:text/html,<b>moved</b>';
                    }, 300));
                </script></body>)HTML");
        }
        if (t == "/sub") return html("<b>sub</b>");
        if (t == "/refusing") {
            // A frame from the refused host, then the main frame sent there by a script and
            // by a form with a body, then a word to this server that the script is done.
            const std::string far = "http://refused.localhost:" + std::to_string(refused->port());
            return html("<body><iframe src='" + far + "/framed'></iframe>"
                        "<form id='f' method='post' action='" + far + "/posted'><input name='secret' value='s3'></form>"
                        "<script>setTimeout(() => { location.href = '" + far + "/moved'; }, 300);"
                        "setTimeout(() => document.getElementById('f').submit(), 900);"
                        "setTimeout(() => fetch('/refusing-done', {method: 'POST', body: 'done'}), 1500);</script></body>");
        }
        if (t == "/blocks" || t == "/blocks-scrolled") {
            // Red and blue side by side at the top, green below them; the second form
            // scrolls the green into view.
            std::string body = "<style>html,body{margin:0;overflow:hidden}div{position:absolute}</style><body>"
                               "<div id='left' style='left:0;top:0;width:150px;height:200px;background:#ff0000'>left block</div>"
                               "<div class='block 1st' style='left:150px;top:0;width:150px;height:200px;background:#0000ff'></div>"
                               "<div id='low' style='left:0;top:200px;width:300px;height:400px;background:#00ff00'></div>";
            if (t == "/blocks-scrolled") body += "<script>addEventListener('load', () => scrollTo(0, 200));</script>";
            return html(body + "</body>");
        }
        if (t == "/deep") {
            // Seven levels below the root without ids; the third of three spans carries
            // classes (one led by a digit) and a text with runs of blanks whose 500th
            // UTF-16 unit is the first half of an emoji. The page replaces the global
            // fetch, which the picker's report does not go through.
            std::string text = "  lots \n\t of   space " + std::string(485, 'x') + "\xF0\x9F\x98\x80 tail";
            return html("<style>html,body,p{margin:0}span{display:block;width:200px;height:50px;overflow:hidden;"
                        "background:#00ff00}</style><body><main><div class='wrap 1x outer'><section><article><p>"
                        "<span>one</span><span>two</span><span class='9col a b c'>" + text +
                        "</span></p></article></section></div></main>"
                        "<script>window.fetch = function () { throw new Error('the page took fetch'); };</script></body>");
        }
        if (t == "/report" || t == "/frames-report" || t == "/refusing-done") return fake_http::Response::text("ok");
        return fake_http::Response::text("not here", 404);
    }

    void listen(const std::string& event) {
        std::uint64_t seq = program->next_seq();
        auto listening = program->run(nlohmann::json{{"cmd", "plugin:event|listen"},
                                                     {"args", {{"event", event}, {"target", {{"kind", "Any"}}}}},
                                                     {"channel", "handler"}});
        ASSERT_TRUE(listening);
        ASSERT_TRUE(listening->ok) << listening->error;
        channels[event] = seq;
    }
    std::vector<nlohmann::json> payloads(const std::string& event) {
        std::vector<nlohmann::json> out;
        for (const auto& m : program->channel_messages(channels.at(event))) out.push_back(m["payload"]);
        return out;
    }
    // Waits until `event` has at least `count` messages.
    std::vector<nlohmann::json> wait_payloads(const std::string& event, std::size_t count,
                                              std::chrono::milliseconds limit = 10s) {
        std::vector<nlohmann::json> got;
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
            got = payloads(event);
            if (got.size() >= count) break;
            std::this_thread::sleep_for(50ms);
        }
        return got;
    }
    e2e::CallResult call(const std::string& cmd, const nlohmann::json& args) {
        auto result = program->call(cmd, args);
        EXPECT_TRUE(result) << cmd;
        return result.value_or(e2e::CallResult{false, nullptr, "no mark"});
    }
    // The JSON body of the first request to `target`, once the page has sent it.
    std::optional<nlohmann::json> wait_report(const std::string& target) {
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            for (const auto& r : server->requests())
                if (r.target == target) return nlohmann::json::parse(r.body, nullptr, false);
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    std::size_t requests_for(const std::string& target) {
        std::size_t n = 0;
        for (const auto& r : server->requests())
            if (r.target == target) ++n;
        return n;
    }
    // The colour at a point of the window's content, from a screenshot of the display.
    Colour at(int x, int y, const std::string& name) {
        auto png = root / (name + ".png");
        EXPECT_TRUE(program->screenshot(png));
        auto [ox, oy] = window_origin(window_id);
        return pixel(png, ox + x, oy + y);
    }
    // Waits until the point is red (or, with `red` false, not red).
    bool becomes(bool red, int x, int y, const std::string& name) {
        for (int i = 0; i < 40; ++i) {
            if (at(x, y, name).reddish() == red) return true;
            std::this_thread::sleep_for(150ms);
        }
        return false;
    }
    void click(int x, int y) {
        run_command("xdotool mousemove --window " + std::to_string(window_id) + " " + std::to_string(x) + " " +
                    std::to_string(y) + " click 1");
    }

    std::unique_ptr<fake_http::Server> server;
    // Serves the program's own kind of address (a host under ".localhost"), which a
    // preview's main frame never reaches.
    std::unique_ptr<fake_http::Server> refused;
    fs::path root;
    fs::path opened;
    std::optional<e2e::Program> program;
    unsigned long window_id = 0;
    std::map<std::string, std::uint64_t> channels;
};

const nlohmann::json pane = {{"x", 100}, {"y", 120}, {"width", 300}, {"height", 200}};

TEST_F(PreviewGui, APageShowsAtItsRectGoesWithHideAndComesBackWithoutANewRequest) {
    const std::string address = server->base_url() + "/red";
    auto opened_page = call("preview_open", {{"sessionId", "s1"}, {"url", address}, {"rect", pane}, {"dockId", "pane"}});
    ASSERT_TRUE(opened_page.ok) << opened_page.error;
    EXPECT_TRUE(opened_page.value.is_null());

    // One announcement when the navigation is allowed, one when its load finished.
    auto urls = wait_payloads("preview-url", 2);
    ASSERT_EQ(urls.size(), 2u);
    for (const auto& u : urls) EXPECT_EQ(u, (nlohmann::json{{"session_id", "s1"}, {"url", address}}));

    EXPECT_TRUE(becomes(true, 250, 220, "open")) << "the page is not visible at its rectangle";
    EXPECT_FALSE(at(50, 60, "open-outside").reddish());
    EXPECT_FALSE(at(420, 220, "open-right").reddish());

    auto hidden = call("preview_hide", {{"sessionId", "s1"}, {"dockId", "pane"}});
    ASSERT_TRUE(hidden.ok) << hidden.error;
    EXPECT_TRUE(becomes(false, 250, 220, "hidden")) << "the page is still visible after preview_hide";

    auto shown = call("preview_show", {{"sessionId", "s1"}, {"rect", pane}, {"dockId", "pane"}});
    ASSERT_TRUE(shown.ok) << shown.error;
    EXPECT_EQ(shown.value, address);
    EXPECT_TRUE(becomes(true, 250, 220, "shown")) << "the page is not back after preview_show";
    EXPECT_EQ(requests_for("/red"), 1u);

    // Nothing there for a session without a page.
    auto nobody = call("preview_show", {{"sessionId", "nobody"}, {"rect", pane}});
    EXPECT_TRUE(nobody.ok);
    EXPECT_TRUE(nobody.value.is_null());
}

TEST_F(PreviewGui, LinksMoveThePageOnlyWhereTheRulesAllow) {
    const nlohmann::json rect = {{"x", 0}, {"y", 0}, {"width", 600}, {"height", 600}};
    const std::string address = server->base_url() + "/links";
    ASSERT_TRUE(call("preview_open", {{"sessionId", "links"}, {"url", address}, {"rect", rect}}).ok);
    ASSERT_EQ(wait_payloads("preview-url", 2).size(), 2u);
    std::this_thread::sleep_for(500ms);
    const std::size_t before = server->requests().size();

    click(300, 50);   // file:
    click(300, 150);  // about:blank
    click(300, 250);  // target=_blank to the program's own dev server
    click(300, 350);  // target=_blank to a public https page
    std::vector<std::string> browser;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        browser = e2e::lines_of(opened);
        if (!browser.empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(browser, std::vector<std::string>{"https://example.com/kf-preview"}) << program->output();
    EXPECT_EQ(payloads("preview-url").size(), 2u) << "a refused link moved the page";
    EXPECT_EQ(server->requests().size(), before);
    auto where = call("preview_show", {{"sessionId", "links"}, {"rect", rect}});
    EXPECT_EQ(where.value, address);

    click(300, 450);  // target=_blank to a loopback page: opens in the preview itself
    auto urls = wait_payloads("preview-url", 4);
    ASSERT_EQ(urls.size(), 4u);
    EXPECT_EQ(urls[2]["url"], server->base_url() + "/popup");
    EXPECT_EQ(requests_for("/popup"), 1u);
    EXPECT_EQ(e2e::lines_of(opened).size(), 1u);
}

// The main frame's moves to a refused address are stopped before their requests go out:
// the refused host's server gets only the subframe's load, neither the script's move nor
// the form with its body, and the pane stays on its page.
TEST_F(PreviewGui, ARefusedAddressGetsNoRequestFromTheMainFrameAndThePaneStays) {
    const std::string address = server->base_url() + "/refusing";
    ASSERT_TRUE(call("preview_open", {{"sessionId", "refusing"}, {"url", address}, {"rect", pane}, {"dockId", "pane"}}).ok);
    ASSERT_TRUE(wait_report("/refusing-done")) << program->output();
    std::this_thread::sleep_for(500ms);
    std::vector<std::string> reached;
    for (const auto& r : refused->requests()) reached.push_back(r.method + " " + r.target);
    EXPECT_EQ(reached, std::vector<std::string>{"GET /framed"});
    auto urls = payloads("preview-url");
    EXPECT_EQ(urls.size(), 2u) << nlohmann::json(urls).dump();
    for (const auto& u : urls) EXPECT_EQ(u["url"], address);
    EXPECT_EQ(call("preview_show", {{"sessionId", "refusing"}, {"rect", pane}, {"dockId", "pane"}}).value, address);
}

TEST_F(PreviewGui, AThirdSessionClosesTheLeastRecentlyUsedPage) {
    const std::string address = server->base_url() + "/red";
    for (const char* session : {"s1", "s2"})
        ASSERT_TRUE(call("preview_open", {{"sessionId", session}, {"url", address}, {"rect", pane}}).ok) << session;
    // s2 is shown: making s3 closes s1.
    ASSERT_TRUE(call("preview_open", {{"sessionId", "s3"}, {"url", address}, {"rect", pane}}).ok);
    auto closed = wait_payloads("preview-closed", 1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], (nlohmann::json{{"session_id", "s1"}}));
    EXPECT_TRUE(call("preview_show", {{"sessionId", "s1"}, {"rect", pane}}).value.is_null());
    EXPECT_EQ(call("preview_show", {{"sessionId", "s2"}, {"rect", pane}}).value, address);
    EXPECT_EQ(call("preview_show", {{"sessionId", "s3"}, {"rect", pane}}).value, address);

    // Closing from the page side sends no event.
    ASSERT_TRUE(call("preview_close", {{"sessionId", "s2"}}).ok);
    EXPECT_TRUE(call("preview_show", {{"sessionId", "s2"}, {"rect", pane}}).value.is_null());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(payloads("preview-closed").size(), 1u);
    auto stop = call("preview_navigate", {{"sessionId", "s2"}, {"action", "reload"}});
    EXPECT_EQ(stop.error, "The preview isn't open");
}

TEST_F(PreviewGui, SubframeLoadsAreNeitherRefusedNorAnnounced) {
    const std::string address = server->base_url() + "/frames";
    ASSERT_TRUE(call("preview_open", {{"sessionId", "frames"}, {"url", address}, {"rect", pane}}).ok);
    auto report = wait_report("/frames-report");
    ASSERT_TRUE(report) << program->output();
    EXPECT_EQ((*report)["srcdoc"], "srcdoc");
    EXPECT_EQ((*report)["blank"], "about:blank");
    EXPECT_EQ(requests_for("/sub"), 1u);
    std::this_thread::sleep_for(1s);  // the refused move to data: has had its chance
    auto urls = payloads("preview-url");
    ASSERT_EQ(urls.size(), 2u) << nlohmann::json(urls).dump();
    for (const auto& u : urls) EXPECT_EQ(u["url"], address);
    EXPECT_EQ(call("preview_show", {{"sessionId", "frames"}, {"rect", pane}}).value, address);
}

TEST_F(PreviewGui, APreviewPageCallsOnlyThePickersCommand) {
    ASSERT_TRUE(call("preview_open", {{"sessionId", "acl"}, {"url", server->base_url() + "/acl"}, {"rect", pane}}).ok);
    auto report = wait_report("/report");
    ASSERT_TRUE(report) << program->output();
    EXPECT_EQ((*report)["gw_request"], "error \"Command gw_request not allowed by ACL\"");
    EXPECT_EQ((*report)["plugin:event|emit"], "error \"Command plugin:event|emit not allowed by ACL\"");
    // Allowed: with the picker not switched on the report is dropped, answered with null.
    EXPECT_EQ((*report)["plugin:preview-pick|picked"], "ok null");
}

// The capture's image, decoded: its size and the colour at a point.
struct Captured {
    preview::RgbaImage image;
    std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
        const auto* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

std::optional<Captured> captured(const nlohmann::json& value) {
    if (!value.is_object() || !value.contains("base64")) return std::nullopt;
    Captured out;
    auto image = preview::decode(preview::testing::from_base64(value["base64"].get<std::string>()));
    if (!image) return std::nullopt;
    out.image = std::move(*image);
    return out;
}

bool is(const std::array<std::uint8_t, 4>& px, int r, int g, int b) {
    return std::abs(px[0] - r) < 40 && std::abs(px[1] - g) < 40 && std::abs(px[2] - b) < 40 && px[3] == 255;
}

class PreviewCapture : public PreviewGui {
protected:
    std::optional<Captured> capture_until(const std::string& session, const std::function<bool(const Captured&)>& ready) {
        std::optional<Captured> got;
        for (int i = 0; i < 40; ++i) {
            auto reply = call("preview_capture", {{"sessionId", session}});
            last = reply.ok ? reply.value : reply.error;
            got = reply.ok ? captured(reply.value) : std::nullopt;
            if (got && ready(*got)) return got;
            std::this_thread::sleep_for(150ms);
        }
        return got;
    }
    nlohmann::json last;
};

TEST_F(PreviewCapture, CapturesWhatTheViewportShowsUntilThePageIsClosed) {
    ASSERT_TRUE(call("preview_open", {{"sessionId", "c1"}, {"url", server->base_url() + "/blocks"}, {"rect", pane},
                                      {"dockId", "pane"}}).ok);
    auto shot = capture_until("c1", [](const Captured& c) { return is(c.at(75, 100), 255, 0, 0); });
    ASSERT_TRUE(shot) << last.dump().substr(0, 300);
    EXPECT_EQ(shot->image.width, 300u);
    EXPECT_EQ(shot->image.height, 200u);
    EXPECT_EQ(last["width"], 300);
    EXPECT_EQ(last["media_type"], "image/png");
    EXPECT_TRUE(is(shot->at(75, 100), 255, 0, 0));
    EXPECT_TRUE(is(shot->at(225, 100), 0, 0, 255));
    // The reply's keys as the page receives them (the driver's marks sort them).
    auto keys = program->eval(R"JS(
        const r = await fetch('ipc://localhost/preview_capture', {method: 'POST',
            headers: {'Content-Type': 'application/json'}, body: JSON.stringify({sessionId: 'c1'})});
        return Object.keys(JSON.parse(await r.text()));
    )JS");
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(*keys, (nlohmann::json{"media_type", "base64", "width", "height"}));

    // Parked, it is still captured as it shows.
    ASSERT_TRUE(call("preview_hide", {{"sessionId", "c1"}, {"dockId", "pane"}}).ok);
    auto parked = capture_until("c1", [](const Captured& c) { return is(c.at(225, 100), 0, 0, 255); });
    ASSERT_TRUE(parked) << last.dump().substr(0, 300);
    EXPECT_EQ(parked->image.width, 300u);

    ASSERT_TRUE(call("preview_close", {{"sessionId", "c1"}}).ok);
    auto gone = call("preview_capture", {{"sessionId", "c1"}});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.error, "The preview isn't open");
}

TEST_F(PreviewCapture, AScrolledPageIsCapturedAsScrolled) {
    ASSERT_TRUE(call("preview_open", {{"sessionId", "c2"}, {"url", server->base_url() + "/blocks-scrolled"},
                                      {"rect", pane}, {"dockId", "pane"}}).ok);
    auto shot = capture_until("c2", [](const Captured& c) { return is(c.at(75, 100), 0, 255, 0); });
    ASSERT_TRUE(shot) << last.dump().substr(0, 300);
    EXPECT_TRUE(is(shot->at(225, 10), 0, 255, 0));
}

class PreviewCaptureScaled : public PreviewCapture {
protected:
    std::map<std::string, std::string> env() const override { return {{"GDK_SCALE", "2"}}; }
};

TEST_F(PreviewCaptureScaled, TheSnapshotHasTheDevicePixels) {
    ASSERT_TRUE(call("preview_open", {{"sessionId", "c3"}, {"url", server->base_url() + "/blocks"}, {"rect", pane},
                                      {"dockId", "pane"}}).ok);
    auto shot = capture_until("c3", [](const Captured& c) { return c.image.width > 0 && is(c.at(c.image.width / 4, c.image.height / 2), 255, 0, 0); });
    ASSERT_TRUE(shot) << last.dump().substr(0, 300);
    EXPECT_EQ(shot->image.width, 600u);
    EXPECT_EQ(shot->image.height, 400u);
    EXPECT_TRUE(is(shot->at(450, 200), 0, 0, 255));
}

// The picker with real input: a click on the red block, Escape, and a page whose picking
// was given to another session.
TEST_F(PreviewCapture, PicksAnElementWithTheMouse) {
    listen("preview-pick");
    ASSERT_TRUE(call("preview_open", {{"sessionId", "p1"}, {"url", server->base_url() + "/blocks"}, {"rect", pane},
                                      {"dockId", "pane"}}).ok);
    ASSERT_TRUE(capture_until("p1", [](const Captured& c) { return is(c.at(75, 100), 255, 0, 0); }));
    auto on = call("preview_pick", {{"sessionId", "p1"}, {"on", true}});
    ASSERT_TRUE(on.ok) << on.error;
    std::this_thread::sleep_for(300ms);
    click(100 + 75, 120 + 100);
    auto picks = wait_payloads("preview-pick", 1);
    ASSERT_EQ(picks.size(), 1u) << program->output();
    const auto& pick = picks[0];
    EXPECT_EQ(pick["session_id"], "p1");
    EXPECT_EQ(pick["cancelled"], false);
    EXPECT_EQ(pick["selector"], "div#left");
    EXPECT_EQ(pick["tag"], "div");
    EXPECT_EQ(pick["text"], "left block");
    ASSERT_TRUE(pick["error"].is_null()) << pick["error"];
    auto image = captured(pick["image"]);
    ASSERT_TRUE(image);
    // The block's 150 x 200 with a margin of 16 on the right (the others are cut at the edges).
    EXPECT_EQ(image->image.width, 166u);
    EXPECT_EQ(image->image.height, 200u);
    EXPECT_TRUE(is(image->at(75, 100), 255, 0, 0));
    EXPECT_TRUE(is(image->at(160, 100), 0, 0, 255));

    // Escape: the cancelled form.
    ASSERT_TRUE(call("preview_pick", {{"sessionId", "p1"}, {"on", true}}).ok);
    std::this_thread::sleep_for(300ms);
    run_command("xdotool mousemove --window " + std::to_string(window_id) + " 175 220 key Escape");
    picks = wait_payloads("preview-pick", 2);
    ASSERT_EQ(picks.size(), 2u);
    EXPECT_EQ(picks[1], (nlohmann::json{{"session_id", "p1"}, {"cancelled", true}, {"selector", ""}, {"tag", ""},
                                        {"text", ""}, {"image", nullptr}, {"error", nullptr}}));

    // Given to another session, the first page's report is dropped.
    ASSERT_TRUE(call("preview_pick", {{"sessionId", "p1"}, {"on", true}}).ok);
    ASSERT_TRUE(call("preview_open", {{"sessionId", "p2"}, {"url", server->base_url() + "/blocks"}, {"rect", pane}}).ok);
    ASSERT_TRUE(call("preview_pick", {{"sessionId", "p2"}, {"on", true}}).ok);
    ASSERT_TRUE(call("preview_show", {{"sessionId", "p1"}, {"rect", pane}, {"dockId", "pane"}}).ok);
    std::this_thread::sleep_for(500ms);
    click(100 + 75, 120 + 100);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(payloads("preview-pick").size(), 2u);
}

// The selector path of a deep element (five parts, classes led by a digit dropped, two at
// most, the position among its own tag) and its text collapsed and cut: a cut that would
// split an emoji leaves it out whole, so the report still reaches the program, through the
// shell's invoke function although the page replaced its fetch.
TEST_F(PreviewCapture, PicksADeepElementWithItsSelectorPathAndText) {
    listen("preview-pick");
    ASSERT_TRUE(call("preview_open", {{"sessionId", "p3"}, {"url", server->base_url() + "/deep"}, {"rect", pane},
                                      {"dockId", "pane"}}).ok);
    ASSERT_TRUE(capture_until("p3", [](const Captured& c) { return is(c.at(100, 125), 0, 255, 0); }))
        << last.dump().substr(0, 300);
    ASSERT_TRUE(call("preview_pick", {{"sessionId", "p3"}, {"on", true}}).ok);
    std::this_thread::sleep_for(300ms);
    click(100 + 100, 120 + 125);
    auto picks = wait_payloads("preview-pick", 1);
    ASSERT_EQ(picks.size(), 1u) << program->output();
    const auto& pick = picks[0];
    EXPECT_EQ(pick["selector"], "div.wrap.outer > section > article > p > span.a.b:nth-of-type(3)");
    EXPECT_EQ(pick["tag"], "span");
    EXPECT_EQ(pick["text"], "lots of space " + std::string(485, 'x'));
    ASSERT_TRUE(pick["error"].is_null()) << pick["error"];
    auto image = captured(pick["image"]);
    ASSERT_TRUE(image);
    // The span's 200 x 50 at (0, 100) with the margin of 16 (cut at the left edge).
    EXPECT_EQ(image->image.width, 216u);
    EXPECT_EQ(image->image.height, 82u);
}

} // namespace
