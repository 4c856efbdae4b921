// Keyboard input in the W3C UI Events vocabulary: GTK key events and keyvals mapped to
// logical keys (what the key means under the layout), locations and modifier changes.
#pragma once

#include "webshell/desktop/keycode.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GdkEventKey GdkEventKey;

namespace webshell::keyboard {

// The named key values this layer produces.
enum class NamedKey : std::uint8_t {
    AltGraph, Tab, Backspace, Clear, Enter, Pause, ScrollLock, Escape, Home, ArrowLeft, ArrowUp, ArrowRight,
    ArrowDown, PageUp, PageDown, End, PrintScreen, Insert, ContextMenu, NumLock, F1, F2, F3, F4, F5, F6, F7,
    F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24, Delete, Shift,
    Control, CapsLock, Alt, Super, WakeUp, LaunchApplication1, LaunchApplication2,
};

std::string_view name(NamedKey key);

// A logical key: named, a character (its text interned in KEY_STRINGS), or unidentified
// carrying the native X11 keycode.
struct Key {
    enum class Kind : std::uint8_t { named, character, unidentified };
    Kind kind = Kind::unidentified;
    NamedKey named = NamedKey::AltGraph;  // kind named
    std::string_view text;                // kind character
    std::uint16_t native = 0;             // kind unidentified

    static Key of(NamedKey k) { return {Kind::named, k, {}, 0}; }
    static Key character(std::string_view t) { return {Kind::character, NamedKey::AltGraph, t, 0}; }
    static Key unidentified(std::uint16_t keycode) { return {Kind::unidentified, NamedKey::AltGraph, {}, keycode}; }
    bool operator==(const Key&) const = default;
};

enum class KeyLocation : std::uint8_t { standard, left, right, numpad };
enum class ElementState : std::uint8_t { pressed, released };

struct KeyEvent {
    keycode::PhysicalKey physical_key;
    Key logical_key;
    std::optional<std::string_view> text;
    KeyLocation location = KeyLocation::standard;
    ElementState state = ElementState::pressed;
    bool repeat = false;
    // Platform extras.
    Key key_without_modifiers;
    std::optional<std::string_view> text_with_all_modifiers;
};

// Modifier flags.
struct ModifiersState {
    static constexpr std::uint8_t shift = 1, control = 2, alt = 4, super_key = 8;
    std::uint8_t bits = 0;
    bool empty() const { return bits == 0; }
    bool operator==(const ModifiersState&) const = default;
};

// A named key for the GDK keyvals of the table, nothing for every other keyval.
std::optional<NamedKey> raw_key_to_key(std::uint32_t keyval);

// The process-wide stored copy of `text` (stored first when it is new). The copy lives
// until the process ends.
std::string_view insert_or_get_key_str(std::string text);
// How many texts KEY_STRINGS holds.
std::size_t key_strings_size();

// The key event of a GTK key event, or nothing when the key without modifiers is
// unidentified. No physical key: derived from the event's hardware keycode. Main thread.
std::optional<KeyEvent> make_key_event(const GdkEventKey* event, bool repeat,
                                       std::optional<keycode::PhysicalKey> physical_key, ElementState state);

// The modifiers the key itself stands for (Shift, Control, Alt, Super), or none.
ModifiersState get_modifiers(const GdkEventKey* event);

} // namespace webshell::keyboard
