// The stored-values key in the desktop's Secret Service through libsecret: one item of our
// own schema in the default collection, its secret the key as base64 text.
#include "at_rest/protector.hpp"

// For secret_service_search_for_dbus_paths_sync (libsecret's advanced API).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

namespace at_rest {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.kestrafin.StoredValuesKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

constexpr const char* k_purpose = "stored-values";

std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "the Secret Service failed";
    if (error) g_error_free(error);
    return text;
}

class SecretServiceKeyStore final : public KeyStore {
public:
    std::expected<std::optional<std::string>, std::string> lookup() override {
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "purpose", k_purpose, nullptr);
        if (error) return std::unexpected(take_message(error));
        if (found) {
            std::string text(found);
            secret_password_free(found);
            return std::optional<std::string>(std::move(text));
        }
        // Nothing unlocked came back. An item that exists but stayed locked must not be
        // taken for a missing one, or the next save would replace the key. Only the items'
        // object paths are asked for: an item object made inside a synchronous call and
        // freed after it leaks (GLib loses the destroy notifications of the signal
        // subscriptions it made in the call's own main context, which has ended).
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (error) return std::unexpected(take_message(error));
        GHashTable* attributes = secret_attributes_build(schema(), "purpose", k_purpose, nullptr);
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        secret_service_search_for_dbus_paths_sync(service, schema(), attributes, nullptr, &unlocked, &locked, &error);
        g_hash_table_unref(attributes);
        g_object_unref(service);
        const bool exists = (unlocked && *unlocked) || (locked && *locked);
        g_strfreev(unlocked);
        g_strfreev(locked);
        if (error) return std::unexpected(take_message(error));
        if (exists) return std::unexpected(std::string("the stored-values key is locked"));
        return std::optional<std::string>();
    }

    std::expected<void, std::string> store(const std::string& key_text) override {
        GError* error = nullptr;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kestrafin stored values key",
                                                 key_text.c_str(), nullptr, &error, "purpose", k_purpose, nullptr);
        if (error || !ok) return std::unexpected(take_message(error));
        return {};
    }
};

} // namespace

std::shared_ptr<KeyStore> secret_service_key_store() { return std::make_shared<SecretServiceKeyStore>(); }

} // namespace at_rest
