// The history commands through the dispatcher's asynchronous road, over a temporary data
// directory: arguments, replies, the files they leave and the jobs they queue.
#include "history/ipc.hpp"

#include "history/copy.hpp"
#include "history/commands.hpp"
#include "history/gzip.hpp"
#include "history_index/database.hpp"
#include "history_index/fold.hpp"
#include "history_index/jobs.hpp"

#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged_child.hpp"

#include <dispatch/testing/fakes.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace history {
namespace {

using kestrafin::Reply;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;
using history_index::Job;

// The receiving end of the index job queue, made on first use together with the sender that is
// installed for the code under test. It is shared by all tests of the process and is not deleted,
// so jobs left by one test are still there for the next.
history_index::JobReceiver& jobs() {
    static history_index::JobReceiver* rx = [] {
        auto [tx, receiver] = history_index::job_channel();
        (void)history_index::install_sender(tx);
        return new history_index::JobReceiver(std::move(receiver));
    }();
    return *rx;
}

class HistoryCommands : public ::testing::Test {
protected:
    // Gives each test an empty data directory of its own through the environment variable.
    void SetUp() override {
        ::setenv("GW_CLIENT_DATA_DIR", m_dir.path().c_str(), 1);
        // Drains what earlier tests left in the shared queue, so that `queued` reports this test's
        // jobs.
        while (jobs().try_recv()) {
        }
    }
    // Runs before the fixture's members are destroyed, so the variable is gone before the
    // directory it names.
    void TearDown() override { ::unsetenv("GW_CLIENT_DATA_DIR"); }

    // Sends one command through a fresh registry and waits up to 20 seconds for the recorded
    // reply. A timeout fails the test and returns a "no reply" rejection, so the caller can go on
    // comparing texts without an empty optional in its hands.
    Reply call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        kestrafin::CommandRegistry registry;
        EXPECT_TRUE(register_commands(registry));
        auto id = kestrafin::find_command(command).value();
        auto app = std::make_shared<kestrafin::AppServices>();
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        kestrafin::run_async_body(app, kestrafin::testing::make_call(command, std::move(args), sink), *registry.async_body(id));
        auto reply = sink->wait(std::chrono::seconds(20));
        EXPECT_TRUE(reply.has_value()) << command;
        return reply.value_or(Reply{kestrafin::Rejection{"no reply"}});
    }
    // For commands that must succeed: a rejection fails the test with its text in the message, and
    // the caller gets an empty string.
    std::string ok(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        Reply r = call(command, std::move(args));
        EXPECT_TRUE(json_body(r)) << command << ": " << rejection_text(r).value_or("?");
        return json_body(r).value_or("");
    }
    // Takes the jobs out of the queue as it lists them, so a second call shows just those queued
    // in between. Some tests call it merely to discard what their preparation queued.
    std::vector<Job> queued() {
        std::vector<Job> out;
        while (auto j = jobs().try_recv()) out.push_back(std::move(*j));
        return out;
    }
    // A copy of one member holding `text` exactly.
    void copy(const std::string& host, const std::string& session, const std::string& text, std::uint64_t last_seq = 1) {
        auto dir = copy_dir(host, session);
        // A failed ASSERT in this helper leaves the helper, not the test that called it.
        ASSERT_TRUE(create_private_dirs(dir));
        std::string member = gzip_member(text).value();
        // The temporary stream is closed at the end of this statement, so the member is completely
        // on disk before state.json is saved.
        std::ofstream(dir / "events.jsonl.gz", std::ios::binary) << member;
        State s = fresh_state(host, session);
        // Taken from the parameter, not worked out from `text`: a caller whose events go beyond
        // seq 1 has to pass the matching number.
        s.last_seq = last_seq;
        // The record has to agree with the events file, whose whole length is this one member.
        s.gz_len = member.size();
        // A fixed stamp that the expected replies repeat, as "synced_at_ms" in a read and as
        // "last_activity_ms" in a search hit.
        s.synced_at_ms = 5;
        s.meta = core::json::parse(R"({"title":"T"})").value();
        ASSERT_TRUE(save_state(dir, s));
    }

    test_support::TempDir m_dir;
};

// Nothing is converted on the way in: 5.0 is refused for an integer although it is whole, as are
// "5" for a number and "false" for a boolean.
TEST_F(HistoryCommands, ArgumentsAreReadStrictly) {
    struct Case {
        std::string command;
        nlohmann::json args;
        // The arguments are nlohmann initializer lists, in which a list of two-element lists that
        // start with a string becomes an object. The pair ["m1",2] is therefore spelled with
        // json::array, while the three-element one needs no such help.
        std::string text;
    } cases[] = {
        {"history_search", {{"query", "x"}, {"limitChats", -1}},
         "invalid args `limitChats` for command `history_search`: invalid value: integer `-1`, expected u64"},
        {"history_search", {{"query", "x"}, {"limitChats", 2.5}},
         "invalid args `limitChats` for command `history_search`: invalid type: floating point `2.5`, expected u64"},
        {"history_search", {{"query", "x"}, {"perChat", 5.0}},
         "invalid args `perChat` for command `history_search`: invalid type: floating point `5.0`, expected u64"},
        {"history_search", {{"query", "x"}, {"limitChats", "5"}},
         "invalid args `limitChats` for command `history_search`: invalid type: string \"5\", expected u64"},
        {"history_search", {{"query", 5}}, "invalid args `query` for command `history_search`: invalid type: integer `5`, expected a string"},
        {"history_search", nlohmann::json::object(),
         "invalid args `query` for command `history_search`: command history_search missing required key query"},
        {"history_search", {{"query", "x"}, {"only", {{"m1", "s1", "x"}}}},
         "invalid args `only` for command `history_search`: invalid length 3, expected a tuple of size 2"},
        {"history_search", {{"query", "x"}, {"only", nlohmann::json::array({nlohmann::json::array({"m1", 2})})}},
         "invalid args `only` for command `history_search`: invalid type: integer `2`, expected a string"},
        {"history_set_enabled", {{"enabled", "false"}},
         "invalid args `enabled` for command `history_set_enabled`: invalid type: string \"false\", expected a boolean"},
        {"history_set_enabled", nlohmann::json::object(),
         "invalid args `enabled` for command `history_set_enabled`: command history_set_enabled missing required key enabled"},
        {"history_read", {{"hostId", "h"}},
         "invalid args `sessionId` for command `history_read`: command history_read missing required key sessionId"},
        {"history_forget", {{"hostId", 1}, {"sessionId", "s"}},
         "invalid args `hostId` for command `history_forget`: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection_text(call(c.command, c.args)), c.text) << c.command << " " << c.args.dump();
    // None of the refused calls, history_set_enabled included, got as far as creating the history
    // folder.
    EXPECT_FALSE(std::filesystem::exists(history_dir()));
    // Null means absent.
    EXPECT_EQ(ok("history_search", {{"query", "x"}, {"limitChats", nullptr}, {"perChat", nullptr}, {"only", nullptr}}),
              R"({"hits":[],"pending_chats":0})");
}

// Without a settings file history counts as on, and without an index its two figures are 0, not
// null.
TEST_F(HistoryCommands, StatusWithoutAHistoryDirectory) {
    EXPECT_EQ(ok("history_status"), R"({"bytes":0,"chats":0,"enabled":true,"index_bytes":0,"pending_chats":0})");
}

TEST_F(HistoryCommands, SetEnabledWritesTheSwitchAndMakesPrivateDirectories) {
    ::setenv("GW_CLIENT_DATA_DIR", (m_dir.path() / "new" / "data").c_str(), 1);
    // Two levels of the data directory are missing here, so the command has to create both as well
    // as the history folder.
    EXPECT_EQ(ok("history_set_enabled", {{"enabled", false}}), "null");
    auto settings = history_dir() / "settings.json";
    EXPECT_EQ(test_support::TempDir::read(settings), R"({"enabled":false})");
    for (auto p : {m_dir.path() / "new", m_dir.path() / "new" / "data", history_dir()}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions; 0700 has to hold for each
        // created level, not just for the innermost.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    struct stat st{};
    // lstat examines the entry itself, so a symbolic link put in the file's place would not pass
    // for it.
    ASSERT_EQ(::lstat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(ok("history_status"), ::testing::HasSubstr(R"("enabled":false)"));
    EXPECT_EQ(ok("history_set_enabled", {{"enabled", true}}), "null");
    // {"enabled":true} has 16 characters and the false form 17, so a remainder of the earlier text
    // would show in the size.
    EXPECT_EQ(test_support::TempDir::read(settings).size(), 16u);
    // Turning the switch off and on gives the index nothing to do.
    EXPECT_TRUE(queued().empty());
}

TEST_F(HistoryCommands, SetEnabledReportsALostMode) {
    // Under this umask a file created with mode 0600 ends up as 0400 (0600 & ~0277), which
    // provokes the error. The umask belongs to the whole process, so it is put back before the
    // result is checked.
    mode_t old = ::umask(0277);
    Reply r = call("history_set_enabled", {{"enabled", true}});
    ::umask(old);
    EXPECT_EQ(rejection_text(r), (history_dir() / "settings.json").string() + " did not retain mode 0600");
}

TEST_F(HistoryCommands, ReadGivesTheCopyUnchangedOrNull) {
    EXPECT_EQ(ok("history_read", {{"hostId", "h"}, {"sessionId", "never"}}), "null");
    // The stored lines end in "\r\n" with an empty one between them. The reply joins the events
    // with commas, dropping the line ends and the empty line and leaving each event's own text as
    // it was.
    copy("h", "s", "{\"seq\":1,\"type\":\"a\"}\r\n\r\n{\"seq\":2}\r\n", 2);
    EXPECT_EQ(ok("history_read", {{"hostId", "h"}, {"sessionId", "s"}}),
              R"({"meta":{"title":"T"},"events":[{"seq":1,"type":"a"},{"seq":2}],"last_seq":2,"synced_at_ms":5,"unlisted_ms":null})");
    // A copy whose events file is damaged is an error with the decoder's text.
    std::ofstream(copy_dir("h", "s") / "events.jsonl.gz", std::ios::binary | std::ios::trunc) << "not gzip at all, no";
    // Only the events file was overwritten. state.json still describes a copy, so the read gets as
    // far as zlib, whose message is expected here.
    EXPECT_THAT(rejection_text(call("history_read", {{"hostId", "h"}, {"sessionId", "s"}})).value_or(""),
                ::testing::HasSubstr("incorrect header check"));
}

TEST_F(HistoryCommands, StatusCountsCopiesAndTheIndex) {
    copy("h", "a", "{\"seq\":1}\n");
    copy("h", "b", "{\"seq\":1}\n");
    {
        // The inner block closes the writer before the status command looks at the index.
        auto db = history_index::open_writer().value();
        history_index::GENERATION().fetch_add(1);
        ASSERT_TRUE(history_index::index_chat(db, *load_state(copy_dir("h", "a"))));
        ASSERT_TRUE(db.exec("UPDATE chat SET copy_seq = 9"));
    }
    auto status = core::json::parse(ok("history_status")).value();
    // Counted from the copies on disk: both are there, although only "a" was put into the index.
    EXPECT_EQ(status["chats"], 2u);
    EXPECT_EQ(status["pending_chats"], 1u);
    // Adds up the four files that make up the two copies, as a lower bound for the reported total.
    std::uint64_t copies = 0;
    for (const char* s : {"a", "b"})
        for (const char* f : {"state.json", "events.jsonl.gz"}) copies += std::filesystem::file_size(copy_dir("h", s) / f);
    EXPECT_GT(status["bytes"].get<std::uint64_t>(), copies);  // the index files count too
    EXPECT_GT(status["index_bytes"].get<std::uint64_t>(), 0u);
}

TEST_F(HistoryCommands, SearchRepliesWithTheResultAndAppliesItsLimits) {
    copy("h", "s", "{\"at_ms\":7,\"payload\":{\"item_id\":\"i\",\"payload\":{\"content\":[{\"text\":\"needle here\",\"type\":\"text\"}],"
                   "\"type\":\"user_message\"},\"type\":\"item_completed\"},\"seq\":1}\n");
    {
        // The chat is indexed directly, since no worker takes jobs from the queue in this test
        // program; the search then finds it with nothing pending.
        auto db = history_index::open_writer().value();
        history_index::GENERATION().fetch_add(1);
        ASSERT_TRUE(history_index::index_chat(db, *load_state(copy_dir("h", "s"))));
    }
    // The values can be traced to the fixture: title "T" and time 5 come from `copy`, at_ms 7 and
    // item "i" from the event, and the mark covers the six letters of "needle" at the start of the
    // snippet.
    EXPECT_EQ(ok("history_search", {{"query", "needle"}}),
              R"({"hits":[{"host_id":"h","session_id":"s","title":"T","workspace_path":null,"agent_id":null,"last_activity_ms":5,)"
              R"("archived":false,"unlisted_ms":null,"items":[{"item_id":"i","ordinal":0,"kind":"user","at_ms":7,)"
              R"("snippet":"needle here","marks":[[0,6]],"head":"needle here"}]}],"pending_chats":0})");
    // An explicit 0 is not replaced by the default of 20.
    EXPECT_EQ(ok("history_search", {{"query", "needle"}, {"limitChats", 0}}), R"({"hits":[],"pending_chats":0})");
    // The chat itself is still a hit; just its items are left out.
    EXPECT_THAT(ok("history_search", {{"query", "needle"}, {"perChat", 0}}), ::testing::HasSubstr(R"("items":[])"));
    // Values above the ceilings are accepted and cut to 100 and 10. With a single hit this proves
    // that they are not refused, not where the cut lies.
    EXPECT_THAT(ok("history_search", {{"query", "needle"}, {"limitChats", 1000}, {"perChat", 50}}),
                ::testing::HasSubstr(R"("session_id":"s")"));
    // An empty list allows no chat at all, unlike the absent argument in the searches above.
    EXPECT_EQ(ok("history_search", {{"query", "needle"}, {"only", nlohmann::json::array()}}), R"({"hits":[],"pending_chats":0})");
    // Written with json::array because {{"h","s"}} would become the object {"h":"s"}.
    EXPECT_THAT(ok("history_search", {{"query", "needle"}, {"only", nlohmann::json::array({nlohmann::json::array({"h", "s"})})}}), ::testing::HasSubstr(R"("session_id":"s")"));
}

TEST_F(HistoryCommands, ClearRemovesDirectoriesAndLinksButNotFilesOrTargets) {
    // Off is not the default, so a settings file lost in the clearing would show up below as
    // "enabled" being true.
    ASSERT_EQ(ok("history_set_enabled", {{"enabled", false}}), "null");
    copy("h", "s", "{\"seq\":1}\n");
    m_dir.write("outside/keep.txt", "precious");
    // A link to a directory outside the history: clearing has to remove the link without following
    // it into the target.
    std::filesystem::create_directory_symlink(m_dir.path() / "outside", history_dir() / "linked");
    m_dir.write("history/plain.txt", "stays");
    // A link to a file counts as a file here and has to survive, unlike the directory link above.
    std::filesystem::create_symlink(m_dir.path() / "outside" / "keep.txt", history_dir() / "file-link");
    queued();

    EXPECT_EQ(ok("history_clear"), "null");
    EXPECT_EQ(queued(), (std::vector<Job>{history_index::Job::Clear{}}));
    EXPECT_FALSE(std::filesystem::exists(history_dir() / "h"));
    // is_symlink looks at the link itself, whereas exists would follow it and answer for the
    // target.
    EXPECT_FALSE(std::filesystem::is_symlink(history_dir() / "linked"));
    EXPECT_EQ(test_support::TempDir::read(m_dir.path() / "outside" / "keep.txt"), "precious");
    EXPECT_EQ(test_support::TempDir::read(history_dir() / "plain.txt"), "stays");
    EXPECT_TRUE(std::filesystem::is_symlink(history_dir() / "file-link"));
    EXPECT_EQ(test_support::TempDir::read(history_dir() / "settings.json"), R"({"enabled":false})");
    auto status = core::json::parse(ok("history_status")).value();
    EXPECT_EQ(status["chats"], 0u);
    EXPECT_EQ(status["enabled"], false);

    // The whole folder goes, settings included, so the next call has no directory to read.
    std::filesystem::remove_all(history_dir());
    EXPECT_EQ(ok("history_clear"), "null");  // nothing to list: still success, the job still queued
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(HistoryCommands, ClearStopsAtTheFirstRemovalThatFails) {
    // A machine folder that only root may change; the child that clears runs as nobody.
    copy("h", "s", "{\"seq\":1}\n");
    // The two outer folders are opened to everyone so that the child can reach the machine folder.
    // That one and the copy get 0755: others may list them but not remove anything inside.
    for (auto p : {m_dir.path(), history_dir()}) ::chmod(p.c_str(), 0777);
    ::chmod((history_dir() / "h").c_str(), 0755);
    ::chmod(copy_dir("h", "s").c_str(), 0755);
    // The child does the clearing and hands its result back as text, so the parent keeps its own
    // user for the checks that follow.
    std::string text = test_support::run_in_child(test_support::ChildUser::nobody, [] {
        auto r = history_clear();
        return r ? std::string("cleared") : r.error();
    });
    // Without root the child cannot become another user and clears the folders as their owner. For
    // root the same outcome is a failure, not a reason to skip.
    if (::geteuid() != 0 && text == "cleared") GTEST_SKIP() << "no user to drop to";
    // The error is the bare system text, without the path that was refused.
    EXPECT_EQ(text, "Permission denied");
    EXPECT_TRUE(std::filesystem::exists(copy_dir("h", "s") / "state.json"));
}

TEST_F(HistoryCommands, ForgetRemovesTheCopyOnceAndNeverAnotherPairs) {
    copy("h", "s", "{\"seq\":1}\n");
    EXPECT_EQ(ok("history_forget", {{"hostId", "h"}, {"sessionId", "s"}}), "null");
    EXPECT_FALSE(std::filesystem::exists(copy_dir("h", "s")));
    EXPECT_TRUE(std::filesystem::exists(history_dir() / "h"));  // the machine folder stays
    EXPECT_TRUE(forgotten("h", "s"));
    // Forgetting again succeeds although the folder is gone, and queues a second job, as the next
    // check shows.
    EXPECT_EQ(ok("history_forget", {{"hostId", "h"}, {"sessionId", "s"}}), "null");
    EXPECT_EQ(queued(), (std::vector<Job>{history_index::Job::Forgotten{"h", "s"}, history_index::Job::Forgotten{"h", "s"}}));

    // "a:b" holds the folder a_b; forgetting "a.b" leaves it alone.
    copy("h", "a:b", "{\"seq\":1}\n");
    EXPECT_EQ(ok("history_forget", {{"hostId", "h"}, {"sessionId", "a.b"}}), "null");
    // Both ids lead to the same folder, so a copy that still reads back shows that forgetting goes
    // by the pair and not by the folder name alone.
    EXPECT_THAT(ok("history_read", {{"hostId", "h"}, {"sessionId", "a:b"}}), ::testing::HasSubstr(R"("events":[{"seq":1}])"));
    // A never-copied pair: null, forgotten and queued all the same.
    EXPECT_EQ(ok("history_forget", {{"hostId", "h"}, {"sessionId", "never"}}), "null");
    EXPECT_TRUE(forgotten("h", "never"));
}

TEST_F(HistoryCommands, ForgetRefusesEmptyIdsBeforeDoingAnything) {
    copy("h", "s", "{\"seq\":1}\n");
    // Discards anything queued so far, so that the emptiness check below speaks for the refused
    // calls alone.
    queued();
    EXPECT_EQ(rejection_text(call("history_forget", {{"hostId", ""}, {"sessionId", "s"}})), "hostId must not be empty");
    EXPECT_EQ(rejection_text(call("history_forget", {{"hostId", "h"}, {"sessionId", ""}})), "sessionId must not be empty");
    // With both ids empty the host is reported, because it is tested first.
    EXPECT_EQ(rejection_text(call("history_forget", {{"hostId", ""}, {"sessionId", ""}})), "hostId must not be empty");
    EXPECT_TRUE(queued().empty());
    // The refusal comes before the blocking job, so neither pair was recorded as forgotten.
    EXPECT_FALSE(forgotten("h", ""));
    EXPECT_FALSE(forgotten("", "s"));
    // An empty session id would have pointed at the folder of machine "h", which holds this copy.
    EXPECT_TRUE(std::filesystem::exists(copy_dir("h", "s") / "state.json"));
}

} // namespace
} // namespace history
