// The detached self-update against the fake gw sidecar: how each ending is logged and
// reported, what the failure record holds, and the runs that never start.
#include "platform/bootstrap/self_update.hpp"

#include "fixture.hpp"

#include "core/runtime.hpp"
#include "test_support/hostile_files.hpp"

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::unix::bootstrap {
namespace {

using testing::DaemonDirs;

// Starts runs with spawn_self_update and compares the three places where an ending shows: the
// captured log lines, the event sink and the stored failure record. A started run finishes after
// the call has returned, so those tests wait for its closing log line or for the record before
// they read the rest; a run that cannot start has its record ready on return. The later tests call
// the parts directly: report_failure for the order of event and record, failure_record for the
// JSON text, and read_log_tail for which lines of the log are taken.
const std::string k_command = "gw self-update --from-self --when-idle";

// Both ends are included, so numbered(11, 30) gives twenty lines. The text must match what the
// fake gw prints for its "numbered" setting.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("self-update line " + std::to_string(i));
    return out;
}

class SelfUpdate : public DaemonDirs {};

TEST_F(SelfUpdate, RunsThatEndWellAreLoggedAndNotReported) {
    struct Case {
        int exit_code;
        std::string message;
        // Empty means the closing line carries no status field, as after exit code 0.
        std::optional<std::string> status;
    };
    // Codes 3 and 4 count as runs that did nothing: they are logged at info with their status and
    // leave no record, unlike code 1 in the next test.
    const Case cases[] = {
        {0, "`" + k_command + "` finished", std::nullopt},
        {3, "`" + k_command + "` did nothing (see the log)", "exit status: 3"},
        {4, "`" + k_command + "` did nothing (see the log)", "exit status: 4"},
    };
    for (const auto& c : cases) {
        // A capture for each case keeps the counts apart. Codes 3 and 4 share one message, so with
        // the fixture's capture the wait for code 4 would be satisfied by the line left from code
        // 3.
        core::log::Capture capture;
        auto gw = sidecar({{"self_update", {{"numbered", 2}, {"exit_code", c.exit_code}}}});
        ASSERT_TRUE(spawn_self_update(gw.path(), self_update_args(), UpdateTrigger::provision, m_report));
        ASSERT_TRUE(testing::wait_until([&] { return !capture.find(c.message).empty(); })) << c.exit_code;
        auto line = capture.find(c.message)[0];
        EXPECT_EQ(line.level, core::log::Level::info);
        EXPECT_EQ(line.target, "platform::unix::bootstrap");
        EXPECT_EQ(line.field("status"), c.status);
        EXPECT_EQ(line.field("log_path"), log_path().string());
        auto started = capture.find("started `" + k_command + "`");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].field("gw"), gw.path().string());
        EXPECT_EQ(started[0].field("log_path"), log_path().string());
        // The sink and the report are shared by the three cases, so a report from an earlier case
        // would show up here too.
        EXPECT_TRUE(m_sink->events().empty());
        EXPECT_FALSE(m_report.last.get().has_value());
    }
}

TEST_F(SelfUpdate, AFailedRunReportsTheLastTwentyLinesOfItsOwnOutput) {
    // An earlier run's output is already in the log; only this run's lines count.
    m_tmp.write("data/logs/self-update.log", "an earlier run\nits last line\n");
    // Thirty lines are more than the record keeps, so the cut at twenty is visible.
    auto gw = sidecar({{"self_update", {{"numbered", 30}, {"exit_code", 1}}}});
    ASSERT_TRUE(spawn_self_update(gw.path(), self_update_args(), UpdateTrigger::upgrade, m_report));
    // The log line and the event are both read below without a further wait, which works because
    // they come before the record is stored.
    ASSERT_TRUE(wait_for_record());

    auto failed = m_capture.find("`" + k_command + "` failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, core::log::Level::warn);
    EXPECT_EQ(failed[0].field("status"), "exit status: 1");

    nlohmann::json record = *m_report.last.get();
    EXPECT_EQ(record["command"], k_command);
    EXPECT_EQ(record["exit_code"], 1);
    EXPECT_EQ(record["log_path"], log_path().string());
    // The last twenty of thirty lines are 11 to 30; neither line of the earlier run may appear.
    EXPECT_EQ(record["log_tail"], nlohmann::json(numbered(11, 30)));
    EXPECT_EQ(record["trigger"], "upgrade");
    // The time comes from the clock, so only its type can be checked.
    EXPECT_TRUE(record["at_ms"].is_number_integer());
    // Emitted first for the machine "local", with the stored record as its params.
    auto events = m_sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].host_id, "local");
    EXPECT_EQ(events[0].method, "gateway.update_failed");
    // The event carries its params as JSON text, so this compares the two byte for byte.
    EXPECT_EQ(events[0].params.text, record.dump());
    EXPECT_EQ(gw.invocations(), (std::vector<std::vector<std::string>>{self_update_args()}));
    // The log keeps everything: the earlier run and all thirty lines.
    auto log = test_support::TempDir::read(log_path());
    EXPECT_TRUE(log.starts_with("an earlier run\n"));
    EXPECT_NE(log.find("self-update line 1\n"), std::string::npos);
}

TEST_F(SelfUpdate, ASignalledRunHasNoExitCodeAndEndsItsTailWithTheSignal) {
    auto gw = sidecar({{"self_update", {{"numbered", 2}, {"signal", 9}}}});
    ASSERT_TRUE(spawn_self_update(gw.path(), self_update_args(), UpdateTrigger::provision, m_report));
    ASSERT_TRUE(wait_for_record());
    nlohmann::json record = *m_report.last.get();
    EXPECT_TRUE(record["exit_code"].is_null());
    // The signal is told by an extra last entry in the tail, after the two lines the run printed,
    // because the null exit code alone would not say how it ended.
    EXPECT_EQ(record["log_tail"], nlohmann::json({"self-update line 1", "self-update line 2", "(ended by signal 9)"}));
    EXPECT_EQ(record["trigger"], "provision");
    EXPECT_EQ(m_capture.find("`" + k_command + "` failed")[0].field("status"), "signal: 9");
}

TEST_F(SelfUpdate, TailLinesLoseTheirTerminatorsBlanksAndInvalidBytes) {
    // Standard output and standard error go to the same log, so the tail mixes both. The blank
    // entries are there to be dropped, while the tab and the trailing spaces around "second" must
    // survive: only the line ending is cut off, not the white space inside the line.
    auto gw = sidecar({{"self_update",
                        {{"lines", {"first", "   ", "", "\tsecond  "}},
                         {"stderr_lines", {"on standard error"}},
                         {"line_end", "\r\n"},
                         {"raw_hex", "6f6b20ff0a"},
                         {"exit_code", 2}}}});
    ASSERT_TRUE(spawn_self_update(gw.path(), self_update_args(), UpdateTrigger::provision, m_report));
    ASSERT_TRUE(wait_for_record());
    // The byte ff is not valid UTF-8 and comes out as EF BF BD, the encoding of the replacement
    // character U+FFFD, so the record can be written as JSON.
    EXPECT_EQ((*m_report.last.get())["log_tail"],
              nlohmann::json({"first", "\tsecond  ", "on standard error", "ok \xEF\xBF\xBD"}));
}

TEST_F(SelfUpdate, RunsThatCannotStartAreReportedWithTheReasonAlone) {
    struct Case {
        std::string name;
        std::function<std::filesystem::path()> prepare;  // gives the executable to run
        // Only a prefix is compared, which lets the first case leave open the system's error text
        // after the colon.
        std::function<std::string(const std::filesystem::path&)> reason_prefix;
    };
    // The order matters: the second case first has to clear away the file that the first one
    // leaves in place of the logs directory.
    const Case cases[] = {
        {"logs is a file",
         [&] {
             m_tmp.write("data/logs", "not a directory");
             return sidecar(nlohmann::json::object()).path();
         },
         [&](const std::filesystem::path&) { return "cannot open self-update log " + log_path().string() + ": "; }},
        {"no executable",
         [&] {
             // With the data directory gone, "logs" is no longer a file, so the log can be opened
             // and the run fails on the missing executable instead.
             std::filesystem::remove_all(data_dir());
             return m_tmp.path() / "nowhere" / "gw";
         },
         [&](const std::filesystem::path& gw) {
             return "could not start `" + k_command + "` (" + gw.string() + "): No such file or directory (os error 2)";
         }},
    };
    for (const auto& c : cases) {
        core::log::Capture capture;
        auto gw = c.prepare();
        EXPECT_FALSE(spawn_self_update(gw, self_update_args(), UpdateTrigger::provision, m_report)) << c.name;
        // No wait is needed, since a run that cannot start is reported before the call returns
        // false. A record left from the previous case would fail the prefix check below.
        auto record = m_report.last.get();
        ASSERT_TRUE(record) << c.name;
        EXPECT_TRUE((*record)["exit_code"].is_null()) << c.name;
        // With no output to quote, the tail holds the reason as its one entry.
        ASSERT_EQ((*record)["log_tail"].size(), 1u) << c.name;
        std::string reason = (*record)["log_tail"][0];
        EXPECT_TRUE(reason.starts_with(c.reason_prefix(gw))) << c.name << ": " << reason;
        auto warned = capture.records();
        ASSERT_FALSE(warned.empty());
        EXPECT_EQ(warned.back().level, core::log::Level::warn);
        // The log message may say more in front, but it ends with the same reason that the record
        // holds.
        EXPECT_TRUE(warned.back().message.ends_with(reason)) << warned.back().message;
        // Events add up over the cases, so the newest one is looked at.
        EXPECT_EQ(m_sink->events().back().method, "gateway.update_failed");
    }
}

TEST_F(SelfUpdate, OpenFailureIsLoggedAsNotStarting) {
    m_tmp.write("data/logs", "not a directory");
    auto gw = sidecar(nlohmann::json::object());
    EXPECT_FALSE(spawn_self_update(gw.path(), self_update_args(), UpdateTrigger::upgrade, m_report));
    std::string reason = (*m_report.last.get())["log_tail"][0];
    // The log message wraps the very text stored in the record, so the expected line is built from
    // the record.
    auto lines = m_capture.find("not starting `" + k_command + "`: " + reason);
    ASSERT_EQ(lines.size(), 1u);
    // The log is opened before gw is started, so a log that cannot be opened means that gw never
    // runs.
    EXPECT_TRUE(gw.invocations().empty());
}

// A FIFO nobody reads in the log's place does not hold the start-up: the run is not
// started, and the reason says why.
TEST_F(SelfUpdate, AFifoAsTheLogThatNobodyReadsIsNotWaitedFor) {
    using namespace std::chrono_literals;
    auto gw = sidecar(nlohmann::json::object());
    test_support::make_hostile_file(log_path(), test_support::HostileFile::fifo, 0);
    // A blocking open for writing would wait for a reader that never comes, so the call runs under
    // a time bound. The body returns text instead of asserting, and the comparison is made
    // outside.
    std::string text = test_support::run_bounded(10s, [&] {
        if (spawn_self_update(gw.path(), self_update_args(), UpdateTrigger::provision, m_report))
            return std::string("started");
        return (*m_report.last.get())["log_tail"][0].get<std::string>();
    });
    // This is ENXIO, which Linux gives when a FIFO without a reader is opened for writing only and
    // without blocking.
    EXPECT_EQ(text, "cannot open self-update log " + log_path().string() + ": No such device or address (os error 6)");
    EXPECT_TRUE(gw.invocations().empty());
}

TEST_F(SelfUpdate, AReasonNamingAPathThatIsNotUtf8StillMakesARecordThePageCanRead) {
    // The home directory's name holds a byte 0xFF (GW_DATA_DIR must be UTF-8, HOME need
    // not), and "logs" in the daemon's data directory there is a file: the reason quotes
    // that path.
    const char* saved_home = std::getenv("HOME");
    // Copied because the pointer from getenv may no longer be valid after the setenv below.
    const std::string home_before = saved_home ? saved_home : "";
    // Restores HOME in its destructor, so that a failed ASSERT, which returns early, does not
    // leave later tests with the changed value. The pointer serves only to tell an unset HOME from
    // an empty one; the text comes from the copy.
    struct RestoreHome {
        const char* saved;
        std::string before;
        ~RestoreHome() {
            if (saved) ::setenv("HOME", before.c_str(), 1);
            else ::unsetenv("HOME");
        }
    } restore{saved_home, home_before};
    // The byte 0xFF cannot occur in UTF-8, yet it is allowed in a Linux file name.
    const auto home = m_tmp.path() / "h\xFF";
    std::filesystem::create_directories(home / ".local/share/kestrafin");
    m_tmp.write("h\xFF/.local/share/kestrafin/logs", "not a directory");
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("GW_DATA_DIR");
    // The sidecar lives in the application directory, so it is not affected by the changed HOME or
    // the missing GW_DATA_DIR.
    auto gw = sidecar(nlohmann::json::object());
    EXPECT_FALSE(spawn_self_update(gw.path(), self_update_args(), UpdateTrigger::provision, m_report));
    auto record = m_report.last.get();
    ASSERT_TRUE(record);
    std::string text;
    // nlohmann::json throws from dump() when a string holds invalid UTF-8, so this fails if the
    // raw path gets into the record.
    ASSERT_NO_THROW(text = record->dump());
    const std::string reason = (*record)["log_tail"][0];
    // The path as the reason shows it: the one byte 0xFF has become the three bytes of U+FFFD, and
    // the rest is unchanged.
    const auto shown = m_tmp.path() / "h\xEF\xBF\xBD/.local/share/kestrafin/logs/self-update.log";
    EXPECT_TRUE(reason.starts_with("cannot open self-update log " + shown.string() + ": ")) << reason;
    EXPECT_EQ(m_sink->events().back().params.text, text);
}

TEST_F(SelfUpdate, TheChildLeadsAGroupOfItsOwnInOurSessionWithInputNullAndOutputOnTheLog) {
    // A gw that writes what it was started with: its pid, process group and session (from
    // /proc, fields 1, 5 and 6), then where its standard streams lead.
    auto gw = m_tmp.write("bin/gw",
                          "#!/bin/sh\n"
                          "set -- $(cat /proc/$$/stat)\n"
                          "echo \"ids $1 $5 $6\"\n"
                          "echo \"in $(readlink /proc/$$/fd/0)\"\n"
                          "echo \"out $(readlink /proc/$$/fd/1)\"\n"
                          "echo \"err $(readlink /proc/$$/fd/2)\" >&2\n");
    ASSERT_EQ(::chmod(gw.c_str(), 0755), 0);
    ASSERT_TRUE(spawn_self_update(gw, self_update_args(), UpdateTrigger::provision, m_report));
    // Waiting for the closing line makes sure that all four lines are in the log before it is
    // read.
    ASSERT_TRUE(wait_for_line("`" + k_command + "` finished"));
    std::istringstream log(test_support::TempDir::read(log_path()));
    std::string word;
    long pid = 0, group = 0, session = 0;
    std::string in, out, err;
    // Each label is read into word and dropped. The fixed order works because the script writes
    // its lines one after another, the last through standard error into the same log.
    log >> word >> pid >> group >> session >> word >> in >> word >> out >> word >> err;
    EXPECT_EQ(group, pid);                  // it leads a process group of its own
    EXPECT_NE(group, long(::getpgrp()));    // so the program's group signals miss it
    EXPECT_EQ(session, long(::getsid(0)));  // and it stays in the program's session
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, log_path().string());
    EXPECT_EQ(err, log_path().string());
    EXPECT_FALSE(m_report.last.get());
}

// A sink that notes, at each event, whether the failure record was already stored.
class OrderSink final : public testing::RecordingEventSink {
public:
    explicit OrderSink(update_report::LastUpdateFailure last) : m_last(std::move(last)) {}
    void emit(gateway::GwEventPayload payload) override {
        // Looked up before the event is passed on, so the note shows the state at the moment of
        // emitting.
        stored_at_emit.push_back(m_last.get().has_value());
        RecordingEventSink::emit(std::move(payload));
    }
    std::vector<bool> stored_at_emit;

private:
    update_report::LastUpdateFailure m_last;
};

TEST(ReportFailure, EmitsTheEventFirstThenStoresTheRecord) {
    update_report::FailureReport report;
    auto sink = std::make_shared<OrderSink>(report.last);
    report.sink = sink;
    report_failure(report, UpdateTrigger::provision, k_command, 1, "/d/logs/self-update.log", {"why"});
    // One entry, and it is false: a single event went out while no record was stored.
    // DaemonDirs::wait_for_record depends on this order, since tests read the sink right after it.
    EXPECT_EQ(sink->stored_at_emit, std::vector<bool>{false});
    auto stored = report.last.get();
    ASSERT_TRUE(stored);
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].params.text, stored->dump());
}

TEST(FailureRecord, KeysComeInSortedOrderAndPathsAreText) {
    // The missing exit code must be written as null rather than left out, and the byte 0xFF in the
    // path must be replaced.
    auto record = failure_record(1765000000123, UpdateTrigger::upgrade, k_command, std::nullopt,
                                 std::filesystem::path("/d/\xFF/logs/self-update.log"), {"why"});
    // The replacement bytes stand in an ordinary literal between the raw ones, because a raw
    // string would keep the escapes as plain characters.
    EXPECT_EQ(record.dump(), R"({"at_ms":1765000000123,"command":"gw self-update --from-self --when-idle",)"
                             R"("exit_code":null,"log_path":"/d/)" "\xEF\xBF\xBD" R"(/logs/self-update.log","log_tail":["why"],)"
                             R"("trigger":"upgrade"})");
    EXPECT_EQ(command_text({"a", "b"}), "gw a b");
    // Ties the text expected throughout these tests to the arguments that are really passed to gw.
    EXPECT_EQ(command_text(self_update_args()), k_command);
}

class LogTail : public ::testing::Test {
protected:
    // Writes the content as the whole log and reads it back from the given byte offset, which
    // marks where this run's output begins.
    std::vector<std::string> tail(const std::string& content, std::uint64_t offset) {
        auto path = m_tmp.write("self-update.log", content);
        return core::runtime::block_on(read_log_tail(path, offset));
    }
    test_support::TempDir m_tmp;
};

TEST_F(LogTail, ReadsOnlyThisRunsLines) {
    struct Case {
        std::string content;
        std::uint64_t offset;
        std::vector<std::string> lines;
    };
    // The text "old\n" is 4 bytes long, so offset 4 is the first byte after the earlier run. A
    // carriage return is removed only as part of a line ending; in the last case it stands inside
    // a line and stays.
    const Case cases[] = {
        {"old\nnew\n", 4, {"new"}},
        {"old\nnew", 4, {"new"}},                       // a last line without a line feed counts
        {"old\n", 4, {}},
        {"old\n", 100, {}},                              // the file is shorter than the offset
        {"a\r\n\r\n  \nb\r\n", 0, {"a", "b"}},
        {"lone\rcarriage\n", 0, {"lone\rcarriage"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tail(c.content, c.offset), c.lines) << c.content;
}

TEST_F(LogTail, ReadsAtMostTheLastMebibyteWithoutTheCutLine) {
    // In the first check the file has 7 + 2 * mib + 6 bytes, so the window starts at byte mib +
    // 13, among the A's and well past the offset of 7.
    const std::size_t mib = k_log_tail_bytes;
    // The window starts inside a long line: that piece is dropped.
    EXPECT_EQ(tail("before\n" + std::string(2 * mib, 'A') + "\nlast\n", 7), std::vector<std::string>{"last"});
    // The window starts exactly at a line: that line is whole and kept.
    std::string whole = std::string(mib - 1, 'B');
    // The B's and their line feed fill exactly mib bytes, so the window starts at byte 7, right
    // after "before\n". Dropping the first piece of each window without looking at what precedes
    // it would lose this line.
    EXPECT_EQ(tail("before\n" + whole + "\n", 0), std::vector<std::string>{whole});
}

// A FIFO or a link to /dev/zero in the log's place gives no lines and the warning at once
// (the FIFO is never waited on: the watchdog would have to let it go); of a file past the
// window only the window at its end is read.
TEST_F(LogTail, FifoAndDeviceGiveNoLinesAndAnOversizedLogOnlyItsWindow) {
    using namespace std::chrono_literals;
    const auto path = m_tmp.path() / "self-update.log";
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        test_support::make_hostile_file(path, kind, std::uint64_t{1} << 30);
        if (kind == test_support::HostileFile::oversized) {
            // The six bytes end exactly at the end of the 1 GiB file. Their leading line feed
            // closes off whatever fills the file before them, so "last" is the one complete line
            // in the window.
            int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "\nlast\n", 6, (off_t{1} << 30) - 6), 6);
            ::close(fd);
        }
        core::log::Capture capture;
        std::vector<std::string> lines;
        bool let_go = false;
        {
            test_support::FifoWatchdog watchdog(path, 5s);
            lines = core::runtime::block_on(read_log_tail(path, 0));
            // Read after the call but while the watchdog still exists; true would mean that the
            // reader had been stuck on the FIFO.
            let_go = watchdog.fired();
        }
        EXPECT_FALSE(let_go) << describe(kind);
        if (kind == test_support::HostileFile::oversized) {
            EXPECT_EQ(lines, std::vector<std::string>{"last"});
            // A large log is a normal case, so it is cut to the window without a warning.
            EXPECT_TRUE(capture.records().empty());
        } else {
            EXPECT_TRUE(lines.empty()) << describe(kind);
            EXPECT_EQ(capture.find("cannot read self-update log for the failure report: " + path.string() +
                                   " is not a regular file")
                          .size(),
                      1u)
                << describe(kind);
        }
    }
}

TEST_F(LogTail, AnUnreadableLogGivesNoLinesAndAWarning) {
    core::log::Capture capture;
    auto missing = m_tmp.path() / "missing.log";
    EXPECT_TRUE(core::runtime::block_on(read_log_tail(missing, 0)).empty());
    // Here the message holds only the system's error and the path is a field, whereas the message
    // for something that is not a regular file names the path itself.
    auto lines = capture.find("cannot read self-update log for the failure report: No such file or directory (os error 2)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("path"), missing.string());
}

} // namespace
} // namespace platform::unix::bootstrap
