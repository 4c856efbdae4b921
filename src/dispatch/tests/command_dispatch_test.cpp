// The dispatcher: name matching, the synchronous and asynchronous roads, honest refusal
// of commands whose area is not built, exactly one reply, and the registry's checks.
#include "dispatch/command_dispatch.hpp"

#include "dispatch/app_update_blocker.hpp"

#include <dispatch/testing/fakes.hpp>

#include <core/runtime.hpp>

#include <gtest/gtest.h>

#include <latch>

namespace kestrafin {
namespace {

using testing::json_body;
using testing::make_call;
using testing::RecordingSink;
using testing::rejection_text;

// Sends calls through `command_dispatch`, whose result says whether the name was taken, and reads
// the answers from recording sinks. Tests that need a body add it to a registry first, then move
// the registry into the dispatcher. A synchronous reply is in the sink when dispatch returns, so
// its count is checked directly; an asynchronous one comes from a task and is fetched with `wait`.
// Where a test must look at the sink before the reply exists, a latch holds the body back, which
// makes the order certain without sleeping.
AppServices services() { return AppServices{std::make_shared<testing::RecordingEvents>(), std::make_shared<testing::MapStates>()}; }

TEST(CommandDispatch, NameOutsideTheTableIsNotHandled) {
    Dispatcher dispatcher(services(), CommandRegistry{});
    // Matching is exact: a changed letter case or a trailing space is enough to miss.
    for (const char* name : {"gw_requesT", "GW_REQUEST", "gw_request ", "nothing", "plugin:window|close"}) {
        auto sink = std::make_shared<RecordingSink>();
        EXPECT_FALSE(command_dispatch(dispatcher, make_call(name, nlohmann::json::object(), sink))) << name;
        // A call that is not handled gets no reply at all, so answering it is left to whoever
        // called dispatch.
        EXPECT_EQ(sink->count(), 0u) << name;
    }
}

TEST(CommandDispatch, SynchronousReplyArrivesBeforeDispatchReturns) {
    CommandRegistry registry;
    // Supplies the body of `app_update_blocker`, the command called below.
    ASSERT_TRUE(register_dispatch_commands(registry));
    Dispatcher dispatcher(services(), std::move(registry));
    auto sink = std::make_shared<RecordingSink>();
    // A command without page arguments accepts any payload, raw bytes included.
    for (Payload payload : {Payload(nlohmann::json::object()), Payload(Bytes{1, 2, 3}), Payload(nlohmann::json(5))}) {
        // A new sink for each payload, so the count of 1 holds for each call by itself.
        auto s = std::make_shared<RecordingSink>();
        ASSERT_TRUE(command_dispatch(dispatcher, make_call("app_update_blocker", payload, s)));
        ASSERT_EQ(s->count(), 1u);
        // This is the JSON text null, not an absent body; `json_body` would give nullopt for a
        // rejection or raw bytes.
        EXPECT_EQ(json_body(*s->wait()), "null");
    }
}

TEST(CommandDispatch, SynchronousCommandOfAnAreaNotBuiltIsRefusedAtOnce) {
    Dispatcher dispatcher(services(), CommandRegistry{});
    auto sink = std::make_shared<RecordingSink>();
    // The name is in the table but has no body, so dispatch still returns true and the refusal is
    // the reply. The bytes payload plays no part in it.
    ASSERT_TRUE(command_dispatch(dispatcher, make_call("host_list", Bytes{9}, sink)));
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_EQ(rejection_text(*sink->wait()), "host_list is not available in this build");
}

TEST(CommandDispatch, AsynchronousCommandOfAnAreaNotBuiltIsRefusedFromATask) {
    Dispatcher dispatcher(services(), CommandRegistry{});
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(command_dispatch(dispatcher, make_call("gw_request", nlohmann::json::object(), sink)));
    // An asynchronous command is refused on its own road too, so the test has to wait even though
    // no body exists.
    auto reply = sink->wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(rejection_text(*reply), "gw_request is not available in this build");
    EXPECT_EQ(sink->count(), 1u);
}

TEST(CommandDispatch, AsynchronousReplyArrivesAfterDispatchReturns) {
    // Shared ownership keeps the latch alive for both the test and the stored body, whichever lets
    // go last.
    auto release = std::make_shared<std::latch>(1);
    CommandRegistry registry;
    // A coroutine lambda's captures live in the closure, not in the coroutine's frame, so the
    // closure must outlive the call. Here the test waits for the reply before the dispatcher goes
    // out of scope.
    ASSERT_TRUE(registry.add_async(CommandId::gw_request, [release](CommandCall& call) -> asio::awaitable<CommandOutcome> {
        auto host = KF_CO_TRY(call.arg<std::string>("hostId"));
        release->wait();
        // `worker` records which kind of thread ran the body; the expected true shows it was one
        // of the runtime's workers.
        co_return reply_json(nlohmann::json{{"host", host}, {"worker", core::runtime::on_worker_thread()}});
    }));
    Dispatcher dispatcher(services(), std::move(registry));
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(command_dispatch(dispatcher, make_call("gw_request", nlohmann::json{{"hostId", "local"}}, sink)));
    // Certain, not a matter of timing: the body cannot pass the latch yet. Were the body run
    // inside dispatch, the test would hang before this line.
    EXPECT_EQ(sink->count(), 0u);
    release->count_down();
    auto reply = sink->wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json_body(*reply), R"({"host":"local","worker":true})");
    EXPECT_EQ(sink->count(), 1u);
}

TEST(CommandDispatch, AsynchronousArgumentFailureIsAnsweredFromTheTask) {
    auto release = std::make_shared<std::latch>(1);
    CommandRegistry registry;
    ASSERT_TRUE(registry.add_async(CommandId::gw_request, [release](CommandCall& call) -> asio::awaitable<CommandOutcome> {
        // The latch comes before the read, so the argument failure cannot happen until the test
        // lets it. This shows that a failed read is also answered from the task, not during
        // dispatch.
        release->wait();
        auto host = KF_CO_TRY(call.arg<std::string>("hostId"));
        co_return reply_json(host);
    }));
    Dispatcher dispatcher(services(), std::move(registry));
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(command_dispatch(dispatcher, make_call("gw_request", nlohmann::json::object(), sink)));
    EXPECT_EQ(sink->count(), 0u);
    release->count_down();
    auto reply = sink->wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(rejection_text(*reply),
              "invalid args `hostId` for command `gw_request`: command gw_request missing required key hostId");
}

TEST(CommandDispatch, FirstFailingArgumentEndsTheCall) {
    // Capturing this local by reference is sound because a synchronous body finishes before
    // dispatch returns.
    bool ran = false;
    CommandRegistry registry;
    ASSERT_TRUE(registry.add_sync(CommandId::gw_cancel_request, [&ran](CommandCall& call) -> CommandOutcome {
        // All three keys are missing from the empty payload, but only this first one is reported,
        // since KF_TRY returns at once.
        KF_TRY(call.arg<std::string>("hostId"));
        KF_TRY(call.arg<std::string>("page"));
        KF_TRY(call.arg<std::string>("requestId"));
        ran = true;
        return reply_null();
    }));
    Dispatcher dispatcher(services(), std::move(registry));
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(command_dispatch(dispatcher, make_call("gw_cancel_request", nlohmann::json::object(), sink)));
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_EQ(rejection_text(*sink->wait()),
              "invalid args `hostId` for command `gw_cancel_request`: command gw_cancel_request missing required key "
              "hostId");
    EXPECT_FALSE(ran);
}

TEST(CommandDispatch, CommandFailureIsSentAsItsErrorValue) {
    CommandRegistry registry;
    ASSERT_TRUE(registry.add_sync(CommandId::host_list, [](CommandCall&) -> CommandOutcome {
        // A rejection may carry any JSON value, here an object, and it must reach the page
        // unchanged.
        return std::unexpected(Rejection{nlohmann::json{{"code", "busy"}, {"message", "Busy."}}});
    }));
    Dispatcher dispatcher(services(), std::move(registry));
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(command_dispatch(dispatcher, make_call("host_list", nlohmann::json::object(), sink)));
    auto reply = sink->wait();
    ASSERT_TRUE(reply);
    // `rejection_text` gives nullopt for an object, so the rejection is taken out directly. The
    // pointer refers into `reply` and is valid only as long as that is.
    const auto* rejection = std::get_if<Rejection>(&*reply);
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->value.dump(), R"({"code":"busy","message":"Busy."})");
}

TEST(CommandDispatch, RawBytesReplyPassesThrough) {
    CommandRegistry registry;
    ASSERT_TRUE(registry.add_async(CommandId::plugin_github_download, [](CommandCall&) -> asio::awaitable<CommandOutcome> {
        // 0 and 255 would suffer if the bytes were handled as text: one ends a C string, the other
        // never occurs in UTF-8.
        co_return BytesBody{Bytes{0, 255, 7}};
    }));
    Dispatcher dispatcher(services(), std::move(registry));
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(command_dispatch(dispatcher, make_call("plugin_github_download", nlohmann::json::object(), sink)));
    auto reply = sink->wait();
    ASSERT_TRUE(reply);
    const auto* bytes = std::get_if<BytesBody>(&*reply);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->bytes, (Bytes{0, 255, 7}));
}

TEST(CommandDispatch, BodyThatThrowsStillAnswersOnce) {
    CommandRegistry registry;
    ASSERT_TRUE(registry.add_sync(CommandId::host_list, [](CommandCall&) -> CommandOutcome {
        // The exception must not leave dispatch; it becomes a rejection made of the command's name
        // and the exception's text.
        throw std::runtime_error("boom");
    }));
    ASSERT_TRUE(registry.add_async(CommandId::gw_request, [](CommandCall&) -> asio::awaitable<CommandOutcome> {
        throw std::runtime_error("bang");
        // Never reached, yet needed: the co_return is what makes this lambda a coroutine. Without
        // it the throw would happen in a plain call, before there was any coroutine to run.
        co_return reply_null();
    }));
    Dispatcher dispatcher(services(), std::move(registry));
    auto sync_sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(command_dispatch(dispatcher, make_call("host_list", nlohmann::json::object(), sync_sink)));
    EXPECT_EQ(rejection_text(*sync_sink->wait()), "host_list failed: boom");
    auto async_sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(command_dispatch(dispatcher, make_call("gw_request", nlohmann::json::object(), async_sink)));
    auto reply = async_sink->wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(rejection_text(*reply), "gw_request failed: bang");
    EXPECT_EQ(sync_sink->count(), 1u);
    EXPECT_EQ(async_sink->count(), 1u);
}

TEST(CommandDispatch, ManyAsynchronousCallsEachGetTheirOwnReply) {
    CommandRegistry registry;
    ASSERT_TRUE(registry.add_async(CommandId::gw_request, [](CommandCall& call) -> asio::awaitable<CommandOutcome> {
        auto n = KF_CO_TRY(call.arg<std::int64_t>("n"));
        co_return reply_json(n);
    }));
    Dispatcher dispatcher(services(), std::move(registry));
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    for (int i = 0; i < 50; ++i) {
        // Each call has its own sink, so a reply delivered to the wrong call would show as a wrong
        // number or a wrong count.
        sinks.push_back(std::make_shared<RecordingSink>());
        ASSERT_TRUE(command_dispatch(dispatcher, make_call("gw_request", nlohmann::json{{"n", i}}, sinks.back())));
    }
    // Waiting in dispatch order is fine even if replies arrive in another order, because a sink
    // keeps its reply until asked. Call 7, for example, must hold "7".
    for (int i = 0; i < 50; ++i) {
        auto reply = sinks[i]->wait();
        ASSERT_TRUE(reply);
        EXPECT_EQ(json_body(*reply), std::to_string(i));
        EXPECT_EQ(sinks[i]->count(), 1u);
    }
}

TEST(CommandDispatch, LaterCallMayBeAnsweredFirst) {
    auto first_may_finish = std::make_shared<std::latch>(1);
    CommandRegistry registry;
    ASSERT_TRUE(registry.add_async(CommandId::gw_request,
                                   [first_may_finish](CommandCall& call) -> asio::awaitable<CommandOutcome> {
                                       auto n = KF_CO_TRY(call.arg<std::int64_t>("n"));
                                       // Only the first call stops here. The latch blocks its
                                       // thread instead of suspending the coroutine, so the second
                                       // call needs another worker to get through.
                                       if (n == 1) first_may_finish->wait();
                                       co_return reply_json(n);
                                   }));
    Dispatcher dispatcher(services(), std::move(registry));
    auto first = std::make_shared<RecordingSink>();
    auto second = std::make_shared<RecordingSink>();
    ASSERT_TRUE(command_dispatch(dispatcher, make_call("gw_request", nlohmann::json{{"n", 1}}, first)));
    ASSERT_TRUE(command_dispatch(dispatcher, make_call("gw_request", nlohmann::json{{"n", 2}}, second)));
    auto reply = second->wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json_body(*reply), "2");
    // The first call is still behind the latch, so this cannot race with its reply.
    EXPECT_EQ(first->count(), 0u);
    first_may_finish->count_down();
    ASSERT_TRUE(first->wait());
    // The sink keeps what it recorded, so a second `wait` returns the same reply at once.
    EXPECT_EQ(json_body(*first->wait()), "1");
}

TEST(CommandRegistry, RefusesTheWrongRoadAndSecondBodies) {
    CommandRegistry registry;
    auto sync = [](CommandCall&) -> CommandOutcome { return reply_null(); };
    auto async = [](CommandCall&) -> asio::awaitable<CommandOutcome> { co_return reply_null(); };
    // The command's road comes from the table, and a body of the other kind is refused with an
    // error text instead of being stored.
    auto wrong = registry.add_sync(CommandId::gw_request, sync);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "gw_request is an asynchronous command");
    auto wrong_async = registry.add_async(CommandId::host_list, async);
    ASSERT_FALSE(wrong_async);
    EXPECT_EQ(wrong_async.error(), "host_list is a synchronous command");
    ASSERT_TRUE(registry.add_sync(CommandId::host_list, sync));
    // A second body is an error, not a replacement.
    auto twice = registry.add_sync(CommandId::host_list, sync);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "host_list already has a body");
    EXPECT_TRUE(registry.has_body(CommandId::host_list));
    // The refused `add_sync` above left nothing behind for this command.
    EXPECT_FALSE(registry.has_body(CommandId::gw_request));
}

} // namespace
} // namespace kestrafin
