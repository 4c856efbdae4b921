// Tests of the /proc readers over fixture text: socket tables, local addresses and
// process records.
#include "gw_sys/linux/ports.hpp"

#include "../src/ports/proc_fs.hpp"

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace gw_sys::linux::ports;
using asio::ip::make_address;

// Each group of eight digits is one 32-bit word with its bytes reversed: 0100007F is read as 7F 00
// 00 01, which is 127.0.0.1. The port is ordinary hexadecimal, so 1F90 is 8080.
TEST(ParseLocalAddress, DecodesLittleEndianGroupsAndMappedAddresses) {
    struct Case {
        const char* field;
        const char* address;
        std::uint16_t port;
    };
    // In an IPv6 field the reversal applies within each of the four words, not across the whole
    // address: B80D0120 gives 2001:0db8 and the last word 01000000 gives 1. An address mapped from
    // IPv4 must come out as plain IPv4.
    for (const auto& c : std::vector<Case>{
             {"00000000:1F90", "0.0.0.0", 8080},
             {"0100007F:0035", "127.0.0.1", 53},
             {"00000000000000000000000000000000:0BB8", "::", 3000},
             {"0000000000000000FFFF00000100007F:1F90", "127.0.0.1", 8080},
             {"00000000000000000000000001000000:0016", "::1", 22},
             {"B80D0120000000000000000001000000:FFFF", "2001:db8::1", 65535},
         }) {
        auto parsed = detail::parse_local_address(c.field);
        ASSERT_TRUE(parsed) << c.field;
        EXPECT_EQ(parsed->first, make_address(c.address)) << c.field;
        EXPECT_EQ(parsed->second, c.port) << c.field;
    }
    // In order: no port, a five-digit port, a seven-digit address, a third part, a digit that is
    // not hexadecimal, an empty port, a sign in the port, and an IPv6 address one digit short.
    for (const char* bad : {"0100007F", "0100007F:10000", "0100007:0035", "0100007F:0035:1", "0100007G:0035",
                            "0100007F:", "0100007F:+35", "0000000000000000FFFF00000100007:1F90"}) {
        EXPECT_FALSE(detail::parse_local_address(bad)) << bad;
    }
}

// For user 1000 rows 0 and 1 qualify. The others each fail one test: row 2 belongs to user 0, row
// 3 is in state 01 instead of the listening state 0A, row 4 has inode 0, row 5 has a malformed uid
// and row 6 has no port.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
    "   1: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 100 0 0 10 0\n"
    "   2: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 333 1 0 100 0 0 10 0\n"
    "   3: 0100007F:0051 0100007F:9000 01 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 100 0 0 10 0\n"
    "   4: 0100007F:0052 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 0 1 0 100 0 0 10 0\n"
    "   5: 0100007F:0053 00000000:0000 0A 00000000:00000000 00:00000000 00000000  10x0        0 555 1 0 100 0 0 10 0\n"
    "   6: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 666 1 0 100 0 0 10 0\n";

// Row 0 repeats inode 111 from the table above, so that reading both files has to append to an
// existing entry.
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:1F91 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 777 1 0 100 0 0 10 0\n";

TEST(SocketTable, KeepsOnlyListeningSocketsOfTheUserWithAnInode) {
    SocketTable table;
    detail::parse_socket_lines(kTcp, 1000, table);
    // Malformed rows are passed over without ending the parse or reporting an error.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(111), (std::vector<std::pair<asio::ip::address, std::uint16_t>>{{make_address("0.0.0.0"), 8080}}));
    EXPECT_EQ(table.at(222), (std::vector<std::pair<asio::ip::address, std::uint16_t>>{{make_address("127.0.0.1"), 53}}));

    // The same text read for user 0 yields row 2 alone, port 0x50 = 80. Row 5 must not count as
    // user 0 through a partly parsed uid.
    SocketTable root;
    detail::parse_socket_lines(kTcp, 0, root);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root.at(333).front().second, 80);
}

TEST(SocketTable, ReadsBothFilesIntoOneTableInFileOrder) {
    test_support::TempDir proc;
    proc.write("net/tcp", kTcp);
    proc.write("net/tcp6", kTcp6);
    auto table = detail::listening_sockets_at(proc.path(), 1000);
    ASSERT_TRUE(table) << table.error().text();
    // Inode 111 occurs in both files. The tcp address comes before the tcp6 one, so the second
    // file must neither replace the first nor be read ahead of it.
    EXPECT_EQ(table->at(111), (std::vector<std::pair<asio::ip::address, std::uint16_t>>{
                                  {make_address("0.0.0.0"), 8080}, {make_address("::"), 3000}}));
    EXPECT_EQ(table->at(777).front().first, make_address("127.0.0.1"));
}

TEST(SocketTable, AMissingFileIsSkippedAnotherReadErrorIsTheResult) {
    test_support::TempDir proc;
    proc.write("net/tcp", kTcp);
    // net/tcp6 does not exist here, as on a system without IPv6; the two sockets from net/tcp are
    // still returned.
    auto table = detail::listening_sockets_at(proc.path(), 1000);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), 2u);

    // A directory in place of the file opens but cannot be read. Unlike a file with its
    // permissions removed, this fails for root as well.
    fs::create_directories(proc / "net/tcp6");
    auto broken = detail::listening_sockets_at(proc.path(), 1000);
    // A table holding just the tcp half would look complete, so the error replaces it although
    // net/tcp was readable.
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), (proc / "net/tcp6").string() + ": Is a directory (os error 21)");
}

// The links dangle, which is enough because the match rests on the link text and not on what it
// points to.
TEST(ListenersOfPid, MatchesSocketLinksToTheTable) {
    test_support::TempDir proc;
    fs::create_directories(proc / "42/fd");
    fs::create_symlink("socket:[111]", proc / "42/fd/3");
    // Inode 999 is missing from the table, /dev/null is not a socket and "11x" is not a number, so
    // descriptor 3 is the one match.
    fs::create_symlink("socket:[999]", proc / "42/fd/4");
    fs::create_symlink("/dev/null", proc / "42/fd/5");
    fs::create_symlink("socket:[11x]", proc / "42/fd/6");
    SocketTable table;
    // One inode with two addresses must give two listeners, in the order in which the table holds
    // them.
    table[111] = {{make_address("0.0.0.0"), 8080}, {make_address("::"), 8080}};
    std::vector<PortListener> out;
    detail::listeners_of_pid_at(proc.path(), 42, table, out);
    detail::listeners_of_pid_at(proc.path(), 43, table, out); // no such process
    // The calls append to the same vector: the one for pid 43 adds nothing and leaves the entries
    // of pid 42 in place.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (PortListener{42, 8080, make_address("0.0.0.0")}));
    EXPECT_EQ(out[1], (PortListener{42, 8080, make_address("::")}));
}

// A fixture process directory: stat text, optional cmdline bytes, optional cwd link.
void write_process(const test_support::TempDir& proc, int pid, const std::string& stat,
                   std::optional<std::string> cmdline, std::optional<std::string> cwd) {
    // Written first because it also creates the process directory, which must exist before the
    // link can be placed in it.
    proc.write(std::to_string(pid) + "/stat", stat);
    // An absent command line and an empty one are different cases: nullopt writes no file, an
    // empty string writes an empty file.
    if (cmdline) proc.write(std::to_string(pid) + "/cmdline", *cmdline);
    if (cwd) fs::create_symlink(*cwd, proc / std::to_string(pid) / "cwd");
}

// A stat record whose 22nd field (start ticks) is `ticks`.
std::string stat_record(int pid, const std::string& name, int ppid, const std::string& ticks) {
    // The pid, name, state and parent are fields 1 to 4 and the literal fills 5 to 21, which puts
    // the ticks at 22. Adding or removing a number in it would shift the start time.
    return std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) +
           " 10 10 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + ticks + " 1000 200 18446744073709551615\n";
}

TEST(ProcInfo, ReadsNameCommandCwdParentAndStartTime) {
    test_support::TempDir proc;
    proc.write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
    // The length is given because the arguments are separated by NUL bytes, at which a plain
    // literal would be cut: 4 + 1 + 9 + 1 = 15.
    write_process(proc, 7, stat_record(7, "node", 1, "12345"), std::string("node\0server.js\0", 15), "/srv/app");
    auto info = detail::proc_info_at(proc.path(), 7, 100);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "node");
    EXPECT_EQ(info->command, "node server.js");
    EXPECT_EQ(info->cwd, fs::path("/srv/app"));
    EXPECT_EQ(info->ppid, 1);
    // 12345 ticks at 100 per second are 123450 ms, added to the boot time of 1700000000 s in
    // milliseconds.
    EXPECT_EQ(info->start_time, 1700000123450ull);
}

TEST(ProcInfo, NameEndsAtTheLastClosingParenthesis) {
    test_support::TempDir proc;
    proc.write("stat", "btime 1700000000\n");
    // The record begins "8 (a) b) S 3". Ending the name at the first parenthesis would give "a"
    // and shift each field after it.
    write_process(proc, 8, stat_record(8, "a) b", 3, "0"), std::nullopt, std::nullopt);
    auto info = detail::proc_info_at(proc.path(), 8, 100);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "a) b");
    EXPECT_EQ(info->ppid, 3);
    // No command line to read: the name stands in; no cwd link: absent.
    EXPECT_EQ(info->command, "a) b");
    EXPECT_EQ(info->cwd, std::nullopt);
    EXPECT_EQ(info->start_time, 1700000000000ull);
}

TEST(ProcInfo, KernelThreadsAndInvalidUtf8) {
    test_support::TempDir proc;
    proc.write("stat", "btime 1700000000\n");
    // A kernel thread has a command line file with nothing in it, and the name stands in for it
    // just as when the file is missing. Parent 0 is a valid value here, not a parse failure.
    write_process(proc, 2, stat_record(2, "kthreadd", 0, "1"), std::string(), std::nullopt);
    auto kernel = detail::proc_info_at(proc.path(), 2, 100);
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->command, "kthreadd");
    EXPECT_EQ(kernel->ppid, 0);

    // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The NUL
    // between arguments becomes a space, while the one at the end adds nothing.
    write_process(proc, 9, stat_record(9, "bad\xFFname", 1, "1"), std::string("a\xFF\0b\0", 5), std::nullopt);
    auto bad = detail::proc_info_at(proc.path(), 9, 100);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->name, "bad\xEF\xBF\xBDname");
    EXPECT_EQ(bad->command, "a\xEF\xBF\xBD b");
}

TEST(ProcInfo, StartTimeIsAbsentWithoutItsParts) {
    struct Case {
        const char* name;
        const char* system_stat;
        std::string ticks;
        long rate;
    };
    // One part is broken at a time: no boot time, a boot time that is not a number, negative
    // ticks, and a tick rate of 0, by which the ticks cannot be divided.
    for (const auto& c : std::vector<Case>{{"NoBtime", "cpu 1\n", "5", 100},
                                           {"BadBtime", "btime x\n", "5", 100},
                                           {"BadTicks", "btime 1700000000\n", "-5", 100},
                                           {"ZeroRate", "btime 1700000000\n", "5", 0}}) {
        test_support::TempDir proc;
        proc.write("stat", c.system_stat);
        write_process(proc, 5, stat_record(5, "p", 1, c.ticks), std::nullopt, std::nullopt);
        auto info = detail::proc_info_at(proc.path(), 5, c.rate);
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->start_time, std::nullopt) << c.name;
        // Losing the start time must not cost the rest of the record.
        EXPECT_EQ(info->name, "p") << c.name;
    }
    // A record too short for the start field keeps the rest.
    test_support::TempDir proc;
    proc.write("stat", "btime 1700000000\n");
    // This record ends after six fields, well before the start ticks at field 22.
    write_process(proc, 6, "6 (short) S 1 2 3\n", std::nullopt, std::nullopt);
    auto info = detail::proc_info_at(proc.path(), 6, 100);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->start_time, std::nullopt);
}

TEST(ProcInfo, AnUnreadableOrMalformedStatusRecordIsNothing) {
    test_support::TempDir proc;
    proc.write("stat", "btime 1700000000\n");
    write_process(proc, 11, "11 no parentheses S 1\n", std::nullopt, std::nullopt);
    write_process(proc, 12, "12 (p) S\n", std::nullopt, std::nullopt);
    write_process(proc, 13, "13 (p) S one 2\n", std::nullopt, std::nullopt);
    write_process(proc, 14, "14 )p( S 1 2\n", std::nullopt, std::nullopt);
    // Pid 10 has no directory at all. The others lack parentheses (11), lack a parent id (12),
    // have a parent that is not a number (13) or have the parentheses the wrong way round (14).
    for (int pid : {10, 11, 12, 13, 14}) EXPECT_EQ(detail::proc_info_at(proc.path(), pid, 100), std::nullopt) << pid;
}

} // namespace
