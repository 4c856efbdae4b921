// The window layer's tables and arithmetic, which need no display: icon errors and the
// pixbuf conversion, size clamping and geometry hints, keycodes, keyvals, modifiers, the
// interned key texts, cursor names and the main-context channel.
#include "webshell/desktop/icon.hpp"
#include "webshell/desktop/keyboard.hpp"
#include "webshell/desktop/keycode.hpp"
#include "webshell/desktop/window.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

namespace {

using namespace webshell;
using window::PixelUnit;
using window::SizeArg;
using window::WindowSizeConstraints;

// ---- icons -------------------------------------------------------------------------------------

TEST(DesktopIcon, BadIconMessages) {
    struct Case {
        std::size_t bytes;
        std::uint32_t width, height;
        icon::BadIcon::Kind kind;
        std::string message;
    };
    // Rows one to three break a different rule each: 15 is no multiple of 4, 32 bytes are 8 pixels
    // and not 9, and a width is 0. The last product does not fit in 32 bits. The zero and overflow
    // rows also mismatch their 4 pixels, so those two checks have to come before the pixel count
    // check.
    const Case cases[] = {
        {15, 2, 2, icon::BadIcon::Kind::ByteCountNotDivisibleBy4,
         "The length of the `rgba` argument (15) isn't divisible by 4, making it impossible to interpret as 32bpp "
         "RGBA pixels."},
        {32, 3, 3, icon::BadIcon::Kind::DimensionsVsPixelCount,
         "The specified dimensions (3x3) don't match the number of pixels supplied by the `rgba` argument (8). For "
         "those dimensions, the expected pixel count is 9."},
        {16, 0, 4, icon::BadIcon::Kind::DimensionsZero, "The specified dimensions (0x4) must be greater than zero."},
        {16, 4294967295u, 4294967295u, icon::BadIcon::Kind::DimensionsMultiplyOverflow,
         "The specified dimensions multiplication has overflowed (4294967295x4294967295)."},
    };
    for (const auto& c : cases) {
        auto made = icon::PlatformIcon::from_rgba(std::vector<std::uint8_t>(c.bytes), c.width, c.height);
        // The fatal form matters: error() may be read only when no icon was made.
        ASSERT_FALSE(made) << c.message;
        EXPECT_EQ(made.error().kind, c.kind);
        EXPECT_EQ(made.error().message(), c.message);
    }
    // The rows above do not produce this kind, so its message is checked on a record filled by
    // hand.
    icon::BadIcon os;
    os.kind = icon::BadIcon::Kind::OsError;
    os.os_error = "no memory";
    EXPECT_EQ(os.message(), "OS error when instantiating the icon: no memory");
}

TEST(DesktopIcon, ConvertsToAPixbufOverTheSameBytes) {
    std::vector<std::uint8_t> rgba(16);
    // The bytes run 0, 7, 14 up to 105, all different, so a swapped channel or a shifted row would
    // show in the comparison below.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
    auto made = icon::PlatformIcon::from_rgba(rgba, 2, 2);
    ASSERT_TRUE(made) << made.error().message();
    // Two pixels of 4 bytes make a row of 8, with no padding.
    EXPECT_EQ(made->row_stride, 8);
    GdkPixbuf* pixbuf = icon::to_pixbuf(std::move(*made));
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 2);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 2);
    EXPECT_EQ(gdk_pixbuf_get_rowstride(pixbuf), 8);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
    const guint8* px = gdk_pixbuf_read_pixels(pixbuf);
    // Since the stride equals the pixel bytes of a row, the 2 x 8 bytes lie end to end and can be
    // compared in one go.
    EXPECT_EQ(std::vector<std::uint8_t>(px, px + 16), rgba);
    // The conversion hands its reference to the caller, who must drop it.
    g_object_unref(pixbuf);
}

TEST(DesktopIcon, ConversionRefusesRecordsThatBreakItsPreconditions) {
    // Fills the record directly, past the checks of from_rgba, so that its fields can contradict
    // each other.
    auto record = [](std::size_t bytes, int w, int h, int stride) {
        icon::PlatformIcon r;
        r.bytes.resize(bytes);
        r.width = w;
        r.height = h;
        r.row_stride = stride;
        return r;
    };
    // (height - 1) * stride + width * 4 bytes at least, every dimension positive, rows
    // no shorter than their pixels.
    EXPECT_EQ(icon::to_pixbuf(record(15, 2, 2, 8)), nullptr);
    EXPECT_EQ(icon::to_pixbuf(record(16, 0, 2, 8)), nullptr);
    EXPECT_EQ(icon::to_pixbuf(record(16, 2, -2, 8)), nullptr);
    EXPECT_EQ(icon::to_pixbuf(record(16, 2, 2, 0)), nullptr);
    // The buffer would be long enough, as 4 + 8 is 12 of 16 bytes, but a stride of 4 is shorter
    // than the 8 bytes of a two-pixel row, so the rows would overlap.
    EXPECT_EQ(icon::to_pixbuf(record(16, 2, 2, 4)), nullptr);
    // The row needs 2147483647 * 4 bytes, which in 32-bit arithmetic would wrap to -4 and seem to
    // fit the stride. The size check must therefore be made in a wider type or by division.
    EXPECT_EQ(icon::to_pixbuf(record(64, 2147483647, 2, 8)), nullptr);
    // A padded stride: the last row needs only its pixels.
    GdkPixbuf* padded = icon::to_pixbuf(record(12 + 8, 2, 2, 12));
    // The 20 bytes are one full row of 12 and the 8 pixel bytes of the last. A check for height *
    // stride, 24 here, would wrongly refuse this record.
    ASSERT_NE(padded, nullptr);
    g_object_unref(padded);
}

// ---- sizes -------------------------------------------------------------------------------------

TEST(DesktopSize, RoundingSaturatesAndNaNIsZero) {
    // Halves round away from zero, on both sides: 2.5 gives 3 and -2.5 gives -3.
    EXPECT_EQ(window::round_to_i32(2.5), 3);
    EXPECT_EQ(window::round_to_i32(-2.5), -3);
    EXPECT_EQ(window::round_to_i32(3e9), 2147483647);
    // The lowest int is written as a subtraction because 2147483648 does not fit in an int before
    // the minus sign is applied.
    EXPECT_EQ(window::round_to_i32(-3e9), -2147483647 - 1);
    EXPECT_EQ(window::round_to_i32(std::nan("")), 0);
    // The unsigned form saturates at its own ends, so a negative value becomes 0 and does not wrap
    // to a huge size.
    EXPECT_EQ(window::round_to_u32(-1), 0u);
    EXPECT_EQ(window::round_to_u32(5e9), 4294967295u);
    EXPECT_EQ(window::round_to_u32(std::nan("")), 0u);
    // With true the values are divided by the scale and then rounded: 301 / 2 is 150.5, which
    // gives 151, and -20 / 2 gives -10.
    EXPECT_EQ(window::to_logical(true, 301, -20, 2), std::make_pair(151, -10));
    // With false the values are logical already, so the scale of 2 is ignored and only the
    // rounding applies.
    EXPECT_EQ(window::to_logical(false, 10.5, -0.4, 2), std::make_pair(11, 0));
}

TEST(DesktopSize, Clamp) {
    struct Case {
        const char* name;
        WindowSizeConstraints constraints;
        SizeArg desired;
        double scale;
        window::PhysicalSize want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The bounds stand in the order minimum width, minimum height, maximum width, maximum height.
    // Everything is turned into physical pixels first: in the first row 300x200 at scale 2 is
    // 600x400, and the minimum of 400 becomes 800, which gives 800x400. Rounding comes after the
    // scaling, so 20.25 * 2 = 40.5 gives 41 and 101 * 1.5 = 151.5 gives 152. A product past the
    // range, 3e9 * 2, stops at 4294967295.
    const Case cases[] = {
        {"logical minimum at scale 2", {PixelUnit::of_logical(400), {}, {}, {}}, SizeArg::of_logical(300, 200), 2, {800, 400}},
        {"physical maximum", {{}, {}, {}, PixelUnit::of_physical(600)}, SizeArg::of_physical(500, 1000), 1, {500, 600}},
        {"no bounds, logical", {}, SizeArg::of_logical(100.5, 20.25), 2, {201, 41}},
        {"negative desired", {}, SizeArg::of_logical(-10, -10), 1, {0, 0}},
        {"desired past u32", {}, SizeArg::of_logical(3e9, 1), 2, {4294967295u, 2}},
        {"infinite logical maximum", {{}, {}, PixelUnit::of_logical(inf), {}}, SizeArg::of_physical(7, 7), 1, {7, 7}},
        {"logical maximum at 1.5", {{}, {}, PixelUnit::of_logical(101), {}}, SizeArg::of_physical(1000, 1), 1.5, {152, 1}},
        {"NaN minimum counts as 0", {PixelUnit::of_logical(std::nan("")), {}, {}, {}}, SizeArg::of_physical(5, 5), 1, {5, 5}},
    };
    for (const auto& c : cases) {
        auto got = c.constraints.clamp(c.desired, c.scale);
        EXPECT_EQ(got, c.want) << c.name << ": " << got.width << "x" << got.height;
    }
}

TEST(DesktopSize, GeometryHints) {
    // Only a maximum width: the maximum-size flag alone, the height unbounded.
    auto only_max = window::geometry_hints({{}, {}, PixelUnit::of_physical(900), {}}, 2);
    EXPECT_FALSE(only_max.min_flag);
    EXPECT_TRUE(only_max.max_flag);
    // Hints are in logical pixels, so the physical 900 is divided by the scale of 2.
    EXPECT_EQ(only_max.max_width, 450);
    // One flag covers both maximum dimensions, so the height that was not given needs a value that
    // limits nothing: the largest int.
    EXPECT_EQ(only_max.max_height, 2147483647);
    // With min_flag off the minimum fields keep the lowest int.
    EXPECT_EQ(only_max.min_width, -2147483647 - 1);

    auto none = window::geometry_hints({}, 1);
    EXPECT_FALSE(none.min_flag);
    EXPECT_FALSE(none.max_flag);

    // A NaN bound still counts as given: it turns the flag on and is read as 0. The physical 301
    // becomes 150.5 and rounds up to 151.
    auto mixed = window::geometry_hints({PixelUnit::of_logical(std::nan("")), PixelUnit::of_physical(301), {}, {}}, 2);
    EXPECT_TRUE(mixed.min_flag);
    EXPECT_FALSE(mixed.max_flag);
    EXPECT_EQ(mixed.min_width, 0);
    EXPECT_EQ(mixed.min_height, 151);
}

TEST(DesktopCursor, ThirtyFiveNamesInOrder) {
    EXPECT_EQ(window::cursor_name(window::CursorIcon::Default), "default");
    EXPECT_EQ(window::cursor_name(window::CursorIcon::NotAllowed), "not-allowed");
    EXPECT_EQ(window::cursor_name(window::CursorIcon::NwseResize), "nwse-resize");
    EXPECT_EQ(window::cursor_name(window::CursorIcon::RowResize), "row-resize");
    std::set<std::string_view> names;
    // The set drops repeated names, so a size of 35 shows that 35 different names come out of the
    // enumeration's values.
    for (std::size_t i = 0; i < window::cursor_icon_count; ++i)
        names.insert(window::cursor_name(static_cast<window::CursorIcon>(i)));
    EXPECT_EQ(names.size(), 35u);
}

// ---- keys --------------------------------------------------------------------------------------

TEST(DesktopKeycode, TellingRows) {
    // X keycodes are the kernel's key codes plus 8, which is why Escape, the kernel's 1, is 9
    // here.
    const std::pair<std::uint32_t, std::string_view> rows[] = {
        {9, "Escape"},      {10, "Digit1"},      {18, "Digit9"},    {19, "Digit0"},     {20, "Minus"},
        {21, "Equal"},      {22, "Backspace"},   {23, "Tab"},       {24, "KeyQ"},       {36, "Enter"},
        {37, "ControlLeft"}, {38, "KeyA"},       {49, "Backquote"}, {50, "ShiftLeft"},  {51, "Backslash"},
        {52, "KeyZ"},       {59, "Comma"},       {62, "ShiftRight"}, {64, "AltLeft"},   {65, "Space"},
        {66, "CapsLock"},   {84, "Numpad5"},     {105, "ControlRight"}, {108, "AltRight"}, {133, "SuperLeft"},
        {134, "SuperRight"}, {135, "ContextMenu"}, {191, "F13"},    {202, "F24"},       {225, "BrowserSearch"},
    };
    for (const auto& [x, name] : rows) {
        auto key = keycode::keycode_from_scancode(x);
        // Stops before the empty optional would be dereferenced in the next line.
        ASSERT_TRUE(key.code) << x;
        EXPECT_EQ(keycode::name(*key.code), name) << x;
    }
}

TEST(DesktopKeycode, CoversExactlyTheListedRanges) {
    // Both ends of a range are included. The codes in the gaps, such as 92 and 93, must stay
    // unidentified.
    const std::pair<std::uint32_t, std::uint32_t> ranges[] = {
        {9, 91},    {94, 97},   {100, 102}, {104, 108}, {110, 119}, {121, 123}, {125, 125}, {127, 127},
        {129, 146}, {148, 148}, {151, 152}, {163, 164}, {166, 167}, {169, 169}, {171, 174}, {179, 181},
        {191, 202}, {225, 225},
    };
    auto listed = [&](std::uint32_t x) {
        for (auto [lo, hi] : ranges)
            if (x >= lo && x <= hi) return true;
        return false;
    };
    std::set<std::string_view> seen;
    // The loop runs well past 225, the last listed code, so a stray row above it would be noticed
    // too.
    for (std::uint32_t x = 0; x < 300; ++x) {
        auto key = keycode::keycode_from_scancode(x);
        EXPECT_EQ(key.code.has_value(), listed(x)) << x;
        // The insertion fails for a name already seen, so two scancodes that share one name are
        // reported. A code without a name must hand back its number in native.
        if (key.code) EXPECT_TRUE(seen.insert(keycode::name(*key.code)).second) << "twice: " << x;
        else EXPECT_EQ(key.native, x) << x;
    }
    EXPECT_EQ(keycode::keycode_from_scancode(92), keycode::PhysicalKey::unidentified(92));
    // The native code is kept in 16 bits, so 70000 comes back as 4464.
    EXPECT_EQ(keycode::keycode_from_scancode(70000).native, std::uint16_t(70000 & 0xFFFF));
}

TEST(DesktopKeyboard, RawKeyvals) {
    using keyboard::NamedKey;
    // Several keyvals may lead to one key: 0xFF91 and 0xFFBE are both F1. The rows with nullopt
    // are keyvals that name no key, among them 0xFFD6, directly after the 0xFFD5 of F24.
    const std::pair<std::uint32_t, std::optional<NamedKey>> rows[] = {
        {0xFE03, NamedKey::AltGraph},  {0xFE20, NamedKey::Tab},       {0xFF89, NamedKey::Tab},
        {0xFF08, NamedKey::Backspace}, {0xFF9D, NamedKey::Clear},     {0xFF8D, NamedKey::Enter},
        {0xFF95, NamedKey::Home},      {0xFF98, NamedKey::ArrowRight}, {0xFF9C, NamedKey::End},
        {0xFF9E, NamedKey::Insert},    {0xFF67, NamedKey::ContextMenu}, {0xFF7F, NamedKey::NumLock},
        {0xFF91, NamedKey::F1},        {0xFF94, NamedKey::F4},        {0xFFBE, NamedKey::F1},
        {0xFFD5, NamedKey::F24},       {0xFF9F, NamedKey::Delete},    {0xFFFF, NamedKey::Delete},
        {0xFFE2, NamedKey::Shift},     {0xFFE4, NamedKey::Control},   {0xFFE5, NamedKey::CapsLock},
        {0xFFEA, NamedKey::Alt},       {0xFFEB, NamedKey::Super},     {0x1008FF2B, NamedKey::WakeUp},
        {0x1008FF40, NamedKey::LaunchApplication1}, {0x1008FF41, NamedKey::LaunchApplication2},
        {0x61, std::nullopt},          {0xFFB5, std::nullopt},        {0xFFD6, std::nullopt},
        {0xFFE7, std::nullopt},        {0xFF90, std::nullopt},
    };
    for (const auto& [keyval, want] : rows) EXPECT_EQ(keyboard::raw_key_to_key(keyval), want) << std::hex << keyval;
    EXPECT_EQ(keyboard::name(NamedKey::LaunchApplication2), "LaunchApplication2");
    EXPECT_EQ(keyboard::name(NamedKey::F13), "F13");
}

TEST(DesktopKeyboard, ModifiersOfTheKeyItself) {
    const std::pair<guint, std::uint8_t> rows[] = {
        {GDK_KEY_Shift_L, keyboard::ModifiersState::shift},    {GDK_KEY_Shift_R, keyboard::ModifiersState::shift},
        {GDK_KEY_Control_R, keyboard::ModifiersState::control}, {GDK_KEY_Alt_L, keyboard::ModifiersState::alt},
        {GDK_KEY_Super_R, keyboard::ModifiersState::super_key}, {GDK_KEY_a, 0},
        {GDK_KEY_Caps_Lock, 0},                                 {GDK_KEY_ISO_Level3_Shift, 0},
    };
    // The answer depends on the keyval alone. The state below always holds Shift and Control, yet
    // a plain "a" must give 0, and so must Caps Lock and the level-three shift.
    for (const auto& [keyval, bits] : rows) {
        // Value-initialised, so the fields not set below, the window pointer among them, are zero.
        GdkEventKey event{};
        event.type = GDK_KEY_PRESS;
        event.keyval = keyval;
        event.state = GDK_SHIFT_MASK | GDK_CONTROL_MASK;  // other held modifiers do not count
        EXPECT_EQ(keyboard::get_modifiers(&event).bits, bits) << std::hex << keyval;
    }
}

TEST(DesktopKeyboard, TextsAreStoredOnce) {
    // The store belongs to the whole process and other tests may have filled it, so the sizes are
    // compared with this starting count and not with fixed numbers.
    const std::size_t before = keyboard::key_strings_size();
    auto first = keyboard::insert_or_get_key_str(std::string("\xc3\xa9-test"));
    std::string again("\xc3\xa9-test");
    // The larger capacity gives this string a buffer of its own, so equal pointers below can only
    // mean that the stored text was found and returned.
    again.reserve(100);
    auto second = keyboard::insert_or_get_key_str(std::move(again));
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(first, "\xc3\xa9-test");
    EXPECT_EQ(keyboard::key_strings_size(), before + 1);

    // From many threads at once: one stored copy.
    std::vector<std::thread> threads;
    // Each thread writes its own element and the vector is not resized, so no lock is needed; the
    // joins come before the reads.
    std::vector<const char*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = keyboard::insert_or_get_key_str("shared-text").data(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    // One entry for each of the two texts, however many calls asked for them.
    EXPECT_EQ(keyboard::key_strings_size(), before + 2);
}

// ---- the channel ---------------------------------------------------------------------------------

TEST(DesktopChannel, KeepsTheOrderOfEveryThreadAndDetachesWhenSendersAreGone) {
    // A context of its own keeps sources on the default context out of the iterations below.
    GMainContext* context = g_main_context_new();
    using Channel = desktop::MainChannel<std::pair<int, int>>;
    auto [sender, receiver] = Channel::create();
    std::vector<std::pair<int, int>> got;
    bool detached = false;
    std::move(receiver).attach(
        context, G_PRIORITY_DEFAULT, [&](std::pair<int, int>&& v) { got.push_back(v); return true; },
        [&] { detached = true; });
    {
        std::vector<std::thread> threads;
        // Every thread owns a copy of the sender, and these copies are gone once the threads are
        // joined and the block ends.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([s = sender, t] {
                for (int i = 0; i < 500; ++i) ASSERT_TRUE(s.send({t, i}));
            });
        for (auto& t : threads) t.join();
    }
    // While a sender is left the channel must stay attached, so this one has to go before the loop
    // can see the detach.
    sender = Channel::Sender();  // the last sender is gone
    // The iterations do not block, and the limit keeps a missing detach from hanging the test. It
    // also means 2000 values have to arrive in at most 100 passes, so a pass must hand over many
    // of them.
    for (int i = 0; i < 100 && !detached; ++i) g_main_context_iteration(context, FALSE);
    EXPECT_TRUE(detached);
    // Values still queued when the last sender went must be delivered before the detach.
    ASSERT_EQ(got.size(), 2000u);
    std::vector<int> next(4, 0);
    // Only the order within each thread is fixed; the threads may interleave freely. next[t] holds
    // the number expected next from thread t.
    for (auto [t, i] : got) EXPECT_EQ(i, next[t]++);
    g_main_context_unref(context);
}

TEST(DesktopChannel, SendingFailsOnceTheReceiverDetached) {
    GMainContext* context = g_main_context_new();
    using Channel = desktop::MainChannel<int>;
    auto [sender, receiver] = Channel::create();
    std::vector<int> got;
    // The handler's result decides whether the channel stays attached. The 2 is recorded before
    // false is returned, so it still counts as received.
    std::move(receiver).attach(context, G_PRIORITY_DEFAULT, [&](int&& v) {
        got.push_back(v);
        return v != 2;  // the handler gives up after 2
    });
    // Nothing is handled until the context runs, so all three sends succeed. The 3 is accepted
    // here but never reaches the handler.
    for (int v : {1, 2, 3}) ASSERT_TRUE(sender.send(v));
    // Runs until no source is ready, without blocking.
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    auto refused = sender.send(4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "sending on a closed channel");

    // This receiver is destroyed without ever being attached, and that closes the channel for its
    // sender as well.
    auto [lonely, dropped] = Channel::create();
    { auto gone = std::move(dropped); }
    EXPECT_FALSE(lonely.send(1));
    g_main_context_unref(context);
}

} // namespace
