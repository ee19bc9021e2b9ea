#include "shell/gtk/windows/window_shell.h"

#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif
#include <webkit2/webkit2.h>
// Xlib defines Status as a macro, which hides our Status type.
#undef Status

#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/popup_title.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/window_state/window_state.h"
#include "shell/gtk/windows/page_bridge.h"
#include "shell/gtk/windows/page_scheme.h"


namespace pellora::gtk {
namespace {

Err<std::string> no_window(std::string_view label) {
  return make_err("no window labelled \"" + std::string(label) + "\"");
}

// True for a URL on our scheme, whatever its host (schemes compare without regard to case).
bool on_page_scheme(std::string_view url) {
  if (url.size() <= kPageScheme.size() || url[kPageScheme.size()] != ':') return false;
  return g_ascii_strncasecmp(url.data(), kPageScheme.data(), kPageScheme.size()) == 0;
}

// The one rule of which addresses a web view may show: a local view, our pages only; any
// other view, an absolute address on another scheme.
bool view_may_show(bool local, const std::string& url) {
  if (local) return is_local_page_url(url);
  return !on_page_scheme(url) && g_uri_peek_scheme(url.c_str()) != nullptr;
}

// Whether a window manager that activates windows runs; without one, focus is set directly.
bool window_manager_focuses(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  return GDK_IS_X11_SCREEN(screen) &&
         gdk_x11_screen_supports_net_wm_hint(screen,
                                             gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
}

// Whether this client can place its own windows. A Wayland client cannot: the compositor
// places each new window by its own rules, so centring is left to it there.
bool client_places_windows(GtkWidget* window) {
  return GDK_IS_X11_DISPLAY(gtk_widget_get_display(window));
}

// Whether the display is a Wayland compositor's that offers layer-shell. Asked of the
// compositor's list of globals on a queue of our own, so that the toolkit's events stay where
// they are: gtk-layer-shell's own check warns on standard error where the protocol is missing
// (GNOME), which is no fault of the user's desktop.
bool compositor_offers_layer_shell(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return false;
  wl_display* wayland = gdk_wayland_display_get_wl_display(display);
  wl_event_queue* queue = wl_display_create_queue(wayland);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(wayland));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_registry* registry = wl_display_get_registry(wrapper);
  bool offered = false;
  static const wl_registry_listener listener = {
      [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
        if (std::string_view(interface) == "zwlr_layer_shell_v1") *static_cast<bool*>(data) = true;
      },
      [](void*, wl_registry*, std::uint32_t) {},
  };
  wl_registry_add_listener(registry, &listener, &offered);
  wl_display_roundtrip_queue(wayland, queue);
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapper);
  wl_event_queue_destroy(queue);
  return offered;
#else
  (void)display;
  return false;
#endif
}

// The layer-shell version from which a surface can take the keyboard on demand (and lose it
// when the user turns to another window).
constexpr guint kOnDemandKeyboardVersion = 4;

// A frameless window kept above all others (the quick-capture panel) becomes an overlay
// surface where the compositor offers layer-shell: on Wayland a normal window can neither
// centre itself nor stay above the others. The compositor centres a surface with no anchors
// on the output and gives it the keyboard while it is mapped (each hide unmaps it, each show
// maps it again). Must run before the window is realised.
bool make_overlay(GtkWindow* window, const WindowSettings& settings) {
  if (!settings.always_on_top || settings.decorations || settings.resizable) return false;
  if (!compositor_offers_layer_shell(gtk_widget_get_display(GTK_WIDGET(window)))) return false;
  if (!gtk_layer_is_supported()) return false;
  gtk_layer_init_for_window(window);
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_namespace(window, settings.label.c_str());
  gtk_layer_set_exclusive_zone(window, 0);
  // On demand, the overlay has the keyboard as it is mapped and loses it (a focus loss) when
  // the user turns to another window. Older compositors (KWin 5.27 offers version 3) know
  // only none and exclusive: there the overlay holds the keyboard for as long as it is
  // mapped, which it is only while shown, so typing reaches it at once and the keyboard goes
  // back as it hides.
  gtk_layer_set_keyboard_mode(window, gtk_layer_get_protocol_version() >= kOnDemandKeyboardVersion
                                          ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                          : GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
  return true;
}

// The frame that a window manager puts around a window: borders and title bar, in pixels.
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// Where a window manager's frame cannot be learnt: room for the title bar and borders of the
// usual themes, so that a window fitted with it still fits.
constexpr FrameExtents kAssumedFrame{8, 8, 48, 8};
// A Wayland compositor tells nothing of the frame it draws (KWin's title bar is 37 pixels
// high, with no side borders; sway's is smaller): room for such a title bar.
constexpr FrameExtents kAssumedWaylandFrame{0, 0, 40, 0};
// How long a window manager is given to say how large its frame will be.
constexpr gint64 kFrameAnswerUs = 250'000;

std::optional<FrameExtents> read_frame_extents(GdkWindow* window) {
  GdkDisplay* display = gdk_window_get_display(window);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  const int status = XGetWindowProperty(
      GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window),
      gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS"), 0, 4, False,
      XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::optional<FrameExtents> extents;
  if (status == Success && type == XA_CARDINAL && format == 32 && count == 4 && data) {
    // Xlib hands 32-bit items over as longs.
    const auto* v = reinterpret_cast<const long*>(data);
    auto side = [](long n) { return static_cast<int>(std::clamp(n, 0L, 4096L)); };
    extents = FrameExtents{side(v[0]), side(v[1]), side(v[2]), side(v[3])};
  }
  if (data) XFree(data);
  return extents;
}

// Asks the window manager for the frame it will give the (realised, not yet mapped) window, and
// waits a little for its answer, a property of the window.
std::optional<FrameExtents> ask_frame_extents(GdkWindow* window) {
  GdkDisplay* display = gdk_window_get_display(window);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = GDK_WINDOW_XID(window);
  request.xclient.message_type =
      gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
  request.xclient.format = 32;
  XSendEvent(xdisplay, GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(window))),
             False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XFlush(xdisplay);
  const gint64 deadline = g_get_monotonic_time() + kFrameAnswerUs;
  for (;;) {
    if (auto extents = read_frame_extents(window)) return extents;
    const gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0) return std::nullopt;
    // Sleeps until the X server sends something; reading the property above takes in what
    // came (events stay queued for the toolkit).
    pollfd fd{ConnectionNumber(xdisplay), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>((left + 999) / 1000)) < 0 && errno != EINTR) {
      return read_frame_extents(window);
    }
  }
}

// The frame that the window manager gives, or will give, the window: none for an undecorated
// window and where no window manager runs. A Wayland compositor tells nothing of its frame
// beforehand, and some draw one (KWin's title bar, sway's) around the window's own size: room
// for a usual title bar. Realises the window to ask, once: the answer is kept with the view, so
// that a manager that does not answer costs one wait, not one per centring.
FrameExtents expected_frame(PageView& view) {
  GtkWidget* widget = view.window;
  if (!gtk_window_get_decorated(GTK_WINDOW(widget))) return {};
  GdkScreen* screen = gtk_widget_get_screen(widget);
  if (!GDK_IS_X11_SCREEN(screen)) return kAssumedWaylandFrame;
  auto supports = [&](const char* hint) {
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string(hint));
  };
  if (!supports("_NET_FRAME_EXTENTS")) {
    // With no window manager there is no frame; one that tells nothing of its frames gets room
    // for a usual one.
    const bool none = g_strcmp0(gdk_x11_screen_get_window_manager_name(screen), "unknown") == 0;
    return none ? FrameExtents{} : kAssumedFrame;
  }
  if (const auto& known = view.frame_extents) {
    return FrameExtents{(*known)[0], (*known)[1], (*known)[2], (*known)[3]};
  }
  gtk_widget_realize(widget);
  GdkWindow* window = gtk_widget_get_window(widget);
  FrameExtents frame = kAssumedFrame;
  if (!window) return frame;
  if (auto read = read_frame_extents(window)) {
    frame = *read;
  } else if (supports("_NET_REQUEST_FRAME_EXTENTS")) {
    frame = ask_frame_extents(window).value_or(kAssumedFrame);
  }
  view.frame_extents = std::array<int, 4>{frame.left, frame.right, frame.top, frame.bottom};
  return frame;
}

// The monitor a window is shown on: where it is when mapped, else the primary one.
GdkMonitor* default_monitor(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  GdkMonitor* monitor = nullptr;
  if (gdk_window && gtk_widget_get_mapped(widget)) {
    monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  return monitor;
}

// The monitor that a window not yet shown will open on: the one under the middle of the place
// it was given (centred, or where it was kept).
GdkMonitor* placed_monitor(GtkWidget* widget) {
  if (gtk_widget_get_mapped(widget)) return default_monitor(widget);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_point(gtk_widget_get_display(widget), x + width / 2, y + height / 2);
  return monitor ? monitor : default_monitor(widget);
}

// The X server time a startup id carries ("..._TIME<decimal>"), or 0 when it carries none.
std::uint32_t startup_id_time(std::string_view id) {
  const std::size_t at = id.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  std::uint64_t time = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + 5; i < id.size() && g_ascii_isdigit(id[i]); ++i, ++digits) {
    time = time * 10 + static_cast<std::uint64_t>(id[i] - '0');
    if (time > 0xffffffffu) return 0;
  }
  return digits == 0 ? 0 : static_cast<std::uint32_t>(time);
}

// A startup id made up only to pass a time on ("_TIME<n>"), not one a launcher announced.
bool only_carries_time(std::string_view id) { return id.starts_with("_TIME"); }

GdkRGBA to_gdk(const Rgba& c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

void set_background(GtkWidget* window, const Rgba& c) {
  char css[128];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.4f); }", c.r, c.g,
                c.b, c.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

GdkPixbuf* icon_pixbuf(const std::optional<RgbaImage>& image) {
  if (!image || image->width == 0 || image->height == 0 ||
      image->pixels.size() != std::size_t{image->width} * image->height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image->pixels.data(), image->pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image->width),
      static_cast<int>(image->height), static_cast<int>(image->width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// The GTK and WebKit signal handlers; friends of the shell.
// The keyboard focus that an X client takes with a key grab (another program's, or our own
// global hotkey while it is held) is reported by GDK as a focus-out of our window, although
// the window keeps the input focus. Such a focus-out is marked on the window so that it is not
// reported as a focus loss (the capture window would hide on each press of its own hotkey).
namespace {

constexpr const char* kGrabFocusOut = "pellora-grab-focus-out";

GdkFilterReturn note_grab_focus_out(GdkXEvent* xevent, GdkEvent*, gpointer) {
  static int xi_opcode = -1;
  XEvent* event = static_cast<XEvent*>(xevent);
  if (event->type != GenericEvent) return GDK_FILTER_CONTINUE;
  GdkDisplay* display = gdk_display_get_default();
  if (xi_opcode < 0) {
    int first_event = 0, first_error = 0;
    if (!XQueryExtension(gdk_x11_display_get_xdisplay(display), "XInputExtension", &xi_opcode,
                         &first_event, &first_error)) {
      xi_opcode = 0;
    }
  }
  const XGenericEventCookie& cookie = event->xcookie;
  // GDK has fetched the cookie's data before the filters run.
  if (cookie.extension != xi_opcode || cookie.evtype != XI_FocusOut || cookie.data == nullptr) {
    return GDK_FILTER_CONTINUE;
  }
  const auto* focus = static_cast<const XIFocusOutEvent*>(cookie.data);
  GdkWindow* window = gdk_x11_window_lookup_for_display(display, focus->event);
  gpointer widget = nullptr;
  if (window) gdk_window_get_user_data(window, &widget);
  if (widget && GTK_IS_WINDOW(widget)) {
    const bool grab = focus->mode == XINotifyGrab || focus->mode == XINotifyPassiveGrab;
    g_object_set_data(G_OBJECT(widget), kGrabFocusOut, GINT_TO_POINTER(grab ? 1 : 0));
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

struct ShellSignals {
  static gboolean on_delete(GtkWidget*, GdkEvent*, PageView* view) {
    if (view->popup) return FALSE;  // a popup simply closes
    WindowShell* shell = view->shell;
    const std::string label = view->label;
    view->in_close_request = true;
    view->close_prevented = false;
    shell->send_event(label, WindowEvent::CloseRequested);
    if (shell->find(label) != view) return TRUE;  // the handler dealt with the window itself
    view->in_close_request = false;
    return view->close_prevented ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, PageView* view) { view->shell->window_destroyed(*view); }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, PageView* view) {
    if (!view->popup) view->shell->send_event(view->label, WindowEvent::FocusGained);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget* window, GdkEvent*, PageView* view) {
    if (g_object_get_data(G_OBJECT(window), kGrabFocusOut)) return FALSE;
    if (!view->popup) view->shell->send_event(view->label, WindowEvent::FocusLost);
    return FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, PageView* view) {
    const bool moved = !view->configured || event->x != view->x || event->y != view->y;
    const bool resized =
        !view->configured || event->width != view->width || event->height != view->height;
    view->configured = true;
    view->x = event->x;
    view->y = event->y;
    view->width = event->width;
    view->height = event->height;
    if (!view->popup) {
      const std::string label = view->label;
      WindowShell* shell = view->shell;
      if (moved) shell->send_event(label, WindowEvent::Moved);
      if (resized && shell->find(label)) shell->send_event(label, WindowEvent::Resized);
    }
    return FALSE;
  }

  static gboolean on_map(GtkWidget* window, GdkEvent*, PageView* view) {
    if (view->focus_on_map) {
      view->focus_on_map = false;
      // With no window manager a mapped window does not get the focus by itself.
      if (!window_manager_focuses(window)) {
        if (GdkWindow* w = gtk_widget_get_window(window)) gdk_window_focus(w, GDK_CURRENT_TIME);
      }
    }
    return FALSE;
  }

  static void on_scale(GtkWidget*, GParamSpec*, PageView* view) {
    if (!view->popup) view->shell->send_event(view->label, WindowEvent::ScaleChanged);
  }

  static void on_theme(GtkSettings*, GParamSpec*, WindowShell* shell) {
    std::vector<std::string> labels;
    for (const auto& [label, view] : shell->windows_) labels.push_back(label);
    for (const auto& label : labels) shell->send_event(label, WindowEvent::ThemeChanged);
  }

  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent load_event,
                              PageView* view) {
    if (load_event == WEBKIT_LOAD_COMMITTED) {
      view->bridge->committed(*view, webkit_web_view_get_uri(web_view));
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, PageView* view) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view url = uri ? uri : "";
    // A web view never changes between the two kinds of page: the local web views stay on our
    // pages (they load no frames, so this holds for every frame), the others never reach them.
    const bool refused = view->local ? !is_local_page_url(url) : on_page_scheme(url);
    if (!refused) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView* web_view, WebKitNavigationAction* action,
                              PageView* view) {
    if (view->local) return nullptr;  // the embedded pages open no other web view
    PageView* popup = view->shell->new_popup(*view, web_view);
    // Named from the start: an untitled window would carry the program's name.
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    gtk_window_set_title(GTK_WINDOW(popup->window), popup_title("", uri ? uri : "").c_str());
    return GTK_WIDGET(popup->view);
  }

  static void on_ready_to_show(WebKitWebView* web_view, PageView* view) {
    GdkRectangle geometry{0, 0, 0, 0};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(web_view),
                                          &geometry);
    GtkWindow* window = GTK_WINDOW(view->window);
    gtk_window_set_default_size(window, geometry.width > 0 ? geometry.width : 800,
                                geometry.height > 0 ? geometry.height : 640);
    view->fitted = true;
    view->shell->fit_to_work_area(*view, default_monitor(view->window));
    view->shell->center_window(*view);
    gtk_widget_show_all(view->window);
    view->shell->focus_window(*view);
  }

  static void on_close(WebKitWebView*, PageView* view) {
    if (view->popup) gtk_widget_destroy(view->window);
  }

  static void on_hidden_page_loaded(WebKitWebView* web_view, WebKitLoadEvent load_event,
                                    PageView* view) {
    if (load_event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(
        web_view, reinterpret_cast<gpointer>(on_hidden_page_loaded), view);
    if (gtk_widget_get_mapped(view->window)) return;  // shown meanwhile: drawn for real
    // The task holds the web view until it ends, whatever happens to the window meanwhile.
    webkit_web_view_get_snapshot(
        web_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (surface) cairo_surface_destroy(surface);
        },
        nullptr);
  }

  // A popup's title or address changed.
  static void on_title(WebKitWebView* web_view, GParamSpec*, PageView* view) {
    const char* uri = webkit_web_view_get_uri(web_view);
    if (!uri || !*uri) return;  // not known yet: the window keeps the name it has
    const char* page_title = webkit_web_view_get_title(web_view);
    const std::string title = popup_title(page_title ? page_title : "", uri);
    gtk_window_set_title(GTK_WINDOW(view->window), title.c_str());
  }
};

WindowShell::WindowShell(const AppContext& context, std::filesystem::path data_dir,
                         std::filesystem::path cache_dir, PageDispatcher dispatch,
                         WindowEventHandler on_window_event, WindowStateStore* state_store)
    : on_window_event_(std::move(on_window_event)),
      state_store_(state_store),
      bridge_(std::make_unique<PageBridge>(context.permissions.grant, std::move(dispatch),
                                           context.global_api_scripts)) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  std::filesystem::create_directories(cache_dir, ec);

  // The main window's site data (cookies, local storage, cache) stays across restarts, so the
  // user stays signed in to the service.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(),
      nullptr);
  webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  const std::string cookies = (data_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  remote_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const PageTable* table = context.pages.get();
  remote_scheme_ = register_page_scheme(remote_context_, table, /*serves_pages=*/false);

  // The embedded pages keep nothing on disk.
  local_context_ = webkit_web_context_new_ephemeral();
  local_scheme_ = register_page_scheme(local_context_, table, /*serves_pages=*/true);

  icon_ = icon_pixbuf(context.default_window_icon);

  theme_handler_ = g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name",
                                    G_CALLBACK(ShellSignals::on_theme), this);
}

WindowShell::~WindowShell() {
  closing_down_ = true;
  if (theme_handler_) g_signal_handler_disconnect(gtk_settings_get_default(), theme_handler_);
  std::vector<GtkWidget*> all;
  for (const auto& popup : popups_) all.push_back(popup->window);
  for (const auto& [label, view] : windows_) all.push_back(view->window);
  for (GtkWidget* w : all) gtk_widget_destroy(w);  // each removes itself from the tables
  if (remote_scheme_) remote_scheme_->table = nullptr;
  if (local_scheme_) local_scheme_->table = nullptr;
  g_object_unref(remote_context_);
  g_object_unref(local_context_);
  if (icon_) g_object_unref(icon_);
}

PageView* WindowShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void WindowShell::send_event(const std::string& label, WindowEvent event) {
  if (closing_down_ || !on_window_event_) return;
  on_window_event_(label, event);
}

WebKitWebView* WindowShell::new_web_view(PageView& view, WebKitWebView* related) {
  view.content = bridge_->new_content_manager();
  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, nullptr);
  GObject* object;
  if (related) {
    object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                   "user-content-manager", view.content, "settings", settings,
                                   nullptr));
  } else {
    object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                   view.local ? local_context_ : remote_context_,
                                   "user-content-manager", view.content, "settings", settings,
                                   nullptr));
  }
  g_object_unref(settings);
  g_object_unref(view.content);  // the web view holds it; kept as a borrowed pointer
  view.view = WEBKIT_WEB_VIEW(object);
  if (view.local) mark_local_view(view.view);

  g_signal_connect(view.view, "load-changed", G_CALLBACK(ShellSignals::on_load_changed), &view);
  g_signal_connect(view.view, "decide-policy", G_CALLBACK(ShellSignals::on_decide_policy),
                   &view);
  g_signal_connect(view.view, "create", G_CALLBACK(ShellSignals::on_create), &view);
  watch_page_crashes(view);
  bridge_->attach(view);
  return view.view;
}

void WindowShell::attach_window_signals(PageView& view) {
  GtkWidget* w = view.window;
  g_signal_connect(w, "delete-event", G_CALLBACK(ShellSignals::on_delete), &view);
  g_signal_connect(w, "destroy", G_CALLBACK(ShellSignals::on_destroy), &view);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(ShellSignals::on_focus_in), &view);
  g_signal_connect(w, "focus-out-event", G_CALLBACK(ShellSignals::on_focus_out), &view);
  static const bool filtering = [] {
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
      gdk_window_add_filter(nullptr, note_grab_focus_out, nullptr);
    }
    return true;
  }();
  (void)filtering;
  g_signal_connect(w, "configure-event", G_CALLBACK(ShellSignals::on_configure), &view);
  g_signal_connect(w, "map-event", G_CALLBACK(ShellSignals::on_map), &view);
  g_signal_connect(w, "notify::scale-factor", G_CALLBACK(ShellSignals::on_scale), &view);
}

Status WindowShell::build_window(const WindowSettings& settings) {
  if (settings.label.empty()) return make_err("a window needs a label");
  if (find(settings.label)) return make_err("a window labelled \"" + settings.label + "\" exists already");
  const bool local = settings.content == WindowSettings::Content::EmbeddedPage;
  const std::string url = local ? page_url(settings.url) : settings.url;
  if (!local && !view_may_show(false, url)) return make_err("not an external page address: " + url);
  if (settings.inner_size.width == 0 || settings.inner_size.height == 0) {
    return make_err("the window \"" + settings.label + "\" needs a size");
  }
  if (settings.dark_theme) {
    // Read by GTK for the frame's theme variant and by WebKit for prefers-color-scheme.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }

  auto owned = std::make_unique<PageView>();
  PageView& view = *owned;
  view.shell = this;
  view.label = settings.label;
  view.local = local;
  view.keep_state = settings.keep_state;
  view.take_focus = settings.focused;
  view.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(view.window);
  view.overlay = make_overlay(window, settings);

  // A local web view shares the web process of another local one where there is one.
  WebKitWebView* related = nullptr;
  if (local) {
    for (const auto& [label, other] : windows_) {
      if (other->local) related = other->view;
    }
  }
  new_web_view(view, related);

  gtk_window_set_title(window, settings.title.c_str());
  const int width = static_cast<int>(settings.inner_size.width);
  const int height = static_cast<int>(settings.inner_size.height);
  gtk_window_set_default_size(window, width, height);
  gtk_window_set_resizable(window, settings.resizable);
  if (!settings.resizable) {
    // A fixed-size window takes its child's natural height otherwise (200 px for a web view).
    gtk_widget_set_size_request(GTK_WIDGET(view.view), width, height);
  }
  if (settings.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = view.min_width = static_cast<int>(settings.min_inner_size->width);
    hints.min_height = view.min_height = static_cast<int>(settings.min_inner_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window, settings.decorations);
  gtk_window_set_keep_above(window, settings.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, settings.skip_taskbar);
  gtk_window_set_focus_on_map(window, settings.focused);
  if (icon_) gtk_window_set_icon(window, icon_);
  set_background(view.window, settings.background);
  const GdkRGBA background = to_gdk(settings.background);
  webkit_web_view_set_background_color(view.view, &background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view.view));
  gtk_widget_show(GTK_WIDGET(view.view));

  windows_.emplace(settings.label, std::move(owned));
  attach_window_signals(view);
  const bool kept = settings.keep_state && state_store_ != nullptr;
  // Centred at the size it will have (a kept size included), then placed where it was kept
  // if a monitor shows that place.
  if (kept) state_store_->restore(settings.label, window, kStateSize);
  if (settings.centered) center_window(view);
  if (kept) {
    state_store_->track(settings.label, window);
    state_store_->restore(settings.label, window, kStateStoreFlags);
  }

  webkit_web_view_load_uri(view.view, url.c_str());
  if (settings.visible) {
    show_view(view);
  } else {
    prepare_hidden(view);
  }
  return ok_status();
}

// A window built hidden is readied for its first showing now, so that showing it the first time
// costs what later showings do: its X window and its web view's are made (realised, not
// mapped: nothing shows and no focus moves), and once the page has loaded WebKit draws it once
// off screen (a snapshot, dropped), which leaves its layout, fonts and images ready. On X11
// only: elsewhere a surface takes its role when it is first shown.
void WindowShell::prepare_hidden(PageView& view) {
  if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(view.window))) return;
  gtk_widget_realize(view.window);
  gtk_widget_realize(GTK_WIDGET(view.view));
  g_signal_connect(view.view, "load-changed", G_CALLBACK(ShellSignals::on_hidden_page_loaded),
                   &view);
}

PageView* WindowShell::new_popup(PageView& opener, WebKitWebView* related) {
  auto owned = std::make_unique<PageView>();
  PageView& view = *owned;
  view.shell = this;
  view.label = opener.label;  // judged as the window that opened it
  view.local = false;
  view.popup = true;
  view.take_focus = true;
  view.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  new_web_view(view, related);
  g_signal_connect(view.view, "ready-to-show", G_CALLBACK(ShellSignals::on_ready_to_show), &view);
  g_signal_connect(view.view, "close", G_CALLBACK(ShellSignals::on_close), &view);
  g_signal_connect(view.view, "notify::title", G_CALLBACK(ShellSignals::on_title), &view);
  g_signal_connect(view.view, "notify::uri", G_CALLBACK(ShellSignals::on_title), &view);
  if (icon_) gtk_window_set_icon(GTK_WINDOW(view.window), icon_);
  const Rgba ground{7, 9, 10, 255};
  set_background(view.window, ground);
  const GdkRGBA background = to_gdk(ground);
  webkit_web_view_set_background_color(view.view, &background);
  gtk_container_add(GTK_CONTAINER(view.window), GTK_WIDGET(view.view));
  popups_.push_back(std::move(owned));
  attach_window_signals(view);
  return &view;
}

void WindowShell::window_destroyed(PageView& view) {
  bridge_->detach(view);
  g_signal_handlers_disconnect_by_data(view.window, &view);
  if (view.view) g_signal_handlers_disconnect_by_data(view.view, &view);
  if (view.popup) {
    std::erase_if(popups_, [&](const auto& p) { return p.get() == &view; });
    return;
  }
  const std::string label = view.label;
  if (view.keep_state && state_store_) state_store_->untrack(label);
  windows_.erase(label);  // deletes `view`
  send_event(label, WindowEvent::Destroyed);
}

bool WindowShell::has_window(std::string_view label) { return find(label) != nullptr; }

bool WindowShell::any_window_visible() {
  for (const auto& [label, view] : windows_) {
    if (gtk_widget_get_visible(view->window)) return true;
  }
  return false;
}

void take_launch_activation() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_WAYLAND_DISPLAY(display)) {
    // GTK has taken DESKTOP_STARTUP_ID already, as it set up the display.
    const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
    if (token && *token) gdk_wayland_display_set_startup_notification_id(display, token);
  }
#endif
  g_unsetenv("XDG_ACTIVATION_TOKEN");
  g_unsetenv("DESKTOP_STARTUP_ID");
}

void complete_launch_startup() { gdk_notify_startup_complete(); }

void drop_launch_activation() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, nullptr);
#endif
  // On X11 this also takes the id off the program's group leader window (_NET_STARTUP_ID).
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, nullptr);
}

void WindowShell::center_window(PageView& view) { center_on(view, default_monitor(view.window)); }

// Centres the window with its frame on the monitor's work area; one taller or wider than the
// area keeps its top left corner (the title bar) in it.
void WindowShell::center_on(PageView& view, GdkMonitor* monitor) {
  // An overlay is centred by the compositor; elsewhere on Wayland the compositor places it.
  if (view.overlay || !client_places_windows(view.window)) return;
  if (!monitor) return;
  GtkWidget* widget = view.window;
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  // The frame that a window manager adds counts too.
  if (gdk_window && gtk_widget_get_mapped(widget)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    if (frame.width >= width && frame.height >= height) {
      width = frame.width;
      height = frame.height;
    }
  } else {
    const FrameExtents frame = expected_frame(view);
    width += frame.left + frame.right;
    height += frame.top + frame.bottom;
  }
  const int x = area.x + std::max(0, (area.width - width) / 2);
  const int y = area.y + std::max(0, (area.height - height) / 2);
  gtk_window_move(GTK_WINDOW(widget), x, y);
  // GTK 3 leaves out the move at the next mapping when it equals the last one it asked for,
  // even if the window was moved since (by the user or the window manager): a hidden window is
  // moved itself.
  if (gdk_window && !gtk_widget_get_mapped(widget)) gdk_window_move(gdk_window, x, y);
}

// Shrinks a window that its monitor's work area cannot hold, frame included, to the largest
// size that fits, never below its minimum size. Returns whether the size changed.
bool WindowShell::fit_to_work_area(PageView& view, GdkMonitor* monitor) {
  if (!monitor) return false;
  GtkWindow* window = GTK_WINDOW(view.window);
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  const FrameExtents frame = expected_frame(view);
  // Some window managers (xfwm4) maximise a window whose frame is as large as the work area in
  // either direction, so a window that must shrink stays a pixel short of it.
  auto fit = [](int want, int room, int min) {
    return std::max({want <= room ? want : room - 1, min, 1});
  };
  const int fit_width = fit(width, area.width - frame.left - frame.right, view.min_width);
  const int fit_height = fit(height, area.height - frame.top - frame.bottom, view.min_height);
  if (fit_width == width && fit_height == height) return false;
  gtk_window_resize(window, fit_width, fit_height);
  if (!gtk_window_get_resizable(window)) {
    gtk_widget_set_size_request(GTK_WIDGET(view.view), fit_width, fit_height);
  }
  return true;
}

// Before a window is shown: its page is loaded again if it was given up after crashes, and the
// first time, a window too large for its monitor's work area is fitted to it and centred there.
// On Wayland the compositor places it, and may put its title bar above the output when it
// centres a window that does not fit: a resizable one opens maximised there (the compositor
// then keeps it, frame and all, within the work area), at the fitted size once unmaximised.
void WindowShell::prepare_showing(PageView& view) {
  reload_given_up_page(view);
  if (view.fitted) return;
  view.fitted = true;
  GdkMonitor* monitor = placed_monitor(view.window);
  if (!fit_to_work_area(view, monitor)) return;
  GtkWindow* window = GTK_WINDOW(view.window);
  if (client_places_windows(view.window)) {
    center_on(view, monitor);
  } else if (gtk_window_get_resizable(window) && gtk_window_get_decorated(window)) {
    gtk_window_maximize(window);
  }
}

void WindowShell::focus_window(PageView& view) {
  GtkWindow* window = GTK_WINDOW(view.window);
  GdkDisplay* display = gtk_widget_get_display(view.window);
  std::uint32_t time = last_user_time();
  const std::string& token = activation_token_;
  if (GDK_IS_X11_DISPLAY(display) && (!token.empty() || activation_from_panel_)) {
    gtk_widget_realize(view.window);
    GdkWindow* gdk_window = gtk_widget_get_window(view.window);
    std::uint32_t given = startup_id_time(token);
    if (!token.empty() && !only_carries_time(token)) {
      // The window answers that launch: it carries the launch's id (_NET_STARTUP_ID), by which
      // the window manager knows it, and the launch's startup notification ends once the
      // window is on screen. GTK keeps the id with the window (a present without one clears
      // it), so it goes through GTK.
      gtk_window_set_startup_id(window, token.c_str());
    }
    // A panel forwards the click as it happens but gives no X time of it: the click is the
    // latest thing the user did, so the server's time now stands for it. A strict window
    // manager refuses a window presented with an older time (or none) while another has the
    // focus.
    if (given == 0 && activation_from_panel_) given = gdk_x11_get_server_time(gdk_window);
    if (given != 0) {
      time = given;
      gdk_x11_window_set_user_time(gdk_window, time);
    }
  }
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display) && !token.empty()) {
    // GTK activates the next window it presents with the token the display holds.
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
  }
#endif
  // Presented with the time of the user's key press or click, a window manager gives it the
  // focus; without one, the focus is set directly.
  if (time != 0) {
    gtk_window_present_with_time(window, time);
  } else {
    gtk_window_present(window);
  }
  gtk_widget_grab_focus(GTK_WIDGET(view.view));
  if (gtk_widget_get_mapped(view.window)) {
    if (!window_manager_focuses(view.window)) {
      gdk_window_focus(gtk_widget_get_window(view.window), GDK_CURRENT_TIME);
    }
  } else {
    view.focus_on_map = true;
  }
}

void WindowShell::show_overlay(PageView& view) {
  // Mapping the overlay is what gives it the keyboard; the web view takes the focus within.
  gtk_widget_show(view.window);
  if (view.take_focus) gtk_widget_grab_focus(GTK_WIDGET(view.view));
}

void WindowShell::show_view(PageView& view) {
  prepare_showing(view);
  if (view.overlay) {
    show_overlay(view);
  } else if (view.take_focus) {
    focus_window(view);
  } else {
    gtk_widget_show(view.window);
  }
}

Status WindowShell::show(std::string_view label) {
  PageView* view = find(label);
  if (!view) return no_window(label);
  show_view(*view);
  return ok_status();
}

Status WindowShell::hide(std::string_view label) {
  PageView* view = find(label);
  if (!view) return no_window(label);
  view->focus_on_map = false;
  gtk_widget_hide(view->window);
  return ok_status();
}

Status WindowShell::focus(std::string_view label) {
  PageView* view = find(label);
  if (!view) return no_window(label);
  if (!gtk_widget_get_visible(view->window)) {
    // Giving the focus does not show a hidden window; its web view has it once shown.
    gtk_widget_grab_focus(GTK_WIDGET(view->view));
    return ok_status();
  }
  if (view->overlay) {
    show_overlay(*view);
    return ok_status();
  }
  focus_window(*view);
  return ok_status();
}

Status WindowShell::unminimize(std::string_view label) {
  PageView* view = find(label);
  if (!view) return no_window(label);
  gtk_window_deiconify(GTK_WINDOW(view->window));
  return ok_status();
}

Status WindowShell::center(std::string_view label) {
  PageView* view = find(label);
  if (!view) return no_window(label);
  center_window(*view);
  return ok_status();
}

Status WindowShell::set_always_on_top(std::string_view label, bool on_top) {
  PageView* view = find(label);
  if (!view) return no_window(label);
  if (view->overlay) return ok_status();  // the overlay layer is above every window
  gtk_window_set_keep_above(GTK_WINDOW(view->window), on_top);
  return ok_status();
}

Result<bool> WindowShell::is_visible(std::string_view label) {
  PageView* view = find(label);
  if (!view) return no_window(label);
  return static_cast<bool>(gtk_widget_get_visible(view->window));
}

Status WindowShell::load_url(std::string_view label, std::string_view url) {
  PageView* view = find(label);
  if (!view) return no_window(label);
  const std::string text(url);
  if (!view_may_show(view->local, text)) {
    return make_err("the window \"" + view->label + "\" cannot show " + text);
  }
  webkit_web_view_load_uri(view->view, text.c_str());
  return ok_status();
}

void WindowShell::apply_dark_title_bar(std::string_view label) {
  PageView* view = find(label);
  if (!view) return;
  gtk_widget_realize(view->window);
  GdkWindow* window = gtk_widget_get_window(view->window);
  // The window manager draws the frame in the theme's dark variant.
  static char dark[] = "dark";  // the call takes a non-const text
  if (window && GDK_IS_X11_WINDOW(window)) gdk_x11_window_set_theme_variant(window, dark);
}

void WindowShell::prevent_close(std::string_view label) {
  PageView* view = find(label);
  if (view && view->in_close_request) view->close_prevented = true;
}

Status WindowShell::emit_all(std::string_view event, const Json& payload) {
  bridge_->deliver(event, payload);
  return ok_status();
}

GtkWindow* WindowShell::window(std::string_view label) {
  PageView* view = find(label);
  return view ? GTK_WINDOW(view->window) : nullptr;
}

WebKitWebView* WindowShell::web_view(std::string_view label) {
  PageView* view = find(label);
  return view ? view->view : nullptr;
}

std::size_t WindowShell::listener_count(std::string_view label, std::string_view event) {
  return bridge_->listener_count(label, event);
}

std::vector<WebKitWebView*> WindowShell::popup_views() {
  std::vector<WebKitWebView*> views;
  for (const auto& popup : popups_) views.push_back(popup->view);
  return views;
}

}  // namespace pellora::gtk
