// kf_asset_gen: turns a web build directory into the program's compiled-in asset table.
// Every file is brotli-compressed on its own into one blob; a generated C++ file holds
// the sorted table over the blob and the CSP hash lists made from the same files in the
// same pass, so the table and its hashes always belong to one web build.
#include "html_scripts.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string path;  // asset path, "/" in front
    std::string bytes;
    std::string stored;
    std::size_t offset = 0;
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "kf_asset_gen: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) die("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& in, int quality) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = in.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        die("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_source(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr)) die("sha256 failed");
    unsigned char b64[80];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string hex_digest(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// A C++ string literal of arbitrary bytes.
std::string cpp_literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out.append(buf);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

} // namespace

int main(int argc, char** argv) {
    // Several --web-dir options overlay their files into one table (a test build adds its
    // driver to the web build this way); one path given by two of them is refused.
    std::vector<std::string> web_dirs;
    std::string out_cpp, out_blob, name = "web_assets";
    int quality = BROTLI_MAX_QUALITY;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--web-dir") web_dirs.push_back(argv[i + 1]);
        else if (a == "--out-cpp") out_cpp = argv[i + 1];
        else if (a == "--out-blob") out_blob = argv[i + 1];
        else if (a == "--name") name = argv[i + 1];
        else if (a == "--quality") quality = std::atoi(argv[i + 1]);
        else die("unknown option " + a);
    }
    if (web_dirs.empty() || out_cpp.empty() || out_blob.empty())
        die("usage: kf_asset_gen --web-dir DIR [--web-dir DIR...] --out-cpp FILE --out-blob FILE [--name IDENT] "
            "[--quality N]");
    for (const auto& dir : web_dirs)
        if (!fs::is_directory(dir)) die("not a directory: " + dir);

    // Walk in path order so the output is reproducible.
    std::vector<File> files;
    for (const auto& web_dir : web_dirs) {
        for (const auto& entry : fs::recursive_directory_iterator(web_dir, fs::directory_options::follow_directory_symlink)) {
            if (!entry.is_regular_file()) continue;
            std::string rel = fs::relative(entry.path(), web_dir).generic_string();
            files.push_back({"/" + rel, read_file(entry.path()), {}, 0});
        }
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
    for (std::size_t i = 1; i < files.size(); ++i)
        if (files[i].path == files[i - 1].path) die("two web directories hold " + files[i].path);

    // Shared script hashes: the two boot scripts first, then every other ".js" file.
    std::vector<std::string> shared;
    for (std::string_view first : {"/boot/theme.js", "/boot/gate.js"})
        for (const auto& f : files)
            if (f.path == first) shared.push_back(sha256_source(f.bytes));
    for (const auto& f : files)
        if (ends_with(f.path, ".js") && f.path != "/boot/theme.js" && f.path != "/boot/gate.js")
            shared.push_back(sha256_source(f.bytes));

    std::map<std::string, std::vector<std::string>> pages;
    for (const auto& f : files) {
        if (!ends_with(f.path, ".html")) continue;
        auto& list = pages[f.path];
        for (const auto& script : asset_gen::inline_scripts(f.bytes)) list.push_back(sha256_source(script));
    }

    std::string blob;
    for (auto& f : files) {
        f.stored = brotli(f.bytes, quality);
        f.offset = blob.size();
        blob += f.stored;
    }

    {
        std::ofstream out(out_blob, std::ios::binary | std::ios::trunc);
        out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
        if (!out) die("cannot write " + out_blob);
    }

    const std::string symbol = "kf_asset_blob_" + name;
    std::string blob_path = fs::absolute(out_blob).string();
    std::string asm_path;
    for (char c : blob_path) {
        if (c == '"' || c == '\\') asm_path.push_back('\\');
        asm_path.push_back(c);
    }

    std::ostringstream cpp;
    cpp << "// Generated by kf_asset_gen from the web build; do not edit.\n"
        << "// Stored content digest: " << hex_digest(blob) << "\n"
        << "#include \"webshell/assets.hpp\"\n\n"
        << "asm(\".section .rodata\\n\"\n"
        << "    \".balign 16\\n\"\n"
        << "    \".globl " << symbol << "\\n\"\n"
        << "    \".hidden " << symbol << "\\n\"\n"
        << "    \"" << symbol << ":\\n\"\n"
        << "    " << cpp_literal(".incbin \"" + asm_path + "\"\n") << "\n"
        << "    \".byte 0\\n\"\n"
        << "    \".previous\\n\");\n\n"
        << "extern \"C\" const unsigned char " << symbol << "[];\n\n"
        << "namespace {\n\n"
        << "using webshell::CspHashKind;\n\n"
        << "const webshell::AssetEntry entries[] = {\n";
    for (const auto& f : files)
        cpp << "    {" << cpp_literal(f.path) << ", " << symbol << " + " << f.offset << ", " << f.stored.size() << "},\n";
    if (files.empty()) cpp << "    {\"\", nullptr, 0},\n";
    cpp << "};\n\n"
        << "const webshell::CspHash shared_hashes[] = {\n";
    for (const auto& h : shared) cpp << "    {CspHashKind::script, " << cpp_literal(h) << "},\n";
    if (shared.empty()) cpp << "    {CspHashKind::script, \"\"},\n";
    cpp << "};\n\n";
    int page_index = 0;
    for (const auto& [path, list] : pages) {
        if (list.empty()) continue;
        cpp << "const webshell::CspHash page_" << page_index << "[] = {\n";
        for (const auto& h : list) cpp << "    {CspHashKind::script, " << cpp_literal(h) << "},\n";
        cpp << "};\n";
        ++page_index;
    }
    cpp << "\nconst webshell::PageCspHashes pages[] = {\n";
    page_index = 0;
    for (const auto& [path, list] : pages) {
        if (list.empty()) {
            cpp << "    {" << cpp_literal(path) << ", {}},\n";
        } else {
            cpp << "    {" << cpp_literal(path) << ", page_" << page_index << "},\n";
            ++page_index;
        }
    }
    if (pages.empty()) cpp << "    {\"\", {}},\n";
    cpp << "};\n\n"
        << "const webshell::AssetTables tables{\n"
        << "    std::span<const webshell::AssetEntry>(entries, " << files.size() << "),\n"
        << "    std::span<const webshell::CspHash>(shared_hashes, " << shared.size() << "),\n"
        << "    std::span<const webshell::PageCspHashes>(pages, " << pages.size() << "),\n"
        << "};\n\n"
        << "} // namespace\n\n"
        << "namespace kf_generated {\n"
        << "const webshell::AssetTables& " << name << "() { return tables; }\n"
        << "} // namespace kf_generated\n";

    // Rewrite only when the text changes, so an unchanged web build rebuilds nothing.
    std::string text = cpp.str();
    if (fs::exists(out_cpp) && read_file(out_cpp) == text) return 0;
    std::ofstream out(out_cpp, std::ios::trunc);
    out << text;
    if (!out) die("cannot write " + out_cpp);
    return 0;
}
