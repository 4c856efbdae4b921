// A whole package.json judged as the package store judges it: bytes parsed, then
// parse_package with and without the verified flag. A failure lists at least one issue,
// each at the document, a package-level key or a path inside the section; every file an
// accepted manifest names is already in normalized form; and the same input judged again
// gives the same answer.
#include "fuzz.hpp"

#include "gw_plugins/checks.hpp"
#include "gw_plugins/manifest.hpp"

#include <string>
#include <vector>

namespace json = core::json;

namespace {

bool known_path(const std::string& path) {
    return path.empty() || path == "kestrafin" || path == "name" || path == "version" || path == "description" ||
           path == "license" || path.starts_with("kestrafin.");
}

// What one judgement says, as text, to compare two of them.
std::string verdict(const std::expected<manifest::Manifest, manifest::ManifestError>& r) {
    if (!r) return "error " + r.error().text();
    std::string out = "manifest " + r->id + " " + r->version.to_string() + " " + r->package_name;
    for (auto file : r->referenced_files()) out += " " + std::string(file);
    return out;
}

void judge(const json::Value& document, bool verified) {
    manifest::ParseOptions options{.verified = verified};
    auto first = manifest::parse_package(document, options);
    if (!first) {
        FUZZ_CHECK(!first.error().issues.empty());
        for (const auto& issue : first.error().issues) {
            FUZZ_CHECK(known_path(issue.path));
            FUZZ_CHECK(!issue.message.empty());
        }
    } else {
        FUZZ_CHECK(first->verified == verified);
        FUZZ_CHECK(manifest::split_extension_id(first->id));
        // Every package file the manifest names was judged and stored normalized, the
        // skills' files (which the store does not list) too.
        std::vector<std::string_view> files = first->referenced_files();
        for (const auto& skill : first->section.contributes.skills) files.push_back(skill.path);
        for (auto file : files) {
            auto normalized = manifest::normalize_package_path(file);
            FUZZ_CHECK(normalized && *normalized == file);
        }
    }
    auto second = manifest::parse_package(document, options);
    FUZZ_CHECK(first.has_value() == second.has_value());
    FUZZ_CHECK(verdict(first) == verdict(second));
    if (first) FUZZ_CHECK(first->section == second->section);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = json::parse(kf_fuzz::text_of(data, size));
    if (!document) return 0;
    judge(*document, false);
    judge(*document, true);
    return 0;
}
