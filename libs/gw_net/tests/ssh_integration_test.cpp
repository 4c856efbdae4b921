// Tests of the child pipe, and of the ssh command lines run through the fake ssh client
// (tests/fakes/ssh), which runs the remote command locally with "sh -c" in $HOME.
#include "gw_net/child_pipe.hpp"
#include "gw_net/ssh.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>
#include "test_support/asio.hpp"

#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

namespace fs = std::filesystem;
using gw_net::ChildPipe;
using gw_net::ssh::SshHost;
using gw_process::Command;
using namespace std::chrono_literals;

using test_support::run;

// Everything the stream gives until it ends, and how it ended.
struct Drained {
    std::string bytes;
    std::error_code end;
};

// Reads until any error arrives, which includes a plain end of stream. `pipe` is held by reference
// across the suspensions, so it must outlive the coroutine.
asio::awaitable<Drained> drain(ChildPipe& pipe) {
    Drained out;
    char buffer[4096];
    for (;;) {
        // as_tuple hands the error back as a value instead of throwing it, so the end of the
        // stream is an ordinary result that the tests can compare.
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
        // Appended before the error is looked at, so bytes delivered together with an error are
        // kept; with n at 0 this adds nothing.
        out.bytes.append(buffer, n);
        if (ec) {
            out.end = ec;
            co_return out;
        }
    }
}

// The process's line from /proc, or an empty string when it can't be opened or read. A child that
// has exited but is not yet reaped still has its entry, so an empty result means more than
// "exited".
std::string stat_text(pid_t pid) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// A home directory for the remote side and the fake ssh first on PATH.
class FakeSsh : public ::testing::Test {
protected:
    // Works on its own copy of the command and changes only what the child will see. The log path
    // set here must stay the one that calls() reads.
    Command through_fake(Command command) const {
        const char* path = std::getenv("PATH");
        // The old PATH stays behind the fake's directory, because the fake and the remote shell
        // still need ordinary programs such as cat and touch.
        command.env("PATH", std::string(KF_FAKE_SSH_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
        command.env("HOME", m_home.path().string());
        command.env("KF_FAKE_SSH_LOG", (m_home / "ssh-calls").string());
        return command;
    }

    // The argument lists the fake ssh was called with, one per call.
    std::vector<std::vector<std::string>> calls() const {
        // Each argument in the log ends with a NUL and each call with a newline right after one:
        // "box", NUL, "pipe", NUL, newline reads as {"box", "pipe"}. A newline that follows other
        // characters of an argument belongs to that argument.
        std::vector<std::vector<std::string>> out;
        std::string log = test_support::TempDir::read(m_home / "ssh-calls");
        std::vector<std::string> current;
        std::string arg;
        for (char c : log) {
            if (c == '\0') {
                current.push_back(arg);
                arg.clear();
            } else if (c == '\n' && arg.empty()) {
                out.push_back(current);
                current.clear();
            } else {
                arg += c;
            }
        }
        return out;
    }

    // A stand-in daemon at <data_dir>/bin/gw that records its arguments next to itself
    // and then echoes its input, as a pipe-mode daemon talks over standard input/output.
    void install_daemon(const std::string& data_dir_on_disk) const {
        // "$0" is recorded first, so the args file shows the path the shell really ran, then one
        // argument per line. `exec cat` keeps the echo going until the input is closed.
        auto gw = m_home.write(data_dir_on_disk + "/bin/gw",
                               "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
                               "exec cat\n");
        // The remote shell runs the script by its path, which needs the execute permission.
        fs::permissions(gw, fs::perms::owner_all);
    }

    // GoogleTest builds a new fixture for every test, so neither member is shared between them.
    test_support::TempDir m_home;
    asio::io_context m_io;
};

TEST_F(FakeSsh, PipeCommandReachesTheDaemonWithADataDirWithABlankAsOneWord) {
    const SshHost host{"box", "$HOME/my data"};
    install_daemon("my data");
    auto command = through_fake(host.command_with_remote(host.pipe_command()));
    auto spawned = ChildPipe::spawn(std::move(command), m_io.get_executor());
    ASSERT_TRUE(spawned) << spawned.error().text();
    auto& [input, output] = *spawned;

    asio::write(input, asio::buffer(std::string("{\"id\":1}\n")));
    // cat only ends once its input does; without this close the drain below would wait forever.
    input.close();
    auto got = run(m_io, drain(output));
    EXPECT_EQ(got.bytes, "{\"id\":1}\n");
    EXPECT_EQ(got.end, asio::error::eof);

    const std::string data_dir = m_home.path().string() + "/my data";
    // Four lines show four words: had the blank split the directory, the script would not have
    // been found or its last argument would take two lines.
    EXPECT_EQ(test_support::TempDir::read(m_home / "my data/bin/args"),
              data_dir + "/bin/gw\npipe\n--data-dir\n" + data_dir + "\n");
    ASSERT_EQ(calls().size(), 1u);
    // The logged list has to equal the one built here, so nothing was split or joined on the way
    // to the ssh program.
    EXPECT_EQ(calls()[0], host.command_with_remote(host.pipe_command()).get_args());
}

TEST_F(FakeSsh, QuotedPathsRunNothingOnTheRemoteShell) {
    // No daemon is installed at this path, so the stream is empty either way. What counts is that
    // neither touch ran: their files would have appeared in $HOME, where the fake runs the
    // command.
    const SshHost host{"box", "$HOME/x`touch backquote`$(touch dollar)"};
    auto spawned = ChildPipe::spawn(through_fake(host.command_with_remote(host.pipe_command())), m_io.get_executor());
    ASSERT_TRUE(spawned);
    auto got = run(m_io, drain(spawned->second));
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.end, asio::error::eof);
    EXPECT_FALSE(fs::exists(m_home / "backquote"));
    EXPECT_FALSE(fs::exists(m_home / "dollar"));
}

TEST_F(FakeSsh, AnAliasBeginningWithADashIsTheDestination) {
    // Read as an option, this alias would name a command to run locally. The "reached" line shows
    // that it was taken as the destination and the remote text was still run.
    const SshHost host{"-oProxyCommand=touch pwned", "$HOME"};
    auto spawned = ChildPipe::spawn(through_fake(host.command_with_remote("echo reached")), m_io.get_executor());
    ASSERT_TRUE(spawned);
    EXPECT_EQ(run(m_io, drain(spawned->second)).bytes, "reached\n");
    EXPECT_FALSE(fs::exists(m_home / "pwned"));
}

TEST_F(FakeSsh, AnSshThatFailsAfterStartingIsAnEarlyEndOfStream) {
    const SshHost host{"nowhere.invalid", "$HOME"};
    // The spawn succeeds because the ssh program itself does start; its later failure shows only
    // as a stream that ends without data.
    auto spawned = ChildPipe::spawn(through_fake(host.command_with_remote(host.pipe_command())), m_io.get_executor());
    ASSERT_TRUE(spawned);
    auto got = run(m_io, drain(spawned->second));
    // ssh's own message went to the null device, not into the stream.
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.end, asio::error::eof);
}

TEST(ChildPipe, AReadAfterTheChildExitedIsEndOfStream) {
    asio::io_context io;
    auto spawned = ChildPipe::spawn(std::move(Command("/bin/sh").args({"-c", "echo bye; echo oops >&2"})), io.get_executor());
    ASSERT_TRUE(spawned);
    auto& output = spawned->second;
    // Taken before the drain, while the child is surely not yet reaped, so that /proc can be
    // watched for the "Z" state that follows the name in parentheses.
    auto pid = static_cast<pid_t>(*output.id());
    // Wait for the exit first: the output is still there, then end of stream.
    for (int i = 0; i < 200 && stat_text(pid).find(") Z") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    auto got = run(io, drain(output));
    EXPECT_EQ(got.bytes, "bye\n");
    EXPECT_EQ(got.end, asio::error::eof);
}

TEST(ChildPipe, StandardErrorIsTheNullDevice) {
    asio::io_context io;
    // $$ is the shell's own process id, so the link read is the shell's standard error and not
    // that of readlink.
    auto spawned = ChildPipe::spawn(std::move(Command("/bin/sh").args({"-c", "readlink /proc/$$/fd/2"})), io.get_executor());
    ASSERT_TRUE(spawned);
    EXPECT_EQ(run(io, drain(spawned->second)).bytes, "/dev/null\n");
}

TEST(ChildPipe, DroppingTheWritingHalfOnlyClosesTheChildsInput) {
    asio::io_context io;
    // The echo runs only after cat has seen the end of its input, so its text proves both that the
    // input was closed and that the child lived on.
    auto spawned = ChildPipe::spawn(std::move(Command("/bin/sh").args({"-c", "cat; echo input closed"})), io.get_executor());
    ASSERT_TRUE(spawned);
    asio::write(spawned->first, asio::buffer(std::string("data\n")));
    { auto gone = std::move(spawned->first); }
    auto got = run(io, drain(spawned->second));
    EXPECT_EQ(got.bytes, "data\ninput closed\n");
    EXPECT_EQ(got.end, asio::error::eof);
}

TEST(ChildPipe, DroppingTheReadingHalfKillsTheChild) {
    asio::io_context io;
    // With exec the sleep takes over the shell's process id, so the pid watched is the sleep
    // itself. Its 30 seconds far exceed the wait below, so it can't end by itself in time.
    auto spawned = ChildPipe::spawn(std::move(Command("/bin/sh").args({"-c", "exec sleep 30"})), io.get_executor());
    ASSERT_TRUE(spawned);
    auto pid = static_cast<pid_t>(*spawned->second.id());
    { auto gone = std::move(spawned->second); }
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        // The entry vanishes only when the child has been reaped, so a killed child left as a
        // zombie fails the test after about 2 seconds (200 times 10 ms).
        ended = stat_text(pid).empty();
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended);
}

TEST(ChildPipe, ReadsAndWritesFromTwoTasksAtOnce) {
    asio::io_context io;
    auto spawned = ChildPipe::spawn(Command("cat"), io.get_executor());
    ASSERT_TRUE(spawned);
    auto& [input, output] = *spawned;
    std::string payload;
    // At least 1,048,576 bytes, more than a pipe holds by default, so the writer can't finish
    // unless the reader drains at the same time. The rising numbers make lost or reordered pieces
    // show.
    for (int i = 0; payload.size() < (1u << 20); ++i) payload += std::to_string(i) + "\n";

    // The coroutine reaches `payload` and `input` through the lambda object, which therefore has
    // to stay alive until both runs have returned.
    auto writer = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(input, asio::buffer(payload), asio::use_awaitable);
        // Ends cat's input, and with it the output that drain is waiting on.
        input.close();
    };
    auto written = test_support::spawn_future(io, writer());
    auto read = test_support::spawn_future(io, drain(output));
    // Two threads run the same context, so the reading and the writing task can truly overlap.
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();
    written.get();
    auto got = read.get();
    EXPECT_EQ(got.bytes.size(), payload.size());
    // Compared as a bool, so a mismatch does not print both megabyte strings.
    EXPECT_TRUE(got.bytes == payload);
    EXPECT_EQ(got.end, asio::error::eof);
}

TEST(ChildPipe, WritingToAChildThatHasEndedIsABrokenPipeNotASignal) {
    asio::io_context io;
    auto spawned = ChildPipe::spawn(std::move(Command("/bin/sh").args({"-c", "exit 0"})), io.get_executor());
    ASSERT_TRUE(spawned);
    auto got = run(io, drain(spawned->second));
    EXPECT_EQ(got.end, asio::error::eof);
    // End of stream on standard output can be seen a moment before the exiting child's
    // last descriptor is gone on a loaded machine; the write must turn into a broken pipe
    // (and never a signal) within a short bound.
    std::error_code ec;
    // An early write may still succeed into the open pipe, which leaves `ec` clear and leads to
    // another try, for about 2 seconds. A broken-pipe signal would by default end the whole test
    // program.
    for (int attempt = 0; attempt < 200; ++attempt) {
        asio::write(spawned->first, asio::buffer(std::string("late\n")), ec);
        if (ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ec, std::error_code(asio::error::broken_pipe));
}

TEST(ChildPipe, AProgramThatCannotBeStartedIsTheSystemError) {
    asio::io_context io;
    // The name has no slash and is looked up on PATH; the failed start comes back from spawn
    // itself, not as an early end of stream.
    auto spawned = ChildPipe::spawn(Command("kf-no-such-ssh"), io.get_executor());
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().text(), "No such file or directory (os error 2)");
}

} // namespace
