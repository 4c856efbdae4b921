// Command-line agents with their setup: the program, its version check, installers, the
// uninstall command and the sign-in.
#include "gw_plugins/records.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// The table order also decides the array form: ["a", "b c"] fills tool with "a" and command with
// "b c", so swapping the two rows changes what a manifest means.
ReadResult<AgentInstaller> read_agent_installer(const json::Value& value) {
    return record<AgentInstaller>(value, "AgentInstaller", [](AgentInstaller& i) {
        return std::array{json::required("tool", i.tool), json::required("command", i.command)};
    });
}

ReadResult<AgentShellCommand> read_shell_command_record(const json::Value& value) {
    return record<AgentShellCommand>(value, "AgentShellCommand", [](AgentShellCommand& c) {
        return std::array{json::required("command", c.command)};
    });
}

// Both keys are required, so a login without a mode fails; the terminal default of the struct is
// never what a missing key reads as.
ReadResult<AgentLogin> read_login_record(const json::Value& value) {
    return record<AgentLogin>(value, "AgentLogin", [](AgentLogin& l) {
        return std::array{json::required("mode", l.mode, login_mode_from_value), json::required("command", l.command)};
    });
}

ReadResult<AgentSetup> read_setup_record(const json::Value& value) {
    return record<AgentSetup>(value, "AgentSetup", [](AgentSetup& s) {
        // Only bin is required. The three nested keys go through the readers below that test null
        // first, so a null login leaves the setup without one instead of failing the agent.
        return std::array{json::required("bin", s.bin),
                          json::optional("versionArgs", s.version_args),
                          json::optional("minVersion", s.min_version),
                          json::optional("installers", s.installers, read_agent_installers),
                          json::optional("uninstall", s.uninstall, read_agent_shell_command),
                          json::optional("login", s.login, read_agent_login)};
    });
}

ReadResult<Agent> read_agent(const json::Value& value) {
    return record<Agent>(value, "Agent", [](Agent& a) {
        return std::array{json::required("id", a.id), json::required("label", a.label), json::optional("icon", a.icon),
                          json::optional("setup", a.setup, read_agent_setup)};
    });
}

} // namespace

// Null stops at or_none; every other value goes to read_setup_record, so an empty object fails for
// its missing bin and is not taken as no setup.
ReadResult<std::optional<AgentSetup>> read_agent_setup(const json::Value& value) {
    return or_none<AgentSetup>(value, read_setup_record);
}

ReadResult<std::optional<std::vector<AgentInstaller>>> read_agent_installers(const json::Value& value) {
    // Null gives none, [] an empty list, and a null inside the array still fails, since elements
    // go straight to the record reader.
    return or_none<std::vector<AgentInstaller>>(
        value, [](const json::Value& v) { return list_of<AgentInstaller>(v, read_agent_installer); });
}

ReadResult<std::optional<AgentShellCommand>> read_agent_shell_command(const json::Value& value) {
    return or_none<AgentShellCommand>(value, read_shell_command_record);
}

ReadResult<std::optional<AgentLogin>> read_agent_login(const json::Value& value) {
    return or_none<AgentLogin>(value, read_login_record);
}

// There is no or_none here: a null list of agents is a failure.
ReadResult<std::vector<Agent>> read_agents(const json::Value& value) { return list_of<Agent>(value, read_agent); }

} // namespace manifest
