// The single-instance guard over libdbus: bus check, relaunch wait, name claim, the
// served "ExecuteCallback" method, the hand-over of a second launch and the handler that
// brings the main window forward.
#include "platform/single_instance/single_instance.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"

#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform::single_instance {
namespace {

constexpr std::string_view k_target = "single_instance";

// A variable that is set but empty comes back as an engaged optional, so later checks treat it as
// given and do not fall back to a default.
std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// The runtime directory that holds the session bus socket when no address is given.
std::expected<std::string, std::string> runtime_dir(const BusEnvironment& env, bool effective_uid) {
    // XDG_RUNTIME_DIR wins over both user-id forms and is taken as it stands. Without it, user
    // 1000 gets "/run/user/1000", with the id read from geteuid() or from the owner of /proc/self.
    if (env.xdg_runtime_dir) return *env.xdg_runtime_dir;
    if (effective_uid) return "/run/user/" + std::to_string(geteuid());
    struct stat st{};
    if (stat("/proc/self", &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return "/run/user/" + std::to_string(st.st_uid);
}

// Ties a DBusError to a scope: it has to be initialised before libdbus may write to it, and its
// message is freed on the way out. Callers therefore return text(), which is a copy, and not a
// pointer into the error.
struct DBusErrorGuard {
    DBusError error;
    DBusErrorGuard() { dbus_error_init(&error); }
    ~DBusErrorGuard() { dbus_error_free(&error); }
    std::string text() const { return dbus_error_is_set(&error) && error.message ? error.message : "unknown error"; }
};

// Fits connections from dbus_connection_open_private alone: libdbus wants those closed before the
// last reference goes, while a shared connection must not be closed by one of its users.
void close_connection(DBusConnection* c) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

} // namespace

BusEnvironment BusEnvironment::from_process() {
    return {env_var("DBUS_SESSION_BUS_ADDRESS"), env_var("XDG_RUNTIME_DIR")};
}

std::string bus_name(std::string_view identifier) { return std::string(identifier) + ".SingleInstance"; }

// D-Bus path elements allow letters, digits and "_", hence the change of "-". For example
// "org.demo.my-app.SingleInstance" becomes "/org/demo/my_app/SingleInstance". The owner and a
// second launch both derive the path this way, so a change here must reach both sides.
std::string object_path(std::string_view name) {
    std::string path = "/";
    for (char c : name) path.push_back(c == '.' ? '/' : c == '-' ? '_' : c);
    return path;
}

std::expected<std::string, std::string> session_bus_address(const BusEnvironment& env) {
    std::string address;
    if (env.session_bus_address) {
        address = *env.session_bus_address;
    } else {
        auto dir = runtime_dir(env, true);
        if (!dir) return std::unexpected("the session bus address is unusable (" + dir.error() + ")");
        address = "unix:path=" + *dir + "/bus";
    }
    DBusErrorGuard err;
    DBusAddressEntry** entries = nullptr;
    int count = 0;
    // Parsing checks the syntax and connects to nothing. An address that parses but has no bus
    // behind it shows up later, when Claim::claim opens it.
    if (!dbus_parse_address(address.c_str(), &entries, &count, &err.error))
        return std::unexpected("the session bus address is unusable (" + err.text() + ")");
    dbus_address_entries_free(entries);
    if (count == 0) return std::unexpected(std::string("the session bus address is unusable (empty address)"));
    return address;
}

std::optional<std::string> session_bus_problem(const BusEnvironment& env) {
    auto address = session_bus_address(env);
    if (!address) return address.error();
    // An explicit address that parses is accepted without looking for a socket; the lookup below
    // is for the default location.
    if (env.session_bus_address) return std::nullopt;
    auto dir = runtime_dir(env, false);
    if (!dir) return dir.error();
    struct stat st{};
    if (lstat((*dir + "/bus").c_str(), &st) == 0) return std::nullopt;
    return "no DBUS_SESSION_BUS_ADDRESS and no " + *dir + "/bus";
}

namespace linux {

// The kernel ends the name with a newline, which stays in the result. That does no harm when two
// results are compared, but a comparison with a literal would have to allow for it.
std::optional<std::string> comm(std::string_view pid) {
    std::ifstream in("/proc/" + std::string(pid) + "/comm", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

void wait_for_relaunching_parent(const Timing& timing) {
    pid_t ppid = getppid();
    // Parent 1 usually means that the real parent has already exited and init adopted this
    // process; 0 means that the parent lies outside this PID namespace. Neither leaves a parent to
    // wait for.
    if (ppid == 0 || ppid == 1) return;
    if (!comm("self")) return;
    auto parent = comm(std::to_string(ppid));
    auto own = comm("self");
    // Linux cuts these names to 15 characters, so two longer program names with the same beginning
    // count as equal.
    if (!parent || !own || *parent != *own) return;
    // The loop ends when getppid() changes, which happens once the parent dies and this process is
    // adopted, so a reused process id cannot mislead it. With the default timing it polls every 25
    // ms for up to 5000 ms.
    auto deadline = std::chrono::steady_clock::now() + timing.relaunch_deadline;
    // sleep_for resumes a sleep cut short by a signal for the rest of its time.
    while (getppid() == ppid && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(timing.relaunch_poll);
    // Also runs when the deadline passed with the parent still alive, so the longest default wait
    // is about 5150 ms.
    std::this_thread::sleep_for(timing.relaunch_settle);
    core::log::info(k_target, "relaunched: waited for the previous app to exit", {{"parent", static_cast<long>(ppid)}});
}

} // namespace linux

// libdbus and the service thread both hold the raw address of this object, so it must stay in
// place and outlive them; moving the unique_ptr around it is fine. Apart from `stop`, the fields
// are filled in before the thread starts.
struct Service::State {
    // Not closed by State itself: Service's destructor or the failing path in Claim::claim has to
    // do it.
    DBusConnection* connection = nullptr;
    std::string name;
    std::string path;
    SecondInstanceHandler handler;
    std::atomic<bool> stop{false};
    std::thread thread;
};

namespace {

// Called by libdbus from the dispatch loop, hence on the service thread. `data` is the State
// registered with the object path.
DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* message, void* data) {
    auto* state = static_cast<Service::State*>(data);
    std::string interface(k_interface), method(k_method);
    if (!dbus_message_is_method_call(message, interface.c_str(), method.c_str()))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    DBusErrorGuard err;
    char** argv = nullptr;
    int argc = 0;
    const char* cwd = nullptr;
    // Expects an array of strings followed by one string, the same order in which call_owner
    // appends them. Any other signature is answered with an invalid-arguments error and does not
    // reach the handler.
    if (!dbus_message_get_args(message, &err.error, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &argv, &argc, DBUS_TYPE_STRING,
                               &cwd, DBUS_TYPE_INVALID)) {
        DBusMessage* reply = dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS, err.text().c_str());
        if (reply) {
            dbus_connection_send(connection, reply, nullptr);
            dbus_message_unref(reply);
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Both values are copied because their sources do not last: the array is freed just below, and
    // `cwd` points into the message.
    std::vector<std::string> args(argv, argv + argc);
    std::string dir = cwd ? cwd : "";
    dbus_free_string_array(argv);

    // Answer first: the second process only waits for the reply, then ends.
    if (DBusMessage* reply = dbus_message_new_method_return(message)) {
        dbus_connection_send(connection, reply, nullptr);
        // Without the flush the reply could stay queued until the handler returns and the loop
        // runs again, keeping the second process waiting.
        dbus_connection_flush(connection);
        dbus_message_unref(reply);
    }
    // Runs on the service thread, so further calls wait until it returns.
    if (state->handler) state->handler(std::move(args), std::move(dir));
    return DBUS_HANDLER_RESULT_HANDLED;
}

const DBusObjectPathVTable k_vtable = {nullptr, on_message, nullptr, nullptr, nullptr, nullptr};

// Makes the call from the second launch. Errors and timeouts are dropped here, so Claim::claim
// reports handed_over whether or not the owner answered.
void call_owner(DBusConnection* connection, const std::string& name, const std::string& path,
                const std::vector<std::string>& argv, const std::string& cwd, const Timing& timing) {
    std::string interface(k_interface), method(k_method);
    DBusMessage* call = dbus_message_new_method_call(name.c_str(), path.c_str(), interface.c_str(), method.c_str());
    if (!call) return;
    // D-Bus strings must be UTF-8 (libdbus aborts the process on any other string): a
    // folder or an argument in another encoding goes over with its bad bytes replaced.
    std::vector<std::string> texts;
    for (auto& a : argv) texts.push_back(core::utf8::lossy(a));
    const std::string dir_text = core::utf8::lossy(cwd);
    // Filled after `texts` is complete, since growing that vector could move its strings and leave
    // these pointers dangling.
    std::vector<const char*> pointers;
    for (auto& t : texts) pointers.push_back(t.c_str());
    // libdbus takes the address of the array pointer and of the string pointer, so both need a
    // variable of their own.
    const char** data = pointers.data();
    const char* dir = dir_text.c_str();
    if (dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &data, static_cast<int>(pointers.size()),
                                 DBUS_TYPE_STRING, &dir, DBUS_TYPE_INVALID)) {
        DBusErrorGuard err;
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(
            connection, call, static_cast<int>(timing.hand_over_timeout.count()), &err.error);
        if (reply) dbus_message_unref(reply);
    }
    dbus_message_unref(call);
}

} // namespace

Service::Service(std::unique_ptr<State> state) : m_state(std::move(state)) {
    State* s = m_state.get();
    s->thread = std::thread([s] {
        // The 100 ms limit bounds how long an idle loop takes to notice `stop`. The dispatch call
        // returns false once the connection is lost, which ends the thread too.
        while (!s->stop.load() && dbus_connection_read_write_dispatch(s->connection, 100)) {
        }
    });
}

// The thread is joined first, so no handler is running when the name, path and connection go. The
// destructor must not run on the service thread, as a thread cannot join itself.
Service::~Service() {
    m_state->stop = true;
    if (m_state->thread.joinable()) m_state->thread.join();
    DBusErrorGuard err;
    dbus_bus_release_name(m_state->connection, m_state->name.c_str(), &err.error);
    dbus_connection_unregister_object_path(m_state->connection, m_state->path.c_str());
    dbus_connection_flush(m_state->connection);
    close_connection(m_state->connection);
}

const std::string& Service::name() const { return m_state->name; }

ClaimOutcome Claim::claim(const std::string& address, std::string_view identifier,
                          const std::vector<std::string>& argv, const std::string& cwd, SecondInstanceHandler handler,
                          const Timing& timing) {
    dbus_threads_init_default();
    DBusErrorGuard err;
    // A private connection is not shared with other libdbus users in the process, so it can be
    // closed here without disturbing them.
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &err.error);
    if (!connection) return {ClaimOutcome::Kind::unavailable, nullptr, err.text()};
    // With this setting on, libdbus would end the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    if (!dbus_bus_register(connection, &err.error)) {
        auto detail = err.text();
        close_connection(connection);
        return {ClaimOutcome::Kind::unavailable, nullptr, detail};
    }

    auto state = std::make_unique<Service::State>();
    state->connection = connection;
    state->name = bus_name(identifier);
    state->path = object_path(state->name);
    state->handler = std::move(handler);
    // Served before the name is claimed, so that no call can find the name without it.
    if (!dbus_connection_register_object_path(connection, state->path.c_str(), &k_vtable, state.get())) {
        close_connection(connection);
        return {ClaimOutcome::Kind::unavailable, nullptr, "cannot serve " + state->path};
    }

    // Without the no-queue flag, a process that finds the name taken would wait in line and become
    // owner later. With it, the reply is final: owner now, or EXISTS.
    int result = dbus_bus_request_name(connection, state->name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err.error);
    if (result == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        return {ClaimOutcome::Kind::primary, std::unique_ptr<Service>(new Service(std::move(state))), {}};
    }
    // The registration holds a raw pointer to `state`, which is destroyed when this function
    // returns.
    dbus_connection_unregister_object_path(connection, state->path.c_str());
    if (result == DBUS_REQUEST_NAME_REPLY_EXISTS) {
        call_owner(connection, state->name, state->path, argv, cwd, timing);
        close_connection(connection);
        return {ClaimOutcome::Kind::handed_over, nullptr, {}};
    }
    // A negative result comes with `err` filled in; other replies leave it unset.
    auto detail = result < 0 ? err.text() : "the name could not be claimed";
    close_connection(connection);
    return {ClaimOutcome::Kind::unavailable, nullptr, detail};
}

// The returned handler keeps a reference to `windows`, and so does the work it posts, which may
// run after the handler has returned.
SecondInstanceHandler second_instance_handler(LinkHandOver hand_over, MainThreadPoster post, MainWindow& windows) {
    return [hand_over = std::move(hand_over), post = std::move(post), &windows](std::vector<std::string> argv,
                                                                                  std::string) {
        // Done on the calling thread before anything is posted, so links are passed on even when
        // the main window does not exist.
        if (hand_over) hand_over(argv);
        post([&windows] {
            if (!windows.exists(k_main_window)) return;
            windows.unminimize(k_main_window);
            windows.show(k_main_window);
            windows.set_focus(k_main_window);
        });
    };
}

std::unique_ptr<Service> single_instance(Options options) {
    if (auto why = session_bus_problem(options.env)) {
        core::log::warn(k_target, "no session bus: a second launch won't hand its link to this app", {{"why", *why}});
        return nullptr;
    }
    // Must come before the claim: a parent that is still shutting down may own the name, and this
    // process would then hand its command line to it and exit.
    linux::wait_for_relaunching_parent(options.timing);
    auto address = session_bus_address(options.env);
    if (!address) return nullptr;
    auto outcome = Claim::claim(*address, options.identifier, options.argv, options.cwd, std::move(options.handler),
                                options.timing);
    switch (outcome.kind) {
        case ClaimOutcome::Kind::primary: return std::move(outcome.service);
        case ClaimOutcome::Kind::handed_over:
            // The callback may end the process itself; if it is empty or returns, the exit below
            // does so.
            if (options.exit_second_instance) options.exit_second_instance();
            // Like every exit of the program: flushed, without static destructors, which
            // the runtime's workers could still meet.
            std::fflush(nullptr);
            std::_Exit(0);
        case ClaimOutcome::Kind::unavailable: return nullptr;
    }
    return nullptr;
}

} // namespace platform::single_instance
