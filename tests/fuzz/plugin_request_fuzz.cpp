// A "kf-plugin" request from a page, over a small granted package: the first byte picks
// the method, the rest is the URI after "kf-plugin://localhost/" with "@T" standing for the
// granted token. Every request gets 200, 404 or 405 with its fixed headers; a 200 for a
// package file carries that file's bytes, and the inventory, a linked file and a file
// outside the package are never served.
#include "fuzz.hpp"

#include "plugin_assets/protocol.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string k_inventory = "INVENTORY-NEVER-SERVED";
const std::string k_outside = "OUTSIDE-NEVER-SERVED";
const std::string k_linked = "LINKED-NEVER-SERVED";

struct Fixture {
    fs::path dir;
    std::shared_ptr<plugin_assets::PluginAssets> assets;
    std::string token;
    std::set<std::string> contents;  // of the files that may be served
};

void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Removed when the process ends; outlives every atexit handler registered after it.
fs::path s_dir;

Fixture make() {
    Fixture f;
    std::string pattern = (fs::temp_directory_path() / "kf-fuzz-request-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    f.dir = pattern;
    s_dir = f.dir;
    fs::path pkg = f.dir / "plugins" / "acme.view" / "1.0.0" / std::string(64, 'a');
    for (const char* name : {"package.json", "index.html", "main.js", "a b.css", "sub/x.js", "sub/kestrafin-inventory.json",
                             "img.svg", "UP.PNG", "notes.txt"}) {
        std::string content = std::string("content of ") + name;
        write(pkg / name, content);
        f.contents.insert(content);
    }
    write(pkg / "kestrafin-inventory.json", k_inventory);
    write(f.dir / "outside" / "secret.html", k_outside);
    write(f.dir / "linked.html", k_linked);
    fs::create_symlink(f.dir / "linked.html", pkg / "link.html");
    fs::create_directory_symlink(f.dir / "outside", pkg / "out");
    f.assets = std::make_shared<plugin_assets::PluginAssets>(f.dir / "plugins");
    auto token = f.assets->open("acme.view", std::string(64, 'a'));
    FUZZ_CHECK(token.has_value());
    f.token = *token;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    });
    return f;
}

Fixture& fixture() {
    static Fixture f = make();
    return f;
}


} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    kf_fuzz::Steer steer(data, size);
    static const char* const methods[] = {"GET", "HEAD", "POST", "get"};
    std::string method = methods[steer.byte() % 4];
    std::string rest(kf_fuzz::text_of(data, size).substr(size ? 1 : 0));
    for (std::size_t at; (at = rest.find("@T")) != std::string::npos;) rest.replace(at, 2, f.token);

    auto r = plugin_assets::answer(f.assets.get(), "kf://localhost", method, "kf-plugin://localhost/" + rest);
    std::string body(r.body.begin(), r.body.end());
    FUZZ_CHECK(r.status == 200 || r.status == 404 || r.status == 405);
    FUZZ_CHECK(r.status != 405 || (method != "GET" && method != "HEAD"));
    if (r.status != 200) {
        FUZZ_CHECK(r.headers.size() == 3);
        FUZZ_CHECK(body == (r.status == 404 ? "Not Found" : "Method Not Allowed"));
        return 0;
    }
    FUZZ_CHECK(r.headers.size() == 6);
    FUZZ_CHECK(body != k_inventory && body != k_outside && body != k_linked);
    if (method == "HEAD") FUZZ_CHECK(body.empty());
    else if (body.starts_with("content of ")) FUZZ_CHECK(f.contents.contains(body));
    return 0;
}
