// This computer's listening ports: the localhost rule over listener records, the holders
// of real listeners in other processes (the port-holder fake), and claims that stop them
// with the real signals, or, where the outcome cannot be had from a real process,
// through a signal sender that records and swallows.
#include "ports/port_forwards.hpp"

#include "support.hpp"

#include <core/log.hpp>

#include <fmt/format.h>

#include <poll.h>
#include <sys/wait.h>

#include <cstring>
#include <sstream>

namespace {

using namespace ports_test;
using core::runtime::block_on;
using gw_sys::linux::ports::PortListener;
using gw_sys::linux::ports::ProcInfo;
using ports::PortHolder;
using ports::PortsError;

// Records every signal; answers with `refuse_from`'s errno from that call on.
class RecordingSignals final : public ports::SignalSender {
public:
    int send(std::int32_t pid, int signal) override {
        // The lock lets a claim send from another thread while the vector grows.
        std::lock_guard lock(m_mutex);
        sent.emplace_back(pid, signal);
        // The call is recorded before this check, so the count includes it: with refuse_from 1 the
        // very first call is refused, with 3 the third. The result is an errno value, 0 meaning
        // that the signal was delivered.
        if (refuse_from && sent.size() >= *refuse_from) return EPERM;
        return 0;
    }
    std::vector<int> signals() {
        std::lock_guard lock(m_mutex);
        std::vector<int> out;
        // Copied out under the lock, so the caller compares a list that no longer changes.
        for (auto [pid, s] : sent) out.push_back(s);
        return out;
    }
    std::optional<std::size_t> refuse_from;
    std::vector<std::pair<std::int32_t, int>> sent;

private:
    std::mutex m_mutex;
};

asio::ip::address addr(const char* text) { return asio::ip::make_address(text); }

TEST(LocalhostRule, CountsLoopbackAndWildcardAddressesOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},        {"127.5.6.7", true},          {"0.0.0.0", true},
        {"192.168.1.10", false},    {"10.0.0.1", false},          {"::", true},
        {"::1", true},              {"::ffff:127.0.0.1", true},   {"::ffff:0.0.0.0", true},
        {"::ffff:10.0.0.1", false}, {"fe80::1", false},           {"2001:db8::1", false},
        {"::2", false},             {"128.0.0.1", false},
    };
    for (auto [text, counts] : cases) EXPECT_EQ(ports::counts_for_localhost(addr(text)), counts) << text;
}

TEST(HoldersOf, KeepsAskedLocalhostPortsOfOtherProcessesOncePerPairInOrder) {
    // Of the nine records, pid 30 on 5000 and pid 20 on 3000 each appear twice and are kept once.
    // Dropped are 99 (passed as this process), 50 (port 4000 wasn't asked for), and 40 and 60
    // (addresses off localhost). Three holders remain.
    const std::vector<PortListener> listeners = {
        {30, 5000, addr("0.0.0.0")},  {30, 5000, addr("::")},          {20, 3000, addr("127.0.0.1")},
        {10, 5000, addr("::1")},      {99, 3000, addr("127.0.0.1")},   {40, 3000, addr("192.168.1.10")},
        {50, 4000, addr("127.0.0.1")}, {20, 3000, addr("::ffff:127.0.0.1")}, {60, 3000, addr("::ffff:10.0.0.1")},
    };
    auto info = [](std::int32_t pid) -> std::optional<ProcInfo> {
        // A holder whose details can't be read still holds the port, so it is listed with an empty
        // name and command and not left out.
        if (pid == 10) return std::nullopt;  // ended meanwhile
        ProcInfo p;
        p.name = fmt::format("proc{}", pid);
        p.command = fmt::format("/bin/proc{} --serve", pid);
        return p;
    };
    auto held = ports::holders_of(listeners, {5000, 3000}, 99, info);
    // Sorted by port and then by pid, whatever the order of the records or of the asked ports,
    // which were given as 5000 before 3000.
    EXPECT_EQ(held, (std::vector<PortHolder>{{3000, 20, "proc20", "/bin/proc20 --serve"},
                                             {5000, 10, "", ""},
                                             {5000, 30, "proc30", "/bin/proc30 --serve"}}));
    EXPECT_EQ(held[0].json().dump(), R"({"port":3000,"pid":20,"process":"proc20","command":"/bin/proc20 --serve"})");
    EXPECT_TRUE(ports::holders_of(listeners, {}, 99, info).empty());
}

class Holders : public ::testing::Test {
protected:
    ports::PortForwards state;
};

TEST_F(Holders, ListsOtherProcessesOncePerPortSortedAndNeverThisOne) {
    // The port is free when picked, but a test running beside this one can take it (as the
    // local port of a connection, say) before the holder binds both wildcards: pick again.
    std::uint16_t shared_port = 0;
    std::unique_ptr<HolderProcess> holder;
    for (int attempt = 0; attempt < 5 && !(holder && holder->ready()); ++attempt) {
        shared_port = free_port();
        holder = std::make_unique<HolderProcess>(
            std::vector<std::string>{"0.0.0.0", std::to_string(shared_port), "::", std::to_string(shared_port)});
    }
    const HolderProcess& both = *holder;
    ASSERT_TRUE(both.ready());
    // Port 0 leaves the choice to the kernel, so there is nothing to race for; the holder's port
    // is read back from it afterwards.
    HolderProcess low({"127.0.0.1", "0"});
    ASSERT_TRUE(low.ready());
    // This process's own listener on an asked port.
    const std::uint16_t own_port = free_port();
    forward_test::Holder mine("127.0.0.1", own_port);
    ASSERT_TRUE(mine.ok());

    // The test's own port is asked for on purpose: it has a real listener, yet no entry is
    // expected for it.
    auto held = state.holders({shared_port, low.port(), own_port});
    ASSERT_TRUE(held) << held.error().message;
    std::vector<std::pair<std::uint16_t, std::int32_t>> pairs;
    for (const auto& h : *held) pairs.emplace_back(h.port, h.pid);
    std::vector<std::pair<std::uint16_t, std::int32_t>> expected{{shared_port, both.pid()}, {low.port(), low.pid()}};
    // The ports differ from run to run, so the expected pairs are sorted the way the answer should
    // be: by port, then pid.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pairs, expected);
    for (const auto& h : *held) {
        EXPECT_EQ(h.process, "port-holder");
        EXPECT_NE(h.command.find("port-holder"), std::string::npos) << h.command;
    }
    // Asking for no ports is a success with an empty list, not an error.
    EXPECT_EQ(state.holders({}), (std::expected<std::vector<PortHolder>, PortsError>{}));
}

TEST_F(Holders, HoldsPortAnswersForOneProcessAndPort) {
    HolderProcess holder({"127.0.0.1", "0"});
    ASSERT_TRUE(holder.ready());
    EXPECT_EQ(block_on(ports::holds_port(holder.pid(), holder.port())), true);
    // Both halves have to match: here the process is right and the port wrong, in the next line
    // the port is right and the process wrong.
    EXPECT_EQ(block_on(ports::holds_port(holder.pid(), static_cast<std::uint16_t>(holder.port() + 1))), false);
    EXPECT_EQ(block_on(ports::holds_port(static_cast<std::int32_t>(::getpid()), holder.port())), false);
}

class Claims : public ::testing::Test {
protected:
    static ports::PortsTiming short_timing() {
        // Together the two waits make 300 ms, the least time that the claim which never succeeds
        // is checked against below.
        ports::PortsTiming t;
        t.poll = 20ms;
        t.term_wait = 200ms;
        t.kill_wait = 100ms;
        return t;
    }
    std::expected<void, PortsError> claim(ports::PortForwards& state, std::uint16_t port, std::int32_t pid) {
        return block_on(state.claim(port, pid));
    }
    std::shared_ptr<RecordingSignals> recorder = std::make_shared<RecordingSignals>();
};

TEST_F(Claims, RefusesThisProgramAndPidsBelowOne) {
    // No forwarder maker is passed, since claiming a port doesn't need one.
    ports::PortForwards state(nullptr, short_timing(), recorder);
    const std::int32_t own = static_cast<std::int32_t>(::getpid());
    // To kill(), 0 means the caller's own process group, -1 every process it may signal, and -4242
    // the group 4242, so none of these may get through as a pid. The refusal comes even before the
    // signal 0 probe, and nothing is recorded.
    for (std::int32_t pid : {0, -1, -4242, own}) {
        auto r = claim(state, 3000, pid);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (PortsError{fmt::format("pid {} can't be stopped from here", pid), false}));
    }
    EXPECT_TRUE(recorder->sent.empty());
}

TEST_F(Claims, APidWithoutThePortSucceedsAtOnceWithoutASignal) {
    // The default waits are kept here, so the 500 ms limit below shows that none of them was
    // entered.
    ports::PortForwards state(nullptr, ports::PortsTiming{}, recorder);
    HolderProcess holder({"127.0.0.1", "0"});
    ASSERT_TRUE(holder.ready());
    const auto start = std::chrono::steady_clock::now();
    // The caller wanted the port free of this process, and it already is, so the claim succeeds
    // and leaves the process running.
    EXPECT_TRUE(claim(state, static_cast<std::uint16_t>(holder.port() + 1), holder.pid()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(recorder->sent.empty());
    EXPECT_TRUE(holder.alive());
}

TEST_F(Claims, AHolderThatEndsOnSigtermIsGoneAfterAboutOnePoll) {
    ports::PortForwards state;  // real signals and the real waits
    // The process listens on two addresses, so SIGTERM has to end the whole process, not just one
    // listener.
    HolderProcess holder({"127.0.0.1", "0", "::1", "0"});
    ASSERT_TRUE(holder.ready());
    const auto start = std::chrono::steady_clock::now();
    auto r = claim(state, holder.port(), holder.pid());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().message;
    // At least one poll; done within the first wait, since SIGTERM ended it (no SIGKILL
    // was needed, which would come only once the wait had run out).
    const ports::PortsTiming timing;
    EXPECT_GE(took, timing.poll);
    EXPECT_LT(took, timing.term_wait);
    // How the process ended is the direct proof; the timing alone would only suggest it.
    EXPECT_EQ(holder.ended_by(), SIGTERM);
}

TEST_F(Claims, AHolderThatIgnoresSigtermIsKilledAfterTheFirstWait) {
    ports::PortForwards state;  // real signals and the real waits
    HolderProcess holder({"--ignore-term", "127.0.0.1", "0"});
    ASSERT_TRUE(holder.ready());
    const auto start = std::chrono::steady_clock::now();
    auto r = claim(state, holder.port(), holder.pid());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().message;
    // The whole first wait, then SIGKILL, which ends it within the second.
    const ports::PortsTiming timing;
    // SIGKILL may not come early: the process gets all of term_wait to end by itself.
    EXPECT_GE(took, timing.term_wait);
    EXPECT_LT(took, timing.term_wait + timing.kill_wait);
    EXPECT_EQ(holder.ended_by(), SIGKILL);
}

TEST_F(Claims, AHolderStillListeningAfterSigkillIsBusy) {
    ports::PortForwards state(nullptr, short_timing(), recorder);  // the signals never arrive
    HolderProcess holder({"127.0.0.1", "0"});
    ASSERT_TRUE(holder.ready());
    // The capture has to exist before the claim runs, or the two log lines would be missed.
    core::log::Capture logs;
    const auto start = std::chrono::steady_clock::now();
    auto r = claim(state, holder.port(), holder.pid());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (PortsError{fmt::format("pid {} is still listening on localhost:{}", holder.pid(), holder.port()),
                                     true}));
    // Both short waits run out in full: 200 ms after SIGTERM and 100 ms after SIGKILL.
    EXPECT_GE(took, 300ms);
    // Signal 0 delivers nothing and only asks whether the process may be signalled. It goes ahead
    // of each real signal, so the permission is checked again after the first wait.
    EXPECT_EQ(recorder->signals(), (std::vector<int>{0, SIGTERM, 0, SIGKILL}));
    for (auto [pid, s] : recorder->sent) EXPECT_EQ(pid, holder.pid());
    for (const char* line : {"claiming localhost port: SIGTERM", "claiming localhost port: SIGKILL"}) {
        auto found = logs.find(line);
        // One line for each real signal; the probes leave none under these messages.
        ASSERT_EQ(found.size(), 1u) << line;
        EXPECT_EQ(found[0].level, core::log::Level::info);
        EXPECT_EQ(found[0].field("pid"), std::to_string(holder.pid()));
        EXPECT_EQ(found[0].field("port"), std::to_string(holder.port()));
    }
}

TEST_F(Claims, AProcessThatCannotBeSignalledIsNotYours) {
    HolderProcess holder({"127.0.0.1", "0"});
    ASSERT_TRUE(holder.ready());
    const std::string text = fmt::format("pid {} isn't yours to stop", holder.pid());
    struct Case {
        std::size_t refuse_from;
        std::vector<int> signals;
    };
    // With 1 the first probe is refused and no real signal follows. With 3 the probe and SIGTERM
    // go through, the holder is still there after the 200 ms wait, and the second probe is
    // refused, so SIGKILL is never sent.
    for (const Case& c : {Case{1, {0}}, Case{3, {0, SIGTERM, 0}}}) {
        auto signals = std::make_shared<RecordingSignals>();
        signals->refuse_from = c.refuse_from;
        ports::PortForwards state(nullptr, short_timing(), signals);
        auto r = claim(state, holder.port(), holder.pid());
        ASSERT_FALSE(r);
        // Not busy: the port is held, but the claim failed for lack of permission, and the flag
        // keeps the two outcomes apart.
        EXPECT_EQ(r.error(), (PortsError{text, false}));
        EXPECT_EQ(signals->signals(), c.signals);
    }
    // The recorder passed nothing on, so the real process must still be running after both cases.
    EXPECT_TRUE(holder.alive());
}

} // namespace
