// Web-bundle updates in the real program under Xvfb, through the end-to-end driver: with
// the test seam pointing at a loopback fake host, a check downloads a signed bundle into
// the store, the switch reports its version and the confirmation ends the trial; without
// the seam the four commands give their replies for updates off.
#include "e2e/program.hpp"

#include "../signer.hpp"

#include <fake_http/fake_http.hpp>
#include <web_update/store.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace fs = std::filesystem;
using web_update::testing::Signer;

TEST(WebUpdateGui, UpdatesOffWithoutTheSeam) {
    e2e::Options options;
    options.probe = true;
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    // Compared as JSON values, so here the order of the keys does not matter.
    const nlohmann::json off = {{"enabled", false}, {"version", nullptr}, {"ready", nullptr}, {"store", nullptr}};
    for (const char* name : {"web_update_status", "web_update_check"}) {
        auto r = program->call(name);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->ok) << name << r->error;
        EXPECT_EQ(r->value, off) << name;
    }
    auto apply = program->call("web_update_apply");
    ASSERT_TRUE(apply);
    EXPECT_EQ(apply->value, false);
    auto booted = program->call("web_update_booted");
    ASSERT_TRUE(booted);
    EXPECT_TRUE(booted->ok);
    // Null with ok set is a normal reply, not an error.
    EXPECT_TRUE(booted->value.is_null());
}

TEST(WebUpdateGui, CheckApplyAndConfirmThroughTheSeam) {
    test_support::TempDir dir;
    Signer signer(dir.path(), "release");
    const std::string content = "<html>new</html>";
    const std::string sha = web_update::sha256_hex(content);
    // Guards envelope, which the test writes while the server may be reading it in its handler.
    // Both are captured by reference and declared before host, so they outlive the server.
    std::mutex lock;
    std::string envelope;  // set once the built-in stamp is known
    auto host = fake_http::Server::http([&](const fake_http::Request& r) {
        std::lock_guard guard(lock);
        // Until envelope is filled the listing answers 404, so an earlier request finds no bundle.
        // The file below is addressed by the hash of its content, under the same base path that
        // the program is given.
        if (r.target.ends_with("/latest.json") && !envelope.empty()) return fake_http::Response::json(envelope);
        if (r.target == "/app/web/files/" + sha) return fake_http::Response::text(content);
        return fake_http::Response::text("not found", 404);
    });
    const fs::path store = dir.path() / "store";

    e2e::Options options;
    options.probe = true;
    // The three variables make up the seam: where the store lies, where the listing and files come
    // from, and which key must have signed them. The key has to be the signer's, or the envelope
    // below would be refused.
    options.env = {{"KF_TEST_WEB_UPDATE_STORE", store.string()},
                   {"KF_TEST_WEB_UPDATE_BASE", host->base_url() + "/app/web"},
                   {"KF_TEST_WEB_UPDATE_PUBKEY", signer.public_key()}};
    auto program = e2e::Program::start(options);
    ASSERT_TRUE(program) << program.error();

    auto status = program->call("web_update_status");
    ASSERT_TRUE(status && status->ok) << (status ? status->error.dump() : status.error());
    EXPECT_EQ(status->value["enabled"], true);
    // The stamp is read from the running program, so the test holds for whatever version and build
    // are built in.
    auto bundle = program->eval("const r = await fetch('/web-bundle.json'); return await r.json();");
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(status->value["version"], (*bundle)["version"]);
    // One above the built-in build: if that were 1870, the offered bundle would be 1871. The
    // fingerprint below is copied unchanged from the built-in bundle.
    const std::uint64_t build = (*bundle)["build"].get<std::uint64_t>() + 1;
    web_update::Manifest m{"99.0.0", build, (*bundle)["fingerprint"].get<std::string>(), {}};
    // Hash and size both describe content, here 16 bytes, and must change with it.
    m.files["index.html"] = web_update::FileEntry{sha, content.size(), std::nullopt};
    {
        std::lock_guard guard(lock);
        // From here on the handler serves the listing, so this has to come before the check.
        envelope = signer.envelope(web_update::listing_json(m).value());
    }

    auto checked = program->call("web_update_check", {{"manual", true}});
    ASSERT_TRUE(checked && checked->ok) << (checked ? checked->error.dump() : checked.error());
    // The reply names the version, while the state on disk records the build number as pending.
    EXPECT_EQ(checked->value["ready"], "99.0.0");
    EXPECT_TRUE(fs::is_regular_file(web_update::store_file(store, sha)));
    EXPECT_EQ(web_update::read_state(store).pending, build);

    auto applied = program->call("web_update_apply");
    ASSERT_TRUE(applied && applied->ok);
    // True because the check left a bundle ready; with updates off the same command answers false.
    EXPECT_EQ(applied->value, true);
    auto after = program->call("web_update_status");
    ASSERT_TRUE(after && after->ok);
    EXPECT_EQ(after->value["version"], "99.0.0");
    // The new version is already reported, but the trial stays open until web_update_booted
    // confirms it.
    EXPECT_TRUE(web_update::read_state(store).trial);

    auto booted = program->call("web_update_booted");
    ASSERT_TRUE(booted && booted->ok);
    // The whole state is compared, so anything left over from the download or the trial would
    // fail. The build stands in the first field and the trial flag is off.
    EXPECT_EQ(web_update::read_state(store), (web_update::State{build, std::nullopt, std::nullopt, false, {}}));
}

} // namespace
