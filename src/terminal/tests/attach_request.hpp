// What the client asks the daemon for a new terminal of 80 by 24 with no chat, directory or
// login: the "pty.attach" line as written (request id 2) and its params.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace terminal_test {

inline const std::string k_attach_line =
    R"({"id":2,"method":"pty.attach","params":{"chat":null,"cols":80,"cwd":null,"login":null,"rows":24}})";

inline nlohmann::json attach_params() {
    return nlohmann::json{{"chat", nullptr}, {"cols", 80}, {"cwd", nullptr}, {"login", nullptr}, {"rows", 24}};
}

} // namespace terminal_test
