// What the desktop portal sends the colour-scheme follower: the reply to Settings.Read and
// the SettingChanged signal, as any message on the bus (the fuzzer's bytes in the D-Bus
// wire form). The reply reads as a theme or fails with its one text; a signal gives the
// colour scheme only for that setting; the message written again and read back gives the
// same; and a message built from what was read reads back to it.
#include "fuzz.hpp"
#include "dbus_message.hpp"

#include "webshell/desktop/portal.hpp"

namespace {

using kf_fuzz::DbusMessage;
namespace portal = webshell::portal;

constexpr std::string_view k_mismatch = "the color-scheme reply is not a variant holding a variant holding a uint32";

// A method return holding v(v(u value)), as the portal writes it.
DbusMessage read_reply_of(std::uint32_t value) {
    DbusMessage m(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
    DBusMessageIter it, outer, inner;
    dbus_message_iter_init_append(m.get(), &it);
    FUZZ_CHECK(dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "v", &outer));
    FUZZ_CHECK(dbus_message_iter_open_container(&outer, DBUS_TYPE_VARIANT, "u", &inner));
    FUZZ_CHECK(dbus_message_iter_append_basic(&inner, DBUS_TYPE_UINT32, &value));
    FUZZ_CHECK(dbus_message_iter_close_container(&outer, &inner));
    FUZZ_CHECK(dbus_message_iter_close_container(&it, &outer));
    return m;
}

DbusMessage changed_signal_of(std::uint32_t value) {
    DbusMessage m(dbus_message_new_signal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                          "SettingChanged"));
    const char* ns = "org.freedesktop.appearance";
    const char* key = "color-scheme";
    DBusMessageIter it, variant;
    dbus_message_iter_init_append(m.get(), &it);
    FUZZ_CHECK(dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &ns));
    FUZZ_CHECK(dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &key));
    FUZZ_CHECK(dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "u", &variant));
    FUZZ_CHECK(dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value));
    FUZZ_CHECK(dbus_message_iter_close_container(&it, &variant));
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = DbusMessage::read(kf_fuzz::text_of(data, size));
    if (!message) return 0;

    auto theme = portal::theme_of_reply(message.get());
    if (!theme) FUZZ_CHECK(theme.error().message == k_mismatch && !theme.error().name.empty());
    auto scheme = portal::color_scheme_changed(message.get());
    if (scheme) {
        // Its first two arguments are the setting's namespace and key.
        const char* ns = nullptr;
        const char* key = nullptr;
        FUZZ_CHECK(dbus_message_get_args(message.get(), nullptr, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key,
                                         DBUS_TYPE_INVALID));
        FUZZ_CHECK(std::string_view(ns) == "org.freedesktop.appearance" && std::string_view(key) == "color-scheme");
        FUZZ_CHECK(portal::color_scheme_changed(changed_signal_of(*scheme).get()) == scheme);
    }

    auto again = message.again();
    FUZZ_CHECK(again);
    auto theme_again = portal::theme_of_reply(again.get());
    FUZZ_CHECK(theme.has_value() == theme_again.has_value());
    if (theme) FUZZ_CHECK(*theme == *theme_again);
    FUZZ_CHECK(portal::color_scheme_changed(again.get()) == scheme);

    // Whatever value a reply or signal holds reads as that value's theme.
    if (theme) {
        auto built = portal::theme_of_reply(read_reply_of(*theme == webshell::Theme::dark ? 1 : 0).get());
        FUZZ_CHECK(built && *built == *theme);
    }
    if (scheme) {
        auto built = portal::theme_of_reply(read_reply_of(*scheme).get());
        FUZZ_CHECK(built && *built == portal::theme_of(*scheme));
    }
    return 0;
}
