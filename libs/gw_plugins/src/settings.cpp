// Keybindings, themes and settings, with a setting's default (Scalar) and allowed values
// (EnumValue), whose numbers keep the representation the parse gave them.
#include "gw_plugins/records.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// The lambda names, for each JSON member, the field of the new record that it fills. command and
// key are required; a keybinding without any per-platform key or a when condition still reads.
ReadResult<Keybinding> read_keybinding(const json::Value& value) {
    return record<Keybinding>(value, "Keybinding", [](Keybinding& k) {
        return std::array{json::required("command", k.command), json::required("key", k.key),
                          json::optional("mac", k.mac),         json::optional("win", k.win),
                          json::optional("linux", k.linux),     json::optional("when", k.when)};
    });
}

// The two enumerated members, mode and contrast, pass through converters of their own, while path
// is taken as plain text here and checked and normalized later by validate_contributes.
ReadResult<Theme> read_theme(const json::Value& value) {
    return record<Theme>(value, "Theme", [](Theme& t) {
        return std::array{json::required("id", t.id),
                          json::required("label", t.label),
                          json::required("mode", t.mode, theme_mode_from_value),
                          json::optional("contrast", t.contrast, theme_contrast_from_value),
                          json::optional("family", t.family),
                          json::required("path", t.path)};
    });
}

// Members default and enum land in default_value and enum_values, since both JSON names are
// reserved words in C++. Whether the default fits the declared type isn't decided here: settings()
// in the validation compares the two.
ReadResult<Setting> read_setting(const json::Value& value) {
    return record<Setting>(value, "Setting", [](Setting& s) {
        return std::array{json::required("id", s.id),
                          json::required("title", s.title),
                          json::optional("description", s.description),
                          json::required("scope", s.scope, setting_scope_from_value),
                          json::required("type", s.type, setting_type_from_value),
                          json::required("default", s.default_value, read_scalar),
                          json::optional("enum", s.enum_values, read_enum_values),
                          json::optional("minimum", s.minimum),
                          json::optional("maximum", s.maximum)};
    });
}

} // namespace

// Each lambda widens its own result to Scalar, so that the bool, number and string readers share
// one return type. No setting type is known at this point, so any of the three kinds is accepted.
ReadResult<Scalar> read_scalar(const json::Value& value) {
    return json::read_untagged<Scalar>(
        value, "Scalar", [](const json::Value& v) -> ReadResult<Scalar> { return KF_TRY(json::read_bool(v)); },
        [](const json::Value& v) -> ReadResult<Scalar> { return KF_TRY(read_number(v)); },
        [](const json::Value& v) -> ReadResult<Scalar> { return KF_TRY(json::read_string(v)); });
}

// Allowed values have no boolean reader, unlike read_scalar: a setting's enum lists numbers and
// strings.
ReadResult<EnumValue> read_enum_value(const json::Value& value) {
    return json::read_untagged<EnumValue>(
        value, "EnumValue", [](const json::Value& v) -> ReadResult<EnumValue> { return KF_TRY(read_number(v)); },
        [](const json::Value& v) -> ReadResult<EnumValue> { return KF_TRY(json::read_string(v)); });
}

// The optional wraps the list as a whole, not its single values. The lambda binds read_enum_value
// to list_of, which leaves the one-argument reader that or_none is given.
ReadResult<std::optional<std::vector<EnumValue>>> read_enum_values(const json::Value& value) {
    return or_none<std::vector<EnumValue>>(value,
                                           [](const json::Value& v) { return list_of<EnumValue>(v, read_enum_value); });
}

ReadResult<std::vector<Keybinding>> read_keybindings(const json::Value& value) {
    return list_of<Keybinding>(value, read_keybinding);
}

ReadResult<std::vector<Theme>> read_themes(const json::Value& value) { return list_of<Theme>(value, read_theme); }

// No length limit applies while reading; list_sizes reports more than 256 settings later.
ReadResult<std::vector<Setting>> read_settings(const json::Value& value) {
    return list_of<Setting>(value, read_setting);
}

} // namespace manifest
