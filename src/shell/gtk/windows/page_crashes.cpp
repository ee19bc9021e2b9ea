// Pages whose web process ended: a web process that crashed (or was ended for its memory)
// leaves its web view empty. The page is loaded again at once, unless it crashed within the gap
// after the last such reload: then it is given up, with one line on standard error, until the
// user turns to its window: the window is shown, gets the focus, or is clicked into.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "shell/fatal.h"
#include "shell/gtk/windows/page_bridge.h"
#include "shell/gtk/windows/window_shell.h"

namespace pellora::gtk {

struct CrashSignals {
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        PageView* view) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    view->shell->page_process_ended(*view);
  }

  // A window on screen is never shown again to bring its page back: the user turning to it
  // does. A window that has the focus already gets none, so a click counts too.
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, PageView* view) {
    view->shell->reload_given_up_page(*view);
    return FALSE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEvent*, PageView* view) {
    view->shell->reload_given_up_page(*view);
    return FALSE;
  }
};

void WindowShell::watch_page_crashes(PageView& view) {
  g_signal_connect(view.view, "web-process-terminated",
                   G_CALLBACK(CrashSignals::on_web_process_terminated), &view);
  g_signal_connect(view.view, "button-press-event", G_CALLBACK(CrashSignals::on_button_press),
                   &view);
  g_signal_connect(view.window, "focus-in-event", G_CALLBACK(CrashSignals::on_focus_in), &view);
}

void WindowShell::page_process_ended(PageView& view) {
  const std::int64_t now = g_get_monotonic_time();
  const std::int64_t gap_us =
      std::chrono::duration_cast<std::chrono::microseconds>(crash_reload_gap_).count();
  if (view.reloaded_after_crash_us != 0 && now - view.reloaded_after_crash_us < gap_us) {
    give_up_page(view);
    return;
  }
  view.reloaded_after_crash_us = now;
  webkit_web_view_reload(view.view);
}

void WindowShell::give_up_page(PageView& view) {
  if (view.page_given_up) return;
  view.page_given_up = true;
  const std::string where = view.label + (view.popup ? " window popup: " : " window: ");
  diagnostic(where + "the page stopped again right after it was reloaded; " +
             "it is loaded again when the window is next shown, focused or clicked");
}

void WindowShell::reload_given_up_page(PageView& view) {
  if (!view.page_given_up) return;
  view.page_given_up = false;
  view.reloaded_after_crash_us = g_get_monotonic_time();
  webkit_web_view_reload(view.view);
}

}  // namespace pellora::gtk
