// Tests of the ssh command lines and remote-shell quoting.
#include "gw_net/ssh.hpp"

#include <gtest/gtest.h>

namespace {

using gw_net::ssh::quote_remote_path;
using gw_net::ssh::SshHost;

// Within double quotes a shell still acts on the dollar sign, backquote, double quote and
// backslash, so these four are escaped while blanks and "~" stay as they are. A leading $HOME or
// ${HOME} counts only when a slash or the end follows: "$HOMEDIR/x" keeps its dollar sign as plain
// text, as does a second $HOME later in the path.
TEST(QuoteRemotePath, KeepsAHomePrefixExpandableAndEscapesTheRest) {
    struct Case {
        const char* path;
        const char* inside; // the result without its enclosing double quotes
    };
    for (const auto& c : std::vector<Case>{
             {"$HOME/a b", "${HOME}/a b"},
             {"${HOME}", "${HOME}"},
             {"$HOME", "${HOME}"},
             {"${HOME}/x", "${HOME}/x"},
             {"$HOMEDIR/x", "\\$HOMEDIR/x"},
             {"${HOME}x", "\\${HOME}x"},
             {"~/x", "~/x"},
             {"/opt/x$y", "/opt/x\\$y"},
             {"", ""},
             {"/a\"b\\c`d", "/a\\\"b\\\\c\\`d"},
             {"/tmp/`id`$(id)", "/tmp/\\`id\\`\\$(id)"},
             {"/données/日本", "/données/日本"},
             {"$HOME/$HOME", "${HOME}/\\$HOME"},
         }) {
        // The path is added to the message so that a failure names its row.
        EXPECT_EQ(quote_remote_path(c.path), std::string("\"") + c.inside + "\"") << c.path;
    }
}

TEST(SshHost, PipeCommandQuotesBothPaths) {
    SshHost host{"box", "$HOME/.local/share/kestrafin"};
    // The remote shell parses this text again, so each path carries its own quotes, and "/srv/my
    // gw" below stays one word in both places.
    EXPECT_EQ(host.pipe_command(),
              "\"${HOME}/.local/share/kestrafin/bin/gw\" pipe --data-dir \"${HOME}/.local/share/kestrafin\"");
    EXPECT_EQ((SshHost{"box", "${HOME}"}.pipe_command()), "\"${HOME}/bin/gw\" pipe --data-dir \"${HOME}\"");
    EXPECT_EQ((SshHost{"box", "/srv/my gw"}.pipe_command()), "\"/srv/my gw/bin/gw\" pipe --data-dir \"/srv/my gw\"");
}

TEST(SshHost, CommandWithRemoteHasExactlyTheBatchOptionsThenTheDestination) {
    // An alias that looks like an option: only the "--" in front of it makes ssh read it as the
    // destination.
    SshHost host{"-oProxyCommand=evil", "$HOME/gw"};
    auto command = host.command_with_remote("remote text with blanks");
    EXPECT_EQ(command.program(), "ssh");
    // The whole list is compared, so an added, missing or moved option fails; the remote text
    // stays one argument despite its blanks.
    EXPECT_EQ(command.get_args(), (std::vector<std::string>{
                                      "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "-o", "ControlMaster=auto",
                                      "-o", "ControlPath=~/.ssh/kestrafin-%C", "-o", "ControlPersist=60", "--",
                                      "-oProxyCommand=evil", "remote text with blanks"}));
    // Nothing else is set: environment, working directory and streams are inherited.
    EXPECT_TRUE(command.get_envs().empty());
    EXPECT_FALSE(command.env_cleared());
    EXPECT_FALSE(command.get_current_dir().has_value());
    EXPECT_EQ(command.get_stdin().kind(), gw_process::Stdio::Kind::inherit);
    EXPECT_FALSE(command.get_new_session());
}

} // namespace
