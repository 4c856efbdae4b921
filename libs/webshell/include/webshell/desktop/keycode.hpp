// Physical key codes: X11 keycodes mapped to the W3C UI Events code values (which key
// of the keyboard, whatever the layout).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace webshell::keycode {

// The W3C code values this layer can name.
enum class KeyCode : std::uint8_t {
    Escape, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9, Digit0, Minus, Equal,
    Backspace, Tab, KeyQ, KeyW, KeyE, KeyR, KeyT, KeyY, KeyU, KeyI, KeyO, KeyP, BracketLeft, BracketRight,
    Enter, ControlLeft, KeyA, KeyS, KeyD, KeyF, KeyG, KeyH, KeyJ, KeyK, KeyL, Semicolon, Quote, Backquote,
    ShiftLeft, Backslash, KeyZ, KeyX, KeyC, KeyV, KeyB, KeyN, KeyM, Comma, Period, Slash, ShiftRight,
    NumpadMultiply, AltLeft, Space, CapsLock, F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, NumLock, ScrollLock,
    Numpad7, Numpad8, Numpad9, NumpadSubtract, Numpad4, Numpad5, Numpad6, NumpadAdd, Numpad1, Numpad2,
    Numpad3, Numpad0, NumpadDecimal, IntlBackslash, F11, F12, IntlRo, Convert, KanaMode, NonConvert,
    NumpadEnter, ControlRight, NumpadDivide, PrintScreen, AltRight, Home, ArrowUp, PageUp, ArrowLeft,
    ArrowRight, End, ArrowDown, PageDown, Insert, Delete, AudioVolumeMute, AudioVolumeDown, AudioVolumeUp,
    NumpadEqual, Pause, NumpadComma, Lang1, Lang2, IntlYen, SuperLeft, SuperRight, ContextMenu, BrowserStop,
    Again, Props, Undo, Select, Copy, Open, Paste, Find, Cut, Help, LaunchApp2, WakeUp, LaunchApp1,
    LaunchMail, BrowserFavorites, BrowserBack, BrowserForward, Eject, MediaTrackNext, MediaPlayPause,
    MediaTrackPrevious, MediaStop, MediaSelect, BrowserHome, BrowserRefresh, F13, F14, F15, F16, F17, F18,
    F19, F20, F21, F22, F23, F24, BrowserSearch,
};

// The code value's name, as the UI Events specification spells it.
std::string_view name(KeyCode code);

// A physical key: a code value, or unidentified carrying the native X11 keycode.
struct PhysicalKey {
    std::optional<KeyCode> code;
    std::uint16_t native = 0;  // meaningful when `code` is empty

    static PhysicalKey of(KeyCode c) { return {c, 0}; }
    static PhysicalKey unidentified(std::uint16_t keycode) { return {std::nullopt, keycode}; }
    bool operator==(const PhysicalKey&) const = default;
};

// The X11 keycode minus 8 is the Linux evdev code; the code value is the one the UI
// Events specification gives for that evdev code. Keycodes outside the table are
// unidentified (the keycode kept, truncated to 16 bits).
PhysicalKey keycode_from_scancode(std::uint32_t keycode);

} // namespace webshell::keycode
