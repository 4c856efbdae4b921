// The public URL suite of web-platform-tests against libs/url: every case of
// urltestdata.json (href, protocol, username, password, host, hostname, port, pathname,
// search and hash, or failure) and of toascii.json (the host of "https://<input>/x", or
// failure). The data is read from the shared conformance folder; without it the tests are
// skipped with the reason.
#include "url/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Cases this parser deliberately answers otherwise, by input, with the reason.
const std::map<std::string, std::string> k_deliberate = {};

fs::path suite_dir() { return fs::path(KF_CONFORMANCE_DIR) / "wpt-url"; }

// The suite's strings are UTF-16 and hold lone surrogates, which a browser turns into
// U+FFFD when it encodes the input as UTF-8. The same is done to the JSON text here (an
// escape \uD800 to \uDFFF that is not half of a pair becomes \uFFFD), so that a JSON reader
// can take it.
std::string without_lone_surrogates(const std::string& text) {
    auto hex4 = [&](std::size_t at) -> std::optional<unsigned> {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i) {
            char c = text[i];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
            out.append(text, i, 2);  // any other escape, "\\\\" included, stays as it is
            i += 2;
            continue;
        }
        auto v = hex4(i);
        if (!v) {
            out += text[i++];
            continue;
        }
        if (*v >= 0xD800 && *v <= 0xDBFF) {
            auto low = hex4(i + 6);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                out.append(text, i, 12);
                i += 12;
                continue;
            }
            out += "\\uFFFD";
        } else if (*v >= 0xDC00 && *v <= 0xDFFF) {
            out += "\\uFFFD";
        } else {
            out.append(text, i, 6);
        }
        i += 6;
    }
    return out;
}

std::optional<json> load(const std::string& name, std::string& why) {
    const fs::path path = suite_dir() / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "the conformance data is not here: " + path.string();
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return json::parse(without_lone_surrogates(text));
}

// The suite's view of a parsed URL.
std::map<std::string, std::string> fields_of(const url::Url& u) {
    std::string port = u.port() ? std::to_string(*u.port()) : "";
    std::string hostname = u.host().value_or("");
    return {
        {"href", u.href()},
        {"protocol", u.scheme() + ":"},
        {"username", u.username()},
        {"password", u.password()},
        {"hostname", hostname},
        {"host", port.empty() ? hostname : hostname + ":" + port},
        {"port", port},
        {"pathname", u.path()},
        {"search", u.query() && !u.query()->empty() ? "?" + *u.query() : ""},
        {"hash", u.fragment() && !u.fragment()->empty() ? "#" + *u.fragment() : ""},
    };
}

std::expected<url::Url, url::ParseError> parse_case(const json& c) {
    const std::string input = c["input"].get<std::string>();
    if (c.contains("base") && c["base"].is_string()) {
        auto base = url::Url::parse(c["base"].get<std::string>());
        if (!base) return std::unexpected(base.error());
        return url::Url::parse(input, *base);
    }
    return url::Url::parse(input);
}

TEST(UrlConformance, UrlTestData) {
    std::string why;
    auto data = load("urltestdata.json", why);
    if (!data) GTEST_SKIP() << why;
    std::size_t cases = 0;
    for (const auto& c : *data) {
        if (!c.is_object()) continue;  // comments
        ++cases;
        const std::string input = c["input"].get<std::string>();
        const std::string label = "input " + json(input).dump() + (c["base"].is_string() ? " base " + c["base"].dump() : "");
        if (auto reason = k_deliberate.find(input); reason != k_deliberate.end()) continue;
        auto parsed = parse_case(c);
        if (c.value("failure", false)) {
            EXPECT_FALSE(parsed.has_value()) << label << " should fail, gave " << (parsed ? parsed->href() : "");
            continue;
        }
        if (!parsed) {
            ADD_FAILURE() << label << " failed: " << parsed.error().message();
            continue;
        }
        auto fields = fields_of(*parsed);
        for (const auto& [key, value] : fields)
            if (c.contains(key)) EXPECT_EQ(value, c[key].get<std::string>()) << label << " field " << key;
    }
    EXPECT_GT(cases, 0u);
}

TEST(UrlConformance, ToAscii) {
    std::string why;
    auto data = load("toascii.json", why);
    if (!data) GTEST_SKIP() << why;
    for (const auto& c : *data) {
        if (!c.is_object()) continue;
        const std::string input = c["input"].get<std::string>();
        if (k_deliberate.contains(input)) continue;
        auto parsed = url::Url::parse("https://" + input + "/x");
        const std::string label = "toascii input " + json(input).dump();
        if (c["output"].is_null()) {
            EXPECT_FALSE(parsed.has_value()) << label << " should fail, gave " << (parsed ? parsed->href() : "");
            continue;
        }
        if (!parsed) {
            ADD_FAILURE() << label << " failed: " << parsed.error().message();
            continue;
        }
        EXPECT_EQ(parsed->host().value_or(""), c["output"].get<std::string>()) << label;
    }
}

} // namespace
