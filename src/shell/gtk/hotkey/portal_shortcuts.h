// Global shortcuts on a Wayland session, through the desktop portal's GlobalShortcuts
// interface on the session bus. The X grab cannot serve there: without an X display there is
// nothing to grab, and under XWayland a grab only sees keys while an X window has the focus.
//
// One shortcut at a time: registering opens a portal session, binds the shortcut "quick-capture"
// with the configured keys as its preferred trigger, and keeps the session; unregistering (or the
// next registration) closes it. Presses and releases of the bound shortcut reach the handler on
// the main thread, with the activation token that the desktop sent along with a press.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "shell/platform.h"
#include "shell/shortcut.h"

namespace pellora::gtk {

// The shortcut as the desktop's shortcut format writes it: modifiers CTRL, ALT, SHIFT and
// LOGO in this order, then the key's keysym name ("CTRL+ALT+space", "CTRL+SHIFT+k", "ALT+F1").
std::string xdg_trigger(const Shortcut& shortcut);

// A Wayland session, whether the toolkit runs on Wayland or on XWayland: WAYLAND_DISPLAY is set
// or XDG_SESSION_TYPE is "wayland".
bool wayland_session();

// How long a portal call may take. A bind may wait on a dialog in which the user confirms or
// picks the keys, so it gets a minute; everything else answers at once on a working desktop.
struct PortalTimeouts {
  std::chrono::milliseconds call{std::chrono::seconds(10)};
  std::chrono::milliseconds bind{std::chrono::seconds(60)};
};

class PortalShortcuts {
 public:
  // On the main thread. activation_token: what a press carried for presenting a window, else
  // empty.
  using Handler =
      std::function<void(const Shortcut&, ShortcutState, const std::string& activation_token)>;

  using Timeouts = PortalTimeouts;

  // Construct on the main thread. app_id: registered with the portal's host registry, where
  // the portal has one, so that the desktop's shortcut dialog names the program.
  PortalShortcuts(std::string app_id, Handler handler, Timeouts timeouts = {});
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // Any thread; the caller waits for the portal's answer (bounded by the time-outs), calls are
  // taken one at a time. Replaces a shortcut bound before. Errors: kNoPortalError,
  // kNoPortalShortcutsError, a cancelled or refused bind, a portal that does not answer.
  Status register_shortcut(const Shortcut& shortcut);
  // Any thread: closes the session, so the desktop drops the shortcut.
  Status unregister_all();

  struct Shared;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The shortcut's id and description as the desktop shows them.
extern const char* const kPortalShortcutId;           // "quick-capture"
extern const char* const kPortalShortcutDescription;  // "Quick capture"

extern const char* const kNoPortalError;
extern const char* const kNoPortalShortcutsError;
extern const char* const kPortalCancelledError;
extern const char* const kPortalFailedError;

}  // namespace pellora::gtk
