// The terminal commands in the real program under Xvfb, called by the page through the
// real bridge, access check and dispatcher: with no machine connected, each answers its
// own text. (A terminal on a running daemon needs `host_connect`, which this build lacks.)
#include "e2e/program.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TerminalGui, TheCommandsAnswerThePageWithTheirTexts) {
    auto program = e2e::Program::start(e2e::Options{.probe = true});
    ASSERT_TRUE(program) << program.error();

    auto opened = program->run({{"cmd", "terminal_open"},
                                {"args", {{"hostId", "local"}, {"cols", 80}, {"rows", 24}}},
                                {"channel", "onOutput"}});
    ASSERT_TRUE(opened) << opened.error() << "\n" << program->output();
    EXPECT_FALSE(opened->ok);
    EXPECT_EQ(opened->error, "This machine is not connected.");

    struct Case {
        std::string cmd;
        nlohmann::json args;
        nlohmann::json reply;  // the rejection, or null for success
    } cases[] = {
        {"terminal_write", {{"id", 1}, {"data", "ls\n"}}, "terminal closed"},
        {"terminal_resize", {{"id", 1}, {"cols", 100}, {"rows", 30}}, "terminal closed"},
        {"terminal_end", {{"id", 1}}, "terminal disconnected"},
        {"terminal_close", {{"id", 1}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        auto reply = program->call(c.cmd, c.args);
        ASSERT_TRUE(reply) << reply.error();
        if (c.reply.is_null()) {
            EXPECT_TRUE(reply->ok) << reply->error;
            EXPECT_TRUE(reply->value.is_null());
        } else {
            EXPECT_FALSE(reply->ok);
            EXPECT_EQ(reply->error, c.reply);
        }
    }
}

} // namespace
