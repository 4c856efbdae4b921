// The device peer's tables and operations.
#include "platform/device_host/peer.hpp"

#include "platform/device_host/broker.hpp"
#include "platform/device_host/host.hpp"

#include <client_request/secrets.hpp>
#include <core/json_read.hpp>
#include <core/log.hpp>
#include <core/spawn_caught.hpp>
#include <gw_oauth/redactor.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <glib.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace device_host {

// Sources backed by the running program: secrets from its secret store, work posted through GLib's
// main loop, and an opener built on GIO. The secret_values and screen_query members may also be
// empty, since redact_secrets and screen_locked check them before calling.
PeerSources program_sources() {
    PeerSources sources;
    sources.secret_values = [](std::string_view plugin_id) { return secrets::values(plugin_id); };
    sources.screen_query = []() -> std::expected<bool, std::string> { return false; };
    sources.post_to_main = [](std::function<void()> fn) {
        // GLib hands its callback a single plain pointer, so the function moves to the heap and
        // travels as that pointer.
        auto* boxed = new std::function<void()>(std::move(fn));
        // The destroy notify frees the box when the source goes away, whether or not it ran, so
        // the callback must not delete it as well. The priority is above the usual idle one, so
        // posted work doesn't wait behind other default-priority events.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // Removing the source after one run keeps the function from being called again on
                // the next turn of the loop.
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    };
    sources.opener = std::make_shared<webshell::plugins::opener::GioOpener>();
    return sources;
}

// Returns exactly n bytes or the system's error text, never a shorter string.
std::expected<std::string, std::string> random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t filled = 0;
    while (filled < n) {
        // getrandom may deliver fewer bytes than asked, so each pass asks only for the rest: after
        // 10 of 16 bytes, the next call fills 6 from offset 10.
        ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
        if (got < 0) {
            // A signal ended the call before it delivered anything, so asking again loses nothing.
            if (errno == EINTR) continue;
            return std::unexpected(std::system_category().message(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

// The values are fetched anew for each line, so a secret stored a moment ago is masked in the next
// one. Without a source or without any values the line comes back unchanged.
std::string redact_secrets(const SecretValues& values, std::string_view plugin_id, std::string line) {
    if (!values) return line;
    auto secrets = values(plugin_id);
    if (secrets.empty()) return line;
    return gw_oauth::Redactor::make(std::move(secrets)).redact(line);
}

// Without a query the screen counts as unlocked. A query that fails is an error, never an answer
// of "unlocked", and it is marked retryable.
asio::awaitable<std::expected<bool, PluginCallError>> screen_locked(ScreenQuery query) {
    if (!query) co_return false;
    auto job = [q = std::move(query)]() { return q(); };
    // The query may block, so it runs apart from the coroutine's own thread. The result has two
    // layers: the outer one fails when the task itself failed, the inner one when the query
    // reported an error, and only after both checks does the double dereference below reach the
    // bool.
    auto done = co_await core::runtime::spawn_blocking_caught(std::move(job), "the task ended without a result");
    if (!done)
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::Unavailable, true, "checking the screen lock: " + done.error()));
    if (!*done)
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::Unavailable, true, "checking the screen lock: " + done->error()));
    co_return **done;
}

// The paths are built from m_core and m_package, not from the parameters, which have been moved
// from by then; those members must therefore be declared before m_captures and m_data_dir.
// Generation 3 of "acme.tools" gets captures/acme.tools/3 under the root, but
// plugin-data/acme.tools, which every generation of the plugin shares.
DevicePeer::DevicePeer(std::shared_ptr<device::DeviceCore> core, std::uint64_t generation, device::DevicePackage package,
                       PeerSources sources)
    : m_core(std::move(core)), m_generation(generation), m_package(std::move(package)), m_sources(std::move(sources)),
      m_captures(m_core->root() / "captures" / m_package.plugin_id / std::to_string(generation)),
      m_data_dir(m_core->root() / "plugin-data" / m_package.plugin_id) {}

void DevicePeer::attach(host::FrameSender sender) {
    std::lock_guard lock(m_outbound_mutex);
    m_outbound.reset();
    m_outbound.emplace(std::move(sender));
}

// A notification has no answer, so a malformed release is dropped silently. Releasing an unknown
// handle, or a "secret:" one, which the table never holds, changes nothing.
void DevicePeer::notification(const std::string& method, const Json& frame) {
    if (method == "$/handle/release") {
        auto params = frame.find("params");
        if (params == frame.end() || !params->is_object()) return;
        auto handle = params->find("handle");
        if (handle == params->end() || !handle->is_string()) return;
        std::lock_guard lock(m_handles_mutex);
        // Erasing frees one of the MAX_HANDLES places for mint. Only the table entry goes; the
        // captures directory stays until drop_handles.
        m_handles.erase(handle->get<std::string>());
        return;
    }
    if (m_protocol.load() >= 2)
        core::log::debug("device_host", "ignoring a device notification", {{"plugin", m_package.plugin_id}, {"method", method}});
}

std::string DevicePeer::redact_log(std::string text) {
    return redact_secrets(m_sources.secret_values, m_package.plugin_id, std::move(text));
}

// An empty invocation becomes nullopt, which caller() takes as the plugin acting for itself.
// shared_from_this keeps the peer alive while the request is suspended, so the peer must be owned
// by a shared_ptr.
asio::awaitable<host::Answer> DevicePeer::handle_request(std::string method, Json params, std::string invocation) {
    std::optional<std::string> id;
    if (!invocation.empty()) id = std::move(invocation);
    co_return co_await handle_with(shared_from_this(), std::move(method), std::move(params), std::move(id));
}

// Like handle_request, with the names of the keys that the params gave more than once. The parsed
// Json can no longer show them, so they travel separately to be refused later.
asio::awaitable<host::Answer> DevicePeer::handle_repeated(std::string method, Json params, std::string invocation,
                                                          std::vector<std::string> repeated) {
    std::optional<std::string> id;
    if (!invocation.empty()) id = std::move(invocation);
    co_return co_await handle_with(shared_from_this(), std::move(method), std::move(params), std::move(id),
                                   std::move(repeated));
}

// The flag is set before the running calls are aborted, and the handles go last, once those calls
// have been told to stop.
void DevicePeer::turn_off() {
    m_turned_off.exchange(true);
    m_calls.abort_all();
    drop_handles();
}

// The leftovers of an earlier activation are taken out before the window opens, so the set to be
// committed holds only ids registered in this one. The old set is destroyed after the lock is
// released.
void DevicePeer::begin_activation() {
    std::set<std::string> old;
    {
        std::lock_guard lock(m_registrations_mutex);
        old = std::exchange(m_registrations, {});
    }
    m_activating.exchange(true);
}

std::set<std::string> DevicePeer::commit_registrations() {
    // The window closes before the set is taken. A registration that gets the lock afterwards then
    // sees the closed window; in the other order it could slip into the emptied set and be lost.
    m_activating.exchange(false);
    std::lock_guard lock(m_registrations_mutex);
    return std::exchange(m_registrations, {});
}

// Accepts an id only during activation, only if the package declares it as a device command, and
// only once. The first test of the window is a quick refusal without the lock; the one under the
// lock decides.
std::expected<void, PluginCallError> DevicePeer::register_handler(const std::string& id) {
    if (!m_activating.load())
        return std::unexpected(PluginCallError::make(PluginCallErrorCode::InvalidContext, false, "handlers are registered during activate()"));
    if (!m_package.command(id))
        return std::unexpected(
            PluginCallError::make(PluginCallErrorCode::InvalidArgument, false, id + " is not a device command this package declares"));
    std::lock_guard lock(m_registrations_mutex);
    // Checked again under the lock: a commit that closed the window meanwhile has taken the
    // set, and a registration after it must be refused rather than left behind.
    if (!m_activating.load())
        return std::unexpected(PluginCallError::make(PluginCallErrorCode::InvalidContext, false, "handlers are registered during activate()"));
    if (!m_registrations.insert(id).second)
        return std::unexpected(PluginCallError::make(PluginCallErrorCode::Conflict, false, id + " is already registered"));
    return {};
}

void DevicePeer::add_invocation(const std::string& id, Invocation invocation) {
    std::lock_guard lock(m_invocations_mutex);
    // An id that is already present gets the new invocation in place of the old one.
    m_invocations.insert_or_assign(id, std::move(invocation));
}

void DevicePeer::remove_invocation(const std::string& id) {
    std::lock_guard lock(m_invocations_mutex);
    m_invocations.erase(id);
}

// Without an id the request came outside any call, so the plugin itself is the caller. With one,
// the invocation must still be in the table: after remove_invocation the same id is stale, and
// trying again can't help. The entry is returned by value, so it stays usable when the call ends
// meanwhile.
std::expected<Invocation, PluginCallError> DevicePeer::caller(const std::optional<std::string>& id) const {
    if (!id)
        return Invocation{device::SamePluginCaller{},
                          Json{{"root", {{"origin", "plugin"}, {"plugin", m_package.plugin_id}}}}};
    std::lock_guard lock(m_invocations_mutex);
    auto it = m_invocations.find(*id);
    if (it == m_invocations.end())
        return std::unexpected(PluginCallError::make(PluginCallErrorCode::StaleContext, false, "that invocation has already finished"));
    return it->second;
}

// The name must match a declared permission exactly; no permission implies another.
std::expected<void, PluginCallError> DevicePeer::need(std::string_view permission) const {
    if (m_package.permissions.contains(std::string(permission))) return {};
    return std::unexpected(PluginCallError::make(PluginCallErrorCode::PermissionDenied, false,
                                  m_package.plugin_id + " doesn't declare the device permission " + std::string(permission)));
}

// Puts a path behind an unguessable id, so that device code receives the id and label but not the
// path. When the table is full or no random bytes can be had, nothing is added and the error is
// retryable.
std::expected<Json, PluginCallError> DevicePeer::mint(bool image, std::filesystem::path path, std::string label) {
    std::string id;
    {
        // The count and the insertion share one lock, so two requests at once can't both take the
        // last place.
        std::lock_guard lock(m_handles_mutex);
        if (m_handles.size() >= MAX_HANDLES)
            return std::unexpected(PluginCallError::make(PluginCallErrorCode::RateLimited, true,
                                          "at most " + std::to_string(MAX_HANDLES) + " live handles; release some"));
        auto bytes = random_bytes(16);
        if (!bytes) return std::unexpected(PluginCallError::make(PluginCallErrorCode::Unavailable, true, bytes.error()));
        static constexpr char hex[] = "0123456789abcdef";
        id = "h:";
        // Each byte becomes two hex digits, high half first: 0xAF gives "af". Sixteen bytes make
        // an id of 34 characters with its "h:". The bytes are read as unsigned, since a negative
        // char would index outside the digits.
        for (unsigned char b : std::string_view(*bytes)) {
            id.push_back(hex[b >> 4]);
            id.push_back(hex[b & 0xF]);
        }
        // The label is copied here because the answer below still needs it.
        m_handles.insert_or_assign(id, Handle{std::move(path), label, image});
    }
    return Json{{"handle", id},
                {"kind", image ? "image" : "file"},
                {"label", std::move(label)},
                {"scope", {{"generation", m_generation}, {"plugin", m_package.plugin_id}, {"realm", "device"}}}};
}

// Returns a copy, so the caller can go on using the path after the handle is released.
std::expected<Handle, PluginCallError> DevicePeer::handle(std::string_view id) const {
    std::lock_guard lock(m_handles_mutex);
    auto it = m_handles.find(std::string(id));
    if (it == m_handles.end())
        return std::unexpected(
            PluginCallError::make(PluginCallErrorCode::StaleContext, false, std::string(id) + " is not a live handle of this plugin"));
    return it->second;
}

std::size_t DevicePeer::live_handles() const {
    std::lock_guard lock(m_handles_mutex);
    return m_handles.size();
}

// The entries are destroyed and the files deleted after the lock is released, so slow disk work
// doesn't hold up other users of the table. Deletion is best effort: a failure is ignored, and a
// missing directory is no error.
void DevicePeer::drop_handles() {
    std::map<std::string, Handle> old;
    {
        std::lock_guard lock(m_handles_mutex);
        old = std::exchange(m_handles, {});
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_captures, ignored);
}

// Asks at least once, so an unlocked screen costs no pause, and a failed query ends the wait at
// once. The query and timing are references and must outlive the wait.
asio::awaitable<std::expected<void, PluginCallError>> wait_until_unlocked(const ScreenQuery& query,
                                                                          const device::Timing& timing,
                                                                          ScreenPause pause) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto locked = co_await screen_locked(query);
        if (!locked) co_return std::unexpected(std::move(locked.error()));
        if (!*locked) co_return std::expected<void, PluginCallError>{};
        // The limit is tested only between polls, so the wait can overrun it. With a limit of 10 s
        // and a poll of 4 s, the checks fall at about 0, 4, 8 and 12 s, and the refusal comes at
        // 12.
        if (std::chrono::steady_clock::now() - start > timing.screen_wait)
            co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::Unavailable, true, "this computer's screen is locked"));
        auto slept = co_await pause(timing.screen_poll);
        if (!slept) co_return std::unexpected(std::move(slept.error()));
    }
}

asio::awaitable<std::expected<void, PluginCallError>> DevicePeer::unlocked() {
    // as_tuple turns a cancelled timer into a value instead of an exception. That value is
    // dropped, so the loop simply asks about the screen again.
    ScreenPause sleep = [](std::chrono::milliseconds length) -> asio::awaitable<std::expected<void, PluginCallError>> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor, length);
        (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return std::expected<void, PluginCallError>{};
    };
    co_return co_await wait_until_unlocked(m_sources.screen_query, m_core->timing(), std::move(sleep));
}

} // namespace device_host

namespace device_host {

namespace {

constexpr std::string_view SECRETS_PERMISSION = "secrets.store";

} // namespace

// A secret's handle is its name with a prefix, "api" giving "secret:api". It isn't in the handle
// table, so it takes no place there and needs no release.
Json DevicePeer::secret_handle(std::string_view name) const {
    return Json{{"handle", "secret:" + std::string(name)},
                {"kind", "secret"},
                {"label", std::string(name)},
                {"scope", {{"generation", m_generation}, {"plugin", m_package.plugin_id}, {"realm", "device"}}}};
}

// The order of the checks shows in the answers: first the permission, then, except for the list,
// repeated keys, then the record's fields. The list never looks at its params.
asio::awaitable<host::Answer> DevicePeer::secrets(std::string method, Json params, std::vector<std::string> repeated) {
    if (auto allowed = need(SECRETS_PERMISSION); !allowed) co_return std::unexpected(std::move(allowed.error()));
    const std::string& plugin = m_package.plugin_id;

    if (method == "secrets.list") {
        // A name before "::" is looked up among namespaces and types only, so this finds the
        // namespace although the method is also called secrets.
        auto names = co_await secrets::plugin_secret_list(plugin);
        if (!names) co_return std::unexpected(broker::secret_error_kind(names.error()));
        // Sorting makes the answer independent of the order the store returns.
        std::sort(names->begin(), names->end());
        Json list = Json::array();
        for (const auto& name : *names) list.push_back(Json{{"handle", secret_handle(name)}, {"name", name}});
        co_return Json{{"secrets", std::move(list)}};
    }

    if (auto refused = broker::repeated_key_error(repeated)) co_return std::unexpected(std::move(*refused));
    if (method == "secrets.store") {
        auto record = broker::parse<broker::SecretStoreParams>(params);
        if (!record) co_return std::unexpected(std::move(record.error()));
        // The length counts bytes, so 70 characters of four bytes each, 280 in all, are refused.
        if (record->operation_id.empty() || record->operation_id.size() > OPERATION_ID_MAX_BYTES)
            co_return std::unexpected(
                PluginCallError::make(PluginCallErrorCode::InvalidArgument, false, "operationId must be 1..=200 characters"));
        if (auto stored = secrets::store(plugin, record->name, record->value); !stored)
            co_return std::unexpected(broker::secret_error_kind(stored.error()));
        // The log gets the name only; the value must never be added here.
        core::log::info("device_host", "device part stored a secret", {{"plugin", plugin}, {"name", record->name}});
        co_return Json{{"handle", secret_handle(record->name)}};
    }

    // "secrets.delete": the operation id must be a string, of any length.
    auto record = broker::parse<broker::SecretDeleteParams>(params);
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto removed = co_await secrets::plugin_secret_delete(plugin, record->name);
    if (!removed) co_return std::unexpected(broker::secret_error_kind(removed.error()));
    co_return Json::object();
}

// Turns "secretEnv", a map from variable to secret name or handle, into plain "env" entries, and
// returns the params with the values it put in. The first fault ends it with only an error, so no
// half-filled environment gets out.
std::expected<DevicePeer::SecretEnv, PluginCallError> DevicePeer::with_secret_env(Json params) const {
    // Params that aren't an object pass through untouched; reading them as a record reports the
    // fault.
    if (!params.is_object()) return SecretEnv{std::move(params), {}};
    Json secret_env;
    if (auto it = params.find("secretEnv"); it != params.end()) {
        // The value is moved out before the erase, which invalidates the iterator.
        secret_env = std::move(*it);
        params.erase(it);
    }
    // An absent or null "secretEnv" needs no permission. An empty object does, because it isn't
    // null.
    if (secret_env.is_null()) return SecretEnv{std::move(params), {}};
    if (auto allowed = need(SECRETS_PERMISSION); !allowed) return std::unexpected(std::move(allowed.error()));

    auto references = core::json::read<std::map<std::string, std::string>>(secret_env);
    if (!references)
        return std::unexpected(PluginCallError::make(PluginCallErrorCode::InvalidArgument, false, "secretEnv: " + references.error().text()));
    std::map<std::string, std::string> env;
    if (auto it = params.find("env"); it != params.end()) {
        if (!it->is_null()) {
            auto read = core::json::read<std::map<std::string, std::string>>(*it);
            if (!read) return std::unexpected(PluginCallError::make(PluginCallErrorCode::InvalidArgument, false, "env: " + read.error().text()));
            env = std::move(*read);
        }
        params.erase(it);
    }

    std::vector<std::string> values;
    // The map runs in name order, so with several faults the first variable by name is the one
    // reported.
    for (const auto& [variable, reference] : *references) {
        // This comes before the lookup, so a variable given twice is reported even when its secret
        // doesn't exist.
        if (env.contains(variable))
            return std::unexpected(
                PluginCallError::make(PluginCallErrorCode::InvalidArgument, false, variable + " is in both env and secretEnv"));
        auto value = secrets::resolve(m_package.plugin_id, reference);
        if (!value) return std::unexpected(broker::secret_error_kind(value.error()));
        // The copy is taken first, as the next line moves the value away.
        values.push_back(*value);
        env.insert_or_assign(variable, std::move(*value));
    }
    params["env"] = broker::secret_env_or_default(broker::env_json(env));
    return SecretEnv{std::move(params), std::move(values)};
}

} // namespace device_host
