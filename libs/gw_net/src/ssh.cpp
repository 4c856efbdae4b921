// The ssh command lines for a machine's daemon, and quoting for the remote shell.
#include "gw_net/ssh.hpp"

namespace gw_net::ssh {

// Builds an ssh command whose remote shell still expands a leading home variable while the rest of
// each path stays literal; pipe_command makes the remote string and command_with_remote carries
// one.
std::string quote_remote_path(std::string_view path) {
    std::string_view rest = path;
    bool home = false;
    for (std::string_view prefix : {std::string_view("$HOME"), std::string_view("${HOME}")}) {
        // A slash or the end must follow, so $HOMEPAGE/x stays literal.
        if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/')) {
            home = true;
            rest = path.substr(prefix.size());
            break;
        }
    }
    std::string out = "\"";
    if (home) out += "${HOME}";
    for (char c : rest) {
        // These four stay special inside double quotes.
        if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string SshHost::pipe_command() const {
    return quote_remote_path(data_dir + "/bin/gw") + " pipe --data-dir " + quote_remote_path(data_dir);
}

gw_process::Command SshHost::command_with_remote(std::string remote) const {
    gw_process::Command command("ssh");
    // After -- an alias starting with a dash is not read as an option.
    command.args({"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "-o", "ControlMaster=auto", "-o",
                  "ControlPath=~/.ssh/kestrafin-%C", "-o", "ControlPersist=60", "--", alias});
    command.arg(std::move(remote));
    return command;
}

} // namespace gw_net::ssh
