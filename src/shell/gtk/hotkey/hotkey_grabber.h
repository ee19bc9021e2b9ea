// Global shortcuts on X11: each shortcut is a passive grab of its key code with its modifiers
// on the root window, also under every combination of the lock modifiers (NumLock, CapsLock,
// ScrollLock), so that a lit lock key does not hide the shortcut. Presses and releases reach
// the handler through a filter on the root window.
//
// Main thread only. Needs GTK initialised on an X11 display; on another backend (a Wayland
// session) or with no display, registration fails with a clear text.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/result.h"
#include "shell/platform.h"
#include "shell/shortcut.h"

namespace pellora::gtk {

class HotkeyGrabber {
 public:
  using Handler = std::function<void(const Shortcut&, ShortcutState)>;

  explicit HotkeyGrabber(Handler handler);
  ~HotkeyGrabber();
  HotkeyGrabber(const HotkeyGrabber&) = delete;
  HotkeyGrabber& operator=(const HotkeyGrabber&) = delete;

  // Claims the shortcut system-wide. Errors: unmapped_key_error (no key code for the key on
  // this keyboard), already_registered_error (another client holds the combination), the X
  // server's own text for any other refusal, or the no-X11 text.
  Status register_shortcut(const Shortcut& shortcut);
  // Releases every grab taken here.
  Status unregister_all();

  // For the filter on the root window (a C callback).
  struct Grab;
  bool handle_key_event(void* x_event);

 private:
  bool attach();

  Handler handler_;
  std::vector<Grab> grabs_;
  void* root_ = nullptr;  // the GdkWindow of the root, once the filter is attached
};

// "Global hotkeys need an X11 session (this desktop session has no X display)"
extern const char* const kNoX11HotkeyError;

}  // namespace pellora::gtk
