// The installer's seven GitHub commands through the dispatcher, against the fake GitHub on
// loopback and a temporary data directory: token checks in their order and the file they
// leave, API replies in their key order, raw download bytes, and the source-lock file.
#include "plugin_github/commands.hpp"

#include <at_rest/testing/memory_key_store.hpp>
#include <dispatch/testing/fakes.hpp>
#include <fake_github/fake_github.hpp>
#include <json_store/json_file.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

using namespace kestrafin;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

// The marker stands for every outcome of `read_file` other than text, so a comparison with
// expected content fails visibly.
std::string read(const std::filesystem::path& p) {
    auto bytes = json_store::read_file(p);
    auto* text = std::get_if<std::string>(&bytes);
    return text ? *text : std::string("<missing>");
}

// The stream is a temporary and closes at the end of its statement, so the text is in the file
// before the mode is set to 0600.
void write(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
    std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Keeps only the nine permission bits, without the file type, so that the result compares directly
// with 0600.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Member order matters: `protector` is built from `keys` and `data` from `dir`. `dispatcher`
// stands last and is thus destroyed first, while the protector and the path its commands refer to
// still exist.
class GithubCommands : public ::testing::Test {
protected:
    fake_github::FakeGithub github;
    std::shared_ptr<at_rest::testing::MemoryKeyStore> keys = std::make_shared<at_rest::testing::MemoryKeyStore>();
    at_rest::Protector protector{keys};
    test_support::TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override { serve_with(protector); }

    // The commands over `keys_of_this_run` (a later run starts with no key cached).
    void serve_with(at_rest::Protector& keys_of_this_run) {
        // Starts from the installer's own client settings and only then points the builder at the
        // fake server, so the tests use the program's configuration for this client.
        gw_http::ClientBuilder builder = http::clients::builder_for(http::clients::plugin_github);
        github.point(builder);
        auto client = std::make_shared<const gw_http::Client>(*builder.build());
        auto services = std::make_shared<plugin_github::Services>();
        services->client = [client]() -> std::expected<http::clients::Shared, gw_http::Error> { return client; };
        services->data_dir = [this] { return data; };
        // Only a pointer is kept. A test that passes a local protector must reset the dispatcher
        // before that protector goes out of scope.
        services->protector = &keys_of_this_run;
        CommandRegistry registry;
        ASSERT_TRUE(plugin_github::register_commands(registry, services));
        // Replaces an earlier dispatcher, which lets one test play several runs of the program
        // over the same data directory.
        dispatcher = std::make_unique<Dispatcher>(AppServices{}, std::move(registry));
    }

    // Sends one command and waits up to 20 seconds for its reply. With no reply it records a
    // failure and returns a rejection, so the caller's comparison fails too instead of reading an
    // empty optional.
    Reply call(const std::string& command, const std::string& args = "{}") {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        Call c = kestrafin::testing::make_call(command, nlohmann::json::parse(args), sink);
        c.text = args;
        EXPECT_TRUE(command_dispatch(*dispatcher, std::move(c)));
        auto reply = sink->wait(std::chrono::seconds(20));
        EXPECT_TRUE(reply.has_value()) << command;
        return reply ? *reply : Reply{Rejection{nlohmann::json("no reply")}};
    }
    // Accepts only a rejection that carries an object. A plain text rejection or a success gives
    // the fixed marker, so these checks also cover the kind of error.
    static std::string error_object(const Reply& reply) {
        if (const auto* r = std::get_if<Rejection>(&reply); r && r->value.is_object()) return r->value.dump();
        return "<not an error object>";
    }
    std::filesystem::path token_path() const { return data / "plugin_github.json"; }
    std::filesystem::path locks_path() const { return data / "plugin_sources.json"; }
};

// The services are empty on purpose: registering only stores the handlers and calls none of them.
TEST_F(GithubCommands, AllSevenAreRegisteredOnTheirRoads) {
    CommandRegistry registry;
    ASSERT_TRUE(plugin_github::register_commands(registry, std::make_shared<plugin_github::Services>()));
    for (CommandId id : {CommandId::plugin_github_token_status, CommandId::plugin_source_locks})
        EXPECT_NE(registry.sync_body(id), nullptr);
    for (CommandId id : {CommandId::plugin_github_token_set, CommandId::plugin_github_token_clear,
                         CommandId::plugin_github_api, CommandId::plugin_github_download,
                         CommandId::plugin_source_lock_set})
        EXPECT_NE(registry.async_body(id), nullptr);
}

TEST_F(GithubCommands, TokenSaveStatusAndClear) {
    EXPECT_EQ(json_body(call("plugin_github_token_status")), R"({"configured":false,"login":null})");
    // The JSON escape becomes a real line break, so the token arrives with blanks at both ends;
    // the header checked below shows it trimmed.
    auto saved = call("plugin_github_token_set", R"({"token":"  ghp_abc123\n"})");
    EXPECT_EQ(json_body(saved), R"({"configured":true,"login":"octo-cat"})");
    auto seen = github.requests();
    // One request in all: the save asked GitHub once, and the status command before it asked
    // nothing.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request.target, "/user");
    EXPECT_EQ(seen[0].request.header("authorization"), "Bearer ghp_abc123");
    // Compact, token first and sealed, then the login; mode 0600.
    const std::string text = read(token_path());
    EXPECT_EQ(text.find("ghp_abc123"), std::string::npos);
    // The ordered type keeps the file's own key order, so the first entry is the first key
    // written.
    auto parsed = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed.begin().key(), "token");
    EXPECT_TRUE(parsed["token"].get<std::string>().starts_with(at_rest::k_mark));
    EXPECT_EQ(parsed["login"], "octo-cat");
    // Writing the parsed value out again gives the same text, which proves that the file has no
    // extra spaces or line breaks.
    EXPECT_EQ(text, parsed.dump());
    EXPECT_EQ(mode_of(token_path()), 0600u);
    EXPECT_EQ(json_body(call("plugin_github_token_status")), R"({"configured":true,"login":"octo-cat"})");

    // The saved token goes with API reads.
    (void)call("plugin_github_api", R"({"path":"/repos/o/r"})");
    EXPECT_EQ(github.requests().back().request.header("authorization"), "Bearer ghp_abc123");

    EXPECT_EQ(json_body(call("plugin_github_token_clear")), R"({"configured":false,"login":null})");
    EXPECT_FALSE(std::filesystem::exists(token_path()));
    // Clearing again with no file present gives the same answer, not an error.
    EXPECT_EQ(json_body(call("plugin_github_token_clear")), R"({"configured":false,"login":null})");
}

// The keyring took the save and now refuses lookups: in a later run the token is still
// saved (with its login), and no request goes out without it.
TEST_F(GithubCommands, ASavedTokenBehindALockedKeyringIsUnavailableNotGone) {
    // The save runs while the key store works, so the file holds a token sealed with a key that
    // the later runs must look up.
    ASSERT_EQ(json_body(call("plugin_github_token_set", R"({"token":"ghp_abc123"})")),
              R"({"configured":true,"login":"octo-cat"})");
    // Counts the requests so far; the loop expects this number to stay the same.
    const std::size_t sent = github.requests().size();
    for (auto mode : {at_rest::testing::MemoryKeyStore::Mode::locked, at_rest::testing::MemoryKeyStore::Mode::absent}) {
        keys->set_mode(mode);
        // A new protector has no key cached and must ask the store, which now refuses. The
        // fixture's own protector could still open the token.
        at_rest::Protector later{keys, at_rest::Timing{std::chrono::milliseconds(2000)}};
        serve_with(later);
        // The login is kept in the clear beside the sealed token, so the status needs no key.
        EXPECT_EQ(json_body(call("plugin_github_token_status")), R"({"configured":true,"login":"octo-cat"})");
        EXPECT_EQ(error_object(call("plugin_github_api", R"({"path":"/repos/o/r"})")),
                  R"({"code":"unavailable","message":"the desktop keyring is not available"})");
        EXPECT_EQ(error_object(call("plugin_github_download", R"({"path":"/repos/o/r/releases/assets/1","maxBytes":100})")),
                  R"({"code":"unavailable","message":"the desktop keyring is not available"})");
        // The two refused commands sent nothing; in particular, they did not fall back to a
        // request without the token.
        EXPECT_EQ(github.requests().size(), sent);
        // The commands point to `later`, which ends with this round of the loop.
        dispatcher.reset();
    }
    // With the store working again, another new protector opens the same file, so the failed
    // rounds did not harm the saved token.
    keys->set_mode(at_rest::testing::MemoryKeyStore::Mode::working);
    at_rest::Protector again{keys};
    serve_with(again);
    (void)call("plugin_github_api", R"({"path":"/repos/o/r"})");
    EXPECT_EQ(github.requests().back().request.header("authorization"), "Bearer ghp_abc123");
    dispatcher.reset();
}

TEST_F(GithubCommands, TokenFormsRefusedBeforeAnythingIsSent) {
    // In turn: empty, empty after trimming, a space inside, one byte over the limit of 512, the
    // control byte 0x7f, and a letter outside ASCII.
    for (std::string token : std::vector<std::string>{"", "   ", "ghp abc", std::string(513, 'a'), "ghp_\x7f", "ghp_\xc3\xa9"}) {
        nlohmann::json args = {{"token", token}};
        auto reply = call("plugin_github_token_set", args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        EXPECT_EQ(error_object(reply), R"({"code":"invalid","message":"That doesn't look like a GitHub token"})");
    }
    // The form check comes before the request, so none of these tokens left the program.
    EXPECT_EQ(github.request_count(), 0u);
    // Exactly 512 bytes is still accepted: the limit is inclusive.
    EXPECT_EQ(json_body(call("plugin_github_token_set", nlohmann::json({{"token", std::string(512, 'a')}}).dump())),
              R"({"configured":true,"login":"octo-cat"})");
    // A missing argument is refused by the argument reading, so the rejection is plain text and
    // not an error object.
    EXPECT_EQ(rejection_text(call("plugin_github_token_set", "{}")),
              "invalid args `token` for command `plugin_github_token_set`: command plugin_github_token_set missing "
              "required key token");
}

TEST_F(GithubCommands, TokensGithubRefusesAreNotSaved) {
    using fake_github::UserReply;
    struct Case {
        UserReply reply;
        std::string error;
    };
    // The first three differ in status: both refusals give one shared message, while the server
    // error keeps its number in "status". The last two are answers without a text login, once as
    // an array and once as a number.
    const Case cases[] = {
        {UserReply::unauthorized, R"({"code":"unauthorized","message":"GitHub refused this token"})"},
        {UserReply::forbidden, R"({"code":"unauthorized","message":"GitHub refused this token"})"},
        {UserReply::server_error, R"({"code":"http","message":"GitHub answered 500","status":500})"},
        {UserReply::array, R"({"code":"http","message":"GitHub's reply had no account"})"},
        {UserReply::numeric_login, R"({"code":"http","message":"GitHub's reply had no account"})"},
    };
    for (const auto& c : cases) {
        github.user_reply = c.reply;
        EXPECT_EQ(error_object(call("plugin_github_token_set", R"({"token":"ghp_x"})")), c.error);
        // Checked in each round, as a file left by one case would hide what the next one does.
        EXPECT_FALSE(std::filesystem::exists(token_path()));
    }
}

// GitHub accepts this token, so the failure comes from sealing it. Without a key the save gives
// up; it does not fall back to a plain token in the file.
TEST_F(GithubCommands, ATokenThatCannotBeSealedIsNotSaved) {
    keys->set_mode(at_rest::testing::MemoryKeyStore::Mode::absent);
    EXPECT_EQ(error_object(call("plugin_github_token_set", R"({"token":"ghp_x"})")),
              R"({"code":"invalid","message":"Couldn't save the token"})");
    EXPECT_FALSE(std::filesystem::exists(token_path()));
    EXPECT_EQ(json_body(call("plugin_github_token_status")), R"({"configured":false,"login":null})");
}

TEST_F(GithubCommands, ApiRepliesInTheirKeyOrder) {
    // Null for "etag" and "raw" works as if they were left out. The comparison is on the reply's
    // text, so it fixes the key order as well as the values.
    EXPECT_EQ(json_body(call("plugin_github_api", R"({"path":"/repos/o/r","etag":null,"raw":null})")),
              R"({"status":200,"etag":"\"fake-etag-1\"","body":"{\"full_name\":\"o/r\"}",)"
              R"("rate":{"remaining":4999,"reset":1700000000,"retryAfterS":7}})");
    // Sending back the tag from the first reply gives 304 with a null body. "retryAfterS" is null
    // here because this reply has no such header.
    EXPECT_EQ(json_body(call("plugin_github_api", R"({"path":"/repos/o/r","etag":"\"fake-etag-1\""})")),
              R"({"status":304,"etag":"\"fake-etag-1\"","body":null,"rate":{"remaining":4999,"reset":1700000000,"retryAfterS":null}})");
    EXPECT_EQ(github.requests().back().request.header("if-none-match"), "\"fake-etag-1\"");
    // A 404 is a successful command: the page gets the status and GitHub's body, not a rejection.
    EXPECT_EQ(json_body(call("plugin_github_api", R"({"path":"/repos/o/r/contents/missing"})")),
              R"({"status":404,"etag":null,"body":"{\"message\":\"Not Found\"}",)"
              R"("rate":{"remaining":null,"reset":null,"retryAfterS":null}})");
    // The byte that is not UTF-8 arrives as the replacement character, written here as EF BF BD.
    // The literal is split before "b" because "b" is a hex digit and would otherwise be read as
    // part of the escape.
    EXPECT_EQ(json_body(call("plugin_github_api", R"({"path":"/repos/o/r/contents/not-utf8"})")),
              "{\"status\":200,\"etag\":null,\"body\":\"a\xef\xbf\xbd" "b\",\"rate\":{\"remaining\":null,\"reset\":null,\"retryAfterS\":null}}");
    EXPECT_EQ(json_body(call("plugin_github_api", R"({"path":"/repos/o/r/contents/x","raw":true})")).value_or("")
                  .find("accept=application/vnd.github.raw+json") != std::string::npos,
              true);
    // The quote at the end of the searched text closes the body's string, so nothing may follow
    // the media type.
    EXPECT_NE(json_body(call("plugin_github_api", R"({"path":"/repos/o/r/contents/x","raw":false})")).value_or("")
                  .find("accept=application/vnd.github+json\""),
              std::string::npos);
    // The cap is 2 × 1024 × 1024 = 2097152 bytes, and going over it rejects the command instead of
    // cutting the body short.
    EXPECT_EQ(error_object(call("plugin_github_api", R"({"path":"/repos/o/r/contents/over-cap"})")),
              R"({"code":"too_large","message":"The download is larger than 2097152 bytes"})");
    // No token was saved in this test, so the header is absent, not empty.
    EXPECT_EQ(github.requests().back().request.header("authorization"), std::nullopt);
}

TEST_F(GithubCommands, ApiRefusalsSendNothing) {
    const std::string route = R"({"code":"invalid","message":"Not a GitHub route the installer reads"})";
    const std::string tag = R"({"code":"invalid","message":"Bad cache tag"})";
    // Release assets belong to the download command; the API command refuses their route although
    // the path is a valid one there.
    EXPECT_EQ(error_object(call("plugin_github_api", R"({"path":"/repos/o/r/releases/assets/1"})")), route);
    EXPECT_EQ(error_object(call("plugin_github_api", R"({"path":"/user"})")), route);
    // "%2e%2e" is ".." in percent form and is refused like a foreign route.
    EXPECT_EQ(error_object(call("plugin_github_api", R"({"path":"/repos/o/r/contents/%2e%2e/x"})")), route);
    // One byte over the tag limit: 256 would pass, 257 does not.
    EXPECT_EQ(error_object(call("plugin_github_api", nlohmann::json({{"path", "/repos/o/r"}, {"etag", std::string(257, 'e')}}).dump())), tag);
    // The JSON escape turns into a real tab, 0x09, which is below the lowest allowed byte, 0x20.
    EXPECT_EQ(error_object(call("plugin_github_api", R"({"path":"/repos/o/r","etag":"a\tb"})")), tag);
    EXPECT_EQ(error_object(call("plugin_github_api", R"({"path":"/repos/o/r","etag":"é"})")), tag);
    EXPECT_EQ(github.request_count(), 0u);
    // An empty tag is not the same as no tag: it passes the check and goes out as an empty header.
    auto empty = call("plugin_github_api", R"({"path":"/repos/o/r","etag":""})");
    EXPECT_TRUE(json_body(empty).has_value());
    EXPECT_EQ(github.requests().back().request.header("if-none-match"), "");
}

// The reply must be a byte body, not JSON. The two refusals differ in kind: a limit of 0 is a
// valid argument that `download` refuses with an object, while -1 does not fit the unsigned
// argument and is refused as text.
TEST_F(GithubCommands, DownloadsAreRawBytes) {
    auto reply = call("plugin_github_download", R"({"path":"/repos/o/r/releases/assets/1","maxBytes":100})");
    const auto* bytes = std::get_if<BytesBody>(&reply);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(bytes->bytes.begin(), bytes->bytes.end()), "asset one");
    EXPECT_EQ(error_object(call("plugin_github_download", R"({"path":"/repos/o/r/releases/assets/1","maxBytes":0})")),
              R"({"code":"invalid","message":"Bad download limit"})");
    EXPECT_TRUE(rejection_text(call("plugin_github_download", R"({"path":"/repos/o/r/releases/assets/1","maxBytes":-1})"))
                    .has_value());
}

TEST_F(GithubCommands, SourceLocksFileForm) {
    EXPECT_EQ(json_body(call("plugin_source_locks")), "{}");
    // The keys are given as "z", then "a"; the file below has them sorted, at each level, because
    // `nlohmann::json` keeps object keys in order.
    EXPECT_EQ(json_body(call("plugin_source_lock_set", R"({"id":"acme.b","lock":{"z":1,"a":{"y":[],"b":{}}}})")), "null");
    // Saved second but listed first, as the plugin ids are sorted too. The earlier entry must
    // survive this write.
    EXPECT_EQ(json_body(call("plugin_source_lock_set", R"({"id":"acme.a","lock":{"v":"1.0"}})")), "null");
    // The exact form: two spaces per level, empty containers on one line, and no line break at the
    // end.
    EXPECT_EQ(read(locks_path()),
              "{\n  \"acme.a\": {\n    \"v\": \"1.0\"\n  },\n  \"acme.b\": {\n    \"a\": {\n      \"b\": {},\n"
              "      \"y\": []\n    },\n    \"z\": 1\n  }\n}");
    EXPECT_EQ(mode_of(locks_path()), 0600u);
    EXPECT_EQ(json_body(call("plugin_source_locks")), R"({"acme.a":{"v":"1.0"},"acme.b":{"a":{"b":{},"y":[]},"z":1}})");
    // A null lock removes this entry and leaves the other one alone.
    EXPECT_EQ(json_body(call("plugin_source_lock_set", R"({"id":"acme.b","lock":null})")), "null");
    const std::string one = "{\n  \"acme.a\": {\n    \"v\": \"1.0\"\n  }\n}";
    EXPECT_EQ(read(locks_path()), one);
    // Removing an id that is not there succeeds and leaves the content unchanged; here "lock" is
    // left out instead of null.
    EXPECT_EQ(json_body(call("plugin_source_lock_set", R"({"id":"acme.none"})")), "null");
    EXPECT_EQ(read(locks_path()), one);
    std::filesystem::remove(locks_path());
    // Even with no file, a removal writes one, holding an empty object.
    EXPECT_EQ(json_body(call("plugin_source_lock_set", R"({"id":"acme.none"})")), "null");
    EXPECT_EQ(read(locks_path()), "{}");
}

TEST_F(GithubCommands, SourceLockRefusals) {
    struct Case {
        std::string args;
        std::string error;
    };
    // 16384 - 8 = 16376 letters make a lock of exactly 16384 bytes, the largest allowed; the case
    // with one more "x" makes 16385.
    const std::string pad_16384 = std::string(16384 - 8, 'x');  // {"k":"…"} is 8 bytes around the text
    // The ids fail for a capital letter, for being empty, for 129 bytes where 128 is the limit,
    // and for an underscore. The next three locks are not objects, and the last is one byte too
    // long.
    const Case cases[] = {
        {R"({"id":"Acme.a","lock":{}})", "bad plugin id"},
        {R"({"id":"","lock":{}})", "bad plugin id"},
        {nlohmann::json({{"id", std::string(129, 'a')}, {"lock", nlohmann::json::object()}}).dump(), "bad plugin id"},
        {R"({"id":"acme_a","lock":{}})", "bad plugin id"},
        {R"({"id":"acme.a","lock":[1]})", "a source lock is an object"},
        {R"({"id":"acme.a","lock":"x"})", "a source lock is an object"},
        {R"({"id":"acme.a","lock":true})", "a source lock is an object"},
        {nlohmann::json({{"id", "acme.a"}, {"lock", {{"k", pad_16384 + "x"}}}}).dump(), "source lock too large"},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection_text(call("plugin_source_lock_set", c.args)), c.error) << c.args;
    // None of the refused calls created the file, so the checks come before any write.
    EXPECT_FALSE(std::filesystem::exists(locks_path()));
    // Both limits are inclusive: an id of 128 bytes with a lock of 16384 bytes is saved.
    EXPECT_EQ(json_body(call("plugin_source_lock_set",
                             nlohmann::json({{"id", std::string(128, 'a')}, {"lock", {{"k", pad_16384}}}}).dump())),
              "null");
}

TEST_F(GithubCommands, ADamagedLockFileIsKeptAside) {
    std::filesystem::create_directories(data);
    // The first text is valid JSON but not an object, the second breaks off in the middle. Both
    // count as damaged, and the second round overwrites the good file that the first one left.
    for (std::string damaged : {"[1,2]", "{\"acme.a\": {"}) {
        write(locks_path(), damaged);
        EXPECT_EQ(json_body(call("plugin_source_locks")), "{}");
        EXPECT_EQ(json_body(call("plugin_source_lock_set", R"({"id":"acme.b","lock":{"n":1}})")), "null");
        // The new file starts from an empty object: nothing is recovered from the damaged text,
        // which is why it is kept aside.
        EXPECT_EQ(read(locks_path()), "{\n  \"acme.b\": {\n    \"n\": 1\n  }\n}");
    }
    // The second copy gets a number, so it does not replace the first.
    EXPECT_EQ(read(data / "plugin_sources.json.unparsable"), "[1,2]");
    EXPECT_EQ(read(data / "plugin_sources.json.unparsable.2"), "{\"acme.a\": {");
}

TEST_F(GithubCommands, AnOlderPlainTokenIsSealedOnceTheKeyIsCached) {
    std::filesystem::create_directories(data);
    // The unknown key "extra" does not stop the file from being read; the rewrite further down
    // drops it.
    write(token_path(), R"({"token":"ghp_plain","login":"old-login","extra":1})");
    // No key cached yet: read as it stands, left alone.
    EXPECT_EQ(json_body(call("plugin_github_token_status")), R"({"configured":true,"login":"old-login"})");
    EXPECT_NE(read(token_path()).find("ghp_plain"), std::string::npos);
    // Creates the key and leaves it cached in the fixture's protector, the condition for sealing
    // an older token. The API command that follows reads with resealing on and rewrites the file.
    ASSERT_EQ(protector.key(at_rest::Need::create).state, at_rest::KeyState::ready);
    (void)call("plugin_github_api", R"({"path":"/repos/o/r"})");
    // The request that triggers the rewrite already carries the right token.
    EXPECT_EQ(github.requests().back().request.header("authorization"), "Bearer ghp_plain");
    const std::string now = read(token_path());
    EXPECT_EQ(now.find("ghp_plain"), std::string::npos);
    EXPECT_TRUE(now.starts_with(std::string(R"({"token":")") + std::string(at_rest::k_mark)));
    // The text ends right after the login, so "extra" is gone and only the two known keys remain.
    EXPECT_TRUE(now.ends_with(R"(","login":"old-login"})"));
    EXPECT_EQ(json_body(call("plugin_github_token_status")), R"({"configured":true,"login":"old-login"})");
    (void)call("plugin_github_api", R"({"path":"/repos/o/r"})");
    // This time the token comes from the sealed form, so the rewritten file can be opened again.
    EXPECT_EQ(github.requests().back().request.header("authorization"), "Bearer ghp_plain");
}

TEST_F(GithubCommands, TokenStatusOnlyReadsAndAChangedFileIsNotOverwritten) {
    std::filesystem::create_directories(data);
    const std::string plain = R"({"token":"ghp_plain","login":"old-login"})";
    write(token_path(), plain);
    // With the key cached, the file could be sealed at once. That it stays as it was shows that
    // the status command asks for no rewrite.
    ASSERT_EQ(protector.key(at_rest::Need::create).state, at_rest::KeyState::ready);
    EXPECT_EQ(json_body(call("plugin_github_token_status")), R"({"configured":true,"login":"old-login"})");
    EXPECT_EQ(read(token_path()), plain);
}

TEST_F(GithubCommands, TokenFilesThatCountAsNone) {
    std::filesystem::create_directories(data);
    // In turn: no login, no token, a token that is not text, an array, text that is not JSON, and
    // a complete object with something after it. Each answers as not configured, without an error.
    for (std::string text : {R"({"token":"t"})", R"({"login":"l"})", R"({"token":1,"login":"l"})", "[]", "x",
                             R"({"token":"t","login":"l"} x)"}) {
        write(token_path(), text);
        EXPECT_EQ(json_body(call("plugin_github_token_status")), R"({"configured":false,"login":null})") << text;
    }
}

} // namespace
