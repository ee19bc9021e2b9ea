// The bare program the companion is measured against: GTK 3 and WebKitGTK 4.1 showing one web
// view, nothing else. With --hotkey it also keeps a hidden window with a web view of its own
// and shows and focuses it on Ctrl+Alt+Space (a passive grab on the root window), hiding it on
// the next press: the least a program can do for the same road as the quick-capture hotkey.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <initializer_list>

namespace {

GtkWidget* g_hidden = nullptr;
KeyCode g_space = 0;

GtkWidget* web_window(const char* title, int width, int height, const char* html) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  return window;
}

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type != KeyPress || event->xkey.keycode != g_space) return GDK_FILTER_CONTINUE;
  if (gtk_widget_get_visible(g_hidden)) {
    gtk_widget_hide(g_hidden);
  } else {
    gtk_window_present_with_time(GTK_WINDOW(g_hidden), event->xkey.time);
    if (GdkWindow* w = gtk_widget_get_window(g_hidden)) gdk_window_focus(w, event->xkey.time);
  }
  return GDK_FILTER_REMOVE;
}

void on_map(GtkWidget* widget, gpointer) {
  // With no window manager a mapped window does not get the focus by itself.
  gdk_window_focus(gtk_widget_get_window(widget), GDK_CURRENT_TIME);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool hotkey = argc > 1 && std::strcmp(argv[1], "--hotkey") == 0;

  GtkWidget* main_window =
      web_window("Bare web view", 800, 600,
                 "<html><body style='background:#07090a;color:#ecefe6'><h1>Bare</h1>"
                 "<p>One web view.</p></body></html>");
  g_signal_connect(main_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show(main_window);

  if (hotkey) {
    g_hidden = web_window("Bare capture", 640, 176,
                          "<html><body style='background:#07090a'><input autofocus></body></html>");
    gtk_widget_realize(g_hidden);
    g_signal_connect(g_hidden, "map", G_CALLBACK(on_map), nullptr);
    Display* display = gdk_x11_get_default_xdisplay();
    g_space = XKeysymToKeycode(display, XK_space);
    const Window root = DefaultRootWindow(display);
    const unsigned lock_sets[] = {0u, Mod2Mask, LockMask, Mod2Mask | LockMask};
    for (unsigned locks : lock_sets) {
      XGrabKey(display, g_space, ControlMask | Mod1Mask | locks, root, False, GrabModeAsync,
               GrabModeAsync);
    }
    gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
  }
  gtk_main();
  return 0;
}
