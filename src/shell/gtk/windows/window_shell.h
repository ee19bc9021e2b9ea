// The windows of the GTK backend: one GtkWindow per label, each holding one WebKitWebView, with
// the embedded pages served over our scheme to the local web views, the page bridge in every web
// view, and the window events handed to the program's handler.
//
// Every method is called on the main thread; every callback it makes runs on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "core/json.h"
#include "core/result.h"
#include "shell/platform.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GdkMonitor GdkMonitor;

namespace pellora::gtk {

class WindowStateStore;
class PageBridge;
struct PageView;
struct SchemeData;

// One call of a page's own command, on its way to the program's dispatcher.
struct PageCall {
  std::string cmd;
  std::string args_json;  // the argument object as JSON text ("{}" when the page gave none)
  std::string window_label;
  // Callable from any thread, exactly once: resolves (ok) or rejects the page's promise with
  // `value`. The answer reaches the page on the main thread. A call whose reply is dropped
  // unanswered is rejected with a text saying so.
  std::function<void(bool ok, Json value)> reply;
};

// The program's dispatcher: returns false, without replying, when it does not know the command.
using PageDispatcher = std::function<bool(PageCall)>;

using WindowEventHandler = std::function<void(std::string_view label, WindowEvent event)>;

// Called once, after the toolkit has started and before any window is shown: on Wayland the
// launch's xdg-activation token (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID) goes to the
// display, where the first window presented spends it. On X11 the toolkit itself takes
// DESKTOP_STARTUP_ID. Either way neither variable is left for the programs we start.
void take_launch_activation();

// Ends the launch's startup notification when no window will do it (a start in the tray).
void complete_launch_startup();

// Forgets the launch's startup id or activation token once start-up is over: a window that
// start-up did not present with it (a start in the tray) must not spend it later, on a tray
// click or a shortcut that has nothing to do with the launch.
void drop_launch_activation();

class WindowShell {
 public:
  // data_dir and cache_dir: where the main window's web view keeps its site data (cookies, local
  // storage) and its cache. The context must outlive the shell.
  WindowShell(const AppContext& context, std::filesystem::path data_dir,
              std::filesystem::path cache_dir, PageDispatcher dispatch,
              WindowEventHandler on_window_event, WindowStateStore* state_store);
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  bool has_window(std::string_view label);
  bool any_window_visible();
  Status build_window(const WindowSettings& settings);
  Status show(std::string_view label);
  Status hide(std::string_view label);
  Status focus(std::string_view label);
  Status unminimize(std::string_view label);
  Status center(std::string_view label);
  Status set_always_on_top(std::string_view label, bool on_top);
  Result<bool> is_visible(std::string_view label);
  Status load_url(std::string_view label, std::string_view url);

  // The activation that came with what the user just did: a launch's startup id (X11) or
  // xdg-activation token (Wayland), a tray click's token, a portal shortcut's token. Windows
  // presented while it is set are presented with it; empty: none. The caller sets it around
  // the handler that shows the window and clears it afterwards.
  void set_activation_token(std::string token) { activation_token_ = std::move(token); }
  // Set around a handler of the tray's clicks and menu: a panel passes no time of the click
  // (or one that is not the X server's), so on X11 a window presented without a token is
  // presented with the X server's current time.
  void set_activation_from_panel(bool from_panel) { activation_from_panel_ = from_panel; }

  // A page whose web process crashed is loaded again, unless its last such reload is more
  // recent than this (5 s unless set); such a page is given up until the user turns to its
  // window (it is shown, gets the focus or a click).
  void set_crash_reload_gap(std::chrono::milliseconds gap) { crash_reload_gap_ = gap; }
  void apply_dark_title_bar(std::string_view label);
  // Honoured only while the CloseRequested event of that window is being handled.
  void prevent_close(std::string_view label);
  // Delivers the event to every listening page of every window.
  Status emit_all(std::string_view event, const Json& payload);

  // For tests and benchmarks.
  GtkWindow* window(std::string_view label);
  WebKitWebView* web_view(std::string_view label);
  // The listeners of `event` that the page in the window `label` has registered.
  std::size_t listener_count(std::string_view label, std::string_view event);
  // Popup windows opened from remote pages (not in the label table), oldest first.
  std::vector<WebKitWebView*> popup_views();

 private:
  PageView* find(std::string_view label);
  WebKitWebView* new_web_view(PageView& view, WebKitWebView* related);
  PageView* new_popup(PageView& opener, WebKitWebView* related);
  void attach_window_signals(PageView& view);
  void window_destroyed(PageView& view);
  void send_event(const std::string& label, WindowEvent event);
  void center_window(PageView& view);
  void center_on(PageView& view, GdkMonitor* monitor);
  bool fit_to_work_area(PageView& view, GdkMonitor* monitor);
  void prepare_showing(PageView& view);
  // Pages whose web process ended (page_crashes.cpp).
  void watch_page_crashes(PageView& view);
  void page_process_ended(PageView& view);
  void give_up_page(PageView& view);
  void reload_given_up_page(PageView& view);
  void focus_window(PageView& view);
  void show_view(PageView& view);
  void show_overlay(PageView& view);
  void prepare_hidden(PageView& view);

  friend struct ShellSignals;
  friend struct CrashSignals;
  std::chrono::milliseconds crash_reload_gap_{5000};
  std::string activation_token_;
  bool activation_from_panel_ = false;

  WindowEventHandler on_window_event_;
  WindowStateStore* state_store_;
  std::unique_ptr<PageBridge> bridge_;
  WebKitWebContext* remote_context_ = nullptr;  // the main window and its popups
  WebKitWebContext* local_context_ = nullptr;   // the embedded pages
  SchemeData* remote_scheme_ = nullptr;         // owned by the contexts
  SchemeData* local_scheme_ = nullptr;
  std::map<std::string, std::unique_ptr<PageView>, std::less<>> windows_;
  std::vector<std::unique_ptr<PageView>> popups_;
  GdkPixbuf* icon_ = nullptr;
  unsigned long theme_handler_ = 0;
  bool closing_down_ = false;
};

}  // namespace pellora::gtk
