// A fake desktop Secret Service for tests: owns org.freedesktop.secrets on the session bus
// named by DBUS_SESSION_BUS_ADDRESS and answers what a client library asks of it: a
// "plain" session (OpenSession), SearchItems, Unlock without a prompt, GetSecrets,
// CreateItem on the default alias (or the collection it names, with replace),
// ReadAlias, an item's GetSecret and the properties of the service, its collection and
// its items (Properties.Get and GetAll). Items live in memory only.
//
// Modes, from FAKE_SECRET_SERVICE_MODE at start or a line "mode <name>" on standard input:
//   working   everything succeeds;
//   locked    items are found but stay locked: Unlock unlocks nothing, GetSecrets gives
//             nothing, CreateItem fails with IsLocked;
//   refusing  GetSecrets, GetSecret and CreateItem fail with AccessDenied;
//   absent    the name is released (taken again on the next other mode) and every call
//             that still reaches it fails as calls to a name no one owns do;
//   silent    every call is taken and never answered;
//   prompting the collection is locked behind an unlock prompt nobody sees: items are
//             found locked, Unlock and CreateItem hand out a prompt whose Prompt is
//             answered but never completes; only Dismiss completes it (dismissed).
// It prints "ready", then one JSON line per method call {"method", "path"}, and ends
// when its standard input closes.
#include <dbus/dbus.h>
#include <fake_session_bus/service.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* k_name = "org.freedesktop.secrets";
// Also the prefix main registers its handler under, so calls to the collection, items, prompts and
// sessions below it all reach on_message.
constexpr const char* k_root = "/org/freedesktop/secrets";
constexpr const char* k_service_iface = "org.freedesktop.Secret.Service";
constexpr const char* k_collection_iface = "org.freedesktop.Secret.Collection";
constexpr const char* k_item_iface = "org.freedesktop.Secret.Item";
constexpr const char* k_props_iface = "org.freedesktop.DBus.Properties";
// The single collection of this fake. Item paths are built from it, so the first item created is
// /org/freedesktop/secrets/collection/login/i1.
const std::string k_collection = "/org/freedesktop/secrets/collection/login";
const std::string k_alias = "/org/freedesktop/secrets/aliases/default";
const std::string k_session = "/org/freedesktop/secrets/session/s1";
// The prompts of an unlock and of a new item: their results are "ao" and "o".
const char* const k_prompt = "/org/freedesktop/secrets/prompt/u1";
// Has to differ from k_prompt: on_message looks at the path alone to decide which result type the
// Completed signal carries.
const char* const k_create_prompt = "/org/freedesktop/secrets/prompt/c1";
constexpr const char* k_prompt_iface = "org.freedesktop.Secret.Prompt";

// One stored item as CreateItem received it. The attributes serve as its identity too: searches
// match on them and a replacing CreateItem looks for an equal set.
struct Item {
    std::string label;
    std::map<std::string, std::string> attributes;
    std::vector<unsigned char> secret;
    std::string content_type;
};

// Compared as text wherever behaviour depends on it. The value is not checked when set, so a name
// that no branch tests for behaves like working.
std::string g_mode = "working";
// Whether the bus name is held now; set_mode uses it to release only a name it has and to request
// only one it lacks.
bool g_owned = false;
// Sorted by path as text, so .../i10 comes before .../i2. Search results, the Items property and
// the replace scan in on_create_item follow that order.
std::map<std::string, Item> g_items;  // by object path
// Only ever goes up, and nothing erases items, so a path handed out once keeps meaning the same
// item. Replacing an item does not use up a number.
int g_next_item = 1;

// Called before the mode is looked at, so calls that absent or silent leave without a normal
// answer are still logged.
void log_call(DBusMessage* m) {
    nlohmann::json line{{"method", dbus_message_get_member(m) ? dbus_message_get_member(m) : ""},
                        {"path", dbus_message_get_path(m) ? dbus_message_get_path(m) : ""}};
    // std::endl flushes, which lets a test reading the pipe see the call at once instead of when a
    // buffer fills.
    std::cout << line.dump() << std::endl;
}

// Takes over the caller's reference to r. The connection holds its own reference while the message
// is queued, so r must not be used after this. No serial is asked for, as nothing waits for an
// answer to these messages.
void send_and_unref(DBusConnection* c, DBusMessage* r) {
    dbus_connection_send(c, r, nullptr);
    dbus_message_unref(r);
}

// Returns void so handlers can write "return reply_error(...)" as an early exit. The request m is
// only read here; its reference stays with the caller.
void reply_error(DBusConnection* c, DBusMessage* m, const char* name, const char* text) {
    send_and_unref(c, dbus_message_new_error(m, name, text));
}

// An empty list still writes an array of type "ao" with no elements, which keeps the reply's
// signature the same whether or not there are paths.
void append_object_array(DBusMessageIter* it, const std::vector<std::string>& paths) {
    DBusMessageIter arr;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "o", &arr);
    for (const auto& p : paths) {
        // libdbus wants the address of a char pointer for string-like types, hence the named
        // variable. The text is copied into the message, so p need not outlive the call.
        const char* s = p.c_str();
        dbus_message_iter_append_basic(&arr, DBUS_TYPE_OBJECT_PATH, &s);
    }
    dbus_message_iter_close_container(it, &arr);
}

void append_string_dict(DBusMessageIter* it, const std::map<std::string, std::string>& dict) {
    DBusMessageIter arr;
    // The element signature is given up front because an empty map must still produce a typed
    // a{ss}.
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{ss}", &arr);
    for (const auto& [k, v] : dict) {
        DBusMessageIter entry;
        // Dict entries take a null signature: their type already follows from the array around
        // them. Key and value must then be appended in that order before the entry is closed.
        dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        const char* ks = k.c_str();
        const char* vs = v.c_str();
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &ks);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &vs);
        dbus_message_iter_close_container(&arr, &entry);
    }
    dbus_message_iter_close_container(it, &arr);
}

void append_bytes(DBusMessageIter* it, const std::vector<unsigned char>& bytes) {
    DBusMessageIter arr;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &arr);
    // For fixed arrays libdbus takes the address of the pointer to the first element, plus an
    // element count. With no bytes the count is 0 and an empty array is written.
    const unsigned char* data = bytes.data();
    dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()));
    dbus_message_iter_close_container(it, &arr);
}

// (oayays): session, parameters, value, content type
void append_secret(DBusMessageIter* it, const Item& item) {
    DBusMessageIter st;
    dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
    // The one session path is written whichever session the caller named, since every OpenSession
    // hands out this same path.
    const char* session = k_session.c_str();
    dbus_message_iter_append_basic(&st, DBUS_TYPE_OBJECT_PATH, &session);
    // A plain session has no cipher parameters, but the field must be present or the struct would
    // no longer match (oayays).
    append_bytes(&st, {});
    append_bytes(&st, item.secret);
    const char* type = item.content_type.c_str();
    dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &type);
    dbus_message_iter_close_container(it, &st);
}

// The iterator must stand on an a{ss}. Keys and values are copied, so the map outlives the
// message. An empty array gives an empty map, and for a repeated key the last value wins.
std::map<std::string, std::string> read_string_dict(DBusMessageIter* it) {
    std::map<std::string, std::string> out;
    DBusMessageIter arr;
    dbus_message_iter_recurse(it, &arr);
    // Past the last entry the type reads as DBUS_TYPE_INVALID, which ends the loop; an empty array
    // ends it at once.
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&arr, &entry);
        const char* k = nullptr;
        const char* v = nullptr;
        dbus_message_iter_get_basic(&entry, &k);
        dbus_message_iter_next(&entry);
        dbus_message_iter_get_basic(&entry, &v);
        out[k] = v;
        dbus_message_iter_next(&arr);
    }
    return out;
}

// Expects the iterator on an "ao" and copies the paths, keeping the caller's order and any
// duplicates.
std::vector<std::string> read_object_array(DBusMessageIter* it) {
    std::vector<std::string> out;
    DBusMessageIter arr;
    dbus_message_iter_recurse(it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_OBJECT_PATH) {
        const char* p = nullptr;
        dbus_message_iter_get_basic(&arr, &p);
        out.push_back(p);
        dbus_message_iter_next(&arr);
    }
    return out;
}

std::vector<unsigned char> read_bytes(DBusMessageIter* it) {
    DBusMessageIter arr;
    dbus_message_iter_recurse(it, &arr);
    const unsigned char* data = nullptr;
    int n = 0;
    // The array is handed out as a pointer into the message, so it is copied below before the
    // message can go. An empty array has no element type to read; data then stays null and n 0,
    // which yields an empty vector.
    if (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_BYTE) dbus_message_iter_get_fixed_array(&arr, &data, &n);
    return std::vector<unsigned char>(data, data + n);
}

// The collection answers under its own path and under the default alias, so a client may call
// CreateItem on either.
bool is_collection(const std::string& path) { return path == k_collection || path == k_alias; }

// One property as a variant; false when the object has no such property.
bool append_property(DBusMessageIter* it, const std::string& path, const std::string& name) {
    DBusMessageIter var;
    // The signature must match the single value appended before close. Unknown names return false
    // before open is reached, so a false result means nothing was written to the iterator.
    auto open = [&](const char* sig) { dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, sig, &var); };
    auto close = [&] { dbus_message_iter_close_container(it, &var); };
    // Under prompting the collection reports itself locked just as under locked; the two modes
    // differ in what Unlock and CreateItem answer.
    const bool locked = g_mode == "locked" || g_mode == "prompting";
    // Created and Modified share this constant, so replacing an item does not change either of
    // them.
    dbus_uint64_t now = 1700000000;
    if (path == k_root) {
        if (name != "Collections") return false;
        open("ao");
        append_object_array(&var, {k_collection});
        close();
        return true;
    }
    if (is_collection(path) || g_items.contains(path)) {
        // A null item from here on means the path is the collection. The contains check comes
        // first because operator[] would otherwise insert an empty item.
        const Item* item = g_items.contains(path) ? &g_items[path] : nullptr;
        if (name == "Label") {
            open("s");
            const char* label = item ? item->label.c_str() : "Login";
            dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &label);
        } else if (name == "Locked") {
            open("b");
            // D-Bus booleans are read through a dbus_bool_t, which is wider than a C++ bool, so
            // the address of locked itself must not be passed.
            dbus_bool_t b = locked;
            dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &b);
        } else if (name == "Created" || name == "Modified") {
            open("t");
            dbus_message_iter_append_basic(&var, DBUS_TYPE_UINT64, &now);
        } else if (item && name == "Attributes") {
            open("a{ss}");
            append_string_dict(&var, item->attributes);
        } else if (!item && name == "Items") {
            open("ao");
            std::vector<std::string> paths;
            for (const auto& [p, i] : g_items) paths.push_back(p);
            append_object_array(&var, paths);
        } else {
            return false;
        }
        close();
        return true;
    }
    return false;
}

// Must stay in step with append_property: on_get_all ignores that function's result, so a name
// listed here but not handled there would leave a dict entry with a key and no value.
std::vector<std::string> property_names(const std::string& path) {
    if (path == k_root) return {"Collections"};
    if (g_items.contains(path)) return {"Label", "Locked", "Created", "Modified", "Attributes"};
    if (is_collection(path)) return {"Label", "Locked", "Created", "Modified", "Items"};
    return {};
}

// The interface argument is not read: all properties of the object are returned whichever
// interface was asked for. A path with no properties gets an empty dictionary, not an error.
void on_get_all(DBusConnection* c, DBusMessage* m, const std::string& path) {
    DBusMessage* r = dbus_message_new_method_return(m);
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(r, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &arr);
    for (const auto& name : property_names(path)) {
        DBusMessageIter entry;
        dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        const char* n = name.c_str();
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &n);
        append_property(&entry, path, name);
        dbus_message_iter_close_container(&arr, &entry);
    }
    dbus_message_iter_close_container(&it, &arr);
    send_and_unref(c, r);
}

// The interface name has to be present for the arguments to parse, but the lookup goes by path and
// property name alone.
void on_get(DBusConnection* c, DBusMessage* m, const std::string& path) {
    const char* iface = nullptr;
    const char* name = nullptr;
    if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
        return reply_error(c, m, DBUS_ERROR_INVALID_ARGS, "bad args");
    DBusMessage* r = dbus_message_new_method_return(m);
    DBusMessageIter it;
    dbus_message_iter_init_append(r, &it);
    if (!append_property(&it, path, name)) {
        // The half-built return is dropped and a separate error message sent, because a call may
        // get only one reply.
        dbus_message_unref(r);
        return reply_error(c, m, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
    }
    send_and_unref(c, r);
}

void on_open_session(DBusConnection* c, DBusMessage* m) {
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    const char* algorithm = nullptr;
    // The type is checked first because dbus_message_iter_get_basic writes whatever is there: for
    // a number it would put the value itself into the char pointer.
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return reply_error(c, m, DBUS_ERROR_INVALID_ARGS, "bad args");
    dbus_message_iter_get_basic(&it, &algorithm);
    if (std::strcmp(algorithm, "plain") != 0)
        return reply_error(c, m, DBUS_ERROR_NOT_SUPPORTED, "only plain sessions here");
    DBusMessage* r = dbus_message_new_method_return(m);
    DBusMessageIter out, var;
    dbus_message_iter_init_append(r, &out);
    // The reply is a variant followed by the session path. The variant is there for a key
    // exchange's output, which a plain session does not have.
    dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "s", &var);
    const char* empty = "";
    dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &empty);
    dbus_message_iter_close_container(&out, &var);
    const char* session = k_session.c_str();
    dbus_message_iter_append_basic(&out, DBUS_TYPE_OBJECT_PATH, &session);
    send_and_unref(c, r);
}

// An item matches when each wanted pair is present with an equal value; its extra attributes do
// not matter. An item {app: a, user: u} is found by {app: a} but not by {app: a, host: h}. An
// empty request matches all items.
std::vector<std::string> matching(const std::map<std::string, std::string>& wanted) {
    std::vector<std::string> out;
    for (const auto& [path, item] : g_items) {
        bool all = true;
        for (const auto& [k, v] : wanted) {
            auto found = item.attributes.find(k);
            if (found == item.attributes.end() || found->second != v) all = false;
        }
        if (all) out.push_back(path);
    }
    return out;
}

void on_search(DBusConnection* c, DBusMessage* m) {
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    auto found = matching(read_string_dict(&it));
    DBusMessage* r = dbus_message_new_method_return(m);
    DBusMessageIter out;
    dbus_message_iter_init_append(r, &out);
    const bool locked = g_mode == "locked" || g_mode == "prompting";
    // SearchItems returns two arrays, unlocked items first and locked ones second. Both are
    // written each time, so the mode only moves the matches from one to the other.
    append_object_array(&out, locked ? std::vector<std::string>{} : found);
    append_object_array(&out, locked ? found : std::vector<std::string>{});
    send_and_unref(c, r);
}

void on_unlock(DBusConnection* c, DBusMessage* m) {
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    auto objects = read_object_array(&it);
    DBusMessage* r = dbus_message_new_method_return(m);
    DBusMessageIter out;
    dbus_message_iter_init_append(r, &out);
    // Outside the locked modes the requested paths are echoed back as unlocked, without checking
    // that they exist.
    append_object_array(&out, g_mode == "locked" || g_mode == "prompting" ? std::vector<std::string>{} : objects);
    // The path "/" is how the Secret Service says no prompt is needed. Under locked the caller
    // thus gets an empty list and no prompt to wait for.
    const char* prompt = g_mode == "prompting" ? k_prompt : "/";
    dbus_message_iter_append_basic(&out, DBUS_TYPE_OBJECT_PATH, &prompt);
    send_and_unref(c, r);
}

// Locked modes answer successfully with an empty dictionary, where on_get_secret gives an error
// for the same state.
void on_get_secrets(DBusConnection* c, DBusMessage* m) {
    if (g_mode == "refusing") return reply_error(c, m, DBUS_ERROR_ACCESS_DENIED, "the keyring refuses");
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    auto objects = read_object_array(&it);
    DBusMessage* r = dbus_message_new_method_return(m);
    DBusMessageIter out, arr;
    dbus_message_iter_init_append(r, &out);
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{o(oayays)}", &arr);
    if (g_mode != "locked" && g_mode != "prompting") {
        for (const auto& path : objects) {
            auto found = g_items.find(path);
            // Unknown paths are left out of the reply, so it can hold fewer entries than were
            // asked for.
            if (found == g_items.end()) continue;
            DBusMessageIter entry;
            dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            const char* p = path.c_str();
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_OBJECT_PATH, &p);
            append_secret(&entry, found->second);
            dbus_message_iter_close_container(&arr, &entry);
        }
    }
    dbus_message_iter_close_container(&out, &arr);
    send_and_unref(c, r);
}

void on_get_secret(DBusConnection* c, DBusMessage* m, const std::string& path) {
    if (g_mode == "refusing") return reply_error(c, m, DBUS_ERROR_ACCESS_DENIED, "the keyring refuses");
    if (g_mode == "locked" || g_mode == "prompting")
        return reply_error(c, m, "org.freedesktop.Secret.Error.IsLocked", "the item is locked");
    DBusMessage* r = dbus_message_new_method_return(m);
    DBusMessageIter out;
    dbus_message_iter_init_append(r, &out);
    // Finds an existing item: on_message sends a call here only after checking that g_items
    // contains the path.
    append_secret(&out, g_items[path]);
    send_and_unref(c, r);
}

// Reads the arguments in their fixed order, the properties a{sv}, the secret (oayays) and the
// replace flag, then stores the item and answers with its path and "/" for no prompt.
void on_create_item(DBusConnection* c, DBusMessage* m) {
    if (g_mode == "refusing") return reply_error(c, m, DBUS_ERROR_ACCESS_DENIED, "the keyring refuses");
    // Decided before the arguments are read, so nothing is stored. The caller gets "/" as the item
    // and a prompt to run instead.
    if (g_mode == "prompting") {
        DBusMessage* r = dbus_message_new_method_return(m);
        const char* no_item = "/";
        dbus_message_append_args(r, DBUS_TYPE_OBJECT_PATH, &no_item, DBUS_TYPE_OBJECT_PATH, &k_create_prompt,
                                 DBUS_TYPE_INVALID);
        return send_and_unref(c, r);
    }
    if (g_mode == "locked") return reply_error(c, m, "org.freedesktop.Secret.Error.IsLocked", "the collection is locked");
    Item item;
    DBusMessageIter it, props;
    dbus_message_iter_init(m, &it);
    dbus_message_iter_recurse(&it, &props);
    while (dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, var;
        dbus_message_iter_recurse(&props, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        // Each property value is wrapped in a variant; var steps inside it, so the type tested
        // below is that of the value itself. Keys other than the label and the attributes are
        // skipped.
        dbus_message_iter_recurse(&entry, &var);
        if (std::strcmp(key, "org.freedesktop.Secret.Item.Label") == 0 &&
            dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_STRING) {
            const char* label = nullptr;
            dbus_message_iter_get_basic(&var, &label);
            item.label = label;
        } else if (std::strcmp(key, "org.freedesktop.Secret.Item.Attributes") == 0) {
            item.attributes = read_string_dict(&var);
        }
        dbus_message_iter_next(&props);
    }
    dbus_message_iter_next(&it);
    // Walks the struct's four fields in order. The first two are passed over since a plain session
    // sends the value as it is, with nothing to decrypt.
    DBusMessageIter secret;
    dbus_message_iter_recurse(&it, &secret);
    dbus_message_iter_next(&secret);  // session
    dbus_message_iter_next(&secret);  // parameters
    item.secret = read_bytes(&secret);
    dbus_message_iter_next(&secret);
    const char* type = nullptr;
    dbus_message_iter_get_basic(&secret, &type);
    item.content_type = type ? type : "";
    dbus_message_iter_next(&it);
    dbus_bool_t replace = FALSE;
    dbus_message_iter_get_basic(&it, &replace);

    std::string path;
    if (replace) {
        // Replacing needs the whole attribute set to be equal, unlike the subset test in matching.
        // The scan does not stop at a hit, so with equal sets on .../i1 and .../i2 the later one,
        // .../i2, is replaced.
        for (const auto& [p, existing] : g_items)
            if (existing.attributes == item.attributes) path = p;
    }
    // Reached with an empty path when replace is false or nothing was equal; only then is a new
    // number used.
    if (path.empty()) path = k_collection + "/i" + std::to_string(g_next_item++);
    // Overwrites the whole entry, so a replaced item takes the new label, secret and content type
    // while keeping its path.
    g_items[path] = item;
    DBusMessage* r = dbus_message_new_method_return(m);
    const char* p = path.c_str();
    const char* no_prompt = "/";
    dbus_message_append_args(r, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_OBJECT_PATH, &no_prompt, DBUS_TYPE_INVALID);
    send_and_unref(c, r);
}

void on_read_alias(DBusConnection* c, DBusMessage* m) {
    const char* alias = nullptr;
    if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &alias, DBUS_TYPE_INVALID))
        return reply_error(c, m, DBUS_ERROR_INVALID_ARGS, "bad args");
    DBusMessage* r = dbus_message_new_method_return(m);
    // An alias that is not known is answered with "/", meaning no collection, not with an error.
    const char* p = std::strcmp(alias, "default") == 0 ? k_collection.c_str() : "/";
    dbus_message_append_args(r, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
    send_and_unref(c, r);
}

// Handles every call below k_root: log it, let absent and silent cut it short, then choose a
// handler by path, interface and member. Each handler sends its own reply.
DBusHandlerResult on_message(DBusConnection* c, DBusMessage* m, void*) {
    // Signals and replies are left to libdbus, which also passes them to any other handler.
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const std::string path = dbus_message_get_path(m) ? dbus_message_get_path(m) : "";
    log_call(m);
    // Gone: even a caller that still knows this connection's unique name gets what it
    // would get from a bus where no one owns the name.
    if (g_mode == "absent") {
        reply_error(c, m, DBUS_ERROR_SERVICE_UNKNOWN, "The name org.freedesktop.secrets was not provided by any .service files");
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (g_mode == "silent") {
        // Kept unanswered: the caller waits as long as it is willing to.
        dbus_message_ref(m);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    // The prompt objects exist by path alone, so both can be called in any mode that reaches this
    // point, whether or not they were handed out.
    const bool is_prompt = path == k_prompt || path == k_create_prompt;
    if (is_prompt && dbus_message_is_method_call(m, k_prompt_iface, "Prompt")) {
        send_and_unref(c, dbus_message_new_method_return(m));  // shown where nobody looks
    } else if (is_prompt && dbus_message_is_method_call(m, k_prompt_iface, "Dismiss")) {
        // Queued before the signal, so the caller receives the answer to Dismiss first and
        // Completed after it.
        send_and_unref(c, dbus_message_new_method_return(m));
        DBusMessage* done = dbus_message_new_signal(path.c_str(), k_prompt_iface, "Completed");
        DBusMessageIter out, var;
        dbus_message_iter_init_append(done, &out);
        dbus_bool_t dismissed = TRUE;
        dbus_message_iter_append_basic(&out, DBUS_TYPE_BOOLEAN, &dismissed);
        // The result carries the type its operation would have returned: an empty path list for an
        // unlock, the path "/" for an item that was not created.
        if (path == k_prompt) {
            dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "ao", &var);
            append_object_array(&var, {});
        } else {
            dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "o", &var);
            const char* no_item = "/";
            dbus_message_iter_append_basic(&var, DBUS_TYPE_OBJECT_PATH, &no_item);
        }
        dbus_message_iter_close_container(&out, &var);
        send_and_unref(c, done);
    } else if (dbus_message_is_method_call(m, k_props_iface, "GetAll")) on_get_all(c, m, path);
    else if (dbus_message_is_method_call(m, k_props_iface, "Get")) on_get(c, m, path);
    else if (path == k_root && dbus_message_is_method_call(m, k_service_iface, "OpenSession")) on_open_session(c, m);
    else if (path == k_root && dbus_message_is_method_call(m, k_service_iface, "SearchItems")) on_search(c, m);
    else if (path == k_root && dbus_message_is_method_call(m, k_service_iface, "Unlock")) on_unlock(c, m);
    else if (path == k_root && dbus_message_is_method_call(m, k_service_iface, "GetSecrets")) on_get_secrets(c, m);
    else if (path == k_root && dbus_message_is_method_call(m, k_service_iface, "ReadAlias")) on_read_alias(c, m);
    else if (is_collection(path) && dbus_message_is_method_call(m, k_collection_iface, "CreateItem")) on_create_item(c, m);
    else if (g_items.contains(path) && dbus_message_is_method_call(m, k_item_iface, "GetSecret")) on_get_secret(c, m, path);
    else if (path.starts_with("/org/freedesktop/secrets/session/") &&
             dbus_message_is_method_call(m, "org.freedesktop.Secret.Session", "Close")) send_and_unref(c, dbus_message_new_method_return(m));
    else reply_error(c, m, DBUS_ERROR_UNKNOWN_METHOD, "the fake does not answer this");
    // Also returned after an error reply. Reporting the call as not handled would make libdbus
    // send an error of its own on top.
    return DBUS_HANDLER_RESULT_HANDLED;
}

bool own(DBusConnection* c) {
    DBusError err;
    dbus_error_init(&err);
    // Without queueing, a name held by someone else gives an immediate refusal instead of leaving
    // this process waiting in line to take it over later.
    int r = dbus_bus_request_name(c, k_name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    if (dbus_error_is_set(&err)) dbus_error_free(&err);
    // A failed request returns -1, which equals neither constant, so errors and refusals both end
    // as not owned.
    g_owned = r == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || r == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER;
    return g_owned;
}

// Switches the mode while running and brings ownership of the name in line with it. Items are
// kept, so those created under working can be found again after a spell in another mode.
void set_mode(DBusConnection* c, const std::string& mode) {
    g_mode = mode;
    if (mode == "absent") {
        if (g_owned) {
            DBusError err;
            dbus_error_init(&err);
            dbus_bus_release_name(c, k_name, &err);
            if (dbus_error_is_set(&err)) dbus_error_free(&err);
            g_owned = false;
        }
    } else if (!g_owned) {
        own(c);
    }
    // Printed after the request or release of the name has returned, so a test can wait for this
    // line before it makes its next call.
    std::cout << nlohmann::json{{"mode", mode}}.dump() << std::endl;
}

} // namespace

int main() {
    DBusConnection* c = fake_session_bus::connect_service("fake_secret_service");
    if (!c) return 2;
    DBusObjectPathVTable vtable{nullptr, on_message, nullptr, nullptr, nullptr, nullptr};
    // A fallback covers the whole subtree below k_root, so items created later need no
    // registration of their own. It is installed before the name is requested, so clients that
    // find the name also find the handler.
    dbus_connection_register_fallback(c, k_root, &vtable, nullptr);
    const char* mode = std::getenv("FAKE_SECRET_SERVICE_MODE");
    // An unset and an empty variable both mean working.
    g_mode = mode && *mode ? mode : "working";
    // Started as absent, the process runs without the name and takes it on the first switch to
    // another mode.
    if (g_mode != "absent" && !own(c)) {
        std::cerr << "fake_secret_service: cannot own " << k_name << "\n";
        return 2;
    }
    // Comes after the name has been taken, so a test that waits for this line can call the service
    // straight away.
    std::cout << "ready" << std::endl;
    // Blocks until standard input or the bus ends, and releases the connection itself, so main
    // must not touch c afterwards.
    fake_session_bus::serve(c, [c](const std::string& line) {
        // Drops the five characters of "mode ", so "mode locked" sets "locked". Lines that start
        // otherwise are ignored.
        if (line.starts_with("mode ")) set_mode(c, line.substr(5));
    });
    return 0;
}
