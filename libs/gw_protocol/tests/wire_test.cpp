// Cancellable reads, stream frames and loopback hosts.
#include "gw_protocol/browser.hpp"
#include "gw_protocol/stream.hpp"
#include "gw_protocol/wire.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

TEST(CancellableRead, AcceptsExactlyTheListedNames) {
    for (const char* m : {"hello", "fs.list", "fs.search", "fs.read_image", "session.get", "session.list",
                          "session.items", "session.media", "session.events", "session.checkouts", "agents.list",
                          "harness.usage", "harness.models", "harness.status", "review.list", "review.comment_list",
                          "collab.tree", "collab.chats", "collab.links", "collab.agents", "collab.settings",
                          "worktree.list", "worktree.diff", "worktree.hidden", "worktree.file_diff",
                          "worktree.unattached", "workspace.list", "usage.summary", "usage.settings",
                          "system.status", "capabilities.get", "plugin.receipt", "plugin.provider.query",
                          "plugin.provider.resolve", "plugin.runtime.status"}) {
        EXPECT_TRUE(gw_protocol::wire::is_cancellable_read(m)) << m;
    }
}

TEST(CancellableRead, RefusesNearMisses) {
    for (const char* m : {"", "Hello", "hello ", " hello", "hellox", "session.checkout", "plugin.provider",
                          "session.events.x", "rpc.cancel", "gateway.update", "pty.open", "SESSION.LIST"}) {
        EXPECT_FALSE(gw_protocol::wire::is_cancellable_read(m)) << m;
    }
}

TEST(StreamFrame, EmptyPayloadIsFiveBytes) {
    auto f = gw_protocol::stream::encode(3, {});
    EXPECT_EQ(f, (std::vector<std::uint8_t>{3, 0, 0, 0, 0}));
}

TEST(StreamFrame, WritesKindAndBigEndianLength) {
    std::vector<std::uint8_t> payload(256, 0xAB);
    auto f = gw_protocol::stream::encode(1, payload);
    ASSERT_EQ(f.size(), 261u);
    EXPECT_EQ((std::vector<std::uint8_t>(f.begin(), f.begin() + 5)), (std::vector<std::uint8_t>{1, 0, 0, 1, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 5, f.end()), payload);

    std::vector<std::uint8_t> big(0x01020304 & 0xFFFFF);
    auto g = gw_protocol::stream::encode(0xFF, big);
    EXPECT_EQ(g[0], 0xFF);
    EXPECT_EQ(g[1], 0x00);
    EXPECT_EQ(g[2], 0x02);
    EXPECT_EQ(g[3], 0x03);
    EXPECT_EQ(g[4], 0x04);
}

TEST(StreamFrame, HeaderReadsBackWhatWasWritten) {
    for (std::uint32_t length : {0u, 1u, 0x1FFu, 0x01020304u, 0xFFFFFFFFu}) {
        std::array<std::uint8_t, 5> head{};
        gw_protocol::stream::write_header(head, 0x42, length);
        auto back = gw_protocol::stream::read_header(head);
        EXPECT_EQ(back.kind, 0x42);
        EXPECT_EQ(back.length, length);
    }
}

TEST(LoopbackHost, Table) {
    struct Case {
        const char* host;
        bool loopback;
    };
    for (auto c : {Case{"localhost", true}, Case{"LOCALHOST", true}, Case{"[localhost]", true}, Case{"LocalHost", true},
                   Case{"127.0.0.1", true}, Case{"::1", true}, Case{"[::1]", true}, Case{"[[::1]]", true},
                   Case{"127.0.0.2", false}, Case{"localhost:8080", false}, Case{"localhost.", false},
                   Case{"foo.localhost", false}, Case{"0.0.0.0", false}, Case{"::", false},
                   Case{"0:0:0:0:0:0:0:1", false}, Case{"", false}, Case{"[]", false}}) {
        EXPECT_EQ(gw_protocol::browser::is_loopback_host(c.host), c.loopback) << c.host;
    }
}

} // namespace
