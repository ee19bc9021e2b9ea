/*
 * Manages the main, settings and capture windows through the Platform interface, addressed by
 * their labels, and handles the shell's window, shortcut and second-instance events. The show
 * functions build their window on demand, so callers need not know whether it exists. Failures are
 * written out as diagnostics, except in get_or_create_main_window and create_capture_window, which
 * return them. show_capture_window records a steady-clock time in capture_shown_at, and
 * on_window_event reads it to ignore a focus loss just after showing.
 */
#include "app/windows.h"

#include <string>

#include "app/app_state.h"
#include "core/url.h"
#include "shell/fatal.h"
#include "shell/platform.h"

namespace pellora {

Result<std::string> get_or_create_main_window(AppState& app) {
  Platform& p = app.platform;
  // An existing main window is returned as it is, even if the server URL has changed;
  // save_settings loads a changed URL into it separately.
  if (p.has_window(kMainLabel)) return std::string(kMainLabel);
  const std::string server_url = current_server_url(app);
  auto url = parse_url(server_url);
  if (!url) return make_err("bad server URL " + server_url + ": " + url.error());
  if (auto built = p.build_window(main_window_settings(url->serialize())); !built) {
    return make_err(built.error());
  }
  // The dark title bar is applied only when the window is created; the early return above skips it
  // for an existing window.
  p.apply_dark_title_bar(kMainLabel);
  return std::string(kMainLabel);
}

void show_main_window(AppState& app) {
  auto window = get_or_create_main_window(app);
  if (!window) {
    diagnostic("main window: " + window.error());
    // The fallback makes sure some window appears when the main one cannot be built, for example
    // when the server URL cannot be parsed.
    open_settings_window(app);
    return;
  }
  Platform& p = app.platform;
  (void)p.unminimize_window(kMainLabel);
  (void)p.show_window(kMainLabel);
  (void)p.focus_window(kMainLabel);
}

void open_settings_window(AppState& app) {
  Platform& p = app.platform;
  if (p.has_window(kSettingsLabel)) {
    (void)p.show_window(kSettingsLabel);
    (void)p.unminimize_window(kSettingsLabel);
    (void)p.focus_window(kSettingsLabel);
    return;
  }
  if (auto built = p.build_window(settings_window_settings()); !built) {
    diagnostic("settings window: " + built.error());
    return;
  }
  p.apply_dark_title_bar(kSettingsLabel);
  // Visible from its creation; only the focus is asked for.
  (void)p.focus_window(kSettingsLabel);
}

Status create_capture_window(AppState& app) {
  return app.platform.build_window(capture_window_settings());
}

void show_capture_window(AppState& app) {
  Platform& p = app.platform;
  if (!p.has_window(kCaptureLabel)) {
    if (auto built = create_capture_window(app); !built) {
      diagnostic("capture window: " + built.error());
      return;
    }
  }
  // The clock is read before the lock is taken.
  const auto now = app.runtime.clock().steady_now();
  app.capture_shown_at.set(now);
  (void)p.center_window(kCaptureLabel);
  (void)p.show_window(kCaptureLabel);
  (void)p.set_always_on_top(kCaptureLabel, true);
  (void)p.focus_window(kCaptureLabel);
  (void)p.emit_all("capture:open", Json(nullptr));
}

void hide_capture_window(AppState& app) {
  Platform& p = app.platform;
  if (p.has_window(kCaptureLabel)) (void)p.hide_window(kCaptureLabel);
}

void toggle_capture_window(AppState& app) {
  Platform& p = app.platform;
  if (p.has_window(kCaptureLabel)) {
    auto visible = p.is_window_visible(kCaptureLabel);
    // A failed visibility query counts as hidden and falls through to show_capture_window.
    if (visible && *visible) {
      (void)p.hide_window(kCaptureLabel);
      return;
    }
  }
  show_capture_window(app);
}

void on_shortcut(AppState& app, const Shortcut&, ShortcutState state) {
  // The quick-capture hotkey is the only shortcut the program registers.
  if (state == ShortcutState::Pressed) toggle_capture_window(app);
}

void on_window_event(AppState& app, std::string_view label, WindowEvent event) {
  Platform& p = app.platform;
  if (event == WindowEvent::CloseRequested) {
    if (label == kMainLabel) {
      (void)p.save_window_state(kStateAll);
      // Closing is vetoed for main and capture, which are hidden and reused instead. Any other
      // label closes normally.
      p.prevent_close(label);
      (void)p.hide_window(label);
    } else if (label == kCaptureLabel) {
      p.prevent_close(label);
      (void)p.hide_window(label);
    }
    return;
  }
  if (event == WindowEvent::FocusLost && label == kCaptureLabel) {
    const auto shown_at = app.capture_shown_at.get();
    // With no recorded show time, the focus loss hides the window at once.
    if (shown_at) {
      const auto now = app.runtime.clock().steady_now();
      // The elapsed time is clamped at zero if the clock reads earlier than the stamp. For
      // example, shown at 1.0 s and focus lost at 1.3 s gives 300 ms, which is under 400 ms, so
      // the window stays.
      const auto elapsed = now > *shown_at ? now - *shown_at : std::chrono::nanoseconds(0);
      if (elapsed < kCaptureFocusGrace) return;
    }
    (void)p.hide_window(label);
  }
}

void on_second_instance(AppState& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

}  // namespace pellora
