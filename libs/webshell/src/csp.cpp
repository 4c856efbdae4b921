// Rendering of the per-page content security policy.
#include "webshell/csp.hpp"

#include <random>

namespace webshell {

std::uint64_t SeededHash::seed() {
    static const std::uint64_t value = [] {
        std::random_device rd;
        return (std::uint64_t{rd()} << 32) ^ rd();
    }();
    return value;
}

std::size_t SeededHash::operator()(std::string_view s) const noexcept {
    // FNV-1a over the seed and the bytes, then a final mix.
    std::uint64_t h = 0xcbf29ce484222325ull ^ seed();
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

bool CspSources::contains(std::string_view source) const {
    if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
        for (const auto& s : *list)
            if (s == source) return true;
        return false;
    }
    std::string_view text = std::get<std::string>(value);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        if (text.substr(pos, end - pos) == source) return true;
        pos = end + 1;
    }
    return false;
}

void CspSources::append(std::string source) {
    if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
        list->push_back(std::move(source));
        return;
    }
    auto& text = std::get<std::string>(value);
    text.push_back(' ');
    text.append(source);
}

std::string CspSources::render() const {
    if (auto* text = std::get_if<std::string>(&value)) return *text;
    std::string out;
    for (const auto& s : std::get<std::vector<std::string>>(value)) {
        if (!out.empty()) out.push_back(' ');
        out.append(s);
    }
    return out;
}

NonceSource random_nonces() {
    return [] {
        thread_local std::mt19937_64 gen{std::random_device{}()};
        return gen();
    };
}

namespace {

// Replaces each placeholder occurrence by a fresh number and returns the nonce sources.
std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder, const NonceSource& nonces) {
    std::vector<std::string> sources;
    std::size_t pos = 0;
    while ((pos = page.find(placeholder, pos)) != std::string::npos) {
        std::string number = std::to_string(nonces());
        page.replace(pos, placeholder.size(), number);
        pos += number.size();
        sources.push_back("'nonce-" + number + "'");
    }
    return sources;
}

void extend(CspDirectives& map, const std::string& name, std::vector<std::string> nonces,
            const std::vector<std::string_view>& hashes) {
    if (nonces.empty() && hashes.empty()) return;
    auto it = map.find(name);
    if (it == map.end()) it = map.emplace(name, CspSources::inline_form("")).first;
    auto& sources = it->second;
    // A directive created empty gets "'self'" as its first source, not after a space.
    if (auto* text = std::get_if<std::string>(&sources.value); text && text->empty()) {
        *text = "'self'";
    } else if (!sources.contains("'self'")) {
        sources.append("'self'");
    }
    for (auto& n : nonces) sources.append(std::move(n));
    for (auto h : hashes) sources.append(std::string(h));
}

} // namespace

std::string render_page_csp(const CspDirectives& directives, std::span<const CspHash> hashes,
                            std::string& page_text, const NonceSource& nonces) {
    CspDirectives map = directives;
    std::vector<std::string_view> script_hashes, style_hashes;
    for (const auto& h : hashes) (h.kind == CspHashKind::script ? script_hashes : style_hashes).push_back(h.text);

    extend(map, "script-src", replace_nonces(page_text, script_nonce_placeholder, nonces), script_hashes);
    extend(map, "style-src", replace_nonces(page_text, style_nonce_placeholder, nonces), style_hashes);

    std::string out;
    for (const auto& [name, sources] : map) {
        if (!out.empty()) out.append("; ");
        out.append(name);
        out.push_back(' ');
        out.append(sources.render());
    }
    return out;
}

} // namespace webshell
