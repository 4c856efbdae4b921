/*
 * Turns the hardware keycode of a key event into a physical key, and a key value into its textual
 * name. One macro list yields the name array, indexed by the enum's value; a separate table of
 * pairs is expanded during compilation into a 256-slot array, so a lookup at run time is one
 * bounds check and one index. Keycodes without a row come back as an unidentified key built from
 * the number. All the data is constant, so neither function needs a set-up call first.
 */
#include "webshell/desktop/keycode.hpp"

#include <array>
#include <utility>

namespace webshell::keycode {

namespace {

// The order is a contract with the KeyCode enum: position n here must be the enumerator with value
// n, from Escape at 0 to BrowserSearch at the end. Swapping two entries on one side only would
// still compile and give both keys the wrong name. A new key goes to the same place in both; one
// added after BrowserSearch also means changing the static_assert below, which uses that name as
// the end mark.
#define KF_KEYCODE_NAMES(X)                                                                                       \
    X(Escape) X(Digit1) X(Digit2) X(Digit3) X(Digit4) X(Digit5) X(Digit6) X(Digit7) X(Digit8) X(Digit9) X(Digit0)   \
    X(Minus) X(Equal) X(Backspace) X(Tab) X(KeyQ) X(KeyW) X(KeyE) X(KeyR) X(KeyT) X(KeyY) X(KeyU) X(KeyI) X(KeyO)    \
    X(KeyP) X(BracketLeft) X(BracketRight) X(Enter) X(ControlLeft) X(KeyA) X(KeyS) X(KeyD) X(KeyF) X(KeyG) X(KeyH) \
    X(KeyJ) X(KeyK) X(KeyL) X(Semicolon) X(Quote) X(Backquote) X(ShiftLeft) X(Backslash) X(KeyZ) X(KeyX) X(KeyC)    \
    X(KeyV) X(KeyB) X(KeyN) X(KeyM) X(Comma) X(Period) X(Slash) X(ShiftRight) X(NumpadMultiply) X(AltLeft) X(Space) \
    X(CapsLock) X(F1) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9) X(F10) X(NumLock) X(ScrollLock) X(Numpad7)    \
    X(Numpad8) X(Numpad9) X(NumpadSubtract) X(Numpad4) X(Numpad5) X(Numpad6) X(NumpadAdd) X(Numpad1) X(Numpad2)    \
    X(Numpad3) X(Numpad0) X(NumpadDecimal) X(IntlBackslash) X(F11) X(F12) X(IntlRo) X(Convert) X(KanaMode)          \
    X(NonConvert) X(NumpadEnter) X(ControlRight) X(NumpadDivide) X(PrintScreen) X(AltRight) X(Home) X(ArrowUp)     \
    X(PageUp) X(ArrowLeft) X(ArrowRight) X(End) X(ArrowDown) X(PageDown) X(Insert) X(Delete) X(AudioVolumeMute)    \
    X(AudioVolumeDown) X(AudioVolumeUp) X(NumpadEqual) X(Pause) X(NumpadComma) X(Lang1) X(Lang2) X(IntlYen)        \
    X(SuperLeft) X(SuperRight) X(ContextMenu) X(BrowserStop) X(Again) X(Props) X(Undo) X(Select) X(Copy) X(Open)    \
    X(Paste) X(Find) X(Cut) X(Help) X(LaunchApp2) X(WakeUp) X(LaunchApp1) X(LaunchMail) X(BrowserFavorites)        \
    X(BrowserBack) X(BrowserForward) X(Eject) X(MediaTrackNext) X(MediaPlayPause) X(MediaTrackPrevious)            \
    X(MediaStop) X(MediaSelect) X(BrowserHome) X(BrowserRefresh) X(F13) X(F14) X(F15) X(F16) X(F17) X(F18) X(F19)  \
    X(F20) X(F21) X(F22) X(F23) X(F24) X(BrowserSearch)

// The # operator takes the text from the enumerator's spelling, so X(KeyA) yields "KeyA" and a
// comma that separates the array elements.
#define KF_KEYCODE_NAME(n) #n,
// The length follows from the list, which lets the assertion below compare it with the enum. The
// elements view string literals and stay valid for the whole run.
constexpr std::string_view k_names[] = {KF_KEYCODE_NAMES(KF_KEYCODE_NAME)};
#undef KF_KEYCODE_NAME

using K = KeyCode;

// X11 keycode -> code value, by the evdev code (keycode - 8) of each row.
constexpr std::pair<std::uint32_t, KeyCode> k_table[] = {
    {9, K::Escape},        {10, K::Digit1},        {11, K::Digit2},       {12, K::Digit3},
    {13, K::Digit4},       {14, K::Digit5},        {15, K::Digit6},       {16, K::Digit7},
    {17, K::Digit8},       {18, K::Digit9},        {19, K::Digit0},       {20, K::Minus},
    {21, K::Equal},        {22, K::Backspace},     {23, K::Tab},          {24, K::KeyQ},
    {25, K::KeyW},         {26, K::KeyE},          {27, K::KeyR},         {28, K::KeyT},
    {29, K::KeyY},         {30, K::KeyU},          {31, K::KeyI},         {32, K::KeyO},
    {33, K::KeyP},         {34, K::BracketLeft},   {35, K::BracketRight}, {36, K::Enter},
    {37, K::ControlLeft},  {38, K::KeyA},          {39, K::KeyS},         {40, K::KeyD},
    {41, K::KeyF},         {42, K::KeyG},          {43, K::KeyH},         {44, K::KeyJ},
    {45, K::KeyK},         {46, K::KeyL},          {47, K::Semicolon},    {48, K::Quote},
    {49, K::Backquote},    {50, K::ShiftLeft},     {51, K::Backslash},    {52, K::KeyZ},
    {53, K::KeyX},         {54, K::KeyC},          {55, K::KeyV},         {56, K::KeyB},
    {57, K::KeyN},         {58, K::KeyM},          {59, K::Comma},        {60, K::Period},
    {61, K::Slash},        {62, K::ShiftRight},    {63, K::NumpadMultiply}, {64, K::AltLeft},
    {65, K::Space},        {66, K::CapsLock},      {67, K::F1},           {68, K::F2},
    {69, K::F3},           {70, K::F4},            {71, K::F5},           {72, K::F6},
    {73, K::F7},           {74, K::F8},            {75, K::F9},           {76, K::F10},
    {77, K::NumLock},      {78, K::ScrollLock},    {79, K::Numpad7},      {80, K::Numpad8},
    {81, K::Numpad9},      {82, K::NumpadSubtract}, {83, K::Numpad4},     {84, K::Numpad5},
    {85, K::Numpad6},      {86, K::NumpadAdd},     {87, K::Numpad1},      {88, K::Numpad2},
    {89, K::Numpad3},      {90, K::Numpad0},       {91, K::NumpadDecimal},
    {94, K::IntlBackslash}, {95, K::F11},          {96, K::F12},          {97, K::IntlRo},
    {100, K::Convert},     {101, K::KanaMode},     {102, K::NonConvert},
    {104, K::NumpadEnter}, {105, K::ControlRight}, {106, K::NumpadDivide}, {107, K::PrintScreen},
    {108, K::AltRight},
    {110, K::Home},        {111, K::ArrowUp},      {112, K::PageUp},      {113, K::ArrowLeft},
    {114, K::ArrowRight},  {115, K::End},          {116, K::ArrowDown},   {117, K::PageDown},
    {118, K::Insert},      {119, K::Delete},
    {121, K::AudioVolumeMute}, {122, K::AudioVolumeDown}, {123, K::AudioVolumeUp},
    {125, K::NumpadEqual}, {127, K::Pause},
    {129, K::NumpadComma}, {130, K::Lang1},        {131, K::Lang2},       {132, K::IntlYen},
    {133, K::SuperLeft},   {134, K::SuperRight},   {135, K::ContextMenu}, {136, K::BrowserStop},
    {137, K::Again},       {138, K::Props},        {139, K::Undo},        {140, K::Select},
    {141, K::Copy},        {142, K::Open},         {143, K::Paste},       {144, K::Find},
    {145, K::Cut},         {146, K::Help},
    {148, K::LaunchApp2},  {151, K::WakeUp},       {152, K::LaunchApp1},
    {163, K::LaunchMail},  {164, K::BrowserFavorites}, {166, K::BrowserBack}, {167, K::BrowserForward},
    {169, K::Eject},       {171, K::MediaTrackNext}, {172, K::MediaPlayPause}, {173, K::MediaTrackPrevious},
    {174, K::MediaStop},   {179, K::MediaSelect},  {180, K::BrowserHome}, {181, K::BrowserRefresh},
    {191, K::F13},         {192, K::F14},          {193, K::F15},         {194, K::F16},
    {195, K::F17},         {196, K::F18},          {197, K::F19},         {198, K::F20},
    {199, K::F21},         {200, K::F22},          {201, K::F23},         {202, K::F24},
    {225, K::BrowserSearch},
};

// Spreads the sparse pairs over an array indexed directly by keycode: the pair {38, KeyA} fills
// slot 38, which is evdev code 30 plus 8. As the lambda runs during compilation, a row with a
// keycode of 256 or more would index past the array and stop the build.
constexpr auto k_lookup = [] {
    // Each slot starts empty, and numbers without a row, such as 92, 93 or 103, stay that way.
    std::array<std::optional<KeyCode>, 256> out{};
    // Rows are applied in order: if a keycode were listed twice, the later row would win without a
    // diagnostic.
    for (const auto& [x, code] : k_table) out[x] = code;
    return out;
}();

// Catches a name added or dropped on one side only. It compares the count, not the order.
static_assert(std::size(k_names) == static_cast<std::size_t>(KeyCode::BrowserSearch) + 1);

} // namespace

// Indexes without a check, so code must be one of the listed enumerators. The returned view points
// at a literal and may be kept.
std::string_view name(KeyCode code) { return k_names[static_cast<std::size_t>(code)]; }

// For example 38 gives KeyA, while 92 (an empty slot) and 300 (beyond the array) both end in the
// unidentified branch.
PhysicalKey keycode_from_scancode(std::uint32_t keycode) {
    // The range test has to come before the index, since operator[] of std::array does not check
    // it.
    if (keycode < k_lookup.size())
        if (auto code = k_lookup[keycode]) return PhysicalKey::of(*code);
    // The cast keeps the low 16 bits, so numbers up to 65535 pass unchanged.
    return PhysicalKey::unidentified(static_cast<std::uint16_t>(keycode));
}

} // namespace webshell::keycode
