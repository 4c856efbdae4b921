// What a command body gets: the call with its readers for page arguments (by camelCase
// key, converted by the strict JSON reader), channel arguments and managed states, each
// failing with the text the page's call is rejected with. A body returns its reply or a
// rejection; the dispatcher sends it exactly once.
#pragma once

#include "dispatch/app_services.hpp"
#include "dispatch/call.hpp"
#include "dispatch/command_table.hpp"

#include <core/json_read.hpp>
#include <core/result.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrafin {

// What a command body ends with: its reply body, or the value its call is rejected with.
using CommandOutcome = std::expected<ResultBody, Rejection>;

// A rejection whose value is the JSON string `text`.
Rejection reject_text(std::string_view text);
// The reply of a result as command_result_body gives it; a result that cannot be written
// as JSON rejects the call with the writer's message.
CommandOutcome reply_result(std::expected<ResultBody, std::string> body);
// A JSON reply of a free JSON value (sorted keys).
CommandOutcome reply_json(const nlohmann::json& value);
// The reply of a command without a result: `null`.
CommandOutcome reply_null();

// The dispatcher's argument and state failure texts.
namespace args {
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string invalid_channel(std::string_view value);
std::string state_not_managed(std::string_view field, std::string_view command);
} // namespace args

namespace detail {
// Arguments whose readers never see a repeated key: scalars hold none, and a free JSON
// value or a map keeps the later value, as the page's own JSON does.
template <class T>
inline constexpr bool keeps_repeated_keys = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                                            std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;
template <class V, class C, class A>
inline constexpr bool keeps_repeated_keys<std::map<std::string, V, C, A>> = true;
// A record whose own keys may not repeat while the maps and free values inside it keep
// their later value; its area specialises this to true.
template <class T>
inline constexpr bool refuses_repeated_top_keys = false;
} // namespace detail

class CommandCall {
public:
    CommandCall(std::shared_ptr<const AppServices> app, Call call);

    const std::string& command() const { return m_call.command; }
    const Call& call() const { return m_call; }
    const Payload& payload() const { return m_call.payload; }
    const std::vector<authority::ResolvedCommand>& acl() const { return m_call.acl; }
    std::optional<std::string_view> header(std::string_view name) const { return m_call.header(name); }
    // The application handle: events and states; never fails.
    const AppServices& app() const { return *m_app; }

    // A required page argument. Fails on a bytes payload, a payload that is not an
    // object or lacks the key, and a value the reader for T refuses (null included,
    // unless T is a free JSON value).
    template <class T>
    [[nodiscard]] std::expected<T, Rejection> arg(std::string_view key) const {
        auto value = lookup(key);
        if (!value) return std::unexpected(value.error());
        if (!*value) return std::unexpected(reject_text(args::invalid_args(key, command(), args::missing_key(command(), key))));
        return convert<T>(key, **value);
    }

    // An optional page argument: absent key, null value or a payload that is not an
    // object leave it absent. A bytes payload still fails.
    template <class T>
    [[nodiscard]] std::expected<std::optional<T>, Rejection> optional_arg(std::string_view key) const {
        auto value = lookup(key);
        if (!value) return std::unexpected(value.error());
        if (!*value || (*value)->is_null()) return std::optional<T>{};
        auto converted = convert<T>(key, **value);
        if (!converted) return std::unexpected(converted.error());
        return std::optional<T>(std::move(*converted));
    }

    // A channel argument: a string "__CHANNEL__:<number>", turned into a sender towards
    // the calling webview.
    [[nodiscard]] std::expected<Channel, Rejection> channel(std::string_view key) const;

    // A managed state, looked up by type; `field` names the parameter in the failure.
    template <class T>
    [[nodiscard]] std::expected<std::shared_ptr<T>, Rejection> state(std::string_view field) const {
        std::shared_ptr<T> found = m_app->states ? m_app->states->try_get<T>() : nullptr;
        if (!found) return std::unexpected(reject_text(args::state_not_managed(field, command())));
        return found;
    }

private:
    // The value under the key, nullptr when the payload is not an object or lacks it, or
    // the bytes-payload failure.
    std::expected<const nlohmann::json*, Rejection> lookup(std::string_view key) const;

    // The "duplicate field `<name>`" text of the first key repeated inside one object of
    // the argument's value as the page wrote it (the last value under `key`, as the
    // payload holds it), or nothing.
    std::optional<std::string> repeated_key(std::string_view key) const;
    // The same, for the keys of the argument's own object only.
    std::optional<std::string> repeated_top_key(std::string_view key) const;
    // The text of the last value under `key` at the top of the payload, as the page wrote it.
    std::optional<std::string_view> raw_arg(std::string_view key) const;

    template <class T>
    std::expected<T, Rejection> convert(std::string_view key, const nlohmann::json& value) const {
        // Records and lists read their fields strictly, a key given twice included; only a
        // free JSON value or a map keeps the later value.
        if constexpr (detail::refuses_repeated_top_keys<T>) {
            if (auto repeated = repeated_top_key(key))
                return std::unexpected(reject_text(args::invalid_args(key, command(), *repeated)));
        } else if constexpr (!detail::keeps_repeated_keys<T>) {
            if (auto repeated = repeated_key(key))
                return std::unexpected(reject_text(args::invalid_args(key, command(), *repeated)));
        }
        core::json::Result<T> r = core::json::read<T>(value);
        if (!r) return std::unexpected(reject_text(args::invalid_args(key, command(), r.error().message)));
        return std::move(*r);
    }

    std::shared_ptr<const AppServices> m_app;
    Call m_call;
};

} // namespace kestrafin
