// The keysym of each key the shortcut grammar knows: the X grab claims its key code, the desktop
// portal names it in its trigger text (by the keysym's name).
#pragma once

#include <X11/keysym.h>

#include <array>
#include <cstddef>

#include "shell/shortcut.h"

namespace pellora::gtk {

// In the order of Key.
inline constexpr std::array<unsigned long, static_cast<std::size_t>(Key::NumpadEnter) + 1> kKeySymbols = {
    XK_a, XK_b, XK_c, XK_d, XK_e, XK_f, XK_g, XK_h, XK_i, XK_j, XK_k, XK_l, XK_m, XK_n, XK_o,
    XK_p, XK_q, XK_r, XK_s, XK_t, XK_u, XK_v, XK_w, XK_x, XK_y, XK_z,
    XK_0, XK_1, XK_2, XK_3, XK_4, XK_5, XK_6, XK_7, XK_8, XK_9,
    XK_F1, XK_F2, XK_F3, XK_F4, XK_F5, XK_F6, XK_F7, XK_F8, XK_F9, XK_F10, XK_F11, XK_F12,
    XK_F13, XK_F14, XK_F15, XK_F16, XK_F17, XK_F18, XK_F19, XK_F20, XK_F21, XK_F22, XK_F23,
    XK_F24,
    XK_grave, XK_minus, XK_equal, XK_bracketleft, XK_bracketright, XK_backslash, XK_semicolon,
    XK_apostrophe, XK_comma, XK_period, XK_slash,
    XK_space, XK_Return, XK_Tab, XK_Escape, XK_BackSpace, XK_Home, XK_End, XK_Page_Up,
    XK_Page_Down, XK_Insert, XK_Delete, XK_Caps_Lock, XK_Num_Lock, XK_Scroll_Lock, XK_Print,
    XK_Pause,
    XK_Up, XK_Down, XK_Left, XK_Right,
    XK_KP_0, XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5, XK_KP_6, XK_KP_7, XK_KP_8, XK_KP_9,
    XK_KP_Add, XK_KP_Subtract, XK_KP_Multiply, XK_KP_Divide, XK_KP_Decimal, XK_KP_Enter,
};

}  // namespace pellora::gtk
