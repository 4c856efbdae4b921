// The redactor over tables of secrets and texts: which encodings are masked, the length
// floor, overlapping and touching matches merged into one mask, and a comparison with a
// slow reference on random texts over a small alphabet, where overlaps are frequent. Every
// case runs with each matcher held to it, and with the one the redactor picks itself.
#include "gw_oauth/redactor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using gw_oauth::Redactor;
using Engine = Redactor::Engine;

constexpr Engine k_engines[] = {Engine::automatic, Engine::table, Engine::literal_set};

std::string engine_name(Engine e) {
    switch (e) {
    case Engine::automatic: return "Automatic";
    case Engine::table: return "Table";
    case Engine::literal_set: return "LiteralSet";
    }
    return "?";
}

struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text;
    std::string expected;
};

class RedactorCases : public ::testing::TestWithParam<std::tuple<Case, Engine>> {};

TEST_P(RedactorCases, MasksAsExpected) {
    const auto& [c, engine] = GetParam();
    EXPECT_EQ(Redactor::make(c.secrets, engine).redact(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedactorCases,
    ::testing::Combine(::testing::Values(
        Case{"NoSecrets", {}, "token abcdef", "token abcdef"},
        Case{"ShorterThanSixBytesIsLeftOut", {"abcde"}, "abcde YWJjZGU=", "abcde YWJjZGU="},
        Case{"SixBytesIsKept", {"abcdef"}, "x abcdef y", "x <redacted> y"},
        Case{"EveryOccurrence", {"s3cr3t!"}, "s3cr3t! and s3cr3t!", "<redacted> and <redacted>"},
        Case{"CaseSensitive", {"Secret1"}, "secret1 SECRET1", "secret1 SECRET1"},
        // "hello?>" has a "+" and a "/" in standard Base64 and "-" and "_" in the URL-safe one.
        Case{"StandardBase64Padded", {"hello?>"}, "aGVsbG8/Pg==", "<redacted>"},
        Case{"StandardBase64Unpadded", {"hello?>"}, "[aGVsbG8/Pg]", "[<redacted>]"},
        Case{"UrlSafeBase64", {"hello?>"}, "[aGVsbG8_Pg]", "[<redacted>]"},
        Case{"FormEncoded", {"a b&c=d/é"}, "q=a+b%26c%3Dd%2F%C3%A9&x", "q=<redacted>&x"},
        Case{"OverlappingOccurrencesOfOneSecret", {"abcabc"}, "abcabcabc!", "<redacted>!"},
        Case{"OverlappingSecrets", {"abcdefgh", "efghijkl"}, "-abcdefghijkl-", "-<redacted>-"},
        Case{"TouchingSecrets", {"aaaaaa", "bbbbbb"}, "aaaaaabbbbbb", "<redacted>"},
        Case{"SeparatedByOneByte", {"aaaaaa", "bbbbbb"}, "aaaaaa-bbbbbb", "<redacted>-<redacted>"},
        Case{"OneSecretInsideAnother", {"123456789", "345678"}, "0123456789", "0<redacted>"},
        Case{"InnerSecretAlone", {"123456789", "345678"}, "23456780", "2<redacted>0"},
        Case{"LaterMatchSpanningEarlierOnes", {"xyzxyz", "qxyzxyzxyzw"}, "qxyzxyzxyzw", "<redacted>"},
        Case{"DuplicateSecrets", {"repeat1", "repeat1"}, "repeat1", "<redacted>"},
        Case{"EmptyText", {"abcdef"}, "", ""},
        // A secret may hold any byte, NUL among them.
        Case{"BytesOfEveryKind", {std::string("\0\xff\n\0ab", 6)}, std::string("x\0\xff\n\0aby", 8), "x<redacted>y"}),
        ::testing::ValuesIn(k_engines)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + engine_name(std::get<1>(info.param)); });

TEST(Redactor, WithoutAnyUsablePatternChangesNothing) {
    for (const auto engine : k_engines) {
        auto r = Redactor::make({"", "short"}, engine);
        EXPECT_FALSE(r.masks_anything());
        EXPECT_EQ(r.redact("short"), "short");
        EXPECT_TRUE(Redactor::make({"long enough"}, engine).masks_anything());
    }
}

// Every match of every pattern, found the slow way, merged when overlapping or touching.
std::string reference(const std::vector<std::string>& patterns, const std::string& text) {
    std::vector<bool> covered(text.size() + 1, false);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& p : patterns)
        for (auto at = text.find(p); at != std::string::npos; at = text.find(p, at + 1)) spans.emplace_back(at, at + p.size());
    std::sort(spans.begin(), spans.end());
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < spans.size();) {
        auto [start, end] = spans[i];
        for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
        out += text.substr(copied, start - copied);
        out += "<redacted>";
        copied = end;
    }
    return out + text.substr(copied);
}

TEST(Redactor, AgreesWithAReferenceOnRandomTexts) {
    // Secrets and texts over "ab" (whose encodings cannot occur in such texts), so the plain
    // patterns overlap all the time.
    std::mt19937 rng(7);
    auto word = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "ab"[rng() % 2];
        return s;
    };
    // Short texts, and texts long enough for the 32-byte prefilter with matches across its
    // blocks and in the last bytes it leaves to the byte-by-byte tail.
    for (const std::size_t longest : {80u, 400u}) {
        for (int round = 0; round < 300; ++round) {
            std::vector<std::string> secrets;
            for (int i = 0, n = 1 + rng() % 4; i < n; ++i) secrets.push_back(word(6 + rng() % 4));
            const auto text = word(rng() % longest);
            for (const auto engine : k_engines)
                ASSERT_EQ(Redactor::make(secrets, engine).redact(text), reference(secrets, text))
                    << engine_name(engine) << ", text " << text;
        }
    }
}

// Many secrets fill every bucket of the prefilter with prefixes alike: over lowercase
// letters (whose Base64 holds capitals, so only the plain patterns can occur), 64 secrets
// planted at random places of long texts, at their very start and end too.
TEST(Redactor, AgreesWithAReferenceWithManySecretsInLongTexts) {
    std::mt19937 rng(11);
    auto word = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "abcdefgh"[rng() % 8];
        return s;
    };
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> secrets;
        for (int i = 0; i < 64; ++i) secrets.push_back(word(6 + rng() % 8));
        std::string text = secrets[rng() % 64];
        while (text.size() < 3000) {
            text += word(rng() % 90);
            text += secrets[rng() % 64];
        }
        for (const auto engine : k_engines)
            ASSERT_EQ(Redactor::make(secrets, engine).redact(text), reference(secrets, text))
                << engine_name(engine) << ", round " << round;
    }
}

TEST(Redactor, CopiesShareTheMatcherAcrossThreads) {
    for (const auto engine : {Engine::table, Engine::literal_set}) {
        const auto r = Redactor::make({"token-123456"}, engine);
        std::vector<std::thread> threads;
        std::vector<std::string> results(4);
        for (std::size_t i = 0; i < results.size(); ++i)
            threads.emplace_back([copy = r, &out = results[i]] {
                for (int n = 0; n < 200 && (n == 0 || out == "a <redacted> b"); ++n) out = copy.redact("a token-123456 b");
            });
        for (auto& t : threads) t.join();
        for (const auto& out : results) EXPECT_EQ(out, "a <redacted> b") << engine_name(engine);
    }
}

// One thread's scratch memory grows for a larger set after a smaller one, and a smaller set
// after a larger one still scans with it.
TEST(Redactor, OneThreadScansSetsOfEverySizeInTurn) {
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i) many.push_back("secret-number-" + std::to_string(i * 7919));
    const auto small = Redactor::make({"only-this-one"}, Engine::literal_set);
    const auto large = Redactor::make(many, Engine::literal_set);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(small.redact("[only-this-one]"), "[<redacted>]");
        EXPECT_EQ(large.redact("x secret-number-" + std::to_string(299 * 7919) + " y"), "x <redacted> y");
    }
}

} // namespace
