/*
 * Translates GDK key events into the library's own key events. make_key_event looks up what the
 * key gives without modifiers, then turns both that keyval and the event's own into keys: first as
 * a named key, then as a printable character. Character texts go through one process-wide,
 * mutex-guarded store, so events can carry plain string views that never dangle.
 */
#include "webshell/desktop/keyboard.hpp"

#include <gdk/gdk.h>

#include <mutex>
#include <unordered_set>

namespace webshell::keyboard {

namespace {

// Indexed by the value of NamedKey, so the order here must be that of the enumeration.
constexpr std::string_view k_named[] = {
    "AltGraph", "Tab", "Backspace", "Clear", "Enter", "Pause", "ScrollLock", "Escape", "Home", "ArrowLeft",
    "ArrowUp", "ArrowRight", "ArrowDown", "PageUp", "PageDown", "End", "PrintScreen", "Insert", "ContextMenu",
    "NumLock", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13", "F14", "F15",
    "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24", "Delete", "Shift", "Control", "CapsLock",
    "Alt", "Super", "WakeUp", "LaunchApplication1", "LaunchApplication2",
};
// Catches a missing or extra entry, but not two entries in the wrong order.
static_assert(std::size(k_named) == static_cast<std::size_t>(NamedKey::LaunchApplication2) + 1);

// KEY_STRINGS: every key text handed out, stored once for the life of the process.
struct KeyStrings {
    std::mutex mutex;
    std::unordered_set<std::string> set;
};

// The function-local static is built once, on first use, even when several threads call at the
// same time.
KeyStrings& key_strings() {
    static auto* strings = new KeyStrings;  // never destroyed: events hold views into it
    return *strings;
}

// Takes a zero-based offset and relies on F1 to F24 being consecutive in NamedKey: 0 is F1 and 23
// is F24.
NamedKey function_key(std::uint32_t n) { return static_cast<NamedKey>(static_cast<std::uint32_t>(NamedKey::F1) + n); }

// The character of a keyval, when it has one that is a Unicode scalar value.
std::optional<char32_t> keyval_char(guint keyval) {
    const guint32 c = gdk_keyval_to_unicode(keyval);
    // GDK gives 0 for a keyval without a character. Surrogates are refused because they are not
    // characters by themselves and have no valid UTF-8 form.
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(c);
}

std::string utf8(char32_t c) {
    // GLib writes up to 6 bytes and no terminator, so the string is built from the returned
    // length: U+00E9 gives 2 bytes.
    char buffer[6];
    const gint n = g_unichar_to_utf8(static_cast<gunichar>(c), buffer);
    return std::string(buffer, static_cast<std::size_t>(n));
}

// A character key for printable characters (at least U+0020, not U+007F).
std::optional<Key> printable(std::optional<char32_t> c) {
    if (!c || *c < 0x20 || *c == 0x7F) return std::nullopt;
    return Key::character(insert_or_get_key_str(utf8(*c)));
}

// Tells apart keys that raw_key_to_key merges: 0xFF0D and 0xFF8D are both Enter, but only the
// second is on the numpad, and 0xFFE1 and 0xFFE2 are the left and right Shift.
KeyLocation location_of(guint keyval) {
    switch (keyval) {
    case 0xFF80: case 0xFF89: case 0xFF8D: case 0xFFBD: return KeyLocation::numpad;
    case 0xFFE1: case 0xFFE3: case 0xFFE7: case 0xFFE9: case 0xFFEB: return KeyLocation::left;
    case 0xFFE2: case 0xFFE4: case 0xFFE8: case 0xFFEA: case 0xFFEC: return KeyLocation::right;
    default: break;
    }
    if ((keyval >= 0xFF91 && keyval <= 0xFF9F) || (keyval >= 0xFFAA && keyval <= 0xFFB9)) return KeyLocation::numpad;
    return KeyLocation::standard;
}

} // namespace

// The key must be a valid enumerator, as the index is not checked.
std::string_view name(NamedKey key) { return k_named[static_cast<std::size_t>(key)]; }

// Several keyvals may share one name, as with the left and right or the main and keypad variants.
// An empty result means the key has no name here, and callers then try it as a character.
std::optional<NamedKey> raw_key_to_key(std::uint32_t keyval) {
    using N = NamedKey;
    switch (keyval) {
    case 0xFE03: return N::AltGraph;
    case 0xFE20: case 0xFF09: case 0xFF89: return N::Tab;
    case 0xFF08: return N::Backspace;
    case 0xFF0B: case 0xFF9D: return N::Clear;
    case 0xFF0D: case 0xFF8D: return N::Enter;
    case 0xFF13: return N::Pause;
    case 0xFF14: return N::ScrollLock;
    case 0xFF1B: return N::Escape;
    case 0xFF50: case 0xFF95: return N::Home;
    case 0xFF51: case 0xFF96: return N::ArrowLeft;
    case 0xFF52: case 0xFF97: return N::ArrowUp;
    case 0xFF53: case 0xFF98: return N::ArrowRight;
    case 0xFF54: case 0xFF99: return N::ArrowDown;
    case 0xFF55: case 0xFF9A: return N::PageUp;
    case 0xFF56: case 0xFF9B: return N::PageDown;
    case 0xFF57: case 0xFF9C: return N::End;
    case 0xFF61: return N::PrintScreen;
    case 0xFF63: case 0xFF9E: return N::Insert;
    case 0xFF67: return N::ContextMenu;
    case 0xFF7F: return N::NumLock;
    case 0xFF9F: case 0xFFFF: return N::Delete;
    case 0xFFE1: case 0xFFE2: return N::Shift;
    case 0xFFE3: case 0xFFE4: return N::Control;
    case 0xFFE5: return N::CapsLock;
    case 0xFFE9: case 0xFFEA: return N::Alt;
    case 0xFFEB: case 0xFFEC: return N::Super;
    case 0x1008FF2B: return N::WakeUp;
    case 0x1008FF40: return N::LaunchApplication1;
    case 0x1008FF41: return N::LaunchApplication2;
    default: break;
    }
    if (keyval >= 0xFF91 && keyval <= 0xFF94) return function_key(keyval - 0xFF91);  // keypad F1 to F4
    // The range holds 24 keyvals: 0xFFBE gives offset 0, F1, and 0xFFD5 gives offset 23, F24.
    if (keyval >= 0xFFBE && keyval <= 0xFFD5) return function_key(keyval - 0xFFBE);  // F1 to F24
    return std::nullopt;
}

// Equal texts get the same view. It stays valid because the set never erases an entry, and a
// rehash of an unordered_set does not move its elements.
std::string_view insert_or_get_key_str(std::string text) {
    auto& strings = key_strings();
    std::lock_guard lock(strings.mutex);
    if (auto it = strings.set.find(text); it != strings.set.end()) return *it;
    // The string is kept for good, so spare capacity is given back first.
    text.shrink_to_fit();
    return *strings.set.insert(std::move(text)).first;
}

std::size_t key_strings_size() {
    auto& strings = key_strings();
    std::lock_guard lock(strings.mutex);
    return strings.set.size();
}

// Gives no event when the key without modifiers is neither named nor printable. A logical key that
// fails the same test is reported as unidentified instead, so the event is still delivered.
std::optional<KeyEvent> make_key_event(const GdkEventKey* event, bool repeat,
                                       std::optional<keycode::PhysicalKey> physical_key, ElementState state) {
    // Stays the base if the keymap has no entry for this hardware key at group 0, level 0.
    guint base_keyval = event->keyval;
    GdkKeymapKey* keys = nullptr;
    guint* keyvals = nullptr;
    gint n = 0;
    if (GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
        keymap && gdk_keymap_get_entries_for_keycode(keymap, event->hardware_keycode, &keys, &keyvals, &n)) {
        // Group 0, level 0 is the first layout with no Shift: for Shift+A the event's keyval is
        // that of "A", while the entry found here is that of "a".
        for (gint i = 0; i < n; ++i)
            if (keys[i].group == 0 && keys[i].level == 0) {
                base_keyval = keyvals[i];
                break;
            }
        // GDK allocates both arrays for the caller, and only when the lookup succeeds.
        g_free(keys);
        g_free(keyvals);
    }
    const auto base_char = keyval_char(base_keyval);
    const auto event_char = keyval_char(event->keyval);

    KeyEvent out;
    // A physical key passed in wins over the one derived from the scancode, though value_or
    // evaluates the derivation either way.
    out.physical_key = physical_key.value_or(keycode::keycode_from_scancode(event->hardware_keycode));
    if (auto named = raw_key_to_key(base_keyval)) out.key_without_modifiers = Key::of(*named);
    else if (auto c = printable(base_char)) out.key_without_modifiers = *c;
    else return std::nullopt;

    if (auto named = raw_key_to_key(event->keyval)) out.logical_key = Key::of(*named);
    else if (auto c = printable(event_char)) out.logical_key = *c;
    else out.logical_key = Key::unidentified(event->hardware_keycode);

    // Uses the base keyval, so held modifiers do not change the reported location.
    out.location = location_of(base_keyval);
    if (base_char) {
        out.text = insert_or_get_key_str(utf8(*base_char));
        out.text_with_all_modifiers = out.text;
    }
    out.state = state;
    out.repeat = repeat;
    return out;
}

// Looks at the key the event is about, not at the event's state field. Left and right variants
// give the same bit, and any other key, AltGraph and CapsLock included, leaves the default value.
ModifiersState get_modifiers(const GdkEventKey* event) {
    ModifiersState m;
    if (auto named = raw_key_to_key(event->keyval)) {
        switch (*named) {
        case NamedKey::Shift: m.bits = ModifiersState::shift; break;
        case NamedKey::Control: m.bits = ModifiersState::control; break;
        case NamedKey::Alt: m.bits = ModifiersState::alt; break;
        case NamedKey::Super: m.bits = ModifiersState::super_key; break;
        default: break;
        }
    }
    return m;
}

} // namespace webshell::keyboard
