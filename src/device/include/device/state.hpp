// The device store: this computer's device id, trusted packages with the disclosure lines
// the user consented to, plugins turned off here, the grants of "always" answers, clipboard
// permissions, each plugin's key-value storage and the receipts of device calls, in one
// SQLite file "device.sqlite". One connection for the whole run behind one mutex held for
// each whole operation; every value is a bound parameter. Blocking: callers run it on a
// worker or the blocking pool.
#pragma once

#include <core/json_read.hpp>
#include <sqlite_db/sqlite.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace device {

namespace state {

// Receipts live at least this long; older ones go at the next open.
inline constexpr std::int64_t RECEIPT_LIFETIME_MS = 604'800'000;
inline constexpr std::size_t KV_KEY_MAX_BYTES = 256;
inline constexpr std::size_t KV_VALUE_MAX_BYTES = 65'536;
inline constexpr std::size_t KV_PLUGIN_MAX_BYTES = 1'048'576;
inline constexpr int BUSY_TIMEOUT_MS = 5'000;
inline constexpr std::string_view FILE_NAME = "device.sqlite";

// "device state: " and the underlying message.
std::string err(std::string_view message);

// The answer of a trust check: the stored trust covers the digest, or the user must be
// asked, with the lines not consented to before (possibly none).
struct Trusted {
    bool operator==(const Trusted&) const = default;
};
struct Needed {
    std::vector<std::string> lines;
    bool operator==(const Needed&) const = default;
};
using Trust = std::variant<Trusted, Needed>;

// The answer of a storage write: the new revision (0 after a delete), or a conflict with
// the current revision (0 for an absent key).
struct Written {
    std::uint64_t revision = 0;
    bool operator==(const Written&) const = default;
};
struct Conflict {
    std::uint64_t revision = 0;
    bool operator==(const Conflict&) const = default;
};
using KvWrite = std::variant<Written, Conflict>;

// A stored storage value and its revision.
struct KvEntry {
    core::json::Value value;
    std::uint64_t revision = 0;
    bool operator==(const KvEntry&) const = default;
};

// Milliseconds since the Unix epoch; a clock before 1970 counts as 0.
using Clock = std::function<std::int64_t()>;
std::int64_t system_now_ms();

template <class T>
using Result = std::expected<T, std::string>;

} // namespace state

class DeviceState {
public:
    // Creates the directory (mode 0700, parents too), opens or creates "device.sqlite" in
    // it, makes the tables, reads or mints the device id and prunes receipts older than 7
    // days. The error is "device state: <message>".
    [[nodiscard]] static state::Result<std::unique_ptr<DeviceState>> open(const std::filesystem::path& dir,
                                                                         state::Clock clock = state::system_now_ms);

    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;

    // "dev-" and 32 lowercase hexadecimal digits; fixed for the life of the store.
    const std::string& device_id() const { return m_device_id; }

    // Marks every receipt still "running" (left by a quit) as "unknown"; ignores failures.
    void settle_interrupted();

    // Whether the stored trust covers `digest`; moves it there when the consented lines
    // equal `lines`.
    [[nodiscard]] state::Result<state::Trust> trust(std::string_view plugin_id, std::string_view digest,
                                                    const std::vector<std::string>& lines);
    [[nodiscard]] state::Result<void> set_trusted(std::string_view plugin_id, std::string_view digest,
                                                  const std::vector<std::string>& lines);
    [[nodiscard]] state::Result<void> untrust(std::string_view plugin_id);
    // None on any failure.
    std::optional<std::string> trusted_digest(std::string_view plugin_id);

    // Whether the plugin is turned on: true without a row; the read's error otherwise.
    [[nodiscard]] state::Result<bool> enabled_checked(std::string_view plugin_id);
    // For status reports only: true when the read fails. Decisions use enabled_checked.
    bool enabled(std::string_view plugin_id);
    [[nodiscard]] state::Result<void> set_enabled(std::string_view plugin_id, bool enabled);

    // Every grant of the plugin: {"gateway", "workspace", "command", "createdAtMs"};
    // empty on failure.
    std::vector<nlohmann::ordered_json> grants(std::string_view plugin_id);
    [[nodiscard]] state::Result<void> grant_add(std::string_view plugin_id, std::string_view gateway,
                                                std::string_view workspace, std::string_view command,
                                                std::string_view digest);
    // False on failure. Only grants given on this computer (its own device id) count.
    bool grant_matches(std::string_view plugin_id, std::string_view gateway, std::string_view workspace,
                       std::string_view command, std::string_view digest);
    [[nodiscard]] state::Result<void> grants_clear(std::string_view plugin_id);

    [[nodiscard]] state::Result<void> allow_clipboard(std::string_view plugin_id, std::string_view digest);
    // False on failure.
    bool clipboard_allowed(std::string_view plugin_id, std::string_view digest);

    [[nodiscard]] state::Result<std::optional<state::KvEntry>> kv_get(std::string_view plugin_id, std::string_view key);
    // Writes (or with no value deletes) one entry, checked against the expected revision
    // when one is given, within the storage limits; all or nothing.
    [[nodiscard]] state::Result<state::KvWrite> kv_set(std::string_view plugin_id, std::string_view key,
                                                       const std::optional<core::json::Value>& value,
                                                       std::optional<std::uint64_t> expected_revision);

    [[nodiscard]] state::Result<void> put_receipt(std::string_view plugin_id, std::string_view operation_id,
                                                  const nlohmann::ordered_json& receipt);
    // None when missing, unreadable or not JSON.
    std::optional<nlohmann::ordered_json> receipt(std::string_view plugin_id, std::string_view operation_id);

private:
    DeviceState(sqlite_db::Connection connection, std::string device_id, state::Clock clock)
        : m_connection(std::move(connection)), m_device_id(std::move(device_id)), m_clock(std::move(clock)) {}

    std::int64_t now_ms() const;
    state::Result<state::KvWrite> kv_write_locked(std::string_view plugin_id, std::string_view key,
                                                  const std::optional<core::json::Value>& value,
                                                  std::optional<std::uint64_t> expected_revision);

    std::mutex m_mutex;
    sqlite_db::Connection m_connection;
    const std::string m_device_id;
    state::Clock m_clock;
};

} // namespace device
