// The name resolvers and value readers of every manifest enumeration, each the one rule
// of enums.hpp over its own type's names.
#include "gw_plugins/enums.hpp"

namespace manifest {

namespace json = core::json;

namespace {
// Realm and Location have no resolver of their own: their values are read whole.
template <class E>
ReadResult<E> by_table(std::string_view name, const json::Value* under) {
    // Has the same parameters as the resolvers defined below, so it can be passed wherever one of
    // them can.
    return resolve_name<E>(name, under);
}
} // namespace

// Defines one resolver per use: KF_RESOLVER(Scope, read_scope) becomes read_scope(name, under),
// returning ReadResult<Scope>. `under` is handed on unexamined, and the functions that resolve a
// bare name pass nullptr for it.
#define KF_RESOLVER(Type, function)                                                        \
    ReadResult<Type> function(std::string_view name, const json::Value* under) {           \
        return resolve_name<Type>(name, under);                                            \
    }
// Most of these are passed by name to the value readers below, so an enumeration added here
// usually needs a reader there too. The three platform resolvers have none in that list.
KF_RESOLVER(Scope, read_scope)
KF_RESOLVER(ClientPlatform, read_client_platform)
KF_RESOLVER(GatewayPlatform, read_gateway_platform)
KF_RESOLVER(DevicePlatform, read_device_platform)
KF_RESOLVER(ThemeMode, read_theme_mode)
KF_RESOLVER(ThemeContrast, read_theme_contrast)
KF_RESOLVER(SettingScope, read_setting_scope)
KF_RESOLVER(SettingType, read_setting_type)
KF_RESOLVER(ViewRole, read_view_role)
KF_RESOLVER(ViewContext, read_view_context)
KF_RESOLVER(Presentation, read_presentation)
KF_RESOLVER(ViewLoad, read_view_load)
KF_RESOLVER(Trust, read_trust)
KF_RESOLVER(Durability, read_durability)
KF_RESOLVER(SideEffect, read_side_effect)
KF_RESOLVER(HookRead, read_hook_read)
KF_RESOLVER(FenceWhen, read_fence_when)
KF_RESOLVER(SlashKind, read_slash_kind)
KF_RESOLVER(McpScope, read_mcp_scope)
KF_RESOLVER(ContextKeyType, read_context_key_type)
KF_RESOLVER(LoginMode, read_login_mode)
#undef KF_RESOLVER

ReadResult<GatewayPlatform> gateway_platform_from_name(std::string_view name) {
    // Serves the keys of the gateway's native map in entrypoints.cpp. A map key is only a name, so
    // there is nothing to pass as `under`.
    return resolve_name<GatewayPlatform>(name, nullptr);
}

ReadResult<DevicePlatform> device_platform_from_name(std::string_view name) {
    // Device platforms are an enumeration of their own, so the keys of a device map are matched
    // against these names and not the gateway's.
    return resolve_name<DevicePlatform>(name, nullptr);
}

// Takes a whole value rather than a name, which lets the command table use it directly as the
// reader of "handler".
ReadResult<Realm> read_realm(const json::Value& value) { return enum_from_value<Realm>(value, by_table<Realm>); }

ReadResult<Location> read_location(const json::Value& value) {
    return enum_from_value<Location>(value, by_table<Location>);
}

// The value readers from here on share one pattern: the helper gets the value and the resolver,
// and the resolver decides which names count.
ReadResult<Scope> scope_from_value(const json::Value& value) { return enum_from_value<Scope>(value, read_scope); }

ReadResult<ThemeMode> theme_mode_from_value(const json::Value& value) {
    return enum_from_value<ThemeMode>(value, read_theme_mode);
}

ReadResult<std::optional<ThemeContrast>> theme_contrast_from_value(const json::Value& value) {
    // The optional helper returns std::optional, so the caller can tell none from a named
    // contrast. ViewLoad, Trust and FenceWhen are read the same way; the other single-value
    // readers give a plain enumerator.
    return optional_enum_from_value<ThemeContrast>(value, read_theme_contrast);
}

ReadResult<SettingScope> setting_scope_from_value(const json::Value& value) {
    // Scope, SettingScope and McpScope are three separate types, so the template argument and the
    // resolver must name the same one.
    return enum_from_value<SettingScope>(value, read_setting_scope);
}

ReadResult<SettingType> setting_type_from_value(const json::Value& value) {
    return enum_from_value<SettingType>(value, read_setting_type);
}

ReadResult<ViewRole> view_role_from_value(const json::Value& value) {
    return enum_from_value<ViewRole>(value, read_view_role);
}

ReadResult<ViewContext> view_context_from_value(const json::Value& value) {
    return enum_from_value<ViewContext>(value, read_view_context);
}

ReadResult<Presentation> presentation_from_value(const json::Value& value) {
    return enum_from_value<Presentation>(value, read_presentation);
}

ReadResult<std::optional<ViewLoad>> view_load_from_value(const json::Value& value) {
    return optional_enum_from_value<ViewLoad>(value, read_view_load);
}

ReadResult<std::optional<Trust>> trust_from_value(const json::Value& value) {
    return optional_enum_from_value<Trust>(value, read_trust);
}

ReadResult<Durability> durability_from_value(const json::Value& value) {
    return enum_from_value<Durability>(value, read_durability);
}

ReadResult<SideEffect> side_effect_from_value(const json::Value& value) {
    return enum_from_value<SideEffect>(value, read_side_effect);
}

ReadResult<std::optional<FenceWhen>> fence_when_from_value(const json::Value& value) {
    return optional_enum_from_value<FenceWhen>(value, read_fence_when);
}

ReadResult<SlashKind> slash_kind_from_value(const json::Value& value) {
    return enum_from_value<SlashKind>(value, read_slash_kind);
}

ReadResult<McpScope> mcp_scope_from_value(const json::Value& value) {
    return enum_from_value<McpScope>(value, read_mcp_scope);
}

ReadResult<ContextKeyType> context_key_type_from_value(const json::Value& value) {
    return enum_from_value<ContextKeyType>(value, read_context_key_type);
}

ReadResult<LoginMode> login_mode_from_value(const json::Value& value) {
    return enum_from_value<LoginMode>(value, read_login_mode);
}

ReadResult<std::optional<std::vector<Location>>> read_locations(const json::Value& value) {
    // Three outcomes stay apart: an error, none, and a list. Location has no resolver from the
    // macro, so by_table stands in.
    return optional_enum_list<Location>(value, by_table<Location>);
}

ReadResult<std::optional<std::vector<HookRead>>> read_hook_reads(const json::Value& value) {
    // Same shape as read_locations, but HookRead has a named resolver, which is applied to the
    // list's elements.
    return optional_enum_list<HookRead>(value, read_hook_read);
}

} // namespace manifest
