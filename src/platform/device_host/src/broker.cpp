// The broker's entry for every request of device code, its method table, the params
// records, and the methods served here: handler registration, storage, secrets and
// declared programs.
#include "platform/device_host/broker.hpp"

#include "platform/device_host/desktop.hpp"

#include <core/io_error.hpp>
#include <core/json_read.hpp>
#include <core/log.hpp>
#include <core/utf8.hpp>
#include <gw_fs/private_dirs.hpp>
#include <gw_oauth/redactor.hpp>
#include <gw_process/capture.hpp>
#include <gw_sys/unix/process.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <variant>

namespace device_host {

namespace {

namespace json = core::json;
namespace exec = host::exec;

// The false marks the error as not worth retrying: the same params would fail again.
PluginCallError invalid_params(const json::Error& error) {
    return PluginCallError::make(PluginCallErrorCode::InvalidArgument, false, "invalid params: " + error.text());
}

// Null params read as an object without members.
const Json& object_or_empty(const Json& params) {
    // Static because a reference is returned; a local object would be gone before the caller read
    // it.
    static const Json empty = Json::object();
    return params.is_null() ? empty : params;
}

// The fields must point into the same record that is passed as out: read_record writes through
// them, and the filled record is then moved to the caller. After a failure out may be half filled,
// so it isn't returned.
template <class Record>
std::expected<Record, PluginCallError> read_params(const Json& params, std::string_view name,
                                                   std::initializer_list<json::Field> fields, Record& out) {
    auto status = json::read_record(object_or_empty(params), name, fields);
    if (!status) return std::unexpected(invalid_params(status.error()));
    return std::move(out);
}

// Used just to word a refusal in handle_with. The trailing dot keeps a name that merely begins
// with the same letters from matching.
constexpr std::array<std::string_view, 4> CLIENT_WORKER_PREFIXES = {"sessions.", "vcs.", "resources.", "workspaces."};

// Names copied from the host's own environment into a run of "gh"; token_variables hands them out
// and start_program reads their values.
constexpr std::array<std::string_view, 6> GH_VARIABLES = {"GH_TOKEN",         "GITHUB_TOKEN",
                                                          "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN",
                                                          "GH_HOST",          "GH_CONFIG_DIR"};
constexpr std::array<std::string_view, 3> GLAB_VARIABLES = {"GITLAB_TOKEN", "GITLAB_HOST", "GLAB_CONFIG_DIR"};

// Runs without suspending, so plain references are enough here, unlike in the coroutines below,
// which hold the peer and params by value. Whether a registration is acceptable now is the peer's
// decision.
host::Answer register_handler(DevicePeer& peer, const Json& params) {
    auto record = broker::parse<broker::IdParams>(params);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto registered = peer.register_handler(record->id); !registered)
        return std::unexpected(std::move(registered.error()));
    return Json::object();
}

// A key that isn't stored answers JSON null, which is not an error. A stored one answers an object
// with its revision and value, so a stored null can be told from a missing key.
asio::awaitable<host::Answer> storage_get(std::shared_ptr<DevicePeer> peer, Json params) {
    auto record = broker::parse<broker::StorageGetParams>(params);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Looked up under the plugin's own id, which comes from the peer and not from the params.
    auto entry = peer->core()->state().kv_get(peer->plugin_id(), record->key);
    if (!entry) co_return std::unexpected(broker::broker_error_message(std::move(entry.error())));
    auto value = broker::kv_value_json(*entry);
    co_return value ? std::move(*value) : Json();
}

// The key as a JSON string: quoted, with backslash escapes.
std::string quoted_key(const std::string& key) {
    // The replace handler matters: with the default one, dump throws on text that isn't valid
    // UTF-8, and this runs while an error message is being built. A key a"b comes out as "a\"b".
    return Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes one key, optionally on condition of a revision. Success answers the new revision, which
// device code can send back as expectedRevision on its next write.
asio::awaitable<host::Answer> storage_set(std::shared_ptr<DevicePeer> peer, Json params) {
    auto record = broker::parse<broker::StorageSetParams>(params);
    if (!record) co_return std::unexpected(std::move(record.error()));
    std::optional<Json> value;
    // A JSON null reaches the store as no value at all, not as a stored null.
    if (!record->value.is_null()) value = std::move(record->value);
    auto written = peer->core()->state().kv_set(peer->plugin_id(), record->key, value, record->expected_revision);
    if (!written) {
        // The store's refusals of a key, a value or the plugin's total are the plugin's to
        // fix; a failing database may pass, so device code may try again.
        if (written.error().starts_with("device state: "))
            co_return std::unexpected(broker::broker_error_message(std::move(written.error())));
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::InvalidArgument, false, std::move(written.error())));
    }
    // A revision mismatch is a successful store call with a Conflict inside, so it is tested apart
    // from the errors above. The message gives the current revision, for example: storage key
    // "theme" is at revision 7.
    if (auto* conflict = std::get_if<device::state::Conflict>(&*written))
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::Conflict, false,
                                         "storage key " + quoted_key(record->key) + " is at revision " +
                                             std::to_string(conflict->revision)));
    co_return Json{{"revision", std::get<device::state::Written>(*written).revision}};
}

// A program run whose checks have passed: its data directory, then the run and its output.
// The caller awaits it at once, so the references outlive it.
asio::awaitable<host::Answer> start_program(std::shared_ptr<DevicePeer> peer, bool remote,
                                            const broker::ProcessParams& record, const std::filesystem::path& program) {
    // The program runs in this directory, so it has to exist before the spawn.
    if (auto made = gw_fs::create_private_dirs(peer->data_dir()); !made)
        co_return std::unexpected(broker::broker_error_to_text(made.error()));
    // Logs the program's path but not its arguments, input or environment, which may hold private
    // values.
    core::log::info("device_host", "device process.run",
                    {{"plugin", peer->plugin_id()}, {"program", program.string()}, {"remote", remote}});
    const auto limit = broker::process_time_limit(record.timeout_ms);

    gw_process::Command command = exec::scrubbed(program, record.args, peer->data_dir());
    // The scrubbed command doesn't carry the host's variables, so those a known program needs are
    // put back by name. The lookup uses the name in the record, not the resolved path.
    for (auto name : broker::token_variables(record.program)) {
        std::string key(name);
        // getenv gives null for an unset variable, which is then left out instead of being passed
        // as empty.
        if (const char* value = std::getenv(key.c_str())) command.env(key, value);
    }
    // Applied after the host's tokens, so where a name occurs in both, the record's value is set
    // last.
    if (record.env)
        for (const auto& [name, value] : *record.env) command.env(name, value);

    gw_process::CaptureLimits limits;
    // One capture limit serves both streams, so it must be the larger of the two; each stream is
    // cut to its own limit further down.
    limits.max_bytes = std::max(broker::PROCESS_STDOUT_BYTES, broker::PROCESS_STDERR_BYTES);
    // Kills the whole process tree, so helpers the program started don't outlive the deadline.
    limits.kill = [](std::int32_t pid) { gw_sys::unix::process::kill_tree(pid); };
    limits.deadline = limit;
    auto run = co_await gw_process::output_with_input(std::move(command), record.stdin_text, std::move(limits));
    if (!run) {
        const auto& error = run.error();
        // Running out of time is an answer and not an error. It has no exitCode, and whatever was
        // printed before the deadline isn't returned.
        if (error.kind() == gw_process::ProcessError::Kind::timed_out)
            co_return Json{{"stderr", ""}, {"stdout", ""}, {"timedOut", true}, {"truncated", false}};
        // ENOENT from the spawn is reported as NotFound and not retryable, while an unrecognized
        // failure below is Unavailable and may be retried.
        if (error.kind() == gw_process::ProcessError::Kind::os && error.code().value() == ENOENT)
            co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::NotFound, false, "the program isn't installed here"));
        if (error.kind() == gw_process::ProcessError::Kind::os && error.code().value() == EINVAL)
            co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::InvalidArgument, false,
                                             "the arguments can't be passed to this program safely: " + error.text()));
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::Unavailable, true, "could not run the program: " + error.text()));
    }
    std::string_view out = run->stdout;
    std::string_view err = run->stderr;
    // Has to be computed before the cuts below, since afterwards neither size can exceed its
    // limit. If the limits were 100 and 40 bytes, capture would keep 100 of each, and 60 bytes of
    // stderr would be flagged here.
    bool truncated = run->truncated || out.size() > broker::PROCESS_STDOUT_BYTES || err.size() > broker::PROCESS_STDERR_BYTES;
    out = out.substr(0, broker::PROCESS_STDOUT_BYTES);
    err = err.substr(0, broker::PROCESS_STDERR_BYTES);
    // A cut by bytes can split a character, and programs may print any bytes. The lossy conversion
    // makes both streams valid text for JSON.
    Json answer{{"stderr", core::utf8::lossy(err)},
                {"stdout", core::utf8::lossy(out)},
                {"timedOut", false},
                {"truncated", truncated}};
    // Left out when the status carries no exit code, so device code must not assume the member is
    // there.
    if (auto code = run->status.code()) answer["exitCode"] = *code;
    co_return answer;
}

// Steps 2 to 13 of a program run, on params whose secret environment is applied. Only the
// outcome of a run that passed its checks can hold a secret value: that outcome is masked.
asio::awaitable<host::Answer> run_program(std::shared_ptr<DevicePeer> peer, bool remote, Json params,
                                          const std::vector<std::string>& values) {
    // The checks go from cheap to costly: the record's form, the package's declared programs, the
    // absence of cwd, then finding the program on this computer. Nothing is created or started
    // until they have passed.
    auto record = broker::parse<broker::ProcessParams>(params);
    if (!record) co_return std::unexpected(std::move(record.error()));
    const auto& package = peer->package();
    // Compares the request with the programs the package declares, before the name is resolved to
    // a local path.
    if (auto allowed = exec::check_process(*record, package.programs); !allowed)
        co_return std::unexpected(std::move(allowed.error()));
    if (record->cwd)
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::InvalidArgument, false,
                                         "device process.run runs in the plugin's data directory; it takes no cwd"));
    auto program = exec::resolve_local_program(record->program);
    if (!program) co_return std::unexpected(std::move(program.error()));
    // The record and program live in this frame and are passed by reference, so the call must be
    // awaited here and not detached.
    auto answer = co_await start_program(peer, remote, *record, *program);
    // Masks both outcomes, since an error text from the run can quote an argument or variable as
    // well as the output can.
    co_return broker::redact_process(std::move(answer), values);
}

asio::awaitable<host::Answer> process_run(std::shared_ptr<DevicePeer> peer, bool remote, Json params,
                                          std::vector<std::string> repeated) {
    // Takes the params by move and returns them with the secret environment applied, plus the
    // secret values that went in. Those values are kept to mask the result.
    auto applied = peer->with_secret_env(std::move(params));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    // "secretEnv" was taken out before the record is read: given twice, its last counts.
    std::erase(repeated, "secretEnv");
    if (auto refused = broker::repeated_key_error(repeated)) co_return std::unexpected(std::move(*refused));
    // The values are passed by reference out of applied, which stays alive in this frame until the
    // awaited run is done.
    co_return co_await run_program(peer, remote, std::move(applied->params), applied->values);
}

// The desktop requests: the method and the device permission checked before its params.
struct DesktopRow {
    // handle_with matches the method exactly and asks the peer for the permission; desktop::serve
    // then picks the operation by the same method name.
    std::string_view method;
    std::string_view permission;
};

// Two rows have a permission that differs from the method: "device.files.pick" needs
// "device.files", and "device.screen.capture" needs "device.screen". A new row also needs a branch
// in desktop::serve, or the call ends as unsupported.
constexpr std::array<DesktopRow, 8> DESKTOP_ROWS = {{
    {"device.openUrl", "device.openUrl"},
    {"device.openFile", "device.openFile"},
    {"device.launchApp", "device.launchApp"},
    {"device.files.pick", "device.files"},
    {"device.screen.capture", "device.screen"},
    {"device.clipboard.read", "device.clipboard.read"},
    {"device.clipboard.write", "device.clipboard.write"},
    {"device.attach", "device.attach"},
}};

PluginCallError not_a_method(const std::string& method) {
    return PluginCallError::make(PluginCallErrorCode::Unsupported, false, method + " is not a device host method");
}

} // namespace

namespace broker {

// The specializations follow one pattern: a local record, a list of fields bound to its members,
// and read_params to fill and return it. A missing required field becomes an InvalidArgument
// error.
template <>
std::expected<IdParams, PluginCallError> parse<IdParams>(const Json& params) {
    IdParams out;
    return read_params(params, "IdParams", {json::required("id", out.id)}, out);
}

template <>
std::expected<StorageGetParams, PluginCallError> parse<StorageGetParams>(const Json& params) {
    StorageGetParams out;
    return read_params(params, "StorageGetParams", {json::required("key", out.key)}, out);
}

// "value" is required even though it may be null, so a request that forgot it isn't mistaken for
// one that sends null on purpose.
template <>
std::expected<StorageSetParams, PluginCallError> parse<StorageSetParams>(const Json& params) {
    StorageSetParams out;
    return read_params(params, "StorageSetParams",
                       {json::required("key", out.key), json::required("value", out.value),
                        json::optional("expectedRevision", out.expected_revision)},
                       out);
}

template <>
std::expected<UrlParams, PluginCallError> parse<UrlParams>(const Json& params) {
    UrlParams out;
    return read_params(params, "UrlParams", {json::required("url", out.url)}, out);
}

template <>
std::expected<HandleParams, PluginCallError> parse<HandleParams>(const Json& params) {
    HandleParams out;
    return read_params(params, "HandleParams", {json::required("handle", out.handle)}, out);
}

// Both "url" and "handle" are optional here; that they exclude each other is checked by the launch
// request, not by the parser.
template <>
std::expected<LaunchParams, PluginCallError> parse<LaunchParams>(const Json& params) {
    LaunchParams out;
    return read_params(params, "LaunchParams",
                       {json::required("app", out.app), json::optional("url", out.url),
                        json::optional("handle", out.handle)},
                       out);
}

// With no required field, null params are a valid request and give an untitled dialog for one file
// without a filter.
template <>
std::expected<PickParams, PluginCallError> parse<PickParams>(const Json& params) {
    PickParams out;
    return read_params(params, "PickParams",
                       {json::optional("multiple", out.multiple), json::optional("extensions", out.extensions),
                        json::optional("title", out.title)},
                       out);
}

template <>
std::expected<CaptureParams, PluginCallError> parse<CaptureParams>(const Json& params) {
    CaptureParams out;
    return read_params(params, "CaptureParams", {json::optional("display", out.display)}, out);
}

template <>
std::expected<TextParams, PluginCallError> parse<TextParams>(const Json& params) {
    TextParams out;
    return read_params(params, "TextParams", {json::required("text", out.text)}, out);
}

template <>
std::expected<AttachParams, PluginCallError> parse<AttachParams>(const Json& params) {
    AttachParams out;
    return read_params(params, "AttachParams",
                       {json::required("handle", out.handle), json::required("operationId", out.operation_id)}, out);
}

// Read through json::read, since this record carries its own field description instead of a list
// at this place.
template <>
std::expected<ProcessParams, PluginCallError> parse<ProcessParams>(const Json& params) {
    auto record = json::read<ProcessParams>(object_or_empty(params));
    if (!record) return std::unexpected(invalid_params(record.error()));
    return std::move(*record);
}

template <>
std::expected<SecretStoreParams, PluginCallError> parse<SecretStoreParams>(const Json& params) {
    SecretStoreParams out;
    return read_params(params, "SecretStoreParams",
                       {json::required("name", out.name), json::required("value", out.value),
                        json::required("operationId", out.operation_id)},
                       out);
}

template <>
std::expected<SecretDeleteParams, PluginCallError> parse<SecretDeleteParams>(const Json& params) {
    SecretDeleteParams out;
    return read_params(params, "SecretDeleteParams",
                       {json::required("name", out.name), json::required("operationId", out.operation_id)}, out);
}

// Reports the first repeated key and ignores the others. Callers remove the names they tolerate
// from the list beforehand, such as "invocationId".
std::optional<PluginCallError> repeated_key_error(std::span<const std::string> repeated) {
    if (repeated.empty()) return std::nullopt;
    return invalid_params(json::Error{"duplicate field `" + repeated.front() + "`"});
}

// An absent entry stays distinct from an entry whose value is null; storage_get turns the absence
// into its own null answer.
std::optional<Json> kv_value_json(const std::optional<device::state::KvEntry>& entry) {
    if (!entry) return std::nullopt;
    return Json{{"revision", entry->revision}, {"value", entry->value}};
}

// Maps the secret store's code strings to broker errors. "too_many" may be retried, "not_found"
// and "invalid_request" may not. A code not listed here falls through to Unavailable with a retry
// allowed, so a new permanent error needs its own line.
PluginCallError secret_error_kind(const secrets::SecretError& error) {
    if (error.code == "too_many") return PluginCallError::make(PluginCallErrorCode::RateLimited, true, error.message);
    if (error.code == "not_found") return PluginCallError::make(PluginCallErrorCode::NotFound, false, error.message);
    if (error.code == "invalid_request") return PluginCallError::make(PluginCallErrorCode::InvalidArgument, false, error.message);
    return PluginCallError::make(PluginCallErrorCode::Unavailable, true, error.message);
}

// For failures that may pass by themselves, hence Unavailable with the retry flag set. Refusals
// that device code has to fix are built separately.
PluginCallError broker_error_message(std::string message) {
    return PluginCallError::make(PluginCallErrorCode::Unavailable, true, std::move(message));
}

PluginCallError broker_error_to_text(const gw_fs::IoError& error) {
    return PluginCallError::make(PluginCallErrorCode::Unavailable, true, error.text());
}

PluginCallError broker_error_to_text(const std::error_code& error) {
    return PluginCallError::make(PluginCallErrorCode::Unavailable, true, core::io_error_text(error));
}

// Converts all or nothing: the first name or value that isn't UTF-8 refuses the whole map, since
// JSON text can't hold it. The message shows the name in lossy form and leaves the value out.
std::expected<Json, std::string> env_json(const std::map<std::string, std::string>& env) {
    Json out = Json::object();
    for (const auto& [name, value] : env) {
        if (!core::utf8::is_valid(name) || !core::utf8::is_valid(value))
            return std::unexpected("the variable " + core::utf8::lossy(name) + " is not UTF-8 text");
        out[name] = value;
    }
    return out;
}

// Trades a failed conversion for JSON null and drops its message, so a caller who needs the reason
// must look at env_json's result first.
Json secret_env_or_default(std::expected<Json, std::string> env) {
    if (!env) return Json();
    return std::move(*env);
}

// Masks the secret values in the two places where text from a run can appear: an error's message,
// or the "stdout" and "stderr" members. Other members, such as exitCode and truncated, pass
// unchanged.
host::Answer redact_process(host::Answer answer, const std::vector<std::string>& values) {
    // With no secrets in the run there is nothing to mask, so no redactor is built.
    if (values.empty()) return answer;
    auto redactor = gw_oauth::Redactor::make(values);
    if (!answer) {
        auto error = std::move(answer.error());
        error.message = redactor.redact(error.message);
        return std::unexpected(std::move(error));
    }
    if (answer->is_object()) {
        for (const char* key : {"stdout", "stderr"}) {
            auto it = answer->find(key);
            if (it != answer->end() && it->is_string()) *it = redactor.redact(it->get<std::string>());
        }
    }
    return answer;
}

// No request means the default time, and a request is pulled into the permitted range: 0 becomes
// the minimum, and the largest 64-bit number becomes the maximum.
std::chrono::milliseconds process_time_limit(std::optional<std::uint64_t> timeout_ms) {
    if (!timeout_ms) return PROCESS_DEFAULT_TIME;
    auto lo = static_cast<std::uint64_t>(PROCESS_MIN_TIME.count());
    auto hi = static_cast<std::uint64_t>(PROCESS_MAX_TIME.count());
    // Clamping is done while the number is still unsigned. Cast first, a value above the signed
    // range would turn negative and come out as the minimum.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(*timeout_ms, lo, hi)));
}

// Matches the bare program name exactly; another name, or a path ending in "gh", gets an empty
// span. The spans point at constants with static lifetime, so callers may keep them.
std::span<const std::string_view> token_variables(std::string_view program) {
    if (program == "gh") return GH_VARIABLES;
    if (program == "glab") return GLAB_VARIABLES;
    return {};
}

} // namespace broker

asio::awaitable<host::Answer> handle_with(std::shared_ptr<DevicePeer> peer, std::string method, Json params,
                                          std::optional<std::string> invocation, std::vector<std::string> repeated) {
    // Checked again on each request, so a plugin turned off while its process still runs is
    // refused from its next request on.
    if (peer->turned_off())
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::PermissionDenied, false, peer->plugin_id() + " was turned off"));
    // The invocation travels in the request's meta; a copy in the params is dropped unread.
    if (params.is_object()) params.erase("invocationId");
    // Removed from the repeated names too, so a params record that gives this ignored member twice
    // isn't refused for it.
    std::erase(repeated, "invocationId");
    // Ties the request to the call it was made for. The result tells local callers from others,
    // which process.run logs and the desktop prompts depend on.
    auto caller = peer->caller(invocation);
    if (!caller) co_return std::unexpected(std::move(caller.error()));

    // Repeated keys are refused at different points: here for these methods, after "secretEnv" is
    // removed for process.run, and after the permission check for desktop requests. The secrets
    // methods receive the list itself.
    if (method == "commands.register" || method == "storage.get" || method == "storage.set") {
        if (auto refused = broker::repeated_key_error(repeated)) co_return std::unexpected(std::move(*refused));
    }
    if (method == "commands.register") co_return register_handler(*peer, params);
    if (method == "storage.get") co_return co_await storage_get(peer, std::move(params));
    if (method == "storage.set") co_return co_await storage_set(peer, std::move(params));
    if (method == "secrets.list" || method == "secrets.store" || method == "secrets.delete")
        co_return co_await peer->secrets(std::move(method), std::move(params), std::move(repeated));
    if (method == "process.run") {
        // Worked out before the params are moved on; it doesn't change the checks of the run and
        // ends up in its log line.
        const bool remote = !device::is_local(caller->caller);
        co_return co_await process_run(peer, remote, std::move(params), std::move(repeated));
    }
    for (const auto& row : DESKTOP_ROWS) {
        if (method != row.method) continue;
        // Comes before the params are looked at, so a plugin without the permission gets that
        // refusal even when its params are malformed too.
        if (auto allowed = peer->need(row.permission); !allowed) co_return std::unexpected(std::move(allowed.error()));
        // Every desktop request but the clipboard read reads a params record.
        if (method != "device.clipboard.read") {
            if (auto refused = broker::repeated_key_error(repeated)) co_return std::unexpected(std::move(*refused));
        }
        co_return co_await desktop::serve(peer, std::move(*caller), std::move(method), std::move(params));
    }

    // Reached when no served method matched. Names under these prefixes get a hint where to call
    // them; the error code is the same Unsupported as for an unknown method.
    for (auto prefix : CLIENT_WORKER_PREFIXES) {
        if (method.starts_with(prefix))
            co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::Unsupported, false,
                                             method + " isn't served to device code: call it from the plugin's client worker"));
    }
    co_return std::unexpected(not_a_method(method));
}

} // namespace device_host
