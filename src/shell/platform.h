// The narrow platform interface that the shell's logic calls: windows by label, events to the
// pages, the tray icon, desktop notifications, global shortcuts, start at sign-in, the
// window-state store, exit, and handing work to the UI thread.
//
// Nothing here includes a toolkit header. The real implementation (GTK 3 windows with
// WebKitGTK 4.1 web views, a StatusNotifierItem with a dbusmenu menu, libnotify, XGrabKey,
// XDG autostart) lives in shell/gtk/; tests use shell/fake_platform.h.
//
// Threads: every method may be called from any thread. The implementation carries the work
// out on the UI (main) thread; a method that returns a value waits for the main thread's
// answer (when called on the main thread it runs at once). Show, hide, focus and the other
// Status-returning window operations may be handed over without waiting, in which case they
// report success; callers ignore their outcome anyway.
//
// The program's window logic built on this interface is in app/windows.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shortcut.h"
#include "core/json.h"
#include "core/result.h"

namespace pellora {

// ---- Window labels, tray ids and window-state flags -------------------------------------

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSettingsLabel = "settings";
inline constexpr std::string_view kCaptureLabel = "capture";

// The one tray icon of the program.
inline constexpr std::string_view kTrayIconId = "pellora";

// Window-state flags of the window-state store.
enum WindowStateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};
// What the store restores with, and saves with at the application's exit: all but VISIBLE.
inline constexpr std::uint32_t kStateStoreFlags = kStateAll & ~std::uint32_t{kStateVisible};  // 55

// ---- Windows ------------------------------------------------------------------------------

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct WindowSize {
  std::uint32_t width = 0, height = 0;  // logical pixels
  bool operator==(const WindowSize&) const = default;
};

// Everything needed to build one window: "build a window from a settings record" is one call,
// Platform::build_window.
struct WindowSettings {
  enum class Content {
    ExternalUrl,   // `url` is an absolute URL, loaded as an external page
    EmbeddedPage,  // `url` is the path of an embedded page, e.g. "settings.html"
  };

  std::string label;
  Content content = Content::EmbeddedPage;
  std::string url;
  std::string title;
  WindowSize inner_size;
  std::optional<WindowSize> min_inner_size;
  bool resizable = true;
  bool visible = true;        // visible at creation
  bool decorations = true;    // frame and title bar
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;        // window and web view take the focus when shown
  bool shadow = true;
  bool centered = true;       // centred on the screen at creation
  bool dark_theme = true;     // the web view's preferred colour scheme is dark
  Rgba background{7, 9, 10, 255};  // window and web view, #07090a
  bool keep_state = false;    // kept and restored by the window-state store

  bool operator==(const WindowSettings&) const = default;
};

// The three windows of the program, as each is created.
WindowSettings main_window_settings(std::string url);  // url: the parsed server URL, serialised
WindowSettings settings_window_settings();
WindowSettings capture_window_settings();

// ---- Tray menu ----------------------------------------------------------------------------

struct MenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;    // empty for a separator
  std::string text;  // a tab splits the label from a right-aligned accelerator column
  bool enabled = true;
  // What choosing the entry does, for an entry whose effect depends on the state it shows
  // (empty otherwise). A choice carries the action of the entry as it was shown; an entry whose
  // action changes is a new entry to the panel, so a choice made on the older one never
  // reaches it.
  std::string action;

  static MenuEntry item(std::string id, std::string text, bool enabled, std::string action = {}) {
    return MenuEntry{Kind::Item, std::move(id), std::move(text), enabled, std::move(action)};
  }
  static MenuEntry separator() { return MenuEntry{Kind::Separator, {}, {}, true, {}}; }
  bool operator==(const MenuEntry&) const = default;
};

// A whole menu. Setting one on the icon shows it as a whole; the platform changes the entries
// the panel shows already in place where it can, so the panel hears of every change. No item
// has an accelerator.
struct MenuModel {
  std::vector<MenuEntry> entries;
  bool operator==(const MenuModel&) const = default;
};

struct TrayIconEvent;

// The program's one tray icon as it is built. The image is the application's default window
// icon when the platform has one; the menu opens on a right click only unless
// menu_on_left_click is set. Clicks reach on_icon_event and menu choices on_menu_event, on the
// main thread; a menu choice reports the entry as the panel showed it (its id and action).
struct TrayIconSettings {
  std::string id;
  std::string tooltip;
  MenuModel menu;
  bool menu_on_left_click = false;
  std::function<void(const TrayIconEvent&)> on_icon_event = {};
  std::function<void(const MenuEntry& chosen)> on_menu_event = {};
  // The handlers are not compared.
  bool operator==(const TrayIconSettings& o) const {
    return id == o.id && tooltip == o.tooltip && menu == o.menu &&
           menu_on_left_click == o.menu_on_left_click;
  }
};

// ---- Events the platform delivers (on the main thread) ------------------------------------

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;  // clicks only
  ButtonState state = ButtonState::Up;     // clicks only
};

enum class ShortcutState { Pressed, Released };

enum class WindowEvent {
  CloseRequested,
  FocusLost,
  FocusGained,
  Moved,
  Resized,
  Destroyed,
  ScaleChanged,
  ThemeChanged,
  FilesDropped,
};

// ---- The interface ------------------------------------------------------------------------

class Platform {
 public:
  virtual ~Platform() = default;

  // Windows, by label. Errors are the shell's own one-line texts.
  virtual bool has_window(std::string_view label) = 0;
  virtual Status build_window(const WindowSettings& window) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status center_window(std::string_view label) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on_top) = 0;
  virtual Result<bool> is_window_visible(std::string_view label) = 0;
  // Navigates the window's web view to an absolute URL.
  virtual Status load_url(std::string_view label, std::string_view url) = 0;
  // The dark frame, caption #07090a, caption text #ecefe6, border #11161a, where the window
  // system lets us; does nothing when it cannot.
  virtual void apply_dark_title_bar(std::string_view label) = 0;
  // Only while a CloseRequested event of that window is being handled: the window stays.
  virtual void prevent_close(std::string_view label) = 0;

  // Sends an event to every page of every window that listens for it.
  virtual Status emit_all(std::string_view event, const Json& payload) = 0;

  // The tray icon, by id. Building it, setting the menu or the tooltip waits for the main
  // thread's answer. An icon of an id that exists already is an error.
  virtual Status build_tray_icon(const TrayIconSettings& icon) = 0;
  virtual bool has_tray_icon(std::string_view id) = 0;
  virtual Status set_tray_menu(std::string_view id, const MenuModel& menu) = 0;
  virtual Status set_tray_tooltip(std::string_view id, std::string_view text) = 0;

  // A desktop notification; builds and shows it.
  virtual Status notify(std::string_view title, std::string_view body) = 0;

  // Global shortcuts. register_shortcut claims the shortcut system-wide on the main thread
  // (the caller waits for the answer) and records it, so that presses reach the shortcut
  // handler and unregister_all removes it. Errors: e.g. already_registered_error(...).
  virtual Status unregister_all_shortcuts() = 0;
  virtual Status register_shortcut(const Shortcut& shortcut) = 0;
  // The same registration where the desktop may answer later (the desktop portal, whose bind
  // can wait on a dialog): returns Pending at once, and `later` then gets, on the main thread,
  // the outcome (none when bound, else the error text), again whenever the desktop binds the
  // shortcut anew or drops it, until the next registration or unregister_all replaces it. Where
  // the answer comes at once (the X grab) it is register_shortcut and `later` is never called.
  enum class Binding { Bound, Pending };
  using ShortcutOutcome = std::function<void(const std::optional<std::string>& error)>;
  virtual Result<Binding> bind_shortcut(const Shortcut& shortcut, ShortcutOutcome later);

  // Start at sign-in (entry "Pellora", launched with "--minimized").
  virtual Status enable_autostart() = 0;
  virtual Status disable_autostart() = 0;
  virtual Result<bool> autostart_enabled() = 0;

  // Saves the state of every kept window with the given WindowStateFlags.
  virtual Status save_window_state(std::uint32_t flags) = 0;

  // Ends the application with the exit code. The real implementation does not return.
  virtual void exit(int code) = 0;

  // Hands work to the UI thread and returns at once (runs it at once on the UI thread).
  virtual void run_on_main(std::function<void()> work) = 0;
};

}  // namespace pellora
