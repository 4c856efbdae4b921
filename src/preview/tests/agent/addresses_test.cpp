// Forwarded localhost addresses: which forwards count, the one-pass rewriting of an
// answer back to the machine's ports, and an address of a machine turned into the local
// end of a forward (found or opened) over fake forwards.
#include "preview/agent/addresses.hpp"

#include "core/runtime.hpp"

#include <gtest/gtest.h>

namespace preview::agent {
namespace {

using nlohmann::json;

// Checks the translation between a machine's ports and the local ends of its forwards, with a fake
// in place of real port forwarding. FakeForwards answers lookups from a plain list and appends to
// that same list when it opens a forward, so one call's result is there for the next lookup. Tests
// seed the list, set `refuse` or `next_local` before a call, then compare the returned address and
// the recorded open() arguments. The helper local() runs the coroutine to its end, which lets the
// cases read as ordinary calls.
class FakeForwards final : public ForwardsAccess {
public:
    std::vector<ports::PortForward> forwards;
    struct Opened {
        std::string host_id;
        std::uint16_t remote, local;
        bool fallback;
        ports::ForwardTag tag;
    };
    // Calls to open() in order, refused ones included, so an empty list proves that no forward was
    // even asked for.
    std::vector<Opened> opened;
    // While set, open() fails with this error after recording the call and before touching
    // `forwards`.
    std::optional<ports::PortsError> refuse;
    std::uint16_t next_local = 0;  // 0: the port asked for

    std::vector<ports::PortForward> list() override { return forwards; }
    asio::awaitable<std::expected<ports::OpenedForward, ports::PortsError>> open(std::string host_id, std::uint16_t remote,
                                                                               std::uint16_t local, bool fallback,
                                                                               ports::ForwardTag tag) override {
        opened.push_back({host_id, remote, local, fallback, tag});
        if (refuse) co_return std::unexpected(*refuse);
        // Asked for local port 443 with next_local 8443, the forward gets 8443; with next_local 0
        // it gets 443.
        const std::uint16_t got = next_local ? next_local : local;
        ports::PortForward f;
        // The call is already recorded here, so the first id is "f1"; a refused call uses up a
        // number too.
        f.id = "f" + std::to_string(opened.size());
        f.host_id = host_id;
        f.remote = remote;
        f.local = got;
        f.tag = tag;
        forwards.push_back(f);
        co_return ports::OpenedForward{f.id, got, 1};
    }
};

// Takes the local port before the remote one, the same order as a PortPair. The id and tag keep
// their defaults.
ports::PortForward forward(std::string host, std::uint16_t local, std::uint16_t remote) {
    ports::PortForward f;
    f.host_id = std::move(host);
    f.local = local;
    f.remote = remote;
    return f;
}

TEST(AgentForwardsOf, KeepsTheMachinesForwardsWithTwoDifferentPortsInListOrder) {
    FakeForwards fw;
    // Of these five, m2's entry goes for its host and 3000 to 3000 for its equal ports, while the
    // repeated 5174 to 5173 stays: duplicates are not merged.
    fw.forwards = {forward("m1", 5174, 5173), forward("m2", 9000, 8000), forward("m1", 3000, 3000),
                   forward("m1", 3001, 3000), forward("m1", 5174, 5173)};
    EXPECT_EQ(forwards_of(&fw, "m1"), (std::vector<PortPair>{{5174, 5173}, {3001, 3000}, {5174, 5173}}));
    EXPECT_TRUE(forwards_of(&fw, "local").empty());
    EXPECT_TRUE(forwards_of(nullptr, "m1").empty());
    EXPECT_TRUE(forwards_of(&fw, "m3").empty());
}

TEST(AgentMapBack, RewritesWholeAddressesInOnePass) {
    struct Case {
        // Each pair is {local, remote}: the first number is looked for in the text and the second
        // takes its place.
        std::vector<PortPair> pairs;
        const char* text;
        const char* expected;
    };
    // Matching is case-sensitive, so LOCALHOST:5174 stays. In the chained case, replacing pair
    // after pair would turn 3001 into 3000 and then into 8080; the expected 3000 rules that out.
    const Case cases[] = {
        {{{5174, 5173}}, "http://localhost:5174/app", "http://localhost:5173/app"},
        {{{5174, 5173}}, "127.0.0.1:5174 and [::1]:5174, localhost:5174", "127.0.0.1:5173 and [::1]:5173, localhost:5173"},
        {{{5174, 5173}}, "LOCALHOST:5174", "LOCALHOST:5174"},
        // A port that only begins with the forwarded one is another port.
        {{{5173, 3000}}, "localhost:51730 localhost:5173/", "localhost:51730 localhost:3000/"},
        // A host that only ends in a loopback form is another host.
        {{{5173, 3000}}, "mylocalhost:5173 a.localhost:5173 x-127.0.0.1:5173 1127.0.0.1:5173 (localhost:5173)",
         "mylocalhost:5173 a.localhost:5173 x-127.0.0.1:5173 1127.0.0.1:5173 (localhost:3000)"},
        // One forward's remote port is another's local port: rewritten once only.
        {{{3001, 3000}, {3000, 8080}}, "localhost:3001 localhost:3000", "localhost:3000 localhost:8080"},
        {{{3000, 8080}, {3001, 3000}}, "localhost:3001", "localhost:3000"},
        // The first pair in list order wins.
        {{{4000, 1}, {4000, 2}}, "localhost:4000", "localhost:1"},
        // A digit right before the host joins it to what came before.
        {{{4000, 1}}, "localhost:4000localhost:4000", "localhost:1localhost:4000"},
        {{{4000, 1}}, "localhost:400 localhost: 4000 localhost", "localhost:400 localhost: 4000 localhost"},
        {{}, "localhost:4000", "localhost:4000"},
    };
    for (const Case& c : cases) EXPECT_EQ(map_back_text(c.text, c.pairs), c.expected) << c.text;
}

TEST(AgentMapBack, WalksArraysAndObjectValuesAndKeepsNamesAndOtherKinds) {
    const std::vector<PortPair> pairs{{5174, 5173}};
    // The name equals a forwarded address on purpose, to show that only string values change. The
    // "list" value starts with a plain string, so nlohmann::json builds an array from it, while
    // the braces around "deep" make an object nested inside.
    json in = {{"localhost:5174", "localhost:5174"},
               {"list", {"localhost:5174", 5174, true, nullptr, {{"deep", "http://127.0.0.1:5174"}}}},
               {"n", 5174}};
    json out = map_back(in, pairs);
    EXPECT_EQ(out, (json{{"localhost:5174", "localhost:5173"},
                         {"list", {"localhost:5173", 5174, true, nullptr, {{"deep", "http://127.0.0.1:5173"}}}},
                         {"n", 5174}}));
    EXPECT_EQ(map_back(in, {}), in);
}

// The result is dereferenced unchecked, so the text must be a valid URL.
url::Url parse(const char* text) { return *url::Url::parse(text); }

// Blocks the calling thread until to_local ends. Success is reduced to the serialised address, so
// expected values must be in normalised form.
std::expected<std::string, RpcFailure> local(ForwardsAccess* fw, const char* host, const char* address) {
    auto r = core::runtime::block_on(to_local(fw, host, parse(address)));
    if (!r) return std::unexpected(r.error());
    return r->href();
}

TEST(AgentToLocal, LeavesNonLoopbackAndLocalAddressesAlone) {
    FakeForwards fw;
    for (const char* a : {"http://127.0.0.2:3000/", "https://example.com/x", "about:blank"})
        EXPECT_EQ(local(&fw, "m1", a), parse(a).href()) << a;
    EXPECT_EQ(local(&fw, "local", "http://localhost:3000/"), "http://localhost:3000/");
    EXPECT_EQ(local(nullptr, "local", "http://localhost:8000/"), "http://localhost:8000/");
    EXPECT_TRUE(fw.opened.empty());
    // A null access is fine for "local", which needs no forward, but is an error for another
    // machine's loopback address.
    auto none = local(nullptr, "m1", "http://localhost:8000/");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), (RpcFailure{failed_code, "port forwarding isn't available", nullptr}));
}

TEST(AgentToLocal, UsesTheFirstMatchingForwardElseOpensAManualOne) {
    FakeForwards fw;
    // Port 5173 has three candidates: m2's is skipped for its host, and 5180 comes before 5181 in
    // the list.
    fw.forwards = {forward("m2", 7000, 5173), forward("m1", 3001, 3000), forward("m1", 5180, 5173),
                   forward("m1", 5181, 5173)};
    EXPECT_EQ(local(&fw, "m1", "http://localhost:5173/app?q=1#f"), "http://localhost:5180/app?q=1#f");
    EXPECT_EQ(local(&fw, "m1", "http://127.0.0.1:3000"), "http://127.0.0.1:3001/");
    EXPECT_TRUE(fw.opened.empty());

    struct Case {
        const char* address;
        std::uint16_t remote;
        std::uint16_t got;
        const char* expected;
    };
    // An address without a port asks for its scheme's default, 443 for https and 80 for ws.
    // Parsing lowercases LOCALHOST, and a new port of 80 vanishes from an http address when it is
    // serialised.
    const Case cases[] = {
        {"https://localhost/", 443, 8443, "https://localhost:8443/"},
        {"http://[::1]:8080/x", 8080, 8081, "http://[::1]:8081/x"},
        {"ws://LOCALHOST/s", 80, 8000, "ws://localhost:8000/s"},
        {"http://localhost:9000/", 9000, 80, "http://localhost/"},  // the new port is the default
    };
    for (const Case& c : cases) {
        fw.next_local = c.got;
        EXPECT_EQ(local(&fw, "m1", c.address), c.expected) << c.address;
        ASSERT_FALSE(fw.opened.empty());
        // Taken afresh in each round, since the next open() may reallocate the vector and leave
        // the reference dangling.
        const auto& o = fw.opened.back();
        EXPECT_EQ(o.host_id, "m1");
        EXPECT_EQ(o.remote, c.remote);
        EXPECT_EQ(o.local, c.remote);
        EXPECT_TRUE(o.fallback);
        EXPECT_EQ(o.tag, (ports::ForwardTag{"manual", std::nullopt, std::nullopt}));
    }
    // The opened forward is found the next time.
    const std::size_t before = fw.opened.size();
    // The second case left a forward from 8081 to 8080 in the list.
    EXPECT_EQ(local(&fw, "m1", "http://[::1]:8080/other"), "http://[::1]:8081/other");
    EXPECT_EQ(fw.opened.size(), before);

    // Port 4444 matches no listed forward, so the call has to reach open() and meet the refusal.
    fw.refuse = ports::PortsError{"no paired machine m1", false};
    auto refused = local(&fw, "m1", "http://localhost:4444/");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Couldn't reach localhost:4444 on the agent's machine: no paired machine m1");
    EXPECT_EQ(refused.error().code, failed_code);
}

} // namespace
} // namespace preview::agent
