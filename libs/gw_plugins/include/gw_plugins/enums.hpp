// The closed word sets of a plugin manifest (a handler's realm, a view's role, a platform,
// a tool's side effect, ...) with their texts in declaration order, and the one rule that
// reads every one of them from the parsed package.json: a string names the value, or an
// object whose single key names it with null under that key. Each type differs only in
// its table of names, which is also the order its failures list them in.
#pragma once

#include "core/json_read.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace manifest {

// Every manifest reader returns its value or one failure text without a place; the first
// failure ends the read and travels up unchanged.
template <class T>
using ReadResult = core::json::Result<T>;

enum class Realm { client, gateway, device };
enum class Scope { host, workspace, session };
enum class Trust { bundled };
enum class HookRead { prompt, tool_input, tool_output, transcript, usage };
enum class Location { left, main, right, bottom };
enum class McpScope { workspace, session };
enum class ViewLoad { lazy, eager };
enum class ViewRole { navigation, conversation, composer, auxiliary };
enum class FenceWhen { final, live };
enum class LoginMode { terminal };
enum class SlashKind { prompt, command };
enum class ThemeMode { light, dark };
enum class Durability { ephemeral, persistent };
enum class SideEffect { none, read, write, external };
enum class SettingType { boolean, number, string };
enum class ViewContext { global, workspace, session };
enum class Presentation { native, webview, component };
enum class SettingScope { device, host, workspace };
enum class ThemeContrast { more };
enum class ClientPlatform { macos, windows, linux, ios, android, web, desktop, mobile };
enum class ContextKeyType { boolean, string, number };
enum class GatewayPlatform { macos_arm64, macos_x64, linux_arm64, linux_x64 };
enum class DevicePlatform { macos_arm64, macos_x64, linux_arm64, linux_x64, windows_x64, windows_arm64 };
// The scheme of a declared API key and where an OAuth 2.0 code is exchanged: read only
// inside a declared connection (connection.hpp), where `{}` also stands for null under the
// single key.
enum class ApiKeyScheme { bearer };
enum class Exchange { direct, vantorel };

// The names of each type in declaration order, indexed by the enumerator's value.
template <class E>
struct EnumNames;

#define KF_MANIFEST_ENUM_NAMES(Type, ...)                                        \
    template <>                                                                  \
    struct EnumNames<Type> {                                                     \
        static constexpr std::string_view names[] = {__VA_ARGS__};               \
    }
KF_MANIFEST_ENUM_NAMES(Realm, "client", "gateway", "device");
KF_MANIFEST_ENUM_NAMES(Scope, "host", "workspace", "session");
KF_MANIFEST_ENUM_NAMES(Trust, "bundled");
KF_MANIFEST_ENUM_NAMES(HookRead, "prompt", "toolInput", "toolOutput", "transcript", "usage");
KF_MANIFEST_ENUM_NAMES(Location, "left", "main", "right", "bottom");
KF_MANIFEST_ENUM_NAMES(McpScope, "workspace", "session");
KF_MANIFEST_ENUM_NAMES(ViewLoad, "lazy", "eager");
KF_MANIFEST_ENUM_NAMES(ViewRole, "navigation", "conversation", "composer", "auxiliary");
KF_MANIFEST_ENUM_NAMES(FenceWhen, "final", "live");
KF_MANIFEST_ENUM_NAMES(LoginMode, "terminal");
KF_MANIFEST_ENUM_NAMES(SlashKind, "prompt", "command");
KF_MANIFEST_ENUM_NAMES(ThemeMode, "light", "dark");
KF_MANIFEST_ENUM_NAMES(Durability, "ephemeral", "persistent");
KF_MANIFEST_ENUM_NAMES(SideEffect, "none", "read", "write", "external");
KF_MANIFEST_ENUM_NAMES(SettingType, "boolean", "number", "string");
KF_MANIFEST_ENUM_NAMES(ViewContext, "global", "workspace", "session");
KF_MANIFEST_ENUM_NAMES(Presentation, "native", "webview", "component");
KF_MANIFEST_ENUM_NAMES(SettingScope, "device", "host", "workspace");
KF_MANIFEST_ENUM_NAMES(ThemeContrast, "more");
KF_MANIFEST_ENUM_NAMES(ClientPlatform, "macos", "windows", "linux", "ios", "android", "web", "desktop", "mobile");
KF_MANIFEST_ENUM_NAMES(ContextKeyType, "boolean", "string", "number");
KF_MANIFEST_ENUM_NAMES(GatewayPlatform, "macos-arm64", "macos-x64", "linux-arm64", "linux-x64");
KF_MANIFEST_ENUM_NAMES(DevicePlatform, "macos-arm64", "macos-x64", "linux-arm64", "linux-x64", "windows-x64",
                       "windows-arm64");
KF_MANIFEST_ENUM_NAMES(ApiKeyScheme, "bearer");
KF_MANIFEST_ENUM_NAMES(Exchange, "direct", "vantorel");
#undef KF_MANIFEST_ENUM_NAMES

template <class E>
constexpr std::span<const std::string_view> enum_names() {
    return EnumNames<E>::names;
}

// The value's text as the manifest writes it ("toolInput", "macos-arm64").
template <class E>
constexpr std::string_view text(E value) {
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The one rule, over E's table. `resolve_name` takes a name and what stood under it in the
// object form (nullptr for a bare string): an unknown name fails with "unknown variant
// `<name>`, expected <names>" whatever stands under it; then anything but null there (or
// `{}` too for `UnitForm::null_or_empty_map`) fails with "invalid type: <found>, expected
// unit".
template <class E>
[[nodiscard]] ReadResult<E> resolve_name(std::string_view name, const core::json::Value* under,
                                         core::json::UnitForm unit = core::json::UnitForm::null) {
    auto index = core::json::resolve_enum(name, under, enum_names<E>(), unit);
    if (!index) return std::unexpected(std::move(index).error());
    return static_cast<E>(*index);
}

// A required value: a string, or an object with one key; null and other kinds fail with
// "invalid type: <found>, expected string or map", an object of another size with
// "invalid value: map, expected map with a single key". `Resolve` maps the name and what
// stood under it to E.
template <class E, class Resolve>
[[nodiscard]] ReadResult<E> enum_from_value(const core::json::Value& value, Resolve resolve) {
    auto name = core::json::enum_name(value);
    if (!name) return std::unexpected(std::move(name).error());
    return resolve(name->name, name->content);
}

// An optional value: null is none, tested before anything else.
template <class E, class Resolve>
[[nodiscard]] ReadResult<std::optional<E>> optional_enum_from_value(const core::json::Value& value, Resolve resolve) {
    if (value.is_null()) return std::optional<E>{};
    auto read = enum_from_value<E>(value, resolve);
    if (!read) return std::unexpected(std::move(read).error());
    return std::optional<E>{*read};
}

// An optional list of values: null is none, an array gives its elements in order (a null
// element fails as a required value does), any other kind fails with "invalid type:
// <found>, expected a sequence".
template <class E, class Resolve>
[[nodiscard]] ReadResult<std::optional<std::vector<E>>> optional_enum_list(const core::json::Value& value,
                                                                          Resolve resolve) {
    if (value.is_null()) return std::optional<std::vector<E>>{};
    auto list = core::json::read_list<E>(value, [&](const core::json::Value& v) { return enum_from_value<E>(v, resolve); });
    if (!list) return std::unexpected(std::move(list).error());
    return std::optional<std::vector<E>>{std::move(*list)};
}

// ---------------------------------------------------------------------------------------
// Name resolvers, one per type: the name and what stood under it (nullptr for a bare
// string). Each fails as resolve_name says, with its own type's names.

[[nodiscard]] ReadResult<Scope> read_scope(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<ClientPlatform> read_client_platform(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<GatewayPlatform> read_gateway_platform(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<DevicePlatform> read_device_platform(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<ThemeMode> read_theme_mode(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<ThemeContrast> read_theme_contrast(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<SettingScope> read_setting_scope(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<SettingType> read_setting_type(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<ViewRole> read_view_role(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<ViewContext> read_view_context(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<Presentation> read_presentation(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<ViewLoad> read_view_load(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<Trust> read_trust(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<Durability> read_durability(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<SideEffect> read_side_effect(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<HookRead> read_hook_read(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<FenceWhen> read_fence_when(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<SlashKind> read_slash_kind(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<McpScope> read_mcp_scope(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<ContextKeyType> read_context_key_type(std::string_view name, const core::json::Value* under);
[[nodiscard]] ReadResult<LoginMode> read_login_mode(std::string_view name, const core::json::Value* under);

// A platform standing as an object key (the native entry maps), where only the bare text
// is possible: "unknown variant `<text>`, expected one of ..." for another text.
[[nodiscard]] ReadResult<GatewayPlatform> gateway_platform_from_name(std::string_view name);
[[nodiscard]] ReadResult<DevicePlatform> device_platform_from_name(std::string_view name);

// ---------------------------------------------------------------------------------------
// Whole values. The required ones refuse null ("invalid type: null, expected string or
// map"); the optional ones give none for null.

[[nodiscard]] ReadResult<Realm> read_realm(const core::json::Value& value);
[[nodiscard]] ReadResult<Location> read_location(const core::json::Value& value);
[[nodiscard]] ReadResult<Scope> scope_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<ThemeMode> theme_mode_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<std::optional<ThemeContrast>> theme_contrast_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<SettingScope> setting_scope_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<SettingType> setting_type_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<ViewRole> view_role_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<ViewContext> view_context_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<Presentation> presentation_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<std::optional<ViewLoad>> view_load_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<std::optional<Trust>> trust_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<Durability> durability_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<SideEffect> side_effect_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<std::optional<FenceWhen>> fence_when_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<SlashKind> slash_kind_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<McpScope> mcp_scope_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<ContextKeyType> context_key_type_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<LoginMode> login_mode_from_value(const core::json::Value& value);

// Optional lists: null is none, `[]` an empty list, a null element fails.
[[nodiscard]] ReadResult<std::optional<std::vector<Location>>> read_locations(const core::json::Value& value);
[[nodiscard]] ReadResult<std::optional<std::vector<HookRead>>> read_hook_reads(const core::json::Value& value);

} // namespace manifest
