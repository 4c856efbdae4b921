// One instance per user session, guarded over the D-Bus session bus: the session bus
// check, the wait for a relaunching parent, the single-instance service (claims the
// well-known name without replacing its owner, serves "ExecuteCallback", hands a second
// launch's command line to the owner) and the second-instance handler of the running one.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::single_instance {

inline constexpr std::string_view k_plugin_name = "single-instance";
inline constexpr std::string_view k_interface = "org.SingleInstance.DBus";
inline constexpr std::string_view k_method = "ExecuteCallback";
inline constexpr std::string_view k_main_window = "main";

struct Timing {
    std::chrono::milliseconds relaunch_deadline{5000};
    std::chrono::milliseconds relaunch_poll{25};
    std::chrono::milliseconds relaunch_settle{150};
    // How long a second launch waits for the running instance to take its command line.
    std::chrono::milliseconds hand_over_timeout{10000};
};

// The environment the bus check reads; `from_process` takes it from the process.
struct BusEnvironment {
    std::optional<std::string> session_bus_address;  // DBUS_SESSION_BUS_ADDRESS
    std::optional<std::string> xdg_runtime_dir;      // XDG_RUNTIME_DIR
    static BusEnvironment from_process();
};

// The well-known name: the application identifier followed by ".SingleInstance".
std::string bus_name(std::string_view identifier);
// "/" and the bus name with "." written "/" and "-" written "_".
std::string object_path(std::string_view bus_name);

// The session bus address resolved the standard way, or "the session bus address is
// unusable (<error>)".
[[nodiscard]] std::expected<std::string, std::string> session_bus_address(const BusEnvironment& env);
// Nothing when a session bus is usable, else the reason why not.
std::optional<std::string> session_bus_problem(const BusEnvironment& env);

namespace linux {
// The content of /proc/<pid>/comm ("self" allowed), read whole, or none.
std::optional<std::string> comm(std::string_view pid);
// When the parent has this process's command name (a relaunch), waits up to the deadline
// for it to exit, then a little longer, and logs that it waited.
void wait_for_relaunching_parent(const Timing& timing = {});
} // namespace linux

using SecondInstanceHandler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

// The single-instance service of the running instance: owns the bus name and serves the
// interface on a thread of its own until destroyed, then releases the name.
class Service {
public:
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::string& name() const;

    struct State;  // defined with the bus code

private:
    friend class Claim;
    explicit Service(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// What claiming the name came to.
struct ClaimOutcome {
    enum class Kind {
        primary,      // this process owns the name; `service` serves it
        handed_over,  // another process owns it and was given this command line
        unavailable,  // the bus could not be used; run without the service
    };
    Kind kind;
    std::unique_ptr<Service> service;
    std::string detail;  // why the bus was unavailable
};

class Claim {
public:
    // Connects to the bus at `address` and claims the name of `identifier`. When another
    // process owns it, calls its "ExecuteCallback" with `argv` and `cwd` (the outcome of
    // the call is ignored).
    static ClaimOutcome claim(const std::string& address, std::string_view identifier,
                              const std::vector<std::string>& argv, const std::string& cwd,
                              SecondInstanceHandler handler, const Timing& timing = {});
};

// The window requests of the second-instance handler, answered on the main thread.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    // Whether a webview window with the label exists.
    virtual bool exists(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    virtual void show(std::string_view label) = 0;
    virtual void set_focus(std::string_view label) = 0;
};

// Runs work on the main thread; safe from any thread.
using MainThreadPoster = std::function<void(std::function<void()>)>;
// Hands a second launch's argument vector to the shell's deep-link service.
using LinkHandOver = std::function<void(const std::vector<std::string>& argv)>;

// The handler the running instance gives the service: the deep-link hand-over, then the
// main window brought forward on the main thread. `windows` must outlive the service.
SecondInstanceHandler second_instance_handler(LinkHandOver hand_over, MainThreadPoster post, MainWindow& windows);

// Everything `single_instance` needs besides the bus.
struct Options {
    std::string identifier;
    std::vector<std::string> argv;
    std::string cwd;
    SecondInstanceHandler handler;
    // Runs the shell's clean-up and ends the process with code 0; called when the running
    // instance took this launch's command line.
    std::function<void()> exit_second_instance;
    BusEnvironment env = BusEnvironment::from_process();
    Timing timing = {};
};

// The start-up guard: the session bus check (logging the warning when there is none), the
// relaunch wait, then the claim. Returns the service while this process is the instance,
// none when it runs alone; a second launch ends inside through `exit_second_instance`.
std::unique_ptr<Service> single_instance(Options options);

} // namespace platform::single_instance
