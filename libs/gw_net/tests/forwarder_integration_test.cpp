// The forwarder's tables on real loopback ports: opening with the choice of the local port
// and its failures, the ids and the sorted list, the revision, and the machine table.
#include "gw_net/forwarder.hpp"

#include "forward_fixture.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "test_support/process.hpp"
#include "test_support/unprivileged_child.hpp"
#include "test_support/asio.hpp"


#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

namespace {

using namespace forward_test;
using gw_net::forward::Forwarder;
using gw_net::forward::Host;
using gw_net::forward::Timing;
using core::runtime::block_on;

Host machine(std::string id, std::string pairing = pairing_text(), std::optional<gw_net::ssh::SshHost> ssh = std::nullopt) {
    return Host{id, "name of " + id, std::move(pairing), std::move(ssh)};
}

std::expected<Forwarder::Opened, std::string> open(Forwarder& fwd, std::string host, std::uint16_t remote,
                                                   std::uint16_t local, bool scan) {
    return block_on(fwd.open(std::move(host), remote, local, scan));
}

std::uint64_t revision(const Forwarder& fwd) { return fwd.list_rev().first; }

TEST(ForwarderOpen, ListsForwardsWithIdsNeverReusedAndLogsOpenAndClose) {
    core::log::Capture logs;
    auto fwd = Forwarder::create({machine("m1")}, nullptr);
    EXPECT_EQ(fwd.list_rev(), (std::pair<std::uint64_t, std::vector<gw_net::forward::ForwardInfo>>{1, {}}));

    auto first = open(fwd, "m1", 8080, 0, false);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->id, "f1");
    EXPECT_NE(first->local, 0);

    auto [rev, list] = fwd.list_rev();
    EXPECT_EQ(rev, 2u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (gw_net::forward::ForwardInfo{"f1", "m1", 8080, first->local, 0, 0, 0, std::nullopt}));

    auto opened = logs.find("forward open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].field("id"), "f1");
    EXPECT_EQ(opened[0].field("host_id"), "m1");
    EXPECT_EQ(opened[0].field("remote"), "8080");
    EXPECT_EQ(opened[0].field("local"), std::to_string(first->local));

    // Both loopback listeners share the port. (Connections raise the revision too, so
    // its exact value is not checked from here on.)
    EXPECT_TRUE(Client(first->local).connected());
    if (has_ipv6_loopback()) {
        EXPECT_TRUE(Client(first->local, true).connected());
    }

    fwd.close("f1");
    EXPECT_TRUE(fwd.list_rev().second.empty());
    ASSERT_EQ(logs.find("forward closed").size(), 1u);
    EXPECT_EQ(logs.find("forward closed")[0].field("id"), "f1");
    // The listeners go with the forward.
    EXPECT_TRUE(eventually([&] { return !Client(first->local).connected(); }));

    auto second = open(fwd, "m1", 8080, 0, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "f2");
    fwd.close_all();
}

TEST(ForwarderList, SortsByTheNumberOfTheIdAndPutsOtherIdsLast) {
    auto revision = std::make_shared<gw_net::forward::Revision>();
    std::map<std::string, gw_net::forward::Forward> forwards;
    for (std::string id : {"f10", "fx", "f9", "f", "f2", "f18446744073709551616"}) {
        forwards.emplace(id, gw_net::forward::Forward{"m", std::make_shared<gw_net::forward::Stats>(revision),
                                                      core::watch(false).first, 1, 2});
    }
    std::vector<std::string> ids;
    for (const auto& info : gw_net::forward::listed(forwards)) ids.push_back(info.id);
    // Ids that are no number keep their map order among themselves.
    EXPECT_EQ(ids, (std::vector<std::string>{"f2", "f9", "f10", "f", "f18446744073709551616", "fx"}));
}

TEST(ForwarderRevision, RisesOnceForEachChangeTheListShows) {
    auto fwd = Forwarder::create({machine("m1")}, nullptr);

    // changed(0) is done at once; changed(1) waits for the first open.
    block_on(fwd.changed(0));
    auto waiting = test_support::spawn_future(core::runtime::executor(), fwd.changed(1));
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    auto opened = open(fwd, "m1", 22, 0, false);
    ASSERT_TRUE(opened);
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(revision(fwd), 2u);

    fwd.close("f99");
    EXPECT_EQ(revision(fwd), 2u);

    auto stats = fwd.shared()->forwards.at("f1").stats;
    stats->set_error("broken");
    stats->set_error("broken");
    EXPECT_EQ(revision(fwd), 3u);
    EXPECT_EQ(fwd.list_rev().second[0].last_error, "broken");
    stats->set_error(std::nullopt);
    stats->set_error(std::nullopt);
    EXPECT_EQ(revision(fwd), 4u);
    stats->bytes_up += 10;
    stats->bytes_down += 20;
    EXPECT_EQ(revision(fwd), 4u);
    EXPECT_EQ(fwd.list_rev().second[0].bytes_up, 10u);

    fwd.close_all();
    EXPECT_EQ(fwd.list_rev(), (std::pair<std::uint64_t, std::vector<gw_net::forward::ForwardInfo>>{5, {}}));
    fwd.close_all();
    EXPECT_EQ(revision(fwd), 6u);
}

TEST(ForwarderOpen, RefusesAnUnknownMachineAndLeavesNothingBehind) {
    auto fwd = Forwarder::create({machine("m1")}, nullptr);
    EXPECT_EQ(open(fwd, "m2", 80, 0, false).error(), "no paired machine m2");
    EXPECT_EQ(revision(fwd), 1u);
    auto opened = open(fwd, "m1", 80, 0, false);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->id, "f1");
    fwd.close_all();
}

TEST(ForwarderOpen, PortInUseFailsWithoutScanningAndMovesOnWithScanning) {
    auto fwd = Forwarder::create({machine("m1")}, nullptr);
    // A port held at 0.0.0.0 by another program counts as in use.
    std::uint16_t port = 0;
    std::optional<Holder> held;
    for (int tries = 0; tries < 50 && !port; ++tries) {
        std::uint16_t p = free_port();
        if (p >= 65535) continue;
        held.emplace("0.0.0.0", p);
        Holder next_free("127.0.0.1", static_cast<std::uint16_t>(p + 1), true, false);
        if (held->ok() && next_free.ok()) port = p;
    }
    ASSERT_NE(port, 0);

    EXPECT_EQ(open(fwd, "m1", 80, port, false).error(), fmt::format("localhost:{} is in use", port));
    EXPECT_EQ(revision(fwd), 1u);
    auto scanned = open(fwd, "m1", 80, port, true);
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_EQ(scanned->id, "f1");
    EXPECT_EQ(scanned->local, port + 1);
    // The forward's own listeners make its port taken for the next forward.
    EXPECT_EQ(open(fwd, "m1", 80, scanned->local, false).error(),
              fmt::format("localhost:{} is in use", scanned->local));
    fwd.close_all();
}

TEST(ForwarderOpen, APortHeldOnlyOnTheIpv6WildcardCountsAsInUse) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    auto fwd = Forwarder::create({machine("m1")}, nullptr);
    std::uint16_t port = free_port();
    Holder held("::", port, true);
    ASSERT_TRUE(held.ok());
    // 127.0.0.1 itself could be bound: the IPv6-only holder leaves IPv4 alone.
    ASSERT_TRUE(Holder("127.0.0.1", port, true, false).ok());
    EXPECT_EQ(open(fwd, "m1", 80, port, false).error(), fmt::format("localhost:{} is in use", port));
}

TEST(ForwarderOpen, ScanningStopsAtTheLastPortAndNamesIt) {
    auto fwd = Forwarder::create({machine("m1")}, nullptr);
    std::vector<std::unique_ptr<Holder>> held;
    for (std::uint32_t p = 65500; p <= 65535; ++p) {
        // A port already taken by someone else is as good.
        held.push_back(std::make_unique<Holder>("0.0.0.0", static_cast<std::uint16_t>(p)));
    }
    EXPECT_EQ(open(fwd, "m1", 80, 65500, true).error(), "localhost ports 65500\u201365535 are all in use");
    EXPECT_EQ(revision(fwd), 1u);
    // The next forward still gets the first id.
    held.back()->release();
    auto opened = open(fwd, "m1", 80, 65535, false);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->id, "f1");
    fwd.close_all();
}

// The child's side of the case below: one open under the failure `which` names, its
// result printed.
void open_failing(const std::string& which) {
    std::uint16_t port = 1000;
    if (which == "unprivileged" && ::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(test_support::k_nobody) != 0 || ::setuid(test_support::k_nobody) != 0) {
            std::printf("RESULT: cannot drop privileges\n");
            return;
        }
    }
    auto fwd = Forwarder::create({machine("m1")}, nullptr);
    block_on([]() -> asio::awaitable<void> { co_return; }());  // the runtime is up
    if (which.starts_with("descriptors:")) {
        port = static_cast<std::uint16_t>(std::atoi(which.c_str() + 12));
        // The lowest free descriptor becomes the limit: the next socket cannot be made.
        int lowest = ::dup(0);
        ::close(lowest);
        rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    auto result = open(fwd, "m1", 80, port, true);
    std::printf("RESULT: %s\n", result ? "opened" : result.error().c_str());
    std::fflush(stdout);
}

// Failures other than "address in use" end the open at once, naming the port, and a scan
// does not move on. As root no port is privileged and descriptors are plenty, so each case
// runs in a child: one whose descriptor limit is the lowest free descriptor, and one
// running as an unprivileged user that opens below the privileged-port line.
TEST(ForwarderOpen, OtherBindFailuresAreReportedAtOnce) {
    if (const char* which = std::getenv("KF_FORWARD_BIND_FAILURE")) {
        open_failing(which);
        return;
    }
    unsigned privileged_below = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> privileged_below;
    const std::uint16_t port = free_port();
    struct Case {
        std::string which;
        std::string result;
    };
    std::vector<Case> cases;
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own (it tests memory through a pipe
    // before reading it), so a process with none left cannot run under them.
    cases.push_back({"descriptors:" + std::to_string(port),
                     fmt::format("RESULT: listening on localhost:{}: Too many open files (os error 24)", port)});
#endif
    if (privileged_below > 1000) {
        cases.push_back({"unprivileged", "RESULT: listening on localhost:1000: Permission denied (os error 13)"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        auto child = test_support::Process::start(
            {"/proc/self/exe", "--gtest_filter=ForwarderOpen.OtherBindFailuresAreReportedAtOnce"},
            {"KF_FORWARD_BIND_FAILURE=" + c.which});
        auto line = child->wait_for("RESULT: ", 20s);
        ASSERT_TRUE(line) << child->output();
        EXPECT_EQ(*line, c.result);
    }
}

TEST(ForwarderMachines, KeepsUnchangedMachinesAndSignalsChangedOrDroppedOnes) {
    core::log::Capture logs;
    gw_net::ssh::SshHost box{"box", "$HOME/.gw"};
    auto fwd = Forwarder::create({machine("a"), machine("b", pairing_text(), box), machine("c")}, nullptr);
    auto shared = fwd.shared();
    auto a = shared->gateway("a");
    auto b = shared->gateway("b");
    auto c = shared->gateway("c");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->name(), "name of a");
    EXPECT_EQ(a->token(), "tok");
    EXPECT_EQ(a->relays().size(), 1u);
    EXPECT_EQ(b->ssh(), box);
    auto conn_a = std::make_shared<FakeConnection>();
    auto conn_c = std::make_shared<FakeConnection>();
    a->conn() = conn_a;
    c->conn() = conn_c;
    ASSERT_TRUE(open(fwd, "c", 80, 0, false));
    const auto rev = revision(fwd);

    fwd.set_machines({machine("a"), machine("b", pairing_text(), box), machine("c")});
    EXPECT_EQ(shared->gateway("a"), a);
    EXPECT_EQ(shared->gateway("b"), b);
    EXPECT_EQ(shared->gateway("c"), c);
    EXPECT_TRUE(conn_a->closes().empty());

    // Only the SSH data directory changes for b; c leaves; a's slot is busy.
    auto busy = a->conn_lock().try_lock();
    fwd.set_machines({machine("a", pairing_text({"https://relay.example/"}, "other")),
                      machine("b", pairing_text(), gw_net::ssh::SshHost{"box", "$HOME/.gw2"})});
    EXPECT_NE(shared->gateway("a"), a);
    EXPECT_NE(shared->gateway("b"), b);
    EXPECT_EQ(shared->gateway("c"), nullptr);
    EXPECT_TRUE(a->is_removed() && b->is_removed() && c->is_removed());
    EXPECT_FALSE(shared->gateway("a")->is_removed());
    EXPECT_EQ(conn_c->closes(), std::vector<std::string>{"0 machine removed"});
    EXPECT_EQ(c->conn(), nullptr);
    EXPECT_TRUE(conn_a->closes().empty());  // left to the slot's holder
    EXPECT_EQ(a->conn(), conn_a);

    // The forward to c stays listed and the revision stays.
    EXPECT_EQ(revision(fwd), rev);
    EXPECT_EQ(fwd.list_rev().second.size(), 1u);
    EXPECT_TRUE(logs.find("not forwarding to it: pairing has no relay urls").empty());
    fwd.close_all();
}

TEST(ForwarderMachines, LeavesOutBadPairingsAndKeepsTheLaterOfTwoEqualIds) {
    core::log::Capture logs;
    auto fwd = Forwarder::create({machine("bad", pairing_text({})), machine("junk", "nonsense"), machine("m", pairing_text()),
                                  machine("m", pairing_text({"https://later.example/"}))},
                                 nullptr);
    auto shared = fwd.shared();
    EXPECT_EQ(shared->gateway("bad"), nullptr);
    EXPECT_EQ(shared->gateway("junk"), nullptr);
    ASSERT_NE(shared->gateway("m"), nullptr);
    EXPECT_EQ(shared->gateway("m")->relays().at(0).href(), "https://later.example/");

    auto no_relays = logs.find("not forwarding to it: pairing has no relay urls");
    ASSERT_EQ(no_relays.size(), 1u);
    EXPECT_EQ(no_relays[0].level, core::log::Level::warn);
    EXPECT_EQ(no_relays[0].field("machine"), "name of bad");
    EXPECT_EQ(logs.find("not forwarding to it: pairing string must start with kestrafinp2p1:").size(), 1u);
    EXPECT_EQ(open(fwd, "bad", 80, 0, false).error(), "no paired machine bad");
    EXPECT_EQ(revision(fwd), 1u);
}

} // namespace
