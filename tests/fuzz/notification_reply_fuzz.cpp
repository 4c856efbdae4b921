// What the desktop's notification service sends the notification plugin: the replies to
// GetCapabilities and Notify and the NotificationClosed and ActionInvoked signals, as any
// message on the bus (the fuzzer's bytes in the D-Bus wire form). A Notify reply gives an
// id or a refusal that says the service answered oddly; a signal is told apart by its
// name alone and reads or is unreadable; the message written again and read back gives
// the same; and a message built from what was read reads back to it.
#include "fuzz.hpp"
#include "dbus_message.hpp"

#include "platform/notification_plugin/notification_plugin.hpp"

namespace {

using kf_fuzz::DbusMessage;
namespace service = platform::notification_plugin::service;

std::string describe(const service::Signal& s) {
    if (std::holds_alternative<std::monostate>(s)) return "other";
    if (std::holds_alternative<service::Unreadable>(s)) return "unreadable";
    if (auto* c = std::get_if<service::Closed>(&s)) return "closed " + std::to_string(c->id) + " " + std::to_string(c->reason);
    auto& i = std::get<service::Invoked>(s);
    return "invoked " + std::to_string(i.id) + " " + i.action;
}

std::string outcome(DBusMessage* m) {
    std::string out;
    for (const auto& c : service::capabilities(m)) out += c + ",";
    auto id = service::notify_id(m);
    out += id ? " id " + std::to_string(*id) : " " + id.error();
    return out + " " + describe(service::signal(m));
}

DbusMessage signal_of(const char* member) {
    return DbusMessage(dbus_message_new_signal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", member));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = DbusMessage::read(kf_fuzz::text_of(data, size));
    if (!message) return 0;

    auto id = service::notify_id(message.get());
    if (!id) FUZZ_CHECK(id.error().starts_with("the notification service answered oddly: "));
    auto signal = service::signal(message.get());
    const bool closed = dbus_message_is_signal(message.get(), "org.freedesktop.Notifications", "NotificationClosed");
    const bool invoked = dbus_message_is_signal(message.get(), "org.freedesktop.Notifications", "ActionInvoked");
    FUZZ_CHECK(std::holds_alternative<std::monostate>(signal) == (!closed && !invoked));
    if (std::holds_alternative<service::Closed>(signal)) FUZZ_CHECK(closed);
    if (std::holds_alternative<service::Invoked>(signal)) FUZZ_CHECK(invoked);

    const std::string first = outcome(message.get());
    auto again = message.again();
    FUZZ_CHECK(again);
    FUZZ_CHECK(outcome(again.get()) == first);

    // What was read, written by a service, reads back the same.
    auto caps = service::capabilities(message.get());
    if (!caps.empty()) {
        DbusMessage reply(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
        std::vector<const char*> texts;
        for (const auto& c : caps) texts.push_back(c.c_str());
        const char** list = texts.data();
        FUZZ_CHECK(dbus_message_append_args(reply.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list,
                                            static_cast<int>(texts.size()), DBUS_TYPE_INVALID));
        FUZZ_CHECK(service::capabilities(reply.get()) == caps);
    }
    if (id) {
        DbusMessage reply(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
        dbus_uint32_t value = *id;
        FUZZ_CHECK(dbus_message_append_args(reply.get(), DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID));
        FUZZ_CHECK(service::notify_id(reply.get()) == id);
    }
    if (auto* c = std::get_if<service::Closed>(&signal)) {
        auto built = signal_of("NotificationClosed");
        FUZZ_CHECK(dbus_message_append_args(built.get(), DBUS_TYPE_UINT32, &c->id, DBUS_TYPE_UINT32, &c->reason,
                                            DBUS_TYPE_INVALID));
        FUZZ_CHECK(describe(service::signal(built.get())) == describe(signal));
    }
    if (auto* i = std::get_if<service::Invoked>(&signal)) {
        auto built = signal_of("ActionInvoked");
        const char* key = i->action.c_str();
        FUZZ_CHECK(dbus_message_append_args(built.get(), DBUS_TYPE_UINT32, &i->id, DBUS_TYPE_STRING, &key,
                                            DBUS_TYPE_INVALID));
        FUZZ_CHECK(describe(service::signal(built.get())) == describe(signal));
    }
    return 0;
}
