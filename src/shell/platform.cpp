/*
 * Gives Platform::bind_shortcut its default, which registers at once and never calls the later
 * callback. It also builds the settings records of the program's three windows, each starting from
 * WindowSettings' defaults and setting only the fields that differ.
 */
#include "shell/platform.h"

#include <utility>

namespace pellora {

// A failed registration passes its error text through unchanged; success is always Bound, so the
// unnamed outcome callback is never called.
Result<Platform::Binding> Platform::bind_shortcut(const Shortcut& shortcut, ShortcutOutcome) {
  if (auto registered = register_shortcut(shortcut); !registered) {
    return make_err(registered.error());
  }
  return Binding::Bound;
}

WindowSettings main_window_settings(std::string url) {
  WindowSettings s;
  s.label = std::string(kMainLabel);
  s.content = WindowSettings::Content::ExternalUrl;
  s.url = std::move(url);
  s.title = "Pellora";
  s.inner_size = {1280, 820};
  s.min_inner_size = WindowSize{720, 480};
  s.resizable = true;
  s.visible = false;
  s.decorations = true;
  s.keep_state = true;
  return s;
}

WindowSettings settings_window_settings() {
  WindowSettings s;
  s.label = std::string(kSettingsLabel);
  s.content = WindowSettings::Content::EmbeddedPage;
  s.url = "settings.html";
  s.title = "Pellora settings";
  s.inner_size = {540, 760};
  s.min_inner_size = WindowSize{440, 520};
  s.resizable = true;
  s.visible = true;
  s.decorations = true;
  return s;
}

WindowSettings capture_window_settings() {
  WindowSettings s;
  s.label = std::string(kCaptureLabel);
  s.content = WindowSettings::Content::EmbeddedPage;
  s.url = "capture.html";
  s.title = "Pellora quick capture";
  // Fixed at 640 by 176, frameless, kept above other windows and off the taskbar; std::nullopt
  // sets no minimum size.
  s.inner_size = {640, 176};
  s.min_inner_size = std::nullopt;
  s.resizable = false;
  s.visible = false;
  s.decorations = false;
  s.always_on_top = true;
  s.skip_taskbar = true;
  return s;
}

}  // namespace pellora
