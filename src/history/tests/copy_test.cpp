// The copy files: names, the switch, the cursor record, appends, the unlisted stamp,
// sizes and the read of a whole copy, on real files in a temporary data directory.
#include "history_fixture.hpp"

#include "test_support/expected.hpp"
#include "test_support/hostile_files.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace history {
namespace {

using testing::HistoryFixture;
using ::testing::HasSubstr;
using test_support::HasError;
using test_support::HasValue;

// An errc compares with an error code through its generic condition, so the tests can name the
// portable error whatever category the code carries.
MATCHER_P(OfKind, kind, "an error of that kind") { return arg.code == kind; }

// The mapping works per character, not per byte, except that each byte of invalid UTF-8 becomes an
// underscore of its own. It loses information: a.b, a:b and a_b all give a_b, which is why folders
// need the collision handling tested further down.
TEST(Component, MapsEveryCharacterButLettersDigitsAndHyphen) {
    struct Case {
        std::string_view id;
        std::string_view name;
    } cases[] = {
        {"abc-XYZ-09", "abc-XYZ-09"},
        {"a.b", "a_b"},
        {"a:b", "a_b"},
        {"a_b", "a_b"},
        {"p2p:Qm9x", "p2p_Qm9x"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "___"},    // three CJK characters, three bytes each
        {"\xf0\x9f\x98\x80x", "_x"},                         // one character outside the BMP
        {"../etc", "___etc"},
        {"a~b/c", "a_b_c"},
        {"", ""},
        {"\xff\xfe", "__"},                                  // bytes that are not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(component(c.id), c.name) << c.id;
}

class CopyFiles : public HistoryFixture {};

// Only an object whose "enabled" is the boolean false turns history off. A missing file, broken
// JSON, a missing key or a value of another type all leave it on.
TEST_F(CopyFiles, SwitchIsOffOnlyForAnExplicitFalse) {
    struct Case {
        std::optional<std::string> file;
        bool on;
    } cases[] = {
        {std::nullopt, true},         {R"({"enabled":false})", false}, {R"({"enabled":true})", true},
        {R"({"enabled":"no"})", true}, {"{}", true},                   {"not json", true},
        {R"({"enabled":false,"x":1})", false},
    };
    for (const auto& c : cases) {
        // Each case starts without the folder; otherwise the file of an earlier case could answer
        // for one that writes none.
        std::filesystem::remove_all(history_dir());
        if (c.file) m_dir.write("history/settings.json", *c.file);
        EXPECT_EQ(enabled(), c.on) << c.file.value_or("(missing)");
    }
    // The text {"enabled":true} is 1 + 9 + 1 + 4 + 1 = 16 bytes, so this also shows that no space
    // or line end is written.
    EXPECT_EQ(settings_text(true).size(), 16u);
    EXPECT_EQ(settings_text(false), R"({"enabled":false})");
}

TEST(StateRecord, ReaderAcceptsObjectsAndArraysAndRefusesEverythingElse) {
    // The keys stand in another order than the writer's and one is unknown; the reader goes by
    // name and ignores the extra one.
    const std::string full =
        R"({"unlisted_ms":7,"meta":{"id":"s"},"gz_len":20,"synced_at_ms":5,"next_offset":4,"last_seq":3,"session_id":"s","host_id":"h","extra":[1]})";
    auto s = parse_state(full);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->host_id, "h");
    EXPECT_EQ(s->session_id, "s");
    EXPECT_EQ(s->last_seq, 3u);
    EXPECT_EQ(s->next_offset, 4u);
    EXPECT_EQ(s->gz_len, 20u);
    EXPECT_EQ(s->meta, core::json::parse(R"({"id":"s"})").value());
    EXPECT_EQ(s->synced_at_ms, 5u);
    EXPECT_EQ(s->unlisted_ms, 7u);

    // An array is read by position, in the order the writer uses for its keys: host_id,
    // session_id, last_seq, next_offset, gz_len, meta, synced_at_ms, unlisted_ms. The null in the
    // fourth place means no next_offset, and the eighth element may be left out.
    auto positional = parse_state(R"(["h","s",3,null,20,null,5])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->gz_len, 20u);
    EXPECT_FALSE(positional->next_offset);
    EXPECT_FALSE(positional->unlisted_ms);

    // Only next_offset and unlisted_ms may be absent. The meta key may hold null but has to be
    // there, as the first refused text below shows.
    auto without_optionals = parse_state(R"({"host_id":"h","session_id":"s","last_seq":1,"gz_len":2,"meta":null,"synced_at_ms":3})");
    ASSERT_TRUE(without_optionals);
    EXPECT_FALSE(without_optionals->next_offset);
    EXPECT_FALSE(without_optionals->unlisted_ms);

    // The cases without a note are a whole number written as 1.0, a key given twice, text after
    // the closing brace, a number as host_id, an array that ends too early, a bare string and
    // empty text.
    const char* refused[] = {
        R"({"host_id":"h","session_id":"s","last_seq":1,"gz_len":2,"synced_at_ms":3})",               // no meta
        R"({"host_id":"h","session_id":"s","last_seq":-1,"gz_len":2,"meta":null,"synced_at_ms":3})",  // negative
        R"({"host_id":"h","session_id":"s","last_seq":1.0,"gz_len":2,"meta":null,"synced_at_ms":3})",
        R"({"host_id":"h","host_id":"h","session_id":"s","last_seq":1,"gz_len":2,"meta":null,"synced_at_ms":3})",
        R"({"host_id":"h","session_id":"s","last_seq":1,"gz_len":2,"meta":null,"synced_at_ms":3} x)",
        R"({"host_id":7,"session_id":"s","last_seq":1,"gz_len":2,"meta":null,"synced_at_ms":3})",
        R"(["h","s",3,null,20,null,5,null,9])",  // one element too many
        R"(["h","s",3])",
        R"("h")",
        "",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_state(text)) << text;
}

TEST(StateRecord, WriterKeepsTheRecordOrderOnOneLine) {
    State s = fresh_state("m.1", "s\"1");
    s.last_seq = 57;
    s.next_offset = 4096;
    s.gz_len = 120;
    s.meta = core::json::parse(R"({"title":"T","id":"s\"1","last_seq":57})").value();
    s.synced_at_ms = 1700;
    // The record's own keys keep a fixed order and an unset unlisted_ms is written as null, not
    // left out. The keys inside meta come out sorted, whatever order they were parsed in.
    EXPECT_EQ(state_text(s),
              R"({"host_id":"m.1","session_id":"s\"1","last_seq":57,"next_offset":4096,"gz_len":120,)"
              R"("meta":{"id":"s\"1","last_seq":57,"title":"T"},"synced_at_ms":1700,"unlisted_ms":null})");
    // The round trip also covers the quote in the session id, which has to be escaped on the way
    // out and restored on the way in.
    EXPECT_EQ(parse_state(state_text(s)), s);
}

TEST_F(CopyFiles, SavedRecordHasMode0600AndALostModeIsAnError) {
    auto dir = m_dir.path() / "copy";
    std::filesystem::create_directories(dir);
    State s = state_of("h", "s", 1);
    ASSERT_THAT(save_state(dir, s), HasValue());
    struct stat st{};
    ASSERT_EQ(::lstat((dir / "state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_state(dir), s);

    // A creation mask that takes the owner's write bit leaves the new file 0400.
    mode_t old = ::umask(0277);
    // The mask belongs to the whole process, so it is put back right after this call and before
    // any assertion that could leave the test. With it, 0600 loses the bits of 0277 and becomes
    // 0400, which the save must report instead of accepting.
    auto lost = save_state(dir, s);
    ::umask(old);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(lost.error().message, (dir / "state.json").string() + " did not retain mode 0600");
}

TEST_F(CopyFiles, CachedStateSkipsTheReadWhileTimeAndSizeMatch) {
    auto dir = m_dir.path() / "copy";
    std::filesystem::create_directories(dir);
    State a = state_of("h", "s", 1);
    ASSERT_THAT(save_state(dir, a), HasValue());
    // Without an earlier entry the file has to be read. The returned entry is what the caller
    // hands in next time to skip the read.
    CachedRead first = cached_state(dir, std::nullopt);
    ASSERT_TRUE(first.state && first.entry);
    EXPECT_EQ(*first.state, a);

    // Same size, same modification time, different content: the cache answers.
    struct stat st{};
    ASSERT_EQ(::stat((dir / "state.json").c_str(), &st), 0);
    // Going from last_seq 1 to 2 keeps the digit count, so the file has the same size and only the
    // modification time could give the change away.
    State b = state_of("h", "s", 2);
    ASSERT_THAT(save_state(dir, b), HasValue());
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "state.json").c_str(), times, 0), 0);
    // The stale value 1 shows that the file was not read. Time and size are all the cache
    // compares, so a rewrite that keeps both goes unseen.
    CachedRead second = cached_state(dir, first.entry);
    EXPECT_EQ(second.state->last_seq, 1u);
    EXPECT_TRUE(second.entry);

    // A different modification time (nanoseconds count) makes it read the file.
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    // The modulo keeps the nanoseconds valid: 999999999 wraps to 0, which still differs, while
    // 1000000000 would make utimensat fail.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "state.json").c_str(), times, 0), 0);
    CachedRead third = cached_state(dir, second.entry);
    EXPECT_EQ(third.state->last_seq, 2u);

    // No file: no state and nothing to cache.
    std::filesystem::remove(dir / "state.json");
    CachedRead gone = cached_state(dir, third.entry);
    EXPECT_FALSE(gone.state);
    EXPECT_FALSE(gone.entry);
}

TEST_F(CopyFiles, AppendCutsATornTailAndGrowsGzLenByOneMember) {
    auto dir = copy_dir("h", "s");
    std::filesystem::create_directories(dir);
    State s = state_of("h", "s");
    ASSERT_THAT(append_page(dir, s, events({R"({"seq":1,"b":2,"a":1})"})), HasValue());
    // The file did not exist before, so gz_len after the first append is the size of that one
    // member.
    std::uint64_t first = s.gz_len;
    EXPECT_EQ(std::filesystem::file_size(dir / "events.jsonl.gz"), first);

    // An append that died half way left bytes past gz_len.
    std::ofstream(dir / "events.jsonl.gz", std::ios::binary | std::ios::app) << "torn half member";
    // A page is stored as one gzip member holding a line of JSON with its line end. Building the
    // same member here gives the exact number of bytes the append should add.
    std::string second_member = gzip_member("{\"seq\":2}\n").value();
    ASSERT_THAT(append_page(dir, s, events({R"({"seq":2})"})), HasValue());
    EXPECT_EQ(s.gz_len, first + second_member.size());
    // The torn tail is 16 bytes long. Had the append written after it, the file would be 16 bytes
    // larger than gz_len and the second member would start at the wrong place.
    EXPECT_EQ(std::filesystem::file_size(dir / "events.jsonl.gz"), s.gz_len);

    // The append only grew gz_len in the record held in memory. read_copy works from the saved
    // record, so last_seq is set and the record saved after the events are in the file.
    s.last_seq = 2;
    ASSERT_THAT(save_state(dir, s), HasValue());
    // The first event was given as seq, b, a and comes back as a, b, seq: events are serialised
    // again with sorted keys when they are appended.
    EXPECT_EQ(read_copy("h", "s").value(), R"({"meta":null,"events":[{"a":1,"b":2,"seq":1},{"seq":2}],"last_seq":2,"synced_at_ms":0,"unlisted_ms":null})");
}

// A caller may save its record after a failed append, so gz_len must not move unless the bytes
// were written.
TEST_F(CopyFiles, FailedAppendLeavesTheRecordAsItWas) {
    State s = state_of("h", "s");
    s.gz_len = 10;
    auto missing = append_page(m_dir.path() / "no-such-dir", s, events({R"({"seq":1})"}));
    EXPECT_THAT(missing, HasError(OfKind(std::errc::no_such_file_or_directory)));
    EXPECT_EQ(s.gz_len, 10u);

    auto dir = m_dir.path() / "copy";
    std::filesystem::create_directories(dir);
    // This is 2^63, one more than a signed 64-bit file offset can hold. Such a length must be
    // refused, since converting it would give a negative offset.
    s.gz_len = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
    auto huge = append_page(dir, s, events({R"({"seq":1})"}));
    EXPECT_THAT(huge, HasError(OfKind(std::errc::invalid_argument)));
    EXPECT_EQ(s.gz_len, std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1);
}

TEST_F(CopyFiles, ReadCopyJoinsEveryMemberUpToGzLen) {
    State s = state_of("h", "s", 3);
    s.meta = json(R"({"title":"T","id":"s"})");
    s.synced_at_ms = 99;
    s.unlisted_ms = 7;
    // The last argument is a complete and valid member behind the three listed ones, so nothing
    // but gz_len keeps seq 4 out of the answer.
    write_copy(session_dir("h", "s"), s, {"{\"seq\":1}\n", "{\"seq\":2}\n", "{\"seq\":3}\n"},
               gzip_member("{\"seq\":4}\n").value());
    // The answer carries meta, events, last_seq and the two times. The ids, next_offset and gz_len
    // serve the copy itself and stay out of it.
    EXPECT_EQ(read_copy("h", "s").value(),
              R"({"meta":{"id":"s","title":"T"},"events":[{"seq":1},{"seq":2},{"seq":3}],"last_seq":3,"synced_at_ms":99,"unlisted_ms":7})");
}

TEST_F(CopyFiles, ReadCopyDropsLineEndsAndEmptyLinesAndKeepsLinesUnparsed) {
    // Stored lines are joined as text. The spaces inside the second event therefore survive, while
    // CRLF ends, blank lines and a member holding only a line end leave neither an event nor a
    // stray comma.
    write_copy(session_dir("h", "s"), state_of("h", "s", 2), {"{\"seq\":1}\r\n\r\n\n{ \"seq\" : 2 }\r\n", "\n"});
    EXPECT_EQ(read_copy("h", "s").value(),
              R"({"meta":null,"events":[{"seq":1},{ "seq" : 2 }],"last_seq":2,"synced_at_ms":0,"unlisted_ms":null})");
}

// The first member is intact in each case, yet no events are returned: a copy that cannot be read
// to gz_len is an error, never a shorter chat.
TEST_F(CopyFiles, ReadCopyFailsWholeOnDamage) {
    struct Case {
        std::string name;
        std::function<void(std::string&)> damage;
        std::string text;
    } cases[] = {
        {"bad checksum", [](std::string& b) { b[b.size() - 6] ^= 0x5a; }, "incorrect data check"},
        {"cut short", [](std::string& b) { b.resize(b.size() - 3); }, "unexpected end of file"},
        {"not gzip after a member", [](std::string& b) { b += "garbage!"; }, "incorrect header check"},
    };
    for (const auto& c : cases) {
        auto dir = session_dir("h", c.name);
        std::filesystem::create_directories(dir);
        std::string bytes = gzip_member("{\"seq\":1}\n").value() + gzip_member("{\"seq\":2}\n").value();
        c.damage(bytes);
        std::ofstream(dir / "events.jsonl.gz", std::ios::binary) << bytes;
        State s = state_of("h", c.name, 2);
        // The length is taken after the damage so that all of it lies inside the range to be read.
        // Garbage past gz_len would count as a torn tail and be ignored.
        s.gz_len = bytes.size();
        ASSERT_THAT(save_state(dir, s), HasValue());
        auto read = read_copy("h", c.name);
        ASSERT_FALSE(read) << c.name;
        EXPECT_THAT(read.error().message, HasSubstr(c.text)) << c.name;
    }
}

TEST_F(CopyFiles, ReadCopyRefusesALineThatIsNotUtf8) {
    // The byte c3 opens a two-byte sequence, but 28 is a plain parenthesis and cannot continue it.
    // Lines are not parsed as JSON, so this check is what keeps such bytes out of the answer.
    write_copy(session_dir("h", "s"), state_of("h", "s", 1), {"{\"seq\":1}\n{\"t\":\"\xc3\x28\"}\n"});
    auto read = read_copy("h", "s");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "stream did not contain valid UTF-8");
}

TEST_F(CopyFiles, ReadCopyOfADamagedRecordDoesNotReserveWhatItClaims) {
    State s = state_of("h", "s", 1);
    // The record claims 2^64 - 1 bytes over a file with one small member. The claim must not size
    // a buffer; the read ends where the file ends and still gives its event.
    s.gz_len = std::numeric_limits<std::uint64_t>::max();
    write_copy(session_dir("h", "s"), s, {"{\"seq\":1}\n"});
    EXPECT_EQ(read_copy("h", "s").value(),
              R"({"meta":null,"events":[{"seq":1}],"last_seq":1,"synced_at_ms":0,"unlisted_ms":null})");
}

TEST_F(CopyFiles, ReadCopyAnswersNullWithoutACopyOfThatPair) {
    EXPECT_EQ(read_copy("h", "never").value(), "null");
    // "a:b" holds the folder a_b; "a.b" has no copy.
    write_copy(copy_dir("h", "a:b"), state_of("h", "a:b", 1), {"{\"seq\":1}\n"});
    // Both ids map to a_b, so the folder alone cannot tell them apart. The ids in the record
    // decide; without that check this would answer with the other session's chat.
    EXPECT_EQ(read_copy("h", "a.b").value(), "null");
    // A record without its events file is an error, not null.
    auto dir = copy_dir("h", "lost");
    std::filesystem::create_directories(dir);
    ASSERT_THAT(save_state(dir, state_of("h", "lost", 1)), HasValue());
    EXPECT_THAT(read_copy("h", "lost"),
                HasError(OfKind(std::errc::no_such_file_or_directory)));
}

// Three sessions of h share the name a_b, and the machines m.1 and m:1 share m_1. Each copy
// carries its own ids in meta, so a mixed-up folder shows in the content too.
TEST_F(CopyFiles, CollidingIdsGetFoldersOfTheirOwn) {
    struct Pair {
        std::string host, session;
    } pairs[] = {{"h", "a.b"}, {"h", "a:b"}, {"h", "a_b"}, {"m.1", "s"}, {"m:1", "s"}};
    for (const auto& p : pairs) {
        auto dir = copy_dir(p.host, p.session);
        State s = state_of(p.host, p.session, 1);
        s.meta = json("\"" + p.host + "/" + p.session + "\"");
        // The copy has to be written before the next pair asks for its folder. copy_dir judges by
        // the records on disk, so a folder without one would be given out twice.
        write_copy(dir, s, {"{\"seq\":1}\n"});
    }
    std::set<std::filesystem::path> dirs;
    for (const auto& p : pairs) {
        auto dir = copy_dir(p.host, p.session);
        dirs.insert(dir);
        // Machines whose names collide do share the machine folder; only the session folders
        // inside it are kept apart.
        EXPECT_EQ(dir.parent_path(), history_dir() / component(p.host));
        EXPECT_THAT(read_copy(p.host, p.session).value(), HasSubstr("\"" + p.host + "/" + p.session + "\""));
    }
    EXPECT_EQ(dirs.size(), std::size(pairs));
    // The first pair to come got the primary folder; the others sit beside it.
    EXPECT_EQ(copy_dir("h", "a.b"), session_dir("h", "a.b"));
    EXPECT_EQ(copy_dir("h", "a:b"), sibling_dir("h", "a:b"));
    // A tilde joins the name and 16 hex digits. component turns a tilde into an underscore, so no
    // primary folder can ever carry a sibling's name.
    EXPECT_THAT(copy_dir("h", "a:b").filename().string(), ::testing::MatchesRegex("a_b~[0-9a-f]{16}"));
}

TEST_F(CopyFiles, ACopyInThePrimaryFolderStaysWhereItIs) {
    // A copy made before siblings existed lives in the primary folder; a sibling folder
    // for another pair never moves it.
    write_copy(session_dir("h", "a:b"), state_of("h", "a:b", 1), {"{\"seq\":1}\n"});
    EXPECT_EQ(copy_dir("h", "a:b"), session_dir("h", "a:b"));
    // The primary folder a_b holds a record naming a:b, so a.b is sent to its sibling and the
    // existing copy stays put.
    EXPECT_EQ(copy_dir("h", "a.b"), sibling_dir("h", "a.b"));
    EXPECT_THAT(read_copy("h", "a:b").value(), HasSubstr("\"events\":[{\"seq\":1}]"));
    // A primary folder without a readable record is free for the first pair that asks.
    m_dir.write("history/h/x_y/state.json", "{broken");
    EXPECT_EQ(copy_dir("h", "x:y"), session_dir("h", "x:y"));
    // Both pairs get the same answer because neither has written a record there. Asking for a
    // folder reserves nothing; the first saved record does.
    EXPECT_EQ(copy_dir("h", "x.y"), session_dir("h", "x.y"));
}

// Ids whose folder names would pass the 255 bytes of a file name: a session id of 300
// characters gets its sibling folder (cut, with its digest) as its only folder, a sibling
// pushed over the limit is cut the same way, a machine's folder is cut; none takes another
// pair's folder, and each copy is found again.
TEST_F(CopyFiles, IdsLongerThanAFileNameGetFoldersThatFitAndDoNotCollide) {
    const std::string host(300, 'h');
    const std::string longer(300, 'a');
    // It differs from the one above only in its last character, so once the names are cut only the
    // digest tells the two apart.
    const std::string other = std::string(299, 'a') + "b";
    const std::string dotted = std::string(249, 'x') + ".";  // component of 250 bytes, shared by
    const std::string coloned = std::string(249, 'x') + ":";  // these two, so one gets the sibling
    struct Pair {
        std::string host, session;
    } pairs[] = {{"h", longer}, {"h", other}, {"h", dotted}, {"h", coloned}, {host, longer}, {host, "s"}};
    for (const auto& p : pairs) {
        State s = state_of(p.host, p.session, 1);
        s.meta = json("\"" + p.session.substr(0, 1) + std::to_string(p.session.size()) + p.host.substr(0, 1) + "\"");
        // The two ids of 250 bytes are written in list order, which is why the dotted one gets the
        // primary folder and the other the sibling.
        write_copy(copy_dir(p.host, p.session), s, {"{\"seq\":1}\n"});
    }
    std::set<std::filesystem::path> dirs;
    for (const auto& p : pairs) {
        auto dir = copy_dir(p.host, p.session);
        dirs.insert(dir);
        EXPECT_LE(dir.filename().string().size(), 255u);
        EXPECT_LE(dir.parent_path().filename().string().size(), 255u);
        auto state = load_state(dir);
        ASSERT_TRUE(state) << dir;
        // The folder name no longer shows the full id, so the record inside is what proves that
        // the right copy was found.
        EXPECT_TRUE(state->names(p.host, p.session)) << dir;
        EXPECT_THAT(read_copy(p.host, p.session).value(), HasSubstr("\"events\":[{\"seq\":1}]"));
    }
    EXPECT_EQ(dirs.size(), std::size(pairs));
    // An id of 300 bytes can never be a folder name, so even the primary folder is the one with
    // the digest.
    EXPECT_EQ(session_dir("h", longer), sibling_dir("h", longer));
    // The cut leaves room for the suffix: 238 + 1 + 16 = 255 bytes.
    EXPECT_THAT(copy_dir("h", longer).filename().string(), ::testing::MatchesRegex("a{238}~[0-9a-f]{16}"));
    EXPECT_EQ(copy_dir("h", dotted), session_dir("h", dotted));
    EXPECT_EQ(copy_dir("h", coloned), sibling_dir("h", coloned));
    // The 250 bytes fit as a primary name, but with the suffix they would be 267, so the sibling
    // is cut to 238 as well.
    EXPECT_THAT(copy_dir("h", coloned).filename().string(), ::testing::MatchesRegex("x{238}~[0-9a-f]{16}"));
    // A machine's folder is cut without a digest, so long machine ids may share one, just as
    // colliding short ones do.
    EXPECT_EQ(machine_dir(host), history_dir() / std::string(255, 'h'));
    // The stamp has to reach the copies in a cut machine folder, and it must pass over the same
    // session id kept for another machine.
    ASSERT_THAT(mark_unlisted(host, {}), HasValue());
    EXPECT_TRUE(load_state(copy_dir(host, longer))->unlisted_ms);
    EXPECT_FALSE(load_state(copy_dir("h", longer))->unlisted_ms);
}

// A FIFO, a link to /dev/zero or an oversized file in place of a copy's small files: the
// record reads as none and the switch as on, at once (never waiting on the FIFO, never
// reading on); an events file that is not a regular file fails the read of the copy and
// an append with that reason, instead of blocking them.
TEST_F(CopyFiles, FifoDeviceOrOversizedFilesNeitherBlockNorGrowTheReaders) {
    using namespace std::chrono_literals;
    using test_support::HostileFile;
    const auto dir = copy_dir("h", "s");
    for (HostileFile kind : test_support::k_hostile_files) {
        // One byte past the limit is the smallest size the reader has to refuse.
        test_support::make_hostile_file(dir / "state.json", kind, max_state_bytes + 1);
        test_support::make_hostile_file(history_dir() / "settings.json", kind, max_settings_bytes + 1);
        // The readers run under a time limit, so one that waits on the FIFO or reads on without
        // end fails the test instead of hanging it.
        std::string text = test_support::run_bounded(5s, [&] {
            // All three ways to the record must agree that there is no copy: the plain load, the
            // cached one and the read of the whole copy.
            bool none = !load_state(dir) && !cached_state(dir, std::nullopt).state && read_copy("h", "s").value() == "null";
            return std::string(none ? "none" : "read") + (enabled() ? " on" : " off");
        });
        EXPECT_EQ(text, "none on") << describe(kind);
    }
    // This clears away the last hostile record and settings file, so the second half starts from a
    // healthy copy with only its events file replaced.
    std::filesystem::remove_all(history_dir());
    for (HostileFile kind : {HostileFile::fifo, HostileFile::dev_zero_link}) {
        std::filesystem::remove_all(dir);
        write_copy(dir, state_of("h", "s", 1), {"{\"seq\":1}\n"});
        const State s = load_state(dir).value();
        test_support::make_hostile_file(dir / "events.jsonl.gz", kind, 0);
        const std::string refusal = (dir / "events.jsonl.gz").string() + " is not a regular file";
        std::string text = test_support::run_bounded(5s, [&] {
            auto read = read_copy("h", "s");
            // The append works on a copy of the record, so a failure that still touched it shows
            // up as "(state changed)" in the text.
            State grown = s;
            auto appended = append_page(dir, grown, events({R"({"seq":2})"}));
            return (read ? std::string("read") : read.error().text()) + " | " +
                   (appended ? std::string("appended") : appended.error().text()) + (grown == s ? "" : " (state changed)");
        });
        EXPECT_EQ(text, refusal + " | " + refusal) << describe(kind);
    }
}

TEST_F(CopyFiles, MarkUnlistedStampsOnceAndOnlyThatMachinesUnlistedCopies) {
    write_copy(copy_dir("m.1", "kept"), state_of("m.1", "kept", 1), {"{\"seq\":1}\n"});
    write_copy(copy_dir("m.1", "gone"), state_of("m.1", "gone", 1), {"{\"seq\":1}\n"});
    // This copy lies in the same folder m_1 but its record names m:1, so stamping has to go by the
    // record and not by the folder.
    write_copy(copy_dir("m:1", "gone"), state_of("m:1", "gone", 1), {"{\"seq\":1}\n"});  // same machine folder
    State stamped = state_of("m.1", "old", 1);
    // The stamp 5 stands for an earlier marking. It must survive, since the field tells when a
    // session was first found unlisted.
    stamped.unlisted_ms = 5;
    write_copy(copy_dir("m.1", "old"), stamped, {"{\"seq\":1}\n"});

    ASSERT_THAT(mark_unlisted("m.1", {"kept"}), HasValue());
    EXPECT_FALSE(load_state(copy_dir("m.1", "kept"))->unlisted_ms);
    auto gone = load_state(copy_dir("m.1", "gone"))->unlisted_ms;
    ASSERT_TRUE(gone);
    // A Unix time in seconds would be about a thousand times too small to pass, so the bound
    // checks that the stamp is in milliseconds.
    EXPECT_GT(*gone, 1'600'000'000'000u);
    EXPECT_EQ(load_state(copy_dir("m.1", "old"))->unlisted_ms, 5u);
    EXPECT_FALSE(load_state(copy_dir("m:1", "gone"))->unlisted_ms);
    // Only the copy stamped by this call is queued for the index; the kept, the already stamped
    // and the other machine's copies are not. Draining also empties the queue for the check after
    // the second call.
    EXPECT_EQ(drain_jobs(), (std::vector<history_index::Job>{history_index::Job::Changed{"m.1", "gone"}}));

    // An empty list stamps the rest; stamps already made stay as they were.
    ASSERT_THAT(mark_unlisted("m.1", {}), HasValue());
    EXPECT_TRUE(load_state(copy_dir("m.1", "kept"))->unlisted_ms);
    EXPECT_EQ(load_state(copy_dir("m.1", "gone"))->unlisted_ms, gone);
    EXPECT_EQ(drain_jobs(), (std::vector<history_index::Job>{history_index::Job::Changed{"m.1", "kept"}}));

    // A machine without a folder has nothing to stamp, which counts as success.
    EXPECT_THAT(mark_unlisted("never-seen", {}), HasValue());
}

TEST_F(CopyFiles, DirSizeCountsFilesAndCopiesWithoutFollowingLinks) {
    m_dir.write("history/settings.json", R"({"enabled":true})");
    m_dir.write("history/index.sqlite3", std::string(1000, 'x'));
    write_copy(copy_dir("h", "a"), state_of("h", "a", 1), {"{\"seq\":1}\n"});
    write_copy(copy_dir("h", "b"), state_of("h", "b", 1), {"{\"seq\":1}\n"});
    // These 100000 bytes lie outside the history folder and would show in the sum at once if the
    // link were followed.
    m_dir.write("outside/big", std::string(100000, 'y'));
    std::filesystem::create_directory_symlink(m_dir.path() / "outside", history_dir() / "link");

    std::uint64_t expected = 16 + 1000;  // settings.json and the index file
    for (const char* s : {"a", "b"}) {
        expected += std::filesystem::file_size(copy_dir("h", s) / "state.json");
        expected += std::filesystem::file_size(copy_dir("h", s) / "events.jsonl.gz");
    }
    struct stat link{};
    ASSERT_EQ(::lstat((history_dir() / "link").c_str(), &link), 0);
    // The link counts with its own size as lstat gives it, not with the size of what it points to.
    expected += static_cast<std::uint64_t>(link.st_size);
    // The second number counts copies, so settings.json, the index file and the link add bytes but
    // no copy.
    EXPECT_EQ(dir_size(history_dir()), (DirSize{expected, 2}));
    EXPECT_EQ(dir_size(m_dir.path() / "missing"), (DirSize{0, 0}));
}

TEST_F(CopyFiles, PrivateDirsAreMadeWithMode0700) {
    auto deep = m_dir.path() / "a" / "b" / "c";
    ASSERT_THAT(create_private_dirs(deep), HasValue());
    // The parents made on the way need the private mode as well, not just the last folder.
    for (auto p : {m_dir.path() / "a", m_dir.path() / "a" / "b", deep}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    // Folders that already exist are no error, so callers can ask again before each write.
    EXPECT_THAT(create_private_dirs(deep), HasValue());
    m_dir.write("file", "x");
    // A regular file in the middle of the path cannot hold a folder, and that has to come back as
    // an error; which one does not matter here.
    EXPECT_THAT(create_private_dirs(m_dir.path() / "file" / "below"), HasError(::testing::_));
}

} // namespace
} // namespace history
