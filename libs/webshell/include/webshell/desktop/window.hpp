// The desktop window layer on GTK: windows of one GtkApplication whose operations are
// requests carried out on the GTK main thread by the request dispatcher, geometry and state
// answered from cells that GTK's signal handlers keep, and the events the layer hands to
// the application (window events, device events).
//
// Threads: the operations that only post a request (most setters) may be called from any
// thread; the ones that read the window's records or GTK (the queries, set_focus,
// set_maximized, the size-constraint setters, set_theme, set_fullscreen) on the GTK main
// thread only.
#pragma once

#include "webshell/config.hpp"
#include "webshell/desktop/channel.hpp"
#include "webshell/desktop/icon.hpp"
#include "webshell/desktop/keyboard.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkCssProvider GtkCssProvider;
typedef struct _GdkMonitor GdkMonitor;
typedef struct _GdkDisplay GdkDisplay;

namespace webshell::window {

// The GTK application-window id; reserved_id names no window and addresses the
// application-wide requests (progress bar, badge count, set theme).
using WindowId = std::uint32_t;
inline constexpr WindowId reserved_id = 0xFFFFFFFFu;

// ---- units -----------------------------------------------------------------------------

// Rounds half away from zero and saturates to signed 32-bit (NaN gives 0).
std::int32_t round_to_i32(double value);
// Rounds half away from zero and clamps to 0 ... 4,294,967,295 (NaN gives 0).
std::uint32_t round_to_u32(double value);

// A pixel unit: physical (signed 32-bit) or logical (64-bit float).
struct PixelUnit {
    enum class Kind : std::uint8_t { physical, logical };
    Kind kind = Kind::logical;
    std::int32_t physical = 0;
    double logical = 0;
    static PixelUnit of_physical(std::int32_t v) { return {Kind::physical, v, 0}; }
    static PixelUnit of_logical(double v) { return {Kind::logical, 0, v}; }
    bool operator==(const PixelUnit&) const = default;
};

struct PhysicalPosition {
    std::int32_t x = 0, y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
    std::uint32_t width = 0, height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// A position or size given in physical or logical pixels.
struct PositionArg {
    bool physical = false;
    double x = 0, y = 0;
    static PositionArg of_physical(std::int32_t x, std::int32_t y) { return {true, double(x), double(y)}; }
    static PositionArg of_logical(double x, double y) { return {false, x, y}; }
};
struct SizeArg {
    bool physical = false;
    double width = 0, height = 0;
    static SizeArg of_physical(std::uint32_t w, std::uint32_t h) { return {true, double(w), double(h)}; }
    static SizeArg of_logical(double w, double h) { return {false, w, h}; }
};

// The logical (x, y) GTK is given for a position or size at `scale`: a physical value
// divided by the scale factor, each rounded and saturated to signed 32-bit.
std::pair<std::int32_t, std::int32_t> to_logical(bool physical, double a, double b, double scale);

struct WindowSizeConstraints {
    std::optional<PixelUnit> min_width, min_height, max_width, max_height;
    bool operator==(const WindowSizeConstraints&) const = default;

    // The physical size within the constraints for a desired size at `scale` (positive
    // and finite).
    PhysicalSize clamp(SizeArg desired, double scale) const;
};

// What gtk_window_set_geometry_hints is given for the constraints at an integer scale.
struct GeometryHints {
    std::int32_t min_width = 0, min_height = 0, max_width = 0, max_height = 0;
    bool min_flag = false, max_flag = false;
};
GeometryHints geometry_hints(const WindowSizeConstraints& constraints, int scale);

// ---- request arguments -------------------------------------------------------------------

struct MonitorHandle {
    GdkMonitor* monitor = nullptr;  // owned by the display
};

struct Fullscreen {
    enum class Kind : std::uint8_t { borderless, exclusive };
    Kind kind = Kind::borderless;
    std::optional<MonitorHandle> monitor;  // borderless only
};

enum class ResizeDirection : std::uint8_t { east, north, north_east, north_west, south, south_east, south_west, west };
enum class UserAttentionType : std::uint8_t { critical, informational };

// The 35 cursor icons, in their order; the first is the default.
enum class CursorIcon : std::uint8_t {
    Default, Crosshair, Pointer, Arrow, Move, Text, Wait, Help, Progress, NotAllowed, ContextMenu, Cell,
    VerticalText, Alias, Copy, NoDrop, Grab, Grabbing, AllScroll, ZoomIn, ZoomOut, EResize, NResize,
    NeResize, NwResize, SResize, SeResize, SwResize, WResize, EwResize, NsResize, NeswResize, NwseResize,
    ColResize, RowResize,
};
inline constexpr std::size_t cursor_icon_count = 35;
std::string_view cursor_name(CursorIcon icon);

enum class ProgressStatus : std::uint8_t { none, normal, indeterminate, paused, error };
struct ProgressState {
    std::optional<ProgressStatus> status;
    std::optional<std::uint64_t> progress;  // percent
    std::optional<std::string> desktop_filename;
};

// ---- requests ----------------------------------------------------------------------------

namespace req {
struct Title { std::string text; };
struct Position { PositionArg position; };
struct Size { SizeArg size; };
struct SizeConstraints { WindowSizeConstraints constraints; };
struct Visible { bool visible; };
struct Focus {};
struct Resizable { bool resizable; };
struct Closable { bool closable; };
struct Minimized { bool minimized; };
struct Maximized { bool maximized; bool resizable; };
struct DragWindow {};
struct DragResizeWindow { ResizeDirection direction; };
struct SetFullscreen { std::optional<Fullscreen> mode; };
struct Decorations { bool decorations; };
struct AlwaysOnBottom { bool value; };
struct AlwaysOnTop { bool value; };
struct WindowIcon { std::shared_ptr<icon::PlatformIcon> icon; };  // none: nothing changes
struct UserAttention { std::optional<UserAttentionType> kind; };
struct SetSkipTaskbar { bool skip; };
struct CursorIconReq { std::optional<CursorIcon> icon; };  // none: the blank cursor
struct CursorPosition { PositionArg position; };
struct CursorIgnoreEvents { bool ignore; };
struct SetVisibleOnAllWorkspaces { bool value; };
struct BackgroundColor { GtkCssProvider* provider; std::optional<Colour> colour; };
struct ProgressBarState { ProgressState state; };
struct BadgeCount { std::optional<std::int64_t> count; std::optional<std::string> desktop_filename; };
struct SetTheme { std::optional<Theme> theme; };
struct WireUpEvents {
    bool transparent;
    bool fullscreen;
    bool cursor_moved;
    std::shared_ptr<bool> has_focus;  // the window's has-focus flag, kept by the focus handlers
};
} // namespace req

using WindowRequest =
    std::variant<req::Title, req::Position, req::Size, req::SizeConstraints, req::Visible, req::Focus,
                 req::Resizable, req::Closable, req::Minimized, req::Maximized, req::DragWindow,
                 req::DragResizeWindow, req::SetFullscreen, req::Decorations, req::AlwaysOnBottom,
                 req::AlwaysOnTop, req::WindowIcon, req::UserAttention, req::SetSkipTaskbar, req::CursorIconReq,
                 req::CursorPosition, req::CursorIgnoreEvents, req::SetVisibleOnAllWorkspaces,
                 req::BackgroundColor, req::ProgressBarState, req::BadgeCount, req::SetTheme, req::WireUpEvents>;

using RequestChannel = desktop::MainChannel<std::pair<WindowId, WindowRequest>>;
using RequestSender = RequestChannel::Sender;

// ---- events to the application -------------------------------------------------------------

namespace event {
struct CloseRequested {};
struct Destroyed {};
struct Focused { bool focused; };
struct Moved { PhysicalPosition position; };
struct Resized { PhysicalSize size; };
struct ThemeChanged { Theme theme; };
struct ModifiersChanged { keyboard::ModifiersState modifiers; };
struct KeyboardInput { keyboard::KeyEvent event; bool is_synthetic; };
struct ReceivedImeText { std::string text; };
// Pointer, button, scroll and touch input, reduced to what the shell uses.
struct Pointer {
    enum class Kind : std::uint8_t { moved, entered, left, pressed, released, wheel, touch };
    Kind kind;
    double x = 0, y = 0;  // logical, within the window
    std::uint32_t button = 0;
};
} // namespace event

using WindowEvent = std::variant<event::CloseRequested, event::Destroyed, event::Focused, event::Moved,
                                 event::Resized, event::ThemeChanged, event::ModifiersChanged,
                                 event::KeyboardInput, event::ReceivedImeText, event::Pointer>;

// A raw key of any keyboard of the display, whatever window has the focus. These carry
// every keystroke: they go to native listeners only and are never logged.
struct RawKeyEvent {
    keycode::PhysicalKey physical_key;
    keyboard::ElementState state = keyboard::ElementState::pressed;
};
struct DeviceEvent {
    RawKeyEvent key;
};

// Where the layer hands its events (GTK main thread). A failure is the reason the event
// could not be delivered.
struct EventSinks {
    std::function<std::expected<void, std::string>(WindowId, WindowEvent)> window_event;
    std::function<std::expected<void, std::string>(const DeviceEvent&)> device_event;
    std::function<std::expected<void, std::string>(WindowId)> redraw;
};

struct LoopShared;

// The layer's event loop: the request channel with its dispatcher, the taskbar indicator,
// the raw-key device thread (X11 only) and the colour-scheme follower. Built once, on the
// GTK main thread.
class EventLoop {
public:
    struct Options {
        // The raw-key device thread's library names (tests replace them).
        std::vector<std::string> x11_names{"libX11.so.6", "libX11.so"};
        std::vector<std::string> xi_names{"libXi.so.6", "libXi.so"};
        // Whether to start the device thread and the follower.
        bool raw_keys = true;
        bool follow_theme = true;
    };
    static std::shared_ptr<EventLoop> build(GtkApplication* app, EventSinks sinks, Options options);
    static std::shared_ptr<EventLoop> build(GtkApplication* app, EventSinks sinks) { return build(app, std::move(sinks), Options{}); }

    GtkApplication* application() const;
    RequestSender sender() const;
    // Whether the raw-key device thread was started (X11 display).
    bool raw_keys_started() const;
    // Whether raw key events still arrive (false once the device thread has ended).
    bool raw_keys_receiving() const;
    const std::shared_ptr<LoopShared>& shared() const { return m_shared; }

private:
    std::shared_ptr<LoopShared> m_shared;
};

// The attributes a window is created with.
struct WindowAttributes {
    std::optional<SizeArg> inner_size;
    std::optional<SizeArg> min_inner_size, max_inner_size;
    WindowSizeConstraints inner_size_constraints;
    std::optional<PositionArg> position;
    bool resizable = true;
    bool closable = true;
    std::string title = "window";
    std::optional<Fullscreen> fullscreen;
    bool maximized = false;
    bool visible = true;
    bool transparent = false;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool focused = true;
    std::optional<icon::PlatformIcon> window_icon;
};

// The shared cells GTK's handlers keep for one window (GTK main thread only).
struct Cells {
    int scale_factor = 1;
    std::pair<std::int32_t, std::int32_t> inner_position{0, 0};
    std::pair<std::int32_t, std::int32_t> outer_position{0, 0};
    std::pair<std::int32_t, std::int32_t> inner_size{0, 0};
    std::pair<std::int32_t, std::int32_t> outer_size{0, 0};
    bool maximized = false;
    bool minimized = false;
    bool always_on_top = false;
};

// Where the window's native handle could not be had.
struct HandleError {
    std::string message() const { return "the window handle is unavailable"; }
};
struct WindowHandle {
    enum class Kind : std::uint8_t { wayland, xlib };
    Kind kind = Kind::xlib;
    void* wayland_surface = nullptr;
    unsigned long xlib_window = 0;
};

class Window {
public:
    // Creates a window in this order: the GtkApplicationWindow, the Wayland header bar,
    // the attributes, the colour scheme, show or hide, the wire-up request, the signal
    // cells, the icon and the window's CSS provider. Main thread.
    static std::shared_ptr<Window> create(EventLoop& loop, WindowAttributes attributes);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    WindowId id() const { return m_id; }
    GtkWindow* gtk_window() const { return m_window; }

    void set_title(std::string_view title) const;
    void set_outer_position(PositionArg position) const;
    void set_inner_size(SizeArg size) const;
    void set_min_inner_size(std::optional<SizeArg> size);
    void set_max_inner_size(std::optional<SizeArg> size);
    void set_inner_size_constraints(WindowSizeConstraints constraints);
    const WindowSizeConstraints& size_constraints() const { return m_constraints; }
    void set_visible(bool visible) const;
    void set_focus() const;
    void set_resizable(bool resizable) const;
    void set_closable(bool closable) const;
    void set_minimized(bool minimized) const;
    void set_maximized(bool maximized) const;
    void drag_window() const;
    void drag_resize_window(ResizeDirection direction) const;
    void set_fullscreen(std::optional<Fullscreen> mode);
    void set_decorations(bool decorations) const;
    void set_always_on_bottom(bool value) const;
    void set_always_on_top(bool value) const;
    void set_window_icon(std::optional<icon::PlatformIcon> icon) const;
    void request_user_attention(std::optional<UserAttentionType> kind) const;
    void set_skip_taskbar(bool skip) const;
    void set_cursor_icon(std::optional<CursorIcon> icon) const;
    void set_cursor_visible(bool visible) const;
    void set_cursor_position(PositionArg position) const;
    void set_ignore_cursor_events(bool ignore) const;
    void set_visible_on_all_workspaces(bool value) const;
    void set_background_color(std::optional<Colour> colour) const;
    void set_progress_bar(ProgressState state) const;
    void set_badge_count(std::optional<std::int64_t> count, std::optional<std::string> desktop_filename) const;
    void set_theme(std::optional<Theme> theme);
    void request_redraw() const;

    // The recorded theme, else the portal's answer, else light.
    Theme theme() const;
    std::optional<Theme> recorded_theme() const { return m_theme; }

    PhysicalPosition inner_position() const;
    PhysicalPosition outer_position() const;
    PhysicalSize inner_size() const;
    PhysicalSize outer_size() const;
    double scale_factor() const;
    bool is_maximized() const;
    bool is_minimized() const;
    bool is_always_on_top() const;
    bool has_focus() const { return *m_has_focus; }
    std::optional<Fullscreen> fullscreen() const { return m_fullscreen; }
    std::string title() const;
    std::optional<MonitorHandle> current_monitor() const;
    std::optional<MonitorHandle> primary_monitor() const;
    std::expected<WindowHandle, HandleError> window_handle() const;
    const Cells& cells() const { return *m_cells; }

    // Connects the three cell handlers and returns the cells with their first values.
    static std::shared_ptr<Cells> setup_signals(GtkWindow* window, const WindowAttributes* attributes);

private:
    Window() = default;
    void post(WindowId id, WindowRequest request, std::string_view words) const;

    WindowId m_id = 0;
    GtkWindow* m_window = nullptr;  // one reference held
    RequestSender m_sender;
    std::shared_ptr<LoopShared> m_loop;
    std::shared_ptr<Cells> m_cells;
    std::shared_ptr<bool> m_has_focus = std::make_shared<bool>(false);
    WindowSizeConstraints m_constraints;
    std::optional<Fullscreen> m_fullscreen;
    std::optional<Theme> m_theme;
    GtkCssProvider* m_css = nullptr;
};

// The client-side header bar of a window on Wayland.
struct WlHeader {
    static void setup(GtkWindow* window, std::string_view title);
};

} // namespace webshell::window
