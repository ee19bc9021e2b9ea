// Global shortcuts on a Wayland session, through the desktop portal's GlobalShortcuts
// interface on the session bus. The X grab cannot serve there: without an X display there is
// nothing to grab, and under XWayland a grab only sees keys while an X window has the focus.
//
// One shortcut at a time, "quick-capture", in one portal session. The portal's calls run on a
// thread of this object's own: registering returns at once and the outcome comes later, on the
// main thread, so that neither start-up nor a save waits on a desktop that is slow, asks the
// user, or does not answer. A newer registration replaces one still in progress.
//
// What the desktop is asked (each branch is explained where it is taken, in the .cpp):
//  - the session is created with the shortcut in CreateSession's `shortcuts` option and a
//    session token that is the same in every run;
//  - ListShortcuts tells what the new session holds already; BindShortcuts is called only
//    when the shortcut is missing there or its trigger differs from the one asked for;
//  - a registration of the shortcut that the open session holds already asks nothing.
// The portal is watched: when its bus name gets a new owner (a restart) the program registers
// with the host registry again and binds anew; when the portal closes our session, the
// outcome handler hears once that the shortcut is gone, and nothing is bound until the next
// registration. Presses and releases of the bound shortcut reach the handler on the main
// thread, with the activation token that the desktop sent along with a press (a token that is
// not usable, see shell/activation_token.h, is dropped; the press still counts).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/platform.h"
#include "shell/shortcut.h"

namespace pellora::gtk {

// The shortcut as the desktop's shortcut format writes it: modifiers CTRL, ALT, SHIFT and
// LOGO in this order, then the key's keysym name ("CTRL+ALT+space", "CTRL+SHIFT+k", "ALT+F1").
std::string xdg_trigger(const Shortcut& shortcut);

// Whether a trigger description that a portal lists (its own wording: "CTRL+ALT+space",
// "Ctrl+Alt+Space", "Meta+K") names this shortcut; none when the description is not one that
// can be read so (empty, localised, or a key that the grammar does not know).
std::optional<bool> trigger_describes(std::string_view description, const Shortcut& shortcut);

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
  // On the main thread: none when the shortcut is bound, else why it is not (also when the
  // desktop drops it later).
  using Outcome = std::function<void(const std::optional<std::string>& error)>;

  using Timeouts = PortalTimeouts;

  // Construct on the main thread (the signals are watched on its main context). app_id:
  // registered with the portal's host registry, where the portal has one, so that the
  // desktop's shortcut dialog names the program.
  PortalShortcuts(std::string app_id, Handler handler, Timeouts timeouts = {});
  // Does not wait for a portal that has not answered: work in progress is given up (a dialog
  // still open is closed) and the session is closed.
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // Any thread; returns at once. Makes `shortcut` the one wanted; `outcome` gets the answer
  // (kNoPortalError, kNoPortalShortcutsError, a cancelled or refused bind, a portal that does
  // not answer in time), a new answer after each rebind that a portal restart causes, and
  // kPortalSessionClosedError once when the portal closes the session. A later call of either
  // method replaces it: its outcome is not called any more.
  void register_shortcut(const Shortcut& shortcut, Outcome outcome);
  // Any thread; returns at once: the session is closed, so the desktop drops the shortcut, and
  // a bind still in progress is given up (its dialog closed). A registration that follows
  // within a moment keeps the session and the bind instead, when it asks for the same
  // shortcut.
  void unregister_all();

  // For tests: waits (running nothing) until the portal thread has nothing left to do, at
  // most `limit`; false when it is still busy. Outcomes may still be queued on the main loop.
  bool wait_idle(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The shortcut's id and description as the desktop shows them.
extern const char* const kPortalShortcutId;           // "quick-capture"
extern const char* const kPortalShortcutDescription;  // "Quick capture"

extern const char* const kNoPortalError;
extern const char* const kNoPortalShortcutsError;
extern const char* const kPortalCancelledError;
extern const char* const kPortalFailedError;
extern const char* const kPortalSessionClosedError;
extern const char* const kPortalNotBoundError;
// The last element of the session's object path, the same in every run.
extern const char* const kPortalSessionToken;  // "pellora"

}  // namespace pellora::gtk
