// The loopback receiver: request lines that are and are not a redirect to "/cb", the
// query's values, the page and its byte count, the escaping, and the serving task on a
// real listener from `bind`: 404s, the unknown-link page, one completion, states that are
// a prefix or differ in a byte, a silent connection at the read limit, a full buffer, a
// terminator split across reads, the seventeenth connection, the limit.
#include "gw_oauth/loopback.hpp"

#include <core/runtime.hpp>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {

using gw_oauth::loopback::Callback;
using gw_oauth::loopback::parse_callback;

// One row of the table below. An `expected` of nullopt means the head is not a redirect at all,
// while an empty Callback{} means it is one that carries no values.
struct CallbackCase {
    const char* name;
    std::string head;
    std::optional<Callback> expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages,
// instead of falling back to a dump of the struct's bytes.
void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

class CallbackLine : public ::testing::TestWithParam<CallbackCase> {};

// The whole optional is compared, so a field that is set when it should be absent fails the row
// just as a wrong value does.
TEST_P(CallbackLine, ReadsOnlyARedirectToCb) { EXPECT_EQ(parse_callback(GetParam().head), GetParam().expected); }

// Begins with the line end of the request line itself, so rows that test a missing or bare line
// end leave it out.
const std::string k_rest = "\r\nHost: 127.0.0.1\r\n\r\n";

// Callback's values stand in the order code, state, error. EmptyQuery ends right after its request
// line, so neither headers nor a blank line are needed for a parse. The names become test name
// suffixes through the lambda at the end, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, CallbackLine,
    ::testing::Values(
        CallbackCase{"CodeAndState", "GET /cb?code=abc&state=xyz HTTP/1.1" + k_rest, Callback{"abc", "xyz", std::nullopt}},
        CallbackCase{"NoQuery", "GET /cb HTTP/1.1" + k_rest, Callback{}},
        CallbackCase{"EmptyQuery", "GET /cb? HTTP/1.0\r\n", Callback{}},
        CallbackCase{"ErrorAndState", "GET /cb?error=access_denied&state=s HTTP/1.1" + k_rest,
                     Callback{std::nullopt, "s", "access_denied"}},
        CallbackCase{"LastValueWins", "GET /cb?code=a&code=b HTTP/1.1" + k_rest, Callback{"b", std::nullopt, std::nullopt}},
        CallbackCase{"PercentSpace", "GET /cb?state=a%20b HTTP/1.1" + k_rest, Callback{std::nullopt, "a b", std::nullopt}},
        CallbackCase{"PlusSpace", "GET /cb?state=a+b HTTP/1.1" + k_rest, Callback{std::nullopt, "a b", std::nullopt}},
        CallbackCase{"DescriptionIgnored", "GET /cb?error_description=x&other=1&code=c HTTP/1.1" + k_rest,
                     Callback{"c", std::nullopt, std::nullopt}},
        CallbackCase{"Post", "POST /cb?code=a HTTP/1.1" + k_rest, std::nullopt},
        CallbackCase{"LowerCaseMethod", "get /cb HTTP/1.1" + k_rest, std::nullopt},
        CallbackCase{"TrailingSlash", "GET /cb/ HTTP/1.1" + k_rest, std::nullopt},
        CallbackCase{"OtherPath", "GET /callback HTTP/1.1" + k_rest, std::nullopt},
        CallbackCase{"AbsoluteTarget", "GET http://127.0.0.1/cb HTTP/1.1" + k_rest, std::nullopt},
        CallbackCase{"TwoSpaces", "GET  /cb HTTP/1.1" + k_rest, std::nullopt},
        CallbackCase{"TrailingSpace", "GET /cb HTTP/1.1 " + k_rest, std::nullopt},
        CallbackCase{"Http2", "GET /cb HTTP/2" + k_rest, std::nullopt},
        CallbackCase{"ShortVersion", "GET /cb HTTP/1" + k_rest, std::nullopt},
        CallbackCase{"NoLineEnd", "GET /cb HTTP/1.1", std::nullopt},
        CallbackCase{"BareLineFeed", "GET /cb HTTP/1.1\n\n", std::nullopt},
        CallbackCase{"NotUtf8", "GET /cb?code=\xff HTTP/1.1" + k_rest, std::nullopt},
        CallbackCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoopbackPage, EscapesTheMessageAndCountsBytes) {
    EXPECT_EQ(gw_oauth::loopback::html_escape("<b>&\"x\"'"), "&lt;b&gt;&amp;&quot;x&quot;&#39;");
    EXPECT_EQ(gw_oauth::loopback::html_escape("plain é"), "plain é");

    // The body is written out here in full, so a change to the markup shows up as a failure. Only
    // its length is computed, for the Content-Length header.
    const std::string body = "<!doctype html><meta charset=utf-8><title>Kestrafin</title><body style=\"font:15px "
                             "system-ui;background:#111;color:#eee;padding:48px\"><p>Connected.</p>";
    EXPECT_EQ(gw_oauth::loopback::page(true, "Connected."),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
              "Referrer-Policy: no-referrer\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);

    // Both the accent and the escaping make the body longer than the message looks: "é" takes two
    // bytes in UTF-8 and "<" grows to "&lt;". A length counted in characters, or before escaping,
    // would not match the body's size below.
    const std::string failed = gw_oauth::loopback::page(false, "échec <x>");
    EXPECT_TRUE(failed.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    const auto split = failed.find("\r\n\r\n");
    // Skips the four bytes of the blank line that ends the headers.
    const std::string failed_body = failed.substr(split + 4);
    EXPECT_NE(failed_body.find("<p>échec &lt;x&gt;</p>"), std::string::npos);
    EXPECT_NE(failed.find("Content-Length: " + std::to_string(failed_body.size()) + "\r\n"), std::string::npos);
}

// A receiver on 127.0.0.1 with a completion that records its calls.
class Receiver : public ::testing::Test {
protected:
    // Binds a listener, starts serving it in the background for the state "the-state", and returns
    // while that runs. `limit` bounds the whole serving and `head` the reading of one connection.
    // A non-empty `outcome_error` makes the completion fail with that text.
    void start(std::chrono::milliseconds limit, std::string outcome_error = {},
               std::chrono::milliseconds head = std::chrono::milliseconds(2000)) {
        auto bound = core::runtime::block_on(
            []() -> asio::awaitable<std::optional<std::expected<asio::ip::tcp::acceptor, std::string>>> {
                co_return co_await gw_oauth::loopback::bind();
            }());
        // Two layers are checked before `**bound` unwraps them: the optional from block_on, then
        // the expected that bind itself returns.
        ASSERT_TRUE(bound && bound->has_value()) << (bound ? bound->error() : "");
        asio::ip::tcp::acceptor listener = std::move(**bound);
        ASSERT_EQ(listener.local_endpoint().address(), asio::ip::make_address("127.0.0.1"));
        // The port has to be read before the listener is moved into the task, since the clients
        // below connect by it.
        m_port = listener.local_endpoint().port();
        ASSERT_NE(m_port, 0);
        gw_oauth::loopback::Completion completion = [this, outcome_error](Callback callback) {
            return record(this, std::move(callback), outcome_error);
        };
        // Shared with the task, because this method returns, and drops its own pointer, while the
        // task is still serving.
        auto served = std::make_shared<std::promise<void>>();
        m_served = served->get_future();
        // The lambda captures nothing and takes everything by value: a coroutine's frame keeps its
        // parameters, but captures stay in the lambda object, which is gone once start returns.
        auto task = [](asio::ip::tcp::acceptor listener, gw_oauth::loopback::Timing timing,
                       gw_oauth::loopback::Completion completion,
                       std::shared_ptr<std::promise<void>> served) -> asio::awaitable<void> {
            co_await gw_oauth::loopback::serve(std::move(listener), "the-state", timing, std::move(completion));
            // Set only after serve has returned, so a ready `m_served` means that serving is over.
            served->set_value();
        };
        core::runtime::spawn(task(std::move(listener), gw_oauth::loopback::Timing{limit, head},
                                  std::move(completion), served));
    }

    // Static, with the fixture and the error passed as parameters, so the coroutine's frame holds
    // them itself and does not depend on the completion lambda that called it.
    static asio::awaitable<std::expected<void, std::string>> record(Receiver* self, Callback callback,
                                                                    std::string outcome_error) {
        {
            // The completion runs while the test's thread is blocked in a client call, so the list
            // is shared between threads. The inner block releases the lock before the coroutine
            // finishes.
            std::lock_guard guard(self->m_mutex);
            self->m_calls.push_back(std::move(callback));
        }
        // The call is already recorded here, so a failing completion counts in calls() too.
        if (!outcome_error.empty()) co_return std::unexpected(outcome_error);
        co_return std::expected<void, std::string>{};
    }

    // Sends `request` and reads the whole answer (empty when the connection was refused).
    std::string exchange(const std::string& request) {
        // The calls below are synchronous, so this context needs no run().
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        asio::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), m_port}, ec);
        if (ec) return {};
        asio::write(socket, asio::buffer(request), ec);
        std::string answer;
        // Reads until the server closes the connection. End of file arrives as an error code,
        // which is why `ec` is passed and then ignored: what counts is the text received so far.
        asio::read(socket, asio::dynamic_buffer(answer), ec);
        return answer;
    }

    // A connection that stays open and sends nothing (yet).
    std::unique_ptr<asio::ip::tcp::socket> open_idle(asio::io_context& io) {
        // Held by pointer so that a test can keep many in a vector and close them by clearing it.
        // The connect takes no error code, so a refused connection throws and fails the test.
        auto socket = std::make_unique<asio::ip::tcp::socket>(io);
        socket->connect({asio::ip::make_address("127.0.0.1"), m_port});
        return socket;
    }
    // Reads until the server closes; the bytes and how long that took.
    static std::pair<std::string, std::chrono::milliseconds> until_closed(asio::ip::tcp::socket& socket) {
        // The clock starts at this call, not when the socket connected.
        const auto started = std::chrono::steady_clock::now();
        std::string answer;
        asio::error_code ec;
        asio::read(socket, asio::dynamic_buffer(answer), ec);
        return {answer, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
    }

    bool served_within(std::chrono::milliseconds limit) {
        // Waiting does not consume the future, so this may be asked repeatedly; a limit of zero
        // just polls.
        return m_served.wait_for(limit) == std::future_status::ready;
    }

    std::vector<Callback> calls() {
        // Returns a copy made under the lock, so the caller can inspect it while the receiver
        // runs.
        std::lock_guard guard(m_mutex);
        return m_calls;
    }

    std::uint16_t m_port = 0;
    std::future<void> m_served;
    std::mutex m_mutex;
    std::vector<Callback> m_calls;
};

TEST_F(Receiver, AnswersOthersAndCompletesOnceForTheFirstMatchingRedirect) {
    start(std::chrono::seconds(30));
    // A connection that never sends anything does not hold up the others.
    asio::io_context idle_io;
    asio::ip::tcp::socket idle(idle_io);
    idle.connect({asio::ip::make_address("127.0.0.1"), m_port});

    EXPECT_EQ(exchange("GET /favicon.ico HTTP/1.1\r\n\r\n"), gw_oauth::loopback::k_not_found);
    EXPECT_EQ(exchange("GET /cb?code=c&state=other-stat HTTP/1.1\r\n\r\n"),
              gw_oauth::loopback::page(false, gw_oauth::loopback::k_unknown_link));
    // A redirect without a state gets the same page as one with a wrong state.
    EXPECT_EQ(exchange("GET /cb?code=c HTTP/1.1\r\n\r\n"),
              gw_oauth::loopback::page(false, gw_oauth::loopback::k_unknown_link));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(exchange("GET /cb?code=c&state=the-state HTTP/1.1\r\n\r\n"),
              gw_oauth::loopback::page(true, gw_oauth::loopback::k_connected));
    // Wait for the end of serving first: the last request below expects a closed port, and could
    // otherwise reach a listener still shutting down.
    ASSERT_TRUE(served_within(std::chrono::seconds(5)));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0], (Callback{"c", "the-state", std::nullopt}));
    // The receiver has stopped: nothing answers any more.
    EXPECT_EQ(exchange("GET /cb?code=c&state=the-state HTTP/1.1\r\n\r\n"), "");
}

// A matching state without a code still reaches the completion, whose error text ends up on the
// page. Serving then stops, so a failed completion ends the receiver as a successful one does.
TEST_F(Receiver, ShowsTheCompletionsFailure) {
    start(std::chrono::seconds(30), "no code came back");
    EXPECT_EQ(exchange("GET /cb?state=the-state HTTP/1.1\r\n\r\n"),
              gw_oauth::loopback::page(false, "Sign-in failed: no code came back"));
    EXPECT_TRUE(served_within(std::chrono::seconds(5)));
}

TEST_F(Receiver, RefusesAStateThatIsAPrefixOrDiffersInItsLastByte) {
    start(std::chrono::seconds(30));
    // Against "the-state": one byte short, same length with another last byte, one byte too long,
    // and empty.
    for (const char* state : {"the-stat", "the-statf", "the-state-", ""}) {
        EXPECT_EQ(exchange(std::string("GET /cb?code=c&state=") + state + " HTTP/1.1\r\n\r\n"),
                  gw_oauth::loopback::page(false, gw_oauth::loopback::k_unknown_link))
            << state;
    }
    EXPECT_TRUE(calls().empty());
    // Refused states must not use up the single completion.
    EXPECT_FALSE(served_within(std::chrono::milliseconds(0)));  // still listening
}

TEST_F(Receiver, ReadsAHeadWithinItsLimitsOnly) {
    start(std::chrono::seconds(30), {}, std::chrono::milliseconds(400));
    asio::io_context io;
    // Silent: closed unanswered once the read limit passes, not before.
    auto silent = open_idle(io);
    auto [nothing, waited] = until_closed(*silent);
    EXPECT_EQ(nothing, "");
    // The lower bound sits 100 ms under the 400 ms limit because the clock starts only after the
    // connection is made; the upper one leaves room for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));

    // A full buffer without a line end, and a request line longer than the buffer: 404.
    EXPECT_EQ(exchange(std::string(16384, 'a')), gw_oauth::loopback::k_not_found);
    std::string long_line = "GET /cb?code=c&state=the-state&x=";
    // Pads with 'a' up to 16384 bytes, so the line holds the right code and state but no line end,
    // and must not complete.
    long_line.resize(16384, 'a');
    EXPECT_EQ(exchange(long_line), gw_oauth::loopback::k_not_found);
    // Bytes without a line end and the peer's end of data: 404.
    auto ended = open_idle(io);
    asio::write(*ended, asio::buffer(std::string("GET /cb?state=the-state HTTP/1.1")));
    // Closes only the sending half: the server sees the end of data, yet the answer can still be
    // read.
    ended->shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(until_closed(*ended).first, gw_oauth::loopback::k_not_found);
    EXPECT_TRUE(calls().empty());

    // The terminator split across two reads is found: the answer comes before the limit.
    auto split = open_idle(io);
    asio::write(*split, asio::buffer(std::string("GET /cb?code=c&state=the-state HTTP/1.1\r\n\r")));
    // Keeps the two writes apart, so that the first is read on its own, while staying well within
    // the 400 ms limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    asio::write(*split, asio::buffer(std::string("\n")));
    auto [page, took] = until_closed(*split);
    EXPECT_EQ(page, gw_oauth::loopback::page(true, gw_oauth::loopback::k_connected));
    // The pause used up 100 ms of the 400 ms, so the read limit would strike about 300 ms from
    // here. A quicker answer shows that the terminator itself was recognised.
    EXPECT_LT(took, std::chrono::milliseconds(300));
    EXPECT_EQ(calls().size(), 1u);
}

// The read limit of 1500 ms is long enough for all sixteen silent connections to be open together
// while the seventeenth is tried.
TEST_F(Receiver, ReadsSixteenConnectionsAtATimeAndClosesTheSeventeenth) {
    start(std::chrono::seconds(30), {}, std::chrono::milliseconds(1500));
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> readers;
    for (int i = 0; i < 16; ++i) readers.push_back(open_idle(io));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all sixteen taken
    auto extra = open_idle(io);
    auto [nothing, waited] = until_closed(*extra);
    EXPECT_EQ(nothing, "");
    EXPECT_LT(waited, std::chrono::milliseconds(1000));  // at once, not at the read limit
    // One of the sixteen still gets its answer.
    asio::write(*readers[3], asio::buffer(std::string("GET /x HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(until_closed(*readers[3]).first, gw_oauth::loopback::k_not_found);
    // Once they have gone, a new connection is read again.
    readers.clear();
    // Longer than the 1500 ms read limit, so each of the sixteen places is free by then, whether
    // the receiver noticed the close or ran into the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    EXPECT_EQ(exchange("GET /cb?code=c&state=the-state HTTP/1.1\r\n\r\n"),
              gw_oauth::loopback::page(true, gw_oauth::loopback::k_connected));
}

TEST_F(Receiver, StopsAtItsLimitWithoutCompleting) {
    start(std::chrono::milliseconds(300));
    // No redirect is sent, so only the 300 ms limit can end the serving; the five seconds are
    // slack for a slow machine.
    ASSERT_TRUE(served_within(std::chrono::seconds(5)));
    EXPECT_EQ(exchange("GET /cb?code=c&state=the-state HTTP/1.1\r\n\r\n"), "");
    EXPECT_TRUE(calls().empty());
}

} // namespace
