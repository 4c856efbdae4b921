// The device request broker: every request of device code passes its entry (the turned-off
// plugin, the stripped "invocationId", the caller of its invocation) and is then served by
// method name: the method's device permission first, then its params, read strictly into
// one record per method. Answers are JSON objects with their keys in byte order.
#pragma once

#include "platform/device_host/peer.hpp"

#include <client_request/secrets.hpp>
#include <kestrafin_plugin_host/exec.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace gw_fs {
struct IoError;
} // namespace gw_fs

namespace device_host {

// Serves one request of the peer's device code. `repeated` names the keys its params object
// gave more than once (the params hold the last value of each): a method that reads a
// params record refuses the first of them once its permission is checked, as it would a
// record that does not read; "invocationId", dropped unread, is never refused.
asio::awaitable<host::Answer> handle_with(std::shared_ptr<DevicePeer> peer, std::string method, Json params,
                                          std::optional<std::string> invocation,
                                          std::vector<std::string> repeated = {});

namespace broker {

// The params records take their names in the reader's texts ("expected struct IdParams").

// "commands.register"
struct IdParams {
    std::string id;
    bool operator==(const IdParams&) const = default;
};

// "storage.get"
struct StorageGetParams {
    std::string key;
    bool operator==(const StorageGetParams&) const = default;
};

// "storage.set": a null "value" deletes; a null "expectedRevision" counts as absent.
struct StorageSetParams {
    std::string key;
    Json value;
    std::optional<std::uint64_t> expected_revision;
    bool operator==(const StorageSetParams&) const = default;
};

// "device.openUrl"
struct UrlParams {
    std::string url;
    bool operator==(const UrlParams&) const = default;
};

// "device.openFile"
struct HandleParams {
    std::string handle;
    bool operator==(const HandleParams&) const = default;
};

// "device.launchApp"
struct LaunchParams {
    std::string app;
    std::optional<std::string> url;
    std::optional<std::string> handle;
    bool operator==(const LaunchParams&) const = default;
};

// "device.files.pick"
struct PickParams {
    std::optional<bool> multiple;
    std::optional<std::vector<std::string>> extensions;
    std::optional<std::string> title;
    bool operator==(const PickParams&) const = default;
};

// "device.screen.capture"
struct CaptureParams {
    std::optional<std::string> display;
    bool operator==(const CaptureParams&) const = default;
};

// "device.clipboard.write"
struct TextParams {
    std::string text;
    bool operator==(const TextParams&) const = default;
};

// "device.attach"
struct AttachParams {
    std::string handle;
    std::string operation_id;  // "operationId"
    bool operator==(const AttachParams&) const = default;
};

// "process.run", once its secret environment is applied.
using ProcessParams = host::exec::ProcessParams;

// "secrets.store"
struct SecretStoreParams {
    std::string name;
    std::string value;
    std::string operation_id;  // "operationId"
    bool operator==(const SecretStoreParams&) const = default;
};

// "secrets.delete"
struct SecretDeleteParams {
    std::string name;
    std::string operation_id;  // "operationId"
    bool operator==(const SecretDeleteParams&) const = default;
};

// Reads one params record from an object, or an array holding its values in key order;
// null reads as an empty object. Unknown, missing and mistyped keys, an array of the wrong
// length and params of any other JSON type fail with InvalidArgument "invalid params: "
// and the reader's text ("invalid type: string \"x\", expected struct StorageGetParams").
template <class Record>
[[nodiscard]] std::expected<Record, PluginCallError> parse(const Json& params);

template <> [[nodiscard]] std::expected<IdParams, PluginCallError> parse<IdParams>(const Json& params);
template <> [[nodiscard]] std::expected<StorageGetParams, PluginCallError> parse<StorageGetParams>(const Json& params);
template <> [[nodiscard]] std::expected<StorageSetParams, PluginCallError> parse<StorageSetParams>(const Json& params);
template <> [[nodiscard]] std::expected<UrlParams, PluginCallError> parse<UrlParams>(const Json& params);
template <> [[nodiscard]] std::expected<HandleParams, PluginCallError> parse<HandleParams>(const Json& params);
template <> [[nodiscard]] std::expected<LaunchParams, PluginCallError> parse<LaunchParams>(const Json& params);
template <> [[nodiscard]] std::expected<PickParams, PluginCallError> parse<PickParams>(const Json& params);
template <> [[nodiscard]] std::expected<CaptureParams, PluginCallError> parse<CaptureParams>(const Json& params);
template <> [[nodiscard]] std::expected<TextParams, PluginCallError> parse<TextParams>(const Json& params);
template <> [[nodiscard]] std::expected<AttachParams, PluginCallError> parse<AttachParams>(const Json& params);
template <> [[nodiscard]] std::expected<ProcessParams, PluginCallError> parse<ProcessParams>(const Json& params);
template <> [[nodiscard]] std::expected<SecretStoreParams, PluginCallError> parse<SecretStoreParams>(const Json& params);
template <> [[nodiscard]] std::expected<SecretDeleteParams, PluginCallError> parse<SecretDeleteParams>(const Json& params);

// The refusal of params whose object gave a key more than once, for the first key of
// `repeated`: InvalidArgument "invalid params: duplicate field `<key>`". Nothing when
// `repeated` is empty.
[[nodiscard]] std::optional<PluginCallError> repeated_key_error(std::span<const std::string> repeated);

// {"value", "revision"} of a stored entry, or nothing for no entry.
[[nodiscard]] std::optional<Json> kv_value_json(const std::optional<device::state::KvEntry>& entry);

// A failure of the secret store as device code receives it: the store's message, the kind
// and retryable flag by its code.
[[nodiscard]] PluginCallError secret_error_kind(const secrets::SecretError& error);

// A failed read or write of the device store: its message, Unavailable, retryable.
[[nodiscard]] PluginCallError broker_error_message(std::string message);

// A failed file-system operation as device code receives it: the error's text,
// Unavailable, retryable.
[[nodiscard]] PluginCallError broker_error_to_text(const gw_fs::IoError& error);
[[nodiscard]] PluginCallError broker_error_to_text(const std::error_code& error);

// The merged environment of a program run as a JSON object of strings in name order, or
// why it cannot be written as JSON (a name or value that is not UTF-8).
[[nodiscard]] std::expected<Json, std::string> env_json(const std::map<std::string, std::string>& env);
// The "env" a program run is read with: the merged environment, or null when it could not
// be turned into JSON.
[[nodiscard]] Json secret_env_or_default(std::expected<Json, std::string> env);

// The answer of a "process.run" with every secret value used (and its encoded forms)
// masked in "stdout" and "stderr", or in an error's message (kind and flag kept). An empty
// list returns the answer unchanged.
[[nodiscard]] host::Answer redact_process(host::Answer answer, const std::vector<std::string>& values);

inline constexpr std::chrono::milliseconds PROCESS_MIN_TIME{100};
inline constexpr std::chrono::milliseconds PROCESS_MAX_TIME{600'000};
inline constexpr std::chrono::milliseconds PROCESS_DEFAULT_TIME{60'000};
inline constexpr std::size_t PROCESS_STDOUT_BYTES = 524'288;
inline constexpr std::size_t PROCESS_STDERR_BYTES = 65'536;

// The time limit of a run: "timeoutMs" clamped to 100 ms … 10 minutes, 60 s when absent.
[[nodiscard]] std::chrono::milliseconds process_time_limit(std::optional<std::uint64_t> timeout_ms);

// The variables passed on from this program's environment to a program of this exact
// name ("gh", "glab"); none for any other.
[[nodiscard]] std::span<const std::string_view> token_variables(std::string_view program);

} // namespace broker

} // namespace device_host
