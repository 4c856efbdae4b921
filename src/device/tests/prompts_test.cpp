// The webview prompter over recorded events: the entry before the event, answers,
// deadlines, withdrawal, replacement, failed emissions and dropped asks.
#include "device/prompts.hpp"

#include <dispatch/testing/fakes.hpp>
#include <test_support/asio.hpp>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include <regex>
#include <thread>

namespace device {
namespace {

using namespace std::chrono_literals;
using kestrafin::testing::RecordingEvents;

// Drives the prompter through answers, deadlines, withdrawal, replacement and cancellation,
// checking both what the ask returns and which events were recorded. Calling ask registers the
// entry and emits the prompt at once; the returned wait only later runs on the io_context, so an
// answer can come first. A wait ends with an answer or with nothing, and a prompt that times out,
// is withdrawn or is dropped also gets a closed event. Tests step the io_context by hand, with
// poll to bring asks to their suspension and run to finish them. A prompt with a gateway is a call
// that allows "always"; one without is a trust prompt.
Prompt prompt(std::string id, std::optional<std::string> gateway = std::nullopt) {
    Prompt p;
    p.id = std::move(id);
    p.kind = gateway ? PromptKind::call : PromptKind::trust;
    p.plugin_id = "a.b";
    p.title = "Let it run?";
    p.lines = {"Asked by an agent"};
    p.can_always = gateway.has_value();
    p.gateway = std::move(gateway);
    return p;
}

class Prompts : public ::testing::Test {
protected:
    std::vector<std::string> events_named(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& e : m_events->emissions())
            if (e.event == name) out.push_back(e.text);
        return out;
    }
    std::vector<std::string> closed() const { return events_named("device-prompt-closed"); }

    // Runs the wait to its end on the fixture's context and returns its result; nothing means that
    // the ask ended without an answer.
    std::optional<Answer> await(PromptWait wait) { return test_support::run(m_io, std::move(wait)); }

    asio::io_context m_io;
    // Declared before the prompter, whose initializer uses it; members are initialized in order of
    // declaration.
    std::shared_ptr<RecordingEvents> m_events = std::make_shared<RecordingEvents>();
    WebviewPrompter m_prompter{m_events, Timing{.prompt_deadline = 100ms}};
};

TEST_F(Prompts, ThePromptEventCarriesItsKeysInOrder) {
    Prompt p = prompt("dp-1", "gw-1");
    p.preview = "data:image/png;base64,AA==";
    // The wait is never run here, which shows that the event goes out from the call itself. It is
    // held in a variable because dropping it would remove the entry and add a closed event.
    auto wait = m_prompter.ask(p);
    auto emitted = m_events->emissions();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].label, "main");
    EXPECT_EQ(emitted[0].event, "device-prompt");
    EXPECT_EQ(emitted[0].text, R"({"id":"dp-1","kind":"call","pluginId":"a.b","title":"Let it run?",)"
                               R"("lines":["Asked by an agent"],"canAlways":true,"gateway":"gw-1",)"
                               R"("preview":"data:image/png;base64,AA=="})");
    // Without a gateway and a preview their keys are left out, not written as null.
    EXPECT_EQ(prompt_json(prompt("dp-2")).dump(),
              R"({"id":"dp-2","kind":"trust","pluginId":"a.b","title":"Let it run?","lines":["Asked by an agent"],)"
              R"("canAlways":false})");
}

TEST_F(Prompts, AnAnswerBeforeTheFirstWaitIsKept) {
    auto wait = m_prompter.ask(prompt("dp-1"));
    EXPECT_EQ(m_prompter.open_ids(), std::vector<std::string>{"dp-1"});
    m_prompter.answer("dp-1", Answer::always);
    m_prompter.answer("dp-1", Answer::deny);  // a second answer changes nothing
    // An answer to an id that isn't open is ignored.
    m_prompter.answer("dp-unknown", Answer::once);
    EXPECT_EQ(await(std::move(wait)), Answer::always);
    // An answered prompt gets no closed event.
    EXPECT_TRUE(closed().empty());
    EXPECT_TRUE(m_prompter.open_ids().empty());
}

TEST_F(Prompts, AnAnswerAlreadyThereWinsOverAPassedDeadline) {
    // With a zero deadline the wait is due as soon as it starts, so the answer comes through only
    // if it is looked at before the deadline.
    WebviewPrompter quick{m_events, Timing{.prompt_deadline = 0ms}};
    auto wait = quick.ask(prompt("dp-1"));
    quick.answer("dp-1", Answer::once);
    EXPECT_EQ(await(std::move(wait)), Answer::once);
    EXPECT_TRUE(closed().empty());
}

TEST_F(Prompts, TheDeadlineCountsFromTheFirstWaitAndClosesThePrompt) {
    auto wait = m_prompter.ask(prompt("dp-1"));
    // Sleeps past the 100 ms deadline before waiting. If time counted from the ask, the wait would
    // end at once and the check for at least 100 ms below would fail.
    std::this_thread::sleep_for(150ms);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(await(std::move(wait)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(closed(), std::vector<std::string>{R"({"id":"dp-1"})"});
    EXPECT_TRUE(m_prompter.open_ids().empty());
    // Too late: dropped.
    m_prompter.answer("dp-1", Answer::once);
    EXPECT_EQ(closed().size(), 1u);
}

TEST_F(Prompts, AFailedEmitEndsTheAskAtOnceWithoutAClosedEvent) {
    m_events->fail_emissions();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(await(m_prompter.ask(prompt("dp-1"))), std::nullopt);
    // Ending in less than the prompt deadline shows that the ask did not sit it out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_TRUE(m_prompter.open_ids().empty());
    // The fake records the emission even though it fails it, so one attempt is counted.
    EXPECT_EQ(events_named("device-prompt").size(), 1u);
    EXPECT_TRUE(closed().empty());
}

TEST_F(Prompts, WithdrawingAMachineEndsOnlyItsPrompts) {
    // Starts as deny so that the later comparison with nothing proves the handler has written its
    // result.
    std::optional<Answer> a = Answer::deny, b, trust;
    bool a_done = false;
    asio::co_spawn(m_io, m_prompter.ask(prompt("dp-a", "gw-a")), [&](std::exception_ptr, std::optional<Answer> r) {
        a = r;
        a_done = true;
    });
    asio::co_spawn(m_io, m_prompter.ask(prompt("dp-b", "gw-b")), [&](std::exception_ptr, std::optional<Answer> r) { b = r; });
    asio::co_spawn(m_io, m_prompter.ask(prompt("dp-t")), [&](std::exception_ptr, std::optional<Answer> r) { trust = r; });
    // Brings all three asks to their suspension, so the withdrawal has to wake a running wait.
    m_io.poll();
    m_prompter.withdraw_gateway("gw-a");
    m_io.poll();
    EXPECT_TRUE(a_done);
    EXPECT_EQ(a, std::nullopt);
    // Once from the withdrawal, once as the ask ends.
    EXPECT_EQ(closed(), (std::vector<std::string>{R"({"id":"dp-a"})", R"({"id":"dp-a"})"}));
    auto open = m_prompter.open_ids();
    // The trust prompt has no gateway and so matches no withdrawal; the other machine's prompt
    // stays open as well.
    EXPECT_EQ(open, (std::vector<std::string>{"dp-b", "dp-t"}));
    // Both answers have to arrive within the 100 ms deadline that began at the first poll, or the
    // asks would end with nothing.
    m_prompter.answer("dp-b", Answer::once);
    m_prompter.answer("dp-t", Answer::deny);
    m_io.run();
    EXPECT_EQ(b, Answer::once);
    EXPECT_EQ(trust, Answer::deny);
}

TEST_F(Prompts, AReplacedAskEndsWithoutRemovingTheNewerEntry) {
    std::optional<Answer> first = Answer::deny;
    bool first_done = false;
    asio::co_spawn(m_io, m_prompter.ask(prompt("dp-1")), [&](std::exception_ptr, std::optional<Answer> r) {
        first = r;
        first_done = true;
    });
    m_io.poll();
    // Takes over the id while the first ask is suspended. The first then cleans up after itself,
    // and must leave the entry alone because it now belongs to the second.
    auto second = m_prompter.ask(prompt("dp-1"));
    m_io.poll();
    EXPECT_TRUE(first_done);
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(m_prompter.open_ids(), std::vector<std::string>{"dp-1"});
    m_prompter.answer("dp-1", Answer::once);
    EXPECT_EQ(await(std::move(second)), Answer::once);
}

TEST_F(Prompts, ADroppedAskRemovesItsEntryAndClosesThePrompt) {
    {
        // This wait is never started, so its destruction at the end of the scope has to do the
        // cleanup.
        auto wait = m_prompter.ask(prompt("dp-never"));
        EXPECT_EQ(m_prompter.open_ids(), std::vector<std::string>{"dp-never"});
    }
    EXPECT_TRUE(m_prompter.open_ids().empty());
    EXPECT_EQ(closed(), std::vector<std::string>{R"({"id":"dp-never"})"});

    // The long deadline leaves the cancellation as the only thing that can end this ask in the
    // test.
    WebviewPrompter slow{m_events, Timing{.prompt_deadline = 60s}};
    asio::cancellation_signal cancel;
    // Binding the slot to the completion token is what carries the signal to the spawned ask.
    asio::co_spawn(m_io, slow.ask(prompt("dp-cancelled")), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    m_io.poll();
    EXPECT_EQ(slow.open_ids(), std::vector<std::string>{"dp-cancelled"});
    cancel.emit(asio::cancellation_type::all);
    // Emitting only requests the cancellation; the ask resumes and cleans up while the context
    // runs.
    m_io.run();
    EXPECT_TRUE(slow.open_ids().empty());
    EXPECT_EQ(closed().back(), R"({"id":"dp-cancelled"})");
}

TEST(PromptIds, AreDpAnd24HexDigits) {
    auto a = prompts::new_id(), b = prompts::new_id();
    EXPECT_TRUE(std::regex_match(a, std::regex("dp-[0-9a-f]{24}"))) << a;
    // Three characters for "dp-" and 24 digits make 27.
    EXPECT_EQ(a.size(), 27u);
    EXPECT_NE(a, b);
}

TEST(AnswerReader, ReadsNamesAndUnitObjects) {
    struct Case {
        const char* json;
        std::optional<Answer> answer;
        const char* error;
    };
    // An answer may be a bare name or an object with that name as its single key and null as the
    // value. The name is checked in both forms with the same message, while a value other than
    // null or a second key gets an error of its own.
    const Case cases[] = {
        {R"("once")", Answer::once, ""},
        {R"("always")", Answer::always, ""},
        {R"("deny")", Answer::deny, ""},
        {R"({"deny": null})", Answer::deny, ""},
        {R"("never")", {}, "unknown variant `never`, expected one of `once`, `always`, `deny`"},
        {R"({"never": null})", {}, "unknown variant `never`, expected one of `once`, `always`, `deny`"},
        {R"({"once": 1})", {}, "invalid type: integer `1`, expected unit variant"},
        {"5", {}, "invalid type: integer `5`, expected enum Answer"},
        {R"({"once": null, "deny": null})", {}, "invalid type: map, expected enum Answer"},
    };
    for (const auto& c : cases) {
        auto r = core::json::read<Answer>(*core::json::parse(c.json));
        if (c.answer) {
            ASSERT_TRUE(r) << c.json;
            EXPECT_EQ(*r, *c.answer);
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().message, c.error) << c.json;
        }
    }
}

} // namespace
} // namespace device
