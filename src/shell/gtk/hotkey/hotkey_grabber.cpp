#include "shell/gtk/hotkey/hotkey_grabber.h"
#include "shell/gtk/hotkey/key_symbols.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "shell/gtk/main_thread.h"

// After our own headers: Xlib defines macros (Status, Bool, None) that would clash with them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#undef Status

namespace pellora::gtk {

const char* const kNoX11HotkeyError = "Global hotkeys need an X11 session; there is no X display";

struct HotkeyGrabber::Grab {
  Shortcut shortcut;
  KeyCode keycode = 0;
  unsigned modifiers = 0;           // the X modifier mask of the shortcut
  unsigned lock_bits = 0;           // CapsLock, NumLock and ScrollLock masks, ignored on a press
  std::vector<unsigned> variants;   // every lock combination grabbed, 0 among them
  bool pressed = false;             // a press was delivered and its release not yet
};

namespace {

// The keyboard as the server has it now: key codes to keysyms, and which modifier bit carries
// Alt, Super, NumLock and ScrollLock (these vary with the keyboard map; Control, Shift and
// CapsLock have fixed bits).
struct Keyboard {
  std::optional<KeyCode> keycode_of(KeySym wanted) const {
    // As XKeysymToKeycode: the first key that has the keysym, preferring lower levels.
    for (int level = 0; level < per_key; ++level) {
      for (int code = min_code; code <= max_code; ++code) {
        if (syms[static_cast<std::size_t>((code - min_code) * per_key + level)] == wanted) {
          return static_cast<KeyCode>(code);
        }
      }
    }
    return std::nullopt;
  }

  int min_code = 0, max_code = 0, per_key = 0;
  std::vector<KeySym> syms;
  unsigned alt = 0, meta = 0, super = 0, num_lock = 0, scroll_lock = 0;
};

// Two round trips; the map is read fresh for every registration, so a changed layout counts.
Keyboard read_keyboard(Display* display) {
  Keyboard kb;
  XDisplayKeycodes(display, &kb.min_code, &kb.max_code);
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(kb.min_code),
                                    kb.max_code - kb.min_code + 1, &kb.per_key);
  if (map != nullptr) {
    kb.syms.assign(map, map + static_cast<std::size_t>((kb.max_code - kb.min_code + 1) * kb.per_key));
    XFree(map);
  } else {
    kb.per_key = 0;
  }

  XModifierKeymap* mods = XGetModifierMapping(display);
  if (mods != nullptr) {
    // Mod1 to Mod5 only: Shift, Lock and Control are fixed.
    for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
      const unsigned bit = 1u << mod;
      for (int k = 0; k < mods->max_keypermod; ++k) {
        const KeyCode code = mods->modifiermap[mod * mods->max_keypermod + k];
        if (code < kb.min_code || code > kb.max_code || kb.per_key == 0) continue;
        for (int level = 0; level < kb.per_key; ++level) {
          const KeySym sym = kb.syms[static_cast<std::size_t>((code - kb.min_code) * kb.per_key + level)];
          unsigned* slot = nullptr;
          switch (sym) {
            case XK_Alt_L: case XK_Alt_R: slot = &kb.alt; break;
            case XK_Meta_L: case XK_Meta_R: slot = &kb.meta; break;
            case XK_Super_L: case XK_Super_R: slot = &kb.super; break;
            case XK_Num_Lock: slot = &kb.num_lock; break;
            case XK_Scroll_Lock: slot = &kb.scroll_lock; break;
            default: break;
          }
          if (slot != nullptr && *slot == 0) *slot = bit;
        }
      }
    }
    XFreeModifiermap(mods);
  }
  if (kb.alt == 0) kb.alt = kb.meta != 0 ? kb.meta : Mod1Mask;
  if (kb.super == 0) kb.super = Mod4Mask;
  return kb;
}

// Every combination of the lock bits (each subset once), the empty one first.
std::vector<unsigned> lock_variants(unsigned lock_bits) {
  std::vector<unsigned> bits;
  for (unsigned bit = 1; bit != 0 && bit <= lock_bits; bit <<= 1) {
    if (lock_bits & bit) bits.push_back(bit);
  }
  std::vector<unsigned> out;
  for (unsigned subset = 0; subset < (1u << bits.size()); ++subset) {
    unsigned mask = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
      if (subset & (1u << i)) mask |= bits[i];
    }
    out.push_back(mask);
  }
  return out;
}

std::string x_error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return std::string("The X server refused the hotkey: ") + text;
}

GdkFilterReturn root_filter(GdkXEvent* x_event, GdkEvent*, gpointer data) {
  return static_cast<HotkeyGrabber*>(data)->handle_key_event(x_event) ? GDK_FILTER_REMOVE
                                                                       : GDK_FILTER_CONTINUE;
}

GdkDisplay* x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return display;
}

}  // namespace

HotkeyGrabber::HotkeyGrabber(Handler handler) : handler_(std::move(handler)) {}

HotkeyGrabber::~HotkeyGrabber() {
  (void)unregister_all();
  if (root_ != nullptr) {
    gdk_window_remove_filter(static_cast<GdkWindow*>(root_), root_filter, this);
    g_object_unref(static_cast<GdkWindow*>(root_));
  }
}

bool HotkeyGrabber::attach() {
  if (root_ != nullptr) return true;
  GdkDisplay* display = x11_display();
  if (display == nullptr) return false;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  root_ = g_object_ref(root);
  gdk_window_add_filter(root, root_filter, this);
  // Held keys then repeat as presses alone, without the release that would end the press.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(gdk_x11_display_get_xdisplay(display), True, &supported);
  return true;
}

Status HotkeyGrabber::register_shortcut(const Shortcut& shortcut) {
  if (!attach()) return make_err(kNoX11HotkeyError);
  GdkDisplay* gdk_display = x11_display();
  Display* display = gdk_x11_display_get_xdisplay(gdk_display);

  const Keyboard kb = read_keyboard(display);
  const auto index = static_cast<std::size_t>(shortcut.key);
  const std::optional<KeyCode> keycode =
      index < kKeySymbols.size() ? kb.keycode_of(kKeySymbols[index]) : std::nullopt;
  if (!keycode) return make_err(unmapped_key_error(shortcut.key));

  Grab grab;
  grab.shortcut = shortcut;
  grab.keycode = *keycode;
  if (shortcut.modifiers & kModControl) grab.modifiers |= ControlMask;
  if (shortcut.modifiers & kModShift) grab.modifiers |= ShiftMask;
  if (shortcut.modifiers & kModAlt) grab.modifiers |= kb.alt;
  if (shortcut.modifiers & kModSuper) grab.modifiers |= kb.super;
  // A lock bit that is also one of the shortcut's modifiers is not a lock here.
  grab.lock_bits = (LockMask | kb.num_lock | kb.scroll_lock) & ~grab.modifiers;
  grab.variants = lock_variants(grab.lock_bits);

  // The server lets a client grab what it holds already; the program does not hold one
  // combination twice.
  for (const Grab& held : grabs_) {
    if (held.keycode == grab.keycode && held.modifiers == grab.modifiers) {
      return make_err(already_registered_error(shortcut));
    }
  }

  const Window root = gdk_x11_window_get_xid(static_cast<GdkWindow*>(root_));
  // The trap collects the errors of these requests alone and waits for the server's answer;
  // GTK's own error handler stays in place.
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned variant : grab.variants) {
    XGrabKey(display, grab.keycode, grab.modifiers | variant, root, False, GrabModeAsync,
             GrabModeAsync);
  }
  const int error = gdk_x11_display_error_trap_pop(gdk_display);
  if (error != Success) {
    // Let go of the variants that were taken; a grab of another client is not touched.
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned variant : grab.variants) {
      XUngrabKey(display, grab.keycode, grab.modifiers | variant, root);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    XFlush(display);
    if (error == BadAccess) return make_err(already_registered_error(shortcut));
    return make_err(x_error_text(display, error));
  }
  grabs_.push_back(std::move(grab));
  return ok_status();
}

Status HotkeyGrabber::unregister_all() {
  if (grabs_.empty()) return ok_status();
  GdkDisplay* gdk_display = x11_display();
  if (gdk_display != nullptr && root_ != nullptr) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display);
    const Window root = gdk_x11_window_get_xid(static_cast<GdkWindow*>(root_));
    gdk_x11_display_error_trap_push(gdk_display);
    for (const Grab& grab : grabs_) {
      for (unsigned variant : grab.variants) {
        XUngrabKey(display, grab.keycode, grab.modifiers | variant, root);
      }
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    XFlush(display);
  }
  grabs_.clear();
  return ok_status();
}

bool HotkeyGrabber::handle_key_event(void* x_event) {
  const XEvent* event = static_cast<const XEvent*>(x_event);
  if (event->type != KeyPress && event->type != KeyRelease) return false;
  const XKeyEvent& key = event->xkey;

  std::optional<std::pair<Shortcut, ShortcutState>> delivery;
  bool ours = false;
  for (Grab& grab : grabs_) {
    if (grab.keycode != key.keycode) continue;
    if (event->type == KeyPress) {
      // The eight core modifier bits, without the lock keys (XKB adds the group above them).
      if (((key.state & 0xFFu) & ~grab.lock_bits) != grab.modifiers) continue;
      ours = true;
      if (grab.pressed) break;  // auto-repeat while the keys are held
      grab.pressed = true;
      delivery.emplace(grab.shortcut, ShortcutState::Pressed);
      break;
    }
    // A release counts whatever modifiers are still down: they may be let go first.
    if (!grab.pressed) continue;
    ours = true;
    grab.pressed = false;
    delivery.emplace(grab.shortcut, ShortcutState::Released);
    break;
  }
  if (delivery) {
    if (delivery->second == ShortcutState::Pressed) note_user_time(static_cast<std::uint32_t>(key.time));
    // The handler may register or unregister shortcuts: nothing of grabs_ is held across it.
    if (handler_) handler_(delivery->first, delivery->second);
  }
  return ours;
}

}  // namespace pellora::gtk
