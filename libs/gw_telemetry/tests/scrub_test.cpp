// The scrubbers over the names of a known computer: home /home/builder, node name workbox.
#include "gw_telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <set>

namespace gw_telemetry {
namespace {

using nlohmann::json;

// Pins how personal data is taken out of telemetry, and checks new install ids, the event built
// from a crash record and the parsing of endpoints. Most tests walk a table of inputs with their
// exact outputs, using EXPECT so that one failing row does not hide the rest. The tables build on
// each other: single words, then running text, source paths and stacks, and last a whole event in
// which those rules meet. The names below are shared and constant, and they come from
// LocalNames::from, so a change to that function can fail the scrubbing tests as well.
const LocalNames k_names = LocalNames::from("/home/builder", "workbox");

TEST(LocalNamesTest, PlatformAnswersTable) {
    struct Case {
        std::optional<std::string_view> home;
        std::optional<std::string_view> node;
        // Listed as home directory, user name, node name. The user name is the last component of
        // the home directory, and an empty optional leaves the scrubbers nothing to match.
        LocalNames expected;
    };
    // Trailing separators are trimmed before the user name is taken, so "/" leaves no home at all.
    // Two-letter names such as "jo" and "ws" are dropped, since they would match too much ordinary
    // text, though the home directory "/home/jo" stays. A node name is cut at its first dot:
    // "workbox.b.c" gives "workbox". The byte 0xFF is not valid UTF-8 and becomes U+FFFD, in the
    // home directory and the user name alike.
    const Case cases[] = {
        {"/home/builder/", "workbox", {"/home/builder", "builder", "workbox"}},
        {"/", "workbox", {std::nullopt, std::nullopt, "workbox"}},
        {"/home/jo", "workbox", {"/home/jo", std::nullopt, "workbox"}},
        {"/home/builder", "workbox.b.c", {"/home/builder", "builder", "workbox"}},
        {"/home/builder", "ws", {"/home/builder", "builder", std::nullopt}},
        {"/home/builder", "", {"/home/builder", "builder", std::nullopt}},
        {std::nullopt, std::nullopt, {}},
        {"C:\\Users\\builder\\\\", "workbox", {"C:\\Users\\builder", "builder", "workbox"}},
        {"/home/b\xFFr", "workbox", {"/home/b\xEF\xBF\xBDr", "b\xEF\xBF\xBDr", "workbox"}},
    };
    for (const Case& c : cases) {
        // The home is dereferenced only when present, because the row without one must still be
        // able to print a label.
        EXPECT_EQ(LocalNames::from(c.home, c.node), c.expected) << (c.home ? *c.home : "(none)");
    }
}

// Each row is one word given straight to the word scrubber, so nothing has split it at punctuation
// first. That is why "Builder's" becomes "<user>" as a whole here, while the text scrubber keeps
// the "'s".
TEST(ScrubWordTest, EachRuleInOrder) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"HTTPS://x", "<url>"},
        {"a://b@c.d", "<url>"},  // the URL rule comes before the e-mail rule
        {"~", "<path>"},
        {"~x=1", "<path>"},
        {"a\\b", "<path>"},
        {"and/or", "<path>"},
        {"N/A", "N/A"},
        {"a/b", "a/b"},
        {"me@mail.example", "<email>"},
        {"@mail.example", "@mail.example"},
        {"me@mail", "me@mail"},
        {"LOG_LEVEL=debug", "LOG_LEVEL=<redacted>"},
        {"A1_=x=y", "A1_=<redacted>"},
        {"=x", "=x"},
        {"Mode=x", "Mode=x"},
        {"10.0.0.7:8080", "<ip>"},
        {"01.002.3.40.", "<ip>"},
        {"999.999.999.999", "<ip>"},
        {"1.2.3", "1.2.3"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"1234.1.1.1", "1234.1.1.1"},
        {"PRINTER.LOCAL.", "<host>"},
        {"printer.local:631", "<host>"},
        {"box.lan", "<host>"},
        {"db.internal", "<host>"},
        {"api.kestrafin", "<host>"},
        {"local", "local"},
        {"WorkBox-2", "<host>"},
        {"Builder's", "<user>"},
        {"Hello", "Hello"},
    };
    for (auto [word, expected] : cases) EXPECT_EQ(detail::scrub_word(word, k_names), expected) << word;
}

TEST(ScrubWordTest, AbsentNamesNeverMatch) {
    // Both words are replaced when the names are known. An absent name must not behave like an
    // empty string, which is a prefix of any word and would turn ordinary text into placeholders.
    const LocalNames none{};
    EXPECT_EQ(detail::scrub_word("workbox", none), "workbox");
    EXPECT_EQ(detail::scrub_word("builder", none), "builder");
}

TEST(ScrubTextTest, Table) {
    // Only the words change; the spacing and punctuation between them must come back byte for
    // byte, as in "a  b\nc". Quotes, brackets, semicolons and backquotes end a word, and so do the
    // no-break space (C2 A0) and the ideographic space (E3 80 80). In "/home/builderx/a" the known
    // home is only the start of a longer name, and the result is still one "<path>" with no "x/a"
    // left over.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"open /home/builder/notes.txt failed", "open <path> failed"},
        {"Builder's workbox-2 copy", "<user>'s <host> copy"},
        {"connect 10.0.0.7:8080 refused", "connect <ip> refused"},
        {"01.002.3.40.", "<ip>"},
        {"1.2.3.4", "<ip>"},
        {"1.2.3 and 1.2.3.4.5 and 1234.1.1.1", "1.2.3 and 1.2.3.4.5 and 1234.1.1.1"},
        {"LOG_LEVEL=debug, mode=fast", "LOG_LEVEL=<redacted>, mode=fast"},
        {"=x and Mode=x", "=x and Mode=x"},
        {"N/A", "N/A"},
        {"and/or", "<path>"},
        {"~", "<path>"},
        {"PRINTER.LOCAL. and printer.local:631", "<host> and <host>"},
        {"local", "local"},
        {"f(a, [b])", "f(a, [b])"},
        {"a  b\nc", "a  b\nc"},
        {"x\xC2\xA0/home/builder\xE3\x80\x80y", "x\xC2\xA0<path>\xE3\x80\x80y"},
        {"\"me@mail.example\";`HTTP://h`{/etc/passwd}<~/x>", "\"<email>\";`<url>`{<path>}<<path>>"},
        {"/home/builderx/a", "<path>"},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(detail::scrub_text(text, k_names), expected) << text;
}

// Beyond the word rules: the value after a credential's name, whatever its case and
// however it is written (a header, a setting, a JSON member, a query), is redacted.
TEST(ScrubTextTest, CredentialsAfterTheirNames) {
    // A credential's name needs "=" or ":" and a value after it, so "invalid token expired" and
    // "the token:" stay as they are. After "Authorization:" the scheme word is kept and the next
    // word goes; in "Authorization=Bearer xyz" the scheme is itself the value, and "xyz" is
    // redacted as well, giving two placeholders. Quotes and brackets around a value survive. In
    // the query row the rest of the word goes with the value, "&b=2" included.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Authorization: Bearer abc.def-1", "Authorization: Bearer <redacted>"},
        {"authorization: basic dXNlcjpwdw== sent", "authorization: basic <redacted> sent"},
        {"authorization: abc", "authorization: <redacted>"},
        {"header Authorization=Bearer xyz", "header Authorization=<redacted> <redacted>"},
        {"got Bearer abc from", "got Bearer <redacted> from"},
        {"token=abc123 and x", "token=<redacted> and x"},
        {"api_key=xyz, Api-Key: xyz", "api_key=<redacted>, Api-Key: <redacted>"},
        {"password: hunter2 ok", "password: <redacted> ok"},
        {"password = hunter2", "password = <redacted>"},
        {"--db-password=hunter2", "--db-password=<redacted>"},
        {"{\"password\":\"hunter2\",\"user\":\"u\"}", "{\"password\":\"<redacted>\",\"user\":\"u\"}"},
        {"client_secret: (s3cr3t) next", "client_secret: (<redacted>) next"},
        {"?a=1&access_token=xyz&b=2", "?a=1&access_token=<redacted>"},
        {"invalid token expired", "invalid token expired"},
        {"mode=fast token", "mode=fast token"},
        {"the token:", "the token:"},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(detail::scrub_text(text, k_names), expected) << text;
}

TEST(ScrubTextTest, LimitOf400Characters) {
    const std::string exact(400, 'a');
    EXPECT_EQ(detail::scrub_text(exact, k_names), exact);
    // One character over the limit: the "b" is dropped and an ellipsis (U+2026) marks the cut, so
    // the result has 401 characters, the mark included.
    EXPECT_EQ(detail::scrub_text(exact + "b", k_names), exact + "\xE2\x80\xA6");
    // Counted in characters, not bytes: 401 two-byte letters keep 400 of them.
    std::string wide;
    for (int i = 0; i < 401; ++i) wide += "\xC3\xA9";
    // The input is 802 bytes, and the first 800 are exactly 400 letters. A limit counted in bytes
    // would keep only 200 of them, and an odd one could split a letter and leave invalid UTF-8.
    EXPECT_EQ(detail::scrub_text(wide, k_names), wide.substr(0, 800) + "\xE2\x80\xA6");
}

// A path is reduced to the last "src" directory, its parent and what follows: "/a/src/b/src/c.js"
// gives "b/src/c.js". With no "src", or none that has a parent, only the file name remains, as for
// "src/main.ts".
TEST(RelativeSourceTest, Table) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/home/builder/app/web/packages/ui/src/index.ts", "ui/src/index.ts"},
        {"C:\\work\\app\\src\\main.js", "app/src/main.js"},
        {"src/main.ts", "main.ts"},
        {"/a/src/b/src/c.js", "b/src/c.js"},
        {"/usr/lib/libc.so.6", "libc.so.6"},
        {"/", ""},
        {"", ""},
        {"file:///home/builder/app/src/a.js?x=1", "app/src/a.js"},
        {"http://localhost:5173/src/a.ts?t=1#f", "http://localhost:5173/src/a.ts"},
        {"http://localhost:5173/@fs/home/builder/app/src/a.ts?v=2", "http://localhost:5173/app/src/a.ts"},
        {"FILE:///x/y.js", "FILE:///x/y.js"},
        {"kf-app://localhost", "kf-app://localhost"},
        // A user name and password before the host go.
        {"https://user:pw@cdn.example/src/a.js?k=1", "https://cdn.example/src/a.js"},
        {"http://u@localhost:5173/@fs/home/builder/app/src/a.ts", "http://localhost:5173/app/src/a.ts"},
        {"https://u:p@h", "https://h"},
        {"https://h/p@q", "https://h/p@q"},
    };
    for (auto [path, expected] : cases) EXPECT_EQ(detail::relative_source(path), expected) << path;
}

TEST(ScrubStackTest, FrameKeepsNamesAndNumbersOnly) {
    // The frame mixes members that stay with ones that must go: local variables, source lines, the
    // package and absolute paths, and the registers beside the frames. The extra pair of braces
    // makes "frames" an array holding one object.
    json stack = {{"registers", {{"rip", "0x1"}}},
                  {"frames",
                   {{{"function", "render /home/builder"},
                     {"symbol", "_Z1fv"},
                     {"module", "m"},
                     {"package", "/usr/lib/x.so"},
                     {"filename", "/home/builder/app/src/a.js"},
                     {"abs_path", "/home/builder/app/src/a.js"},
                     {"lineno", 10},
                     {"colno", 5},
                     {"pre_context", {"a"}},
                     {"context_line", "b"},
                     {"post_context", {"c"}},
                     {"in_app", true},
                     {"vars", {{"password", "x"}}},
                     {"instruction_addr", "0x10"}}}}};
    // The stack is changed in place. The function name goes through the text rules and the file
    // name through the source path rules.
    detail::scrub_stack(stack, k_names);
    const json expected = {{"frames",
                            {{{"function", "render <path>"},
                              {"symbol", "_Z1fv"},
                              {"module", "m"},
                              {"filename", "app/src/a.js"},
                              {"lineno", 10},
                              {"colno", 5},
                              {"in_app", true},
                              {"instruction_addr", "0x10"}}}}};
    // Whole values are compared, so a member left behind fails the test just as a missing one
    // does.
    EXPECT_EQ(stack, expected);
    json absent = nullptr;
    // An event may carry no stack. Indexing a null JSON value by key would turn it into an object,
    // so the scrubber has to leave null alone.
    detail::scrub_stack(absent, k_names);
    EXPECT_TRUE(absent.is_null());
}

// Builds the input for the event tests, a fresh copy on each call. The same stack sits under the
// exception, the thread and the event itself, in raw form too, so that a place the scrubber does
// not visit shows up as a difference. A field added here needs its outcome in the expected event
// of EveryFieldOfTheTable.
json whole_event() {
    const json frame = {{"function", "f"}, {"abs_path", "/x/y"}, {"filename", "/home/builder/app/src/a.js"}, {"lineno", 3}};
    const json stack = {{"frames", {frame}}, {"registers", {{"sp", "0x1"}}}};
    return {
        {"event_id", "e1"},
        {"level", "error"},
        {"fingerprint", {"{{ default }}"}},
        {"logger", "l"},
        {"platform", "javascript"},
        {"timestamp", "2026-01-01T00:00:00Z"},
        {"release", "r"},
        {"dist", "d"},
        {"environment", "production"},
        {"sdk", {{"name", "ours"}}},
        {"server_name", "workbox"},
        {"request", {{"url", "http://x"}}},
        {"user", {{"email", "me@mail.example"}, {"ip_address", "10.0.0.1"}}},
        {"extra", {{"k", "v"}}},
        {"modules", {{"m", "1"}}},
        {"breadcrumbs", {{"values", {{{"message", "m"}}}}}},
        {"template", {{"filename", "t"}}},
        {"debug_meta", {{"images", {{{"code_file", "/home/builder/x"}}}}}},
        {"tags", {{"surface", "webview"}, {"os.name", "Linux"}}},
        {"culprit", "at /home/builder/x"},
        {"transaction", "me@mail.example"},
        {"message", "LOG_LEVEL=debug"},
        {"logentry", {{"message", "open /tmp/x"}, {"params", {"a"}}}},
        {"exception",
         {{"values",
           {{{"type", "TypeError /x/y"},
             {"module", "mod"},
             {"value", "open /home/builder/x failed"},
             {"stacktrace", stack},
             {"raw_stacktrace", stack},
             {"mechanism", {{"type", "webview"}, {"handled", true}, {"description", "builder"}, {"data", {{"k", "v"}}}}}}}}}},
        {"threads", {{"values", {{{"id", 1}, {"name", "builder's thread"}, {"stacktrace", stack}, {"raw_stacktrace", stack}}}}}},
        {"stacktrace", stack},
        {"contexts",
         {{"device", {{"type", "device"}, {"name", "workbox"}, {"timezone", "Europe/Oslo"}, {"boot_time", "t"}, {"arch", "x86_64"}, {"secret", 1}}},
          {"os", {{"type", "os"}, {"name", "Linux"}, {"hostname", "workbox"}}},
          {"runtime", {{"type", "runtime"}, {"name", "rt"}, {"argv", "x"}}},
          {"app", {{"type", "app"}, {"app_name", "k"}, {"device_app_hash", "h"}, {"path", "/x"}}},
          {"browser", {{"type", "browser"}, {"name", "b"}}},
          {"trace", {{"type", "trace"}, {"trace_id", "t"}}},
          {"gpu", {{"type", "gpu"}, {"name", "g"}}},
          {"otel", {{"type", "otel"}}},
          {"response", {{"type", "response"}}},
          {"mine", {{"k", "v"}}},
          {std::string(k_toolchain_context), {{"compiler", "gcc"}, {"home", "/home/builder"}}}}},
    };
}

TEST(ScrubEventTest, EveryFieldOfTheTable) {
    // The install id is a fixed string, which makes the result predictable. It replaces the whole
    // "user" object, so the e-mail and IP address do not remain beside it.
    const json scrubbed = detail::scrub_event(whole_event(), k_names, std::string("0f0f0f0f-0000-4000-8000-000000000000"));
    const json frame = {{"function", "f"}, {"filename", "app/src/a.js"}, {"lineno", 3}};
    const json stack = {{"frames", {frame}}};
    // Whole members such as "request", "extra" and "breadcrumbs" are gone, while kept ones are
    // trimmed inside: the exception's mechanism loses "data", the thread its name, the log entry
    // its "params". Contexts are filtered both by name and by member: "gpu" and the unknown "mine"
    // disappear, and "device" keeps only its type and architecture. The toolchain context comes
    // through unchanged.
    const json expected = {
        {"event_id", "e1"},
        {"level", "error"},
        {"fingerprint", {"{{ default }}"}},
        {"logger", "l"},
        {"platform", "javascript"},
        {"timestamp", "2026-01-01T00:00:00Z"},
        {"release", "r"},
        {"dist", "d"},
        {"environment", "production"},
        {"sdk", {{"name", "ours"}}},
        {"user", {{"id", "0f0f0f0f-0000-4000-8000-000000000000"}}},
        {"tags", {{"surface", "webview"}}},
        {"culprit", "at <path>"},
        {"transaction", "<email>"},
        {"message", "LOG_LEVEL=<redacted>"},
        {"logentry", {{"message", "open <path>"}}},
        {"exception",
         {{"values",
           {{{"type", "TypeError <path>"},
             {"module", "mod"},
             {"value", "open <path> failed"},
             {"stacktrace", stack},
             {"raw_stacktrace", stack},
             {"mechanism", {{"type", "webview"}, {"handled", true}, {"description", "<user>"}}}}}}}},
        {"threads", {{"values", {{{"id", 1}, {"stacktrace", stack}, {"raw_stacktrace", stack}}}}}},
        {"stacktrace", stack},
        {"contexts",
         {{"device", {{"type", "device"}, {"arch", "x86_64"}}},
          {"os", {{"type", "os"}, {"name", "Linux"}}},
          {"runtime", {{"type", "runtime"}, {"name", "rt"}}},
          {"app", {{"type", "app"}, {"app_name", "k"}}},
          {std::string(k_toolchain_context), {{"compiler", "gcc"}, {"home", "/home/builder"}}}}},
    };
    EXPECT_EQ(scrubbed, expected) << scrubbed.dump(2);
}

// What a page's error carries besides its message: the error's type, its frames' function
// names and the source of each frame, and a message given in its object form.
TEST(ScrubEventTest, TypesFunctionsSourcesAndMessageObjectsAreScrubbed) {
    // Here the private text sits in the less obvious fields. The object form of "message" has both
    // its texts scrubbed and loses "params", whose values could repeat what was just redacted.
    const json event = {
        {"message", {{"message", "token=abc"}, {"formatted", "open /home/builder/x"}, {"params", {"p"}}}},
        {"exception",
         {{"values",
           {{{"type", "/home/builder/.ssh/id_rsa leaked"},
             {"module", "C:\\Users\\builder\\m"},
             {"value", "Authorization: Bearer abc"},
             {"stacktrace",
              {{"frames",
                {{{"function", "/home/builder/.ssh/id_rsa"},
                  {"symbol", "builder"},
                  {"module", "/usr/lib/x.so"},
                  {"filename", "https://user:pw@cdn.example/src/a.js"}}}}}}}}}}}};
    const json scrubbed = detail::scrub_event(event, k_names, std::nullopt);
    const json expected = {
        {"message", {{"message", "token=<redacted>"}, {"formatted", "open <path>"}}},
        {"exception",
         {{"values",
           {{{"type", "<path> leaked"},
             {"module", "<path>"},
             {"value", "Authorization: Bearer <redacted>"},
             {"stacktrace",
              {{"frames",
                {{{"function", "<path>"}, {"symbol", "<user>"}, {"module", "<path>"}, {"filename", "https://cdn.example/src/a.js"}}}}}}}}}}}};
    EXPECT_EQ(scrubbed, expected) << scrubbed.dump(2);
}

TEST(ScrubEventTest, UserRemovedWithoutInstallId) {
    // With no id to put in its place, the "user" member must vanish rather than stay with its
    // original contents.
    const json scrubbed = detail::scrub_event(whole_event(), k_names, std::nullopt);
    EXPECT_FALSE(scrubbed.contains("user"));
    EXPECT_FALSE(scrubbed.contains("server_name"));
}

TEST(InstallIdTest, VersionFourOverManyDraws) {
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = new_install_id();
        // ASSERT rather than EXPECT: the checks below index up to position 23 and 35, so a short
        // id has to end the test here.
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(id[k], '-') << id;
            } else {
                ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
            }
        }
        // In a version 4 UUID the third group starts with the version digit. The fourth starts
        // with the variant, whose top two bits are 10, leaving 8, 9, a or b.
        ASSERT_EQ(id[14], '4') << id;
        ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
        variants.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // All four variant digits must turn up, which shows that the two free bits of that digit
    // really vary. With even odds, the chance of one missing after 2000 draws is negligible.
    EXPECT_EQ(variants.size(), 4u);
}

TEST(CrashRecordTest, RecordBecomesFatalEventInnermostLast) {
    // The record is a line with the signal number, then one address per line, starting with the
    // innermost frame.
    auto event = detail::crash_record_event("signal 11\n0x10\n0x20\n");
    ASSERT_TRUE(event);
    const json& exception = (*event)["exception"]["values"][0];
    EXPECT_EQ((*event)["level"], "fatal");
    EXPECT_EQ(exception["type"], "SIGSEGV");
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    // The order is reversed, because an event lists its frames from the outermost to the
    // innermost: 0x10, first in the record, comes last.
    EXPECT_EQ(exception["stacktrace"]["frames"], json::parse(R"([{"instruction_addr":"0x20"},{"instruction_addr":"0x10"}])"));
    // A record that is empty, has no readable signal number or starts with some other line gives
    // no event at all, rather than one with gaps.
    EXPECT_FALSE(detail::crash_record_event(""));
    EXPECT_FALSE(detail::crash_record_event("signal x\n"));
    EXPECT_FALSE(detail::crash_record_event("hello\n"));
}

TEST(EndpointTest, HttpsOrLoopbackHttp) {
    for (std::string_view good : {"https://crash.example/api/1/store", "https://h:443", "http://127.0.0.1:9/x",
                                  "http://localhost:80/", "http://[::1]:8080/e"})
        EXPECT_TRUE(parse_endpoint(good)) << good;
    // Port 99999 is above the largest port, 65535. "127.0.0.1.evil" starts like the loopback
    // address but names another host, so the host must be compared whole and not by its beginning.
    for (std::string_view bad : {"", "ftp://h/x", "http://crash.example/x", "https://", "https://h:99999/",
                                 "https://u@h/", "https://h x/", "http://127.0.0.1.evil/", "crash.example"})
        EXPECT_FALSE(parse_endpoint(bad)) << bad;
}

} // namespace
} // namespace gw_telemetry
