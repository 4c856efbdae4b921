// The stored-values key in the desktop's Secret Service through libsecret: one item of our
// own schema in the default collection, its secret the key as base64 text.
#include "at_rest/protector.hpp"

// For secret_service_search_for_dbus_paths_sync (libsecret's advanced API).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

constexpr std::string_view k_no_answer = "the desktop keyring didn't answer in time";

// The limit of one call into the Secret Service: the stores' own wait for the key. A
// keyring that never answers, or that waits on an unlock prompt nobody sees, has its
// call cancelled then (libsecret dismisses a prompt it is waiting on).
class CallLimit {
public:
    CallLimit() : m_cancellable(g_cancellable_new()) {
        m_timer = std::thread([this] {
            std::unique_lock lock(m_mutex);
            if (!m_done.wait_for(lock, Timing{}.key_wait, [this] { return m_finished; })) g_cancellable_cancel(m_cancellable);
        });
    }
    ~CallLimit() {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_timer.join();
        g_object_unref(m_cancellable);
    }
    CallLimit(const CallLimit&) = delete;
    CallLimit& operator=(const CallLimit&) = delete;

    GCancellable* cancellable() const { return m_cancellable; }
    bool ran_out() const { return g_cancellable_is_cancelled(m_cancellable); }

private:
    GCancellable* m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_timer;
};

std::string take_message(GError* error, const CallLimit& limit) {
    std::string text = error && error->message ? error->message : "the Secret Service failed";
    if (limit.ran_out()) text = std::string(k_no_answer);
    if (error) g_error_free(error);
    return text;
}

class SecretServiceKeyStore final : public KeyStore {
public:
    std::expected<std::optional<std::string>, std::string> lookup() override {
        GError* error = nullptr;
        gchar* found = nullptr;
        {
            CallLimit limit;
            found = secret_password_lookup_sync(schema(), limit.cancellable(), &error, "purpose", k_purpose, nullptr);
            if (error || (!found && limit.ran_out())) return std::unexpected(take_message(error, limit));
        }
        if (found) {
            std::string text(found);
            secret_password_free(found);
            return std::optional<std::string>(std::move(text));
        }
        // Nothing unlocked came back. An item that exists but stayed locked must not be
        // taken for a missing one, or the next save would replace the key. Only the items'
        // object paths are asked for: an item object made inside a synchronous call and
        // freed after it leaks (GLib loses the destroy notifications of the signal
        // subscriptions it made in the call's own main context, which has ended). Each call
        // has the time limit of every call into the Secret Service.
        SecretService* service = nullptr;
        {
            CallLimit limit;
            service = secret_service_get_sync(SECRET_SERVICE_NONE, limit.cancellable(), &error);
            if (error || !service) {
                if (service) g_object_unref(service);
                return std::unexpected(take_message(error, limit));
            }
        }
        GHashTable* attributes = secret_attributes_build(schema(), "purpose", k_purpose, nullptr);
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        CallLimit limit;
        secret_service_search_for_dbus_paths_sync(service, schema(), attributes, limit.cancellable(), &unlocked, &locked,
                                                  &error);
        g_hash_table_unref(attributes);
        g_object_unref(service);
        const bool exists = (unlocked && *unlocked) || (locked && *locked);
        g_strfreev(unlocked);
        g_strfreev(locked);
        if (error || limit.ran_out()) return std::unexpected(take_message(error, limit));
        if (exists) return std::unexpected(std::string("the stored-values key is locked"));
        return std::optional<std::string>();
    }

    std::expected<void, std::string> store(const std::string& key_text) override {
        GError* error = nullptr;
        CallLimit limit;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kestrafin stored values key",
                                                 key_text.c_str(), limit.cancellable(), &error, "purpose", k_purpose,
                                                 nullptr);
        if (error || !ok) return std::unexpected(take_message(error, limit));
        return {};
    }
};

} // namespace

std::shared_ptr<KeyStore> secret_service_key_store() { return std::make_shared<SecretServiceKeyStore>(); }

} // namespace at_rest
