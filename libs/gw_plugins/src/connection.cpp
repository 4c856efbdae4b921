// Declared connections: the kind read first, the remaining keys or elements kept aside in
// their order and then read as the record the kind names.
#include "gw_plugins/connection.hpp"

#include "reading.hpp"

#include "core/utf8.hpp"

#include <fmt/format.h>

namespace manifest {

using namespace reading;

namespace {

// Reads a declared connection whose kind decides which record the rest of it forms.
// read_connection takes the kind out of an object or an array, gathers what remains in a second
// value of the same shape, and passes that to read_kept with the reader for the kind. The readers
// list their rows by field enums, and read_kept takes the expected array length from the same
// enums. The remaining functions resolve single names: kinds, field names, key schemes and
// exchanges.
constexpr json::UnitForm kept_aside = json::UnitForm::null_or_empty_map;

json::Error plain(std::string message) { return json::Error{std::move(message), 0, 0}; }

template <class Field>
ReadResult<Field> field_of(std::string_view key) {
    auto names = enum_names<Field>();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return static_cast<Field>(i);
    return std::unexpected(plain(fmt::format("unknown field `{}`, expected {}", key, json::expected_names(names))));
}

template <class Field>
std::string_view key(Field field) {
    return text(field);
}

ReadResult<OAuth2Connection> read_oauth2(const json::Value& kept) {
    using F = OAuth2ConnectionField;
    return record<OAuth2Connection>(kept, "OAuth2Connection", [](OAuth2Connection& c) {
        // read_kept cuts an array to the number of OAuth2ConnectionField names, so a row added
        // here needs its name in that enum, and the reverse.
        return std::array{json::required(key(F::id), c.id),
                          json::required(key(F::title), c.title),
                          json::required(key(F::authorize_url), c.authorize_url),
                          json::required(key(F::token_url), c.token_url),
                          json::optional(key(F::device_authorization_url), c.device_authorization_url),
                          json::required(key(F::client_id), c.client_id),
                          json::optional(key(F::scopes), c.scopes),
                          json::optional(key(F::pkce), c.pkce),
                          json::optional(key(F::exchange), c.exchange, optional_exchange_from_value),
                          json::required(key(F::hosts), c.hosts)};
    });
}

ReadResult<ApiKeyConnection> read_api_key(const json::Value& kept) {
    using F = ApiKeyConnectionField;
    return record<ApiKeyConnection>(kept, "ApiKeyConnection", [](ApiKeyConnection& c) {
        // The same tie holds between these rows and ApiKeyConnectionField. The scheme has its own
        // reader because it may also come as raw bytes.
        return std::array{json::required(key(F::id), c.id),
                          json::required(key(F::title), c.title),
                          json::required(key(F::header), c.header),
                          json::optional(key(F::scheme), c.scheme, optional_api_key_scheme_from_value),
                          json::optional(key(F::setup_url), c.setup_url),
                          json::required(key(F::hosts), c.hosts)};
    });
}

// Reads the kept entries or elements as the record of `Field`'s table. In the array form
// elements past the table are judged only after the table's own elements read, with the
// tagged union's length message rather than the record's.
template <class Field, class Read>
ReadResult<Connection> read_kept(json::Value kept, Read read) {
    std::size_t n = enum_names<Field>().size();
    // An object counts as length 0, which skips both length steps.
    std::size_t len = kept.is_array() ? kept.size() : 0;
    // With six names and eight kept elements, the last two are cut and the first six read. An
    // error among those six is reported first; otherwise the result is "invalid length 8, expected
    // 6 elements in sequence".
    if (len > n) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end());
    auto record = read(kept);
    if (!record) return std::unexpected(std::move(record).error());
    if (len > n)
        return std::unexpected(plain(fmt::format("invalid length {}, expected {} elements in sequence", len, n)));
    return Connection{std::move(*record)};
}

} // namespace

ReadResult<ConnectionKind> connection_kind_from_value(const json::Value& value) {
    // The kind must be a plain string; the optional enums below go through json::enum_name
    // instead, which can also yield content beside the name.
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "variant identifier"));
    return resolve_name<ConnectionKind>(value.get_ref<const std::string&>(), nullptr);
}

ReadResult<OAuth2ConnectionField> oauth2_connection_field(std::string_view key) {
    return field_of<OAuth2ConnectionField>(key);
}

ReadResult<ApiKeyConnectionField> api_key_connection_field(std::string_view key) {
    return field_of<ApiKeyConnectionField>(key);
}

ReadResult<ApiKeyScheme> api_key_scheme_from_bytes(std::string_view bytes) {
    if (bytes == text(ApiKeyScheme::bearer)) return ApiKeyScheme::bearer;
    // The comparison is on raw bytes; the lossy conversion serves only the message, as the bytes
    // need not be valid UTF-8.
    return std::unexpected(json::unknown_variant(core::utf8::lossy(bytes), enum_names<ApiKeyScheme>()));
}

ReadResult<ApiKeyScheme> optional_api_key_scheme_from_value(const json::Value& value) {
    // Binary values are matched directly and never reach enum_name.
    if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        return api_key_scheme_from_bytes({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    }
    auto name = json::enum_name(value);
    if (!name) return std::unexpected(std::move(name).error());
    return resolve_name<ApiKeyScheme>(name->name, name->content, kept_aside);
}

ReadResult<Exchange> optional_exchange_from_value(const json::Value& value) {
    auto name = json::enum_name(value);
    if (!name) return std::unexpected(std::move(name).error());
    return resolve_name<Exchange>(name->name, name->content, kept_aside);
}

ReadResult<Connection> read_connection(const json::Value& value) {
    std::optional<ConnectionKind> kind;
    json::Value kept;
    if (value.is_object()) {
        kept = json::Value::object();
        // The kind may stand anywhere among the keys, so the others are copied before it is known
        // which record they belong to. A bad kind ends the read before any of them is judged.
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "kind")
                kind = KF_TRY(connection_kind_from_value(it.value()));
            else
                kept.emplace(it.key(), it.value());
        }
    } else if (value.is_array()) {
        kept = json::Value::array();
        if (!value.empty()) {
            kind = KF_TRY(connection_kind_from_value(value.front()));
            // The kind is left out, so the record's first field is at position 0 again.
            kept.insert(kept.end(), value.begin() + 1, value.end());
        }
    } else {
        return std::unexpected(json::invalid_type(value, "internally tagged enum Connection"));
    }
    // Reached by an object without the key and by an empty array alike.
    if (!kind) return std::unexpected(plain("missing field `kind`"));
    if (*kind == ConnectionKind::oauth2) return read_kept<OAuth2ConnectionField>(std::move(kept), read_oauth2);
    // Any kind but oauth2 ends up here, so a further kind needs its own branch above.
    return read_kept<ApiKeyConnectionField>(std::move(kept), read_api_key);
}

ReadResult<std::vector<Connection>> read_connections(const json::Value& value) {
    return list_of<Connection>(value, read_connection);
}

} // namespace manifest
