// Forwards over the real loopback forwarder: the refusals before anything is made, the
// one forwarder made by concurrent first opens (and made again after a failure), ports in
// use, the listing with its tags and substituted errors, bytes carried to a machine over
// the fake `ssh` and fake daemon, and the long poll of the listing.
#include "ports/commands.hpp"
#include "ports/forwards.hpp"
#include "ports/port_forwards.hpp"

#include "support.hpp"

#include <fmt/format.h>

#include <future>
#include <thread>

namespace {

using namespace ports_test;
using core::runtime::block_on;
using ports::ForwardTag;
using ports::Forwards;
using ports::OpenedForward;
using ports::PortsError;

const std::string k_sign_in = "Sign in to reach machines over the Kestrafin relay";
// Gives machine "b" below a key of its own through pairing_text.
const std::string k_key_b = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

std::expected<OpenedForward, PortsError> open(Forwards& f, std::string host, std::uint16_t remote, std::uint16_t local,
                                              bool fallback, ForwardTag tag = {"test", std::nullopt, std::nullopt}) {
    // Blocks the calling thread until the coroutine ends, so a test that needs two opens at once
    // has to run each on its own thread.
    return block_on(f.open(std::move(host), remote, local, fallback, std::move(tag)));
}

// Opens on a port that was free when picked, picking again while another process took it
// in between (the port exactly: a neighbour test can bind it after free_port let it go).
std::expected<OpenedForward, PortsError> open_free(Forwards& f, std::string host, std::uint16_t remote,
                                                   ForwardTag tag = {"test", std::nullopt, std::nullopt}) {
    // The loop has no condition of its own. It returns on success, on the tenth try (attempt 9),
    // or on any error other than this exact port being in use, so a refusal or a failed creation
    // reaches the test after a single open. The tag and host are copied on each round because
    // `open` moves from its own parameters.
    for (int attempt = 0;; ++attempt) {
        const std::uint16_t port = free_port();
        auto opened = open(f, host, remote, port, false, tag);
        if (opened || attempt == 9 || opened.error().message != fmt::format("localhost:{} is in use", port)) return opened;
    }
}

class ForwardsTest : public ::testing::Test {
protected:
    // SIGNED_IN is shared by the whole process, so each test starts from signed in and leaves it
    // signed out again, whatever it set in between.
    void SetUp() override { relay::SIGNED_IN = true; }
    void TearDown() override {
        // `existing` hands back a forwarder only if one was already made, so tearing down a test
        // that opened nothing doesn't create one.
        if (auto fwd = forwards.existing()) fwd->close_all();
        relay::SIGNED_IN = false;
    }

    // Without ssh details the machine counts as reached peer to peer. The default token keeps it
    // usable while signed out; passing nullopt makes it one that needs a sign-in.
    Host machine(std::string id = "m", std::optional<std::string> token = "tok") const {
        return Host{std::move(id), "box", forward_test::pairing_text({"https://relay.example/"}, std::move(token)),
                    std::nullopt};
    }

    // Declared before `forwards` because members are initialised in order and the maker takes the
    // log. Sharing it lets a test set a failure or a delay, and read the call count, after the
    // Forwards object exists.
    std::shared_ptr<MakerLog> log = std::make_shared<MakerLog>();
    Forwards forwards{counting_maker(log)};
};

TEST_F(ForwardsTest, BeforeAnyOpenTheListIsEmptyAtRevisionZeroAndNothingIsMade) {
    forwards.set_machines({machine()});
    EXPECT_EQ(forwards.list(), (ports::PortsList{0, {}}));
    EXPECT_EQ(forwards.list().json().dump(), R"({"rev":0,"forwards":[]})");
    // With no forwarder there is no "f1" to act on: closing and tagging do nothing, and in
    // particular don't make a forwarder just to look for the id.
    forwards.close("f1");
    forwards.tag("f1", {"x", "s", 1});
    EXPECT_EQ(forwards.list(), (ports::PortsList{0, {}}));
    EXPECT_EQ(log->calls, 0);
}

TEST_F(ForwardsTest, PortZeroIsRefusedBeforeAnythingElse) {
    forwards.set_machines({machine("m", std::nullopt)});
    relay::SIGNED_IN = false;  // even ahead of the sign-in refusal
    // Both fallback values are tried because a fallback could otherwise take 0 as the start of its
    // scan. The unknown host shows that the port is checked before the machine is looked up, since
    // it would otherwise get the "no paired machine" error.
    for (bool fallback : {false, true}) {
        for (const char* host : {"m", "unknown"}) {
            auto r = open(forwards, host, 80, 0, fallback);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), (PortsError{"localhost:0 can't be forwarded; choose a port from 1 to 65535", false}));
        }
    }
    EXPECT_EQ(log->calls, 0);
    EXPECT_EQ(forwards.list().rev, 0u);
}

TEST_F(ForwardsTest, ATokenlessPairingWhileSignedOutGetsTheSignInSentenceButNeverOverSsh) {
    Host over_ssh = machine("s", std::nullopt);
    // The ssh details are the only thing that sets this machine apart from "m": both lack a token,
    // yet only "m" depends on the relay sign-in.
    over_ssh.ssh = gw_net::ssh::SshHost{"box", "/data"};
    forwards.set_machines({machine("m", std::nullopt), over_ssh});
    relay::SIGNED_IN = false;
    EXPECT_EQ(forwards.refusal("m"), k_sign_in);
    EXPECT_EQ(forwards.refusal("s"), std::nullopt);
    // An unknown machine gets no refusal here; the open itself reports it, once the forwarder has
    // been asked.
    EXPECT_EQ(forwards.refusal("nobody"), std::nullopt);
    auto refused = open(forwards, "m", 80, free_port(), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (PortsError{k_sign_in, false}));
    // The refusal comes before the maker runs, so a signed-out user causes no forwarder and the
    // revision stays at 0.
    EXPECT_EQ(log->calls, 0);
    EXPECT_EQ(forwards.list().rev, 0u);

    // This open makes the forwarder while still signed out. After signing in, "m" opens through
    // the same one, which is why the count ends at 1.
    auto opened = open(forwards, "s", 80, free_port(), true);
    ASSERT_TRUE(opened) << opened.error().message;
    relay::SIGNED_IN = true;
    EXPECT_EQ(forwards.refusal("m"), std::nullopt);
    EXPECT_TRUE(open(forwards, "m", 80, free_port(), true));
    EXPECT_EQ(log->calls, 1);
}

TEST_F(ForwardsTest, AFailedCreationLeavesNoForwarderAndTheNextOpenTriesAgain) {
    forwards.set_machines({machine()});
    // The failure is used up by one creation: the second open succeeds although the test never
    // clears it.
    log->fail = "no endpoint: relay unreachable";
    auto failed = open_free(forwards, "m", 80);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (PortsError{"no endpoint: relay unreachable", false}));
    // A failed creation must not be remembered, or every later open would repeat its error. The
    // revision stays at 0, just as before any open.
    EXPECT_FALSE(forwards.existing());
    EXPECT_EQ(forwards.list().rev, 0u);
    auto opened = open_free(forwards, "m", 80);
    ASSERT_TRUE(opened) << opened.error().message;
    // One failed call and one successful one. open_free adds no extra calls, since it doesn't
    // retry on an error other than a port in use.
    EXPECT_EQ(log->calls, 2);
}

TEST_F(ForwardsTest, ConcurrentFirstOpensMakeOneForwarderFromTheDistinctRelays) {
    Host other{"b", "b", forward_test::pairing_text({"https://two.example/", "https://relay.example/"}, "t", k_key_b),
               std::nullopt};
    // Its text can't be decoded, so it adds no relay. It must not stop the other two machines from
    // being served either.
    Host broken{"x", "x", "not a pairing", std::nullopt};
    forwards.set_machines({machine(), broken, other});
    // The slow maker keeps the first creation running while the second open arrives, so that both
    // really compete for the one forwarder.
    log->delay = 200ms;
    auto first = std::async(std::launch::async, [&] { return open(forwards, "m", 80, free_port(), true); });
    auto second = std::async(std::launch::async, [&] { return open(forwards, "b", 81, free_port(), true); });
    // Both results are collected before anything is asserted, so the two threads have finished
    // when the log is read below.
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(log->calls, 1);
    // The pairings name three relay addresses, but relay.example appears in both, so the single
    // call gets two. A repeated address must not be passed on twice.
    EXPECT_EQ(log->relays, (std::vector<std::vector<std::string>>{{"https://relay.example/", "https://two.example/"}}));
    std::vector<std::string> ids{a->id, b->id};
    // Either thread may win and get "f1", so the ids are sorted before the comparison.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f2"}));
    // The broken pairing is left out of the forwarder's table too.
    auto missing = open(forwards, "x", 80, free_port(), true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (PortsError{"no paired machine x", false}));
}

TEST_F(ForwardsTest, OpensListAndTagsInDeclaredOrder) {
    forwards.set_machines({machine()});
    // The open below allows the fallback, so this is only the port asked for; the checks use the
    // one actually bound.
    const std::uint16_t wanted = free_port();
    auto first = open(forwards, "m", 8080, wanted, true, {"page", "s1", 42});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->id, "f1");
    // A neighbour test may bind the port between free_port and the open: the fallback then
    // takes another, and the rest holds for that one.
    const std::uint16_t port = first->local;
    EXPECT_NE(port, 0);
    EXPECT_EQ(first->rev, 2u);  // the forwarder starts at 1
    EXPECT_EQ(first->json().dump(), fmt::format(R"({{"id":"f1","local":{},"rev":2}})", port));

    auto second = open_free(forwards, "m", 3000, {"agent", std::nullopt, std::nullopt});
    ASSERT_TRUE(second) << second.error().message;
    // Each successful open adds one to the revision: 1 at the start, 2 after the first, 3 after
    // this one.
    EXPECT_EQ(second->rev, 3u);
    auto list = forwards.list();
    ASSERT_EQ(list.forwards.size(), 2u);
    EXPECT_EQ(list.rev, 3u);
    // The dumped text is compared whole, so the order of the fields is checked along with their
    // values, and a missing error must appear as null and not be left out. The doubled braces are
    // fmt's way of writing a single one.
    EXPECT_EQ(list.forwards[0].json().dump(),
              fmt::format(R"({{"id":"f1","host_id":"m","remote":8080,"local":{},"connections":0,"bytes_up":0,)"
                          R"("bytes_down":0,"last_error":null,"tag":{{"origin":"page","session_id":"s1","pid":42}}}})",
                          port));
    EXPECT_EQ(list.forwards[1].tag.json().dump(), R"({"origin":"agent","session_id":null,"pid":null})");

    // A tag replaces the earlier one whole, and its pid is stored as given, even -1. The unknown
    // id on the next line changes nothing and is no error.
    forwards.tag("f2", {"moved", "s2", -1});
    forwards.tag("f9", {"never", std::nullopt, std::nullopt});
    EXPECT_EQ(forwards.list().forwards[1].tag, (ForwardTag{"moved", "s2", -1}));
    EXPECT_EQ(forwards.list().rev, 3u);  // tags do not move the revision

    // Closing twice is harmless: only the first call finds the forward, so the revision goes from
    // 3 to 4 and not to 5.
    forwards.close("f1");
    forwards.close("f1");
    list = forwards.list();
    EXPECT_EQ(list.rev, 4u);
    ASSERT_EQ(list.forwards.size(), 1u);
    EXPECT_EQ(list.forwards[0].id, "f2");
    // The port is free again once its listeners have stopped.
    EXPECT_TRUE(forward_test::eventually([&] { return forward_test::Holder("127.0.0.1", port).ok(); }));
}

TEST_F(ForwardsTest, AMachineMissingFromTheForwarderIsNoPairedMachine) {
    // No machines were handed in. An unknown machine isn't refused up front, so the open gets as
    // far as making the forwarder and only then fails to find it.
    auto r = open(forwards, "p2p:nobody", 80, free_port(), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (PortsError{"no paired machine p2p:nobody", false}));
    EXPECT_TRUE(forwards.existing());  // made on the way, and kept
    // Revision 1 is a forwarder that has just started; the failed open added nothing to it.
    EXPECT_EQ(forwards.list(), (ports::PortsList{1, {}}));
}

TEST_F(ForwardsTest, PortsInUseAreBusy) {
    forwards.set_machines({machine()});
    // Two held ports in a row show that the fallback goes on past a second busy port instead of
    // trying just one more.
    HeldRange two(2);
    ASSERT_TRUE(two.ok());
    // 101 ports are exactly what the fallback covers: the asked port and the 100 after it. With a
    // base of 5000 it tries 5000 to 5100 and, finding them all held, gives up with the range in
    // its message.
    HeldRange all(101);
    ASSERT_TRUE(all.ok());
    const std::uint16_t b = two.base();
    const std::uint16_t a = all.base();

    auto moved = open(forwards, "m", 80, b, true);
    ASSERT_TRUE(moved) << moved.error().message;
    // Past both held ports: the first after them was free when the range was taken, but a
    // neighbour test may have bound it since, and then the fallback scans on.
    EXPECT_GE(moved->local, b + 2);

    // The cases share the forwarder made by the open above. The cast in the second one is needed
    // because adding 1 to a uint16_t gives an int, which braces won't narrow silently.
    struct Case {
        std::uint16_t local;
        bool fallback;
        std::string message;
    };
    const Case cases[] = {
        {b, false, fmt::format("localhost:{} is in use", b)},
        {static_cast<std::uint16_t>(b + 1), false, fmt::format("localhost:{} is in use", b + 1)},
        {a, true, fmt::format("localhost ports {}\u2013{} are all in use", a, a + 100)},
        {a, false, fmt::format("localhost:{} is in use", a)},
    };
    for (const auto& c : cases) {
        auto r = open(forwards, "m", 80, c.local, c.fallback);
        ASSERT_FALSE(r) << c.message;
        // The true marks the error as a busy port, unlike the refusals and unknown machines
        // elsewhere, so a caller can tell the two apart without reading the message.
        EXPECT_EQ(r.error(), (PortsError{c.message, true}));
    }
    // Failures leave no forward and no revision change behind.
    EXPECT_EQ(forwards.list().rev, 2u);
    EXPECT_EQ(forwards.list().forwards.size(), 1u);
}

TEST_F(ForwardsTest, MachinesHandedInLaterReachTheForwarder) {
    forwards.set_machines({machine()});
    ASSERT_TRUE(open(forwards, "m", 80, free_port(), true));
    // The forwarder exists by now and doesn't know "n", so this fails until the next list reaches
    // it.
    EXPECT_FALSE(open(forwards, "n", 80, free_port(), true));
    // The list replaces the earlier one and isn't added to it, so "m" leaves at the same time as
    // "n" arrives.
    forwards.set_machines({machine("n")});
    auto opened = open(forwards, "n", 80, free_port(), true);
    ASSERT_TRUE(opened) << opened.error().message;
    // Ids aren't reused and a failed open doesn't use one up: "f1" went to "m", and the failed try
    // for "n" left "f2" free.
    EXPECT_EQ(opened->id, "f2");
}

TEST_F(ForwardsTest, AMachineLeavingTheListTakesItsForwardsAndListenersWithIt) {
    forwards.set_machines({machine("m"), machine("n")});
    auto gone = open(forwards, "m", 80, free_port(), true);
    ASSERT_TRUE(gone) << gone.error().message;
    auto kept = open(forwards, "n", 80, free_port(), true);
    ASSERT_TRUE(kept) << kept.error().message;
    // Read before the list shrinks, so that the check below shows the closing moved the revision
    // and woke anyone waiting on it.
    const auto rev = forwards.list().rev;

    forwards.set_machines({machine("n")});
    auto listed = forwards.list();
    ASSERT_EQ(listed.forwards.size(), 1u);
    EXPECT_EQ(listed.forwards.at(0).id, kept->id);
    EXPECT_GT(listed.rev, rev);
    // The listener of the closed forward goes; the other one still accepts.
    EXPECT_TRUE(forward_test::eventually([&] { return !forward_test::Client(gone->local).connected(); }));
    EXPECT_TRUE(forward_test::Client(kept->local).connected());

    // Handing in the same list again closes nothing more.
    forwards.set_machines({machine("n")});
    EXPECT_EQ(forwards.list().forwards.size(), 1u);
}

TEST_F(ForwardsTest, TheSignInSentenceReplacesALastErrorWhileSignedOut) {
    // The missing token matters: it is what ties this machine to the sign-in, so that its error
    // can be replaced while signed out.
    forwards.set_machines({machine("m", std::nullopt)});
    auto opened = open(forwards, "m", 80, free_port(), true);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(opened->rev == 2u);
    {
        // Machines reached peer to peer have no route in this forwarder: the connection
        // fails and the forward keeps the error.
        forward_test::Client client(opened->local);
        ASSERT_TRUE(client.connected());
        (void)client.drain(2s);
    }
    // The error is stored by the connection's own work in the background, so it may turn up after
    // the client has seen the close.
    ASSERT_TRUE(forward_test::eventually([&] { return forwards.list().forwards.at(0).last_error.has_value(); }));
    const std::string raw = *forwards.list().forwards.at(0).last_error;
    EXPECT_NE(raw, k_sign_in);
    relay::SIGNED_IN = false;
    // The sentence is put in when the list is read. The stored error stays untouched underneath,
    // which is why signing in again brings back exactly `raw`.
    EXPECT_EQ(forwards.list().forwards.at(0).last_error, k_sign_in);
    relay::SIGNED_IN = true;
    EXPECT_EQ(forwards.list().forwards.at(0).last_error, raw);
}

TEST_F(ForwardsTest, AForwardOverSshCarriesBytesBothWays) {
    FakeSsh ssh;
    forward_test::Server echo(forward_test::Server::echo());
    // No token and no sign-in is the combination that gets a peer-to-peer machine refused, so the
    // open succeeding below is due to the ssh details alone.
    Host host{"s", "box", forward_test::pairing_text({"https://relay.example/"}, std::nullopt),
              gw_net::ssh::SshHost{"box", ssh.data_dir()}};
    forwards.set_machines({host});
    relay::SIGNED_IN = false;  // never refused over SSH
    auto opened = open(forwards, "s", echo.port(), free_port(), true);
    ASSERT_TRUE(opened) << opened.error().message;
    forward_test::Client client(opened->local);
    ASSERT_TRUE(client.connected());
    client.send("hello over ssh");
    EXPECT_EQ(client.read_n(14), "hello over ssh");
    // The counters may be updated just after the bytes reach the client, so they are polled. The
    // text is 14 characters long and comes back unchanged, hence 14 in each direction.
    ASSERT_TRUE(forward_test::eventually([&] {
        auto f = forwards.list().forwards.at(0);
        return f.connections == 1 && f.bytes_up == 14 && f.bytes_down == 14;
    }));
    EXPECT_EQ(forwards.list().forwards.at(0).last_error, std::nullopt);
}

TEST(PortForwardsExit, ClosingAllStopsTheRealListenersAndIsHarmlessWithoutAForwarder) {
    relay::SIGNED_IN = true;
    auto log = std::make_shared<MakerLog>();
    // Built by hand and not from the fixture, so this test has to set and reset SIGNED_IN itself.
    ports::PortForwards state{counting_maker(log), ports::PortsTiming{}, ports::kill_signals()};
    state.close_all();  // no forwarder: nothing happens, none is made
    EXPECT_FALSE(state.forwarder_started());
    EXPECT_EQ(log->calls, 0);
    state.forwards().set_machines({Host{"m", "box", forward_test::pairing_text(), std::nullopt}});
    std::vector<std::uint16_t> ports;
    // Two forwards, so that closing all is seen to stop more than the first.
    for (int i = 0; i < 2; ++i) {
        auto opened = open(state.forwards(), "m", 80, free_port(), true);
        ASSERT_TRUE(opened) << opened.error().message;
        // The port actually bound is kept, since the fallback may have moved off the one asked
        // for.
        ports.push_back(opened->local);
    }
    EXPECT_TRUE(state.forwarder_started());
    state.close_all();
    EXPECT_TRUE(state.forwards().list().forwards.empty());
    // Binding the port again succeeds only once its listener has really stopped, which can be
    // slightly after close_all returns.
    for (auto port : ports) {
        EXPECT_TRUE(forward_test::eventually([&] { return forward_test::Holder("127.0.0.1", port).ok(); })) << port;
    }
    relay::SIGNED_IN = false;
}

// The long poll of the listing, over the managed state.
class ListPoll : public ::testing::Test {
protected:
    void SetUp() override { relay::SIGNED_IN = true; }
    void TearDown() override { state.close_all(); }

    ports::PortsTiming timing() const {
        ports::PortsTiming t;
        // A short cap lets tests ask for a 60000 ms wait and still finish in under half a second
        // when nothing changes.
        t.list_wait_cap = 400ms;
        return t;
    }
    std::future<ports::PortsList> poll(std::optional<std::uint64_t> since, std::optional<std::uint32_t> wait) {
        // The poll blocks, so it gets its own thread and the test can change the state meanwhile.
        // The arguments are captured by value because they are gone once this function returns.
        return std::async(std::launch::async, [this, since, wait] { return block_on(ports::list_after(state, since, wait)); });
    }
    std::expected<OpenedForward, PortsError> open_one() { return open(state.forwards(), "m", 80, free_port(), true); }

    std::shared_ptr<MakerLog> log = std::make_shared<MakerLog>();
    ports::PortForwards state{counting_maker(log), timing(), ports::kill_signals()};
};

TEST_F(ListPoll, BeforeAnyForwarderItEndsWhenOneIsMade) {
    // A separate state with the default timing: the fixture's 400 ms cap could end the wait before
    // the open does, and the test would prove nothing.
    ports::PortForwards patient{counting_maker(log), ports::PortsTiming{}, ports::kill_signals()};
    patient.forwards().set_machines({Host{"m", "box", forward_test::pairing_text(), std::nullopt}});
    const auto start = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [&] { return block_on(ports::list_after(patient, 0, 20000)); });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    ASSERT_TRUE(open(patient.forwards(), "m", 80, free_port(), true));
    auto list = waiting.get();
    // Far less than the 20 seconds asked for, so it was the open that ended the wait and not the
    // time running out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The wait may wake as soon as the forwarder exists (revision 1) or only after the forward has
    // been added (revision 2), so either is accepted.
    EXPECT_GE(list.rev, 1u);
    EXPECT_EQ(log->calls, 1);
    EXPECT_TRUE(patient.forwarder_started());
    patient.close_all();
}

TEST_F(ListPoll, AnOpenEndsAWaitOnTheCurrentRevision) {
    state.forwards().set_machines({Host{"m", "box", forward_test::pairing_text(), std::nullopt}});
    ASSERT_TRUE(open_one());
    const std::uint64_t rev = state.forwards().list().rev;
    auto waiting = poll(rev, 60000);
    // 200 ms is below the 400 ms cap, so a poll that is still pending here has neither answered at
    // once nor run out.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    ASSERT_TRUE(open_one());
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::ready);  // well before the cap
    auto list = waiting.get();
    EXPECT_EQ(list.rev, rev + 1);
    EXPECT_EQ(list.forwards.size(), 2u);
}

TEST_F(ListPoll, NothingChangingRunsOutAtTheCapWithTheSameRevision) {
    state.forwards().set_machines({Host{"m", "box", forward_test::pairing_text(), std::nullopt}});
    ASSERT_TRUE(open_one());
    const std::uint64_t rev = state.forwards().list().rev;
    const auto start = std::chrono::steady_clock::now();
    // The smaller of the asked wait and the cap counts: 60000 ms is asked for and about 400 ms is
    // taken.
    auto list = poll(rev, 60000).get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(list.rev, rev);
    // Before any forwarder too: running out is no failure.
    ports::PortForwards fresh{counting_maker(log), timing(), ports::kill_signals()};
    // With no forwarder the revision is 0, so since 0 means waiting. The asked 100 ms are below
    // the cap and run out in full, and the answer is the ordinary empty list.
    EXPECT_EQ(block_on(ports::list_after(fresh, 0, 100)), (ports::PortsList{0, {}}));
}

TEST_F(ListPoll, WithoutSinceOrWaitOrWithAnotherRevisionItAnswersAtOnce) {
    state.forwards().set_machines({Host{"m", "box", forward_test::pairing_text(), std::nullopt}});
    ASSERT_TRUE(open_one());
    const std::uint64_t rev = state.forwards().list().rev;
    struct Case {
        std::optional<std::uint64_t> since;
        std::optional<std::uint32_t> wait;
    };
    // The revision is 2 here. The last two cases ask with 1 and 9: any difference from the current
    // revision answers at once, also a higher number, so a caller holding one from another run
    // isn't left waiting.
    for (const Case& c : {Case{std::nullopt, 60000}, Case{rev, std::nullopt}, Case{rev, 0}, Case{rev - 1, 60000},
                          Case{rev + 7, 60000}}) {
        const auto start = std::chrono::steady_clock::now();
        auto list = poll(c.since, c.wait).get();
        // Half the fixture's cap, so a poll that had waited for it would fail this check.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
        EXPECT_EQ(list.rev, rev);
    }
}

} // namespace
